#include "nimblang/NimbLangClient.h"

#include "nimblang/NimbLang.h"

CNimbLangClient::CNimbLangClient(IAWIPCTransport* aTransport, CNimbLang* aHost, uint32_t aId)
    : CVornLibServerChannel(aTransport), m_pHost(aHost), m_nId(aId) {}

CNimbLangClient::~CNimbLangClient() = default;

void CNimbLangClient::OnVornMessage(uint16_t, uint32_t, const char*, size_t) {}

void CNimbLangClient::OnPeerDisconnect(long aReason) {
    CVornLibServerChannel::OnPeerDisconnect(aReason);
    if (m_pHost) {
        m_pHost->RemoveClient(m_nId);
    }
}
