// CNimbLangClient: one local client process connected to the host's library
// server.  Its messages and the sessions it created are its own.
#pragma once

#include <cstdint>

#include "libvorn/VornLibServer.h"

class CNimbLang;

class CNimbLangClient : public CVornLibServerChannel {
public:
    CNimbLangClient(IAWIPCTransport* aTransport, CNimbLang* aHost, uint32_t aId);
    ~CNimbLangClient() override;

    void OnVornMessage(uint16_t aType, uint32_t aValue, const char* aPayload,
                       size_t aLength) override;
    void OnPeerDisconnect(long aReason) override;

    uint32_t GetClientId() const { return m_nId; }

private:
    CNimbLang* m_pHost;
    uint32_t m_nId;
};
