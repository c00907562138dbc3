// The address of a local IPC endpoint: the path of a Unix stream socket.
#pragma once

#include "nimbbase/AWDefines.h"
#include "nimbbase/AWString.h"

class AW_OS_EXPORT CAWIPCAddr {
public:
    // The longest path a Unix socket address holds (its terminator aside).
    enum { MAX_PATH_LENGTH = 107 };

    CAWIPCAddr() = default;
    explicit CAWIPCAddr(const char* aPath) : m_strPath(aPath ? aPath : "") {}
    explicit CAWIPCAddr(const CAWString& aPath) : m_strPath(aPath) {}

    void SetPath(const CAWString& aPath) { m_strPath = aPath; }
    const CAWString& GetPath() const { return m_strPath; }
    // Non-empty, without a NUL byte, and short enough for a socket address.
    bool IsValid() const;
    CAWString ToString() const { return m_strPath; }

    bool operator==(const CAWIPCAddr& aRight) const { return m_strPath == aRight.m_strPath; }
    bool operator!=(const CAWIPCAddr& aRight) const { return !(*this == aRight); }
    bool operator<(const CAWIPCAddr& aRight) const { return m_strPath < aRight.m_strPath; }

private:
    CAWString m_strPath;
};
