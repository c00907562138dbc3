# Helpers shared by every component's CMakeLists.

# Our own code builds with every warning as an error.
function(vorn_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# One GoogleTest executable per test source file, so that a suite of one
# component never waits for another's to compile.  Every test runs with its
# own timeout and the given labels.
#   vorn_add_gtests(DIR <folder> LIBS <libs...> [LABELS <labels...>] [TIMEOUT s])
function(vorn_add_gtests)
  cmake_parse_arguments(A "" "DIR;TIMEOUT" "LIBS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${A_DIR}/*_test.cpp")
  foreach(src IN LISTS sources)
    get_filename_component(name "${src}" NAME_WE)
    get_filename_component(comp "${A_DIR}" NAME)
    set(tgt "${comp}_${name}")
    add_executable(${tgt} "${src}")
    vorn_warnings(${tgt})
    target_link_libraries(${tgt} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main
                          GTest::gmock Threads::Threads)
    target_include_directories(${tgt} PRIVATE "${A_DIR}")
    # Tests that read fixture files find them through this absolute path
    # (__FILE__ may be relative, depending on how the compiler was called).
    target_compile_definitions(${tgt} PRIVATE VORN_TEST_DIR="${A_DIR}")
    add_test(NAME ${tgt} COMMAND ${tgt})
    set_tests_properties(${tgt} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
  endforeach()
endfunction()
