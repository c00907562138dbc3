// A local IPC address as a pair (id, port): process 1 is the service, client
// processes take ids from 2 upwards.  Its socket lives at
// <VORN_ROOT>/system/ipc/<id>.<port>.
#pragma once

#include <cstdint>

#include "ipcweave/AWIPCAddr.h"
#include "nimbbase/AWDefines.h"
#include "nimbbase/AWString.h"

class AW_OS_EXPORT CAWShmIPCAddr {
public:
    CAWShmIPCAddr() = default;
    CAWShmIPCAddr(uint16_t aId, uint16_t aPort) : m_nId(aId), m_nPort(aPort) {}

    uint16_t GetId() const { return m_nId; }
    uint16_t GetPort() const { return m_nPort; }
    void Set(uint16_t aId, uint16_t aPort) {
        m_nId = aId;
        m_nPort = aPort;
    }

    // Reads id and port from the last part of the path, "<id>.<port>".
    // AW_ERROR_INVALID_ARG, with this address unchanged, when it has another
    // form.
    AwResult FromIPCAddr(const CAWIPCAddr& aAddr);
    // The socket path under the installation root; an empty address when
    // VORN_ROOT is not set.
    CAWIPCAddr ConvertToIPCAddr() const;
    // "<id>.<port>".
    CAWString ToString() const;

    // <VORN_ROOT>/system/ipc, or empty when VORN_ROOT is not set.
    static CAWString GetIPCDirectory();

    bool operator==(const CAWShmIPCAddr& aRight) const {
        return m_nId == aRight.m_nId && m_nPort == aRight.m_nPort;
    }
    bool operator!=(const CAWShmIPCAddr& aRight) const { return !(*this == aRight); }
    bool operator<(const CAWShmIPCAddr& aRight) const {
        return m_nId != aRight.m_nId ? m_nId < aRight.m_nId : m_nPort < aRight.m_nPort;
    }

private:
    uint16_t m_nId = 0;
    uint16_t m_nPort = 0;
};
