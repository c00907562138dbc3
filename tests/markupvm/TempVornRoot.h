// A temporary project root named by VORN_ROOT while a test runs: made under
// /tmp with the folders the test asks for, removed again with everything in
// it, and VORN_ROOT set back to what it was (or unset) when the test ends.
// Tests set the variable before any engine thread runs, so setenv is safe.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>

class CTempVornRoot {
public:
    // Makes /tmp/<prefix>-XXXXXX with the given folders below it and names
    // it by VORN_ROOT; a failure is a fatal test failure.
    void Make(const std::string& prefix, std::initializer_list<const char*> folders) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern.data())) << pattern;
        m_root = pattern;
        for (const char* folder : folders) {
            std::filesystem::create_directories(m_root / folder);
        }
        const char* old = std::getenv("VORN_ROOT");
        m_hadRoot = old != nullptr;
        m_oldRoot = old != nullptr ? old : "";
        setenv("VORN_ROOT", m_root.c_str(), 1);
        m_bSet = true;
    }

    // Sets VORN_ROOT back and removes the root; nothing when Make failed.
    void Remove() {
        if (m_bSet) {
            if (m_hadRoot) {
                setenv("VORN_ROOT", m_oldRoot.c_str(), 1);
            } else {
                unsetenv("VORN_ROOT");
            }
            m_bSet = false;
        }
        if (!m_root.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_root, ec);
            m_root.clear();
        }
    }

    const std::filesystem::path& Path() const { return m_root; }

private:
    std::filesystem::path m_root;
    std::string m_oldRoot;
    bool m_hadRoot = false;
    bool m_bSet = false;
};
