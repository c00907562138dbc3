// Helpers of the transport tests and benchmarks: bounded waits, the count of
// open descriptors and plain blocking sockets on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Polls aPred until it holds or aSeconds have passed.
inline bool WaitFor(const std::function<bool()>& aPred, int aSeconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(aSeconds);
    while (!aPred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline int CountOpenFds() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (d && ::readdir(d)) {
        ++n;
    }
    if (d) {
        ::closedir(d);
    }
    return n;
}

// A free port on 127.0.0.1 for sockets of aType: bind to 0 and read it back.
inline unsigned short FreePort(int aType = SOCK_STREAM) {
    int fd = ::socket(AF_INET, aType, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Reads exactly aLen bytes from a blocking socket; false when it ends first.
inline bool ReadExactly(int aFd, char* aBuf, size_t aLen) {
    size_t got = 0;
    while (got < aLen) {
        ssize_t n = ::recv(aFd, aBuf + got, aLen - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// Writes all of aBytes to a blocking socket; false when it fails first.
inline bool WriteAll(int aFd, const std::string& aBytes) {
    size_t put = 0;
    while (put < aBytes.size()) {
        ssize_t n = ::send(aFd, aBytes.data() + put, aBytes.size() - put, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        put += static_cast<size_t>(n);
    }
    return true;
}

// While it lives the process has no free descriptor: the soft limit is
// lowered to just above the highest open descriptor and the free numbers
// below it are taken.  Both come back when it ends.
class CNoFreeDescriptors {
public:
    CNoFreeDescriptors() {
        if (::getrlimit(RLIMIT_NOFILE, &m_Old) != 0) {
            return;
        }
        int highest = 0;
        DIR* d = ::opendir("/proc/self/fd");
        while (dirent* e = d ? ::readdir(d) : nullptr) {
            highest = std::max(highest, std::atoi(e->d_name));
        }
        if (d) {
            ::closedir(d);
        }
        rlimit tight = m_Old;
        tight.rlim_cur = static_cast<rlim_t>(highest + 1);
        if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) {
            return;
        }
        m_bTight = true;
        for (int f; (f = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            m_Fillers.push_back(f);
        }
    }
    ~CNoFreeDescriptors() {
        for (int f : m_Fillers) {
            ::close(f);
        }
        if (m_bTight) {
            ::setrlimit(RLIMIT_NOFILE, &m_Old);
        }
    }
    CNoFreeDescriptors(const CNoFreeDescriptors&) = delete;
    CNoFreeDescriptors& operator=(const CNoFreeDescriptors&) = delete;

    bool IsTight() const { return m_bTight; }

private:
    rlimit m_Old{};
    bool m_bTight = false;
    std::vector<int> m_Fillers;
};

// CPU time of the whole process in milliseconds.
inline double ProcessCpuMs() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000.0 +
           (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000.0;
}
