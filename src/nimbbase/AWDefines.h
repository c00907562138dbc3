// Result codes, thread types and the basic macros shared by every component.
#pragma once

#include <cstdint>

#define AW_OK 0
#define AW_ERROR_BASE 10000
#define AW_ERROR_FAILURE (AW_ERROR_BASE + 1)
#define AW_ERROR_NOT_INITIALIZED (AW_ERROR_BASE + 2)
#define AW_ERROR_ALREADY_INITIALIZED (AW_ERROR_BASE + 3)
#define AW_ERROR_NOT_IMPLEMENTED (AW_ERROR_BASE + 4)
#define AW_ERROR_NULL_POINTER (AW_ERROR_BASE + 5)
#define AW_ERROR_UNEXPECTED (AW_ERROR_BASE + 6)
#define AW_ERROR_OUT_OF_MEMORY (AW_ERROR_BASE + 7)
#define AW_ERROR_INVALID_ARG (AW_ERROR_BASE + 8)
#define AW_ERROR_NOT_AVAILABLE (AW_ERROR_BASE + 9)
#define AW_ERROR_WOULD_BLOCK (AW_ERROR_BASE + 10)
#define AW_ERROR_NOT_FOUND (AW_ERROR_BASE + 11)
#define AW_ERROR_FOUND (AW_ERROR_BASE + 12)
#define AW_ERROR_PARTIAL_DATA (AW_ERROR_BASE + 13)
#define AW_ERROR_TIMEOUT (AW_ERROR_BASE + 14)

#define AW_SUCCEEDED(rv) ((rv) == AW_OK)
#define AW_FAILED(rv) ((rv) != AW_OK)

typedef int AwResult;

// Everything of ours has default visibility; the macro keeps the
// declarations readable where a class is part of a library's interface.
#define AW_OS_EXPORT __attribute__((visibility("default")))
