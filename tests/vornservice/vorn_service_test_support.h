// Helpers of the service tests: a temporary node root that removes itself,
// files, copies of the test program, and bounded waits.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorntest {

namespace fs = std::filesystem;

class TempRoot {
public:
    TempRoot() {
        char tmpl[] = "/tmp/vorn-h9-XXXXXX";
        const char* made = mkdtemp(tmpl);
        m_path = made ? made : "";
    }
    ~TempRoot() {
        std::error_code ec;
        if (!m_path.empty()) {
            // A service that a failed test had to kill leaves its address
            // segment behind; it goes with the root.
            std::string seg = "/";
            for (char c : m_path + "/system/vornservice.wsf") {
                if (c != '/') {
                    seg += c;
                }
            }
            shm_unlink(seg.c_str());
            shm_unlink((seg + "lock").c_str());
            fs::remove_all(m_path, ec);
        }
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& aRel) const { return m_path + "/" + aRel; }

private:
    std::string m_path;
};

inline void MakeDirs(const std::string& aPath) {
    std::error_code ec;
    fs::create_directories(aPath, ec);
}

inline void WriteFile(const std::string& aPath, const std::string& aText) {
    MakeDirs(fs::path(aPath).parent_path().string());
    std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
    out << aText;
}

inline std::string ReadFile(const std::string& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool CopyProgram(const std::string& aFrom, const std::string& aTo, mode_t aMode = 0755) {
    MakeDirs(fs::path(aTo).parent_path().string());
    std::error_code ec;
    fs::copy_file(aFrom, aTo, fs::copy_options::overwrite_existing, ec);
    return !ec && chmod(aTo.c_str(), aMode) == 0;
}

// Polls the condition every 20 ms until it holds or aMs have passed.
inline bool WaitFor(const std::function<bool()>& aCond, int aMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
    for (;;) {
        if (aCond()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The pids of the markers the test program wrote under <home>/logs for aName.
inline std::vector<int> MarkerPids(const std::string& aHome, const std::string& aName) {
    std::vector<int> pids;
    std::error_code ec;
    for (fs::directory_iterator it(aHome + "/logs", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string f = it->path().filename().string();
        const std::string prefix = aName + ".";
        const std::string suffix = ".started";
        if (f.size() > prefix.size() + suffix.size() && f.compare(0, prefix.size(), prefix) == 0 &&
            f.compare(f.size() - suffix.size(), suffix.size(), suffix) == 0) {
            pids.push_back(atoi(f.c_str() + prefix.size()));
        }
    }
    return pids;
}

inline std::string MarkerText(const std::string& aHome, const std::string& aName, int aPid) {
    return ReadFile(aHome + "/logs/" + aName + "." + std::to_string(aPid) + ".started");
}

// True while a live (not zombie) process has the pid.
inline bool ProcessAlive(int aPid) {
    if (aPid <= 1) {
        return false;
    }
    std::ifstream in("/proc/" + std::to_string(aPid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return false;
    }
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z' &&
           line[paren + 2] != 'X';
}

// The pids of live processes whose executable lies under aDir.
inline std::vector<int> ProcessesUnder(const std::string& aDir) {
    std::vector<int> found;
    DIR* d = opendir("/proc");
    if (!d) {
        return found;
    }
    while (dirent* e = readdir(d)) {
        int pid = atoi(e->d_name);
        if (pid <= 1) {
            continue;
        }
        char buf[4096];
        ssize_t n =
            readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), buf, sizeof(buf) - 1);
        if (n <= 0) {
            continue;
        }
        buf[n] = '\0';
        if (std::string(buf).compare(0, aDir.size() + 1, aDir + "/") == 0 && ProcessAlive(pid)) {
            found.push_back(pid);
        }
    }
    closedir(d);
    return found;
}

}  // namespace vorntest
