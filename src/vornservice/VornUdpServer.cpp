/*
 * Answers UDP queries by giving each arriving datagram's transport a short-lived channel. The
 * acceptor reports each new transport to OnConnectIndication, which creates a channel, records it
 * in the mutex-guarded set and opens the transport with the channel as its sink. The channel's
 * OnReceive passes the datagram to Answer and then to ChannelDone. Whoever removes a channel from
 * the set, ChannelDone or the destructor, releases its transport and deletes it, so each channel
 * is freed once even when both run at the same time.
 */
#include "vornservice/VornUdpServer.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "libvorn/VornWire.h"
#include "nimbbase/AWTrace.h"

// ---------------------------------------------------------------------------
// CVornUDPServer

CVornUDPServer::CVornUDPServer(VornClusterLookup aClusterLookup, VornLinkIpv4Lookup aLinkIpv4)
    : m_ClusterLookup(std::move(aClusterLookup)), m_LinkIpv4(std::move(aLinkIpv4)) {}

// Listening stops first so that no new channel joins. The set is swapped out under the lock and
// emptied outside it, so a concurrent ChannelDone finds nothing to erase and leaves the deletion
// to this loop.
CVornUDPServer::~CVornUDPServer() {
    StopListen();
    std::set<CVornUDPChannel*> left;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        left.swap(m_Channels);
    }
    for (CVornUDPChannel* channel : left) {
        channel->Release();
        delete channel;
    }
}

// A repeated call stops the running acceptor before the new address is checked, so a failed
// restart leaves nothing listening.
long CVornUDPServer::StartListen(const char* aIp, uint16_t aPort) {
    if (m_pAcceptor.Get()) {
        m_pAcceptor->StopListen(AW_OK);
        m_pAcceptor = nullptr;
    }
    CAWInetAddr addr;
    if (!aIp || addr.Set(aIp, aPort) != AW_OK) {
        AW_ERROR_TRACE("UDP query service: listen address " << (aIp ? aIp : "(null)") << ":"
                                                            << aPort << " is not usable");
        return AW_ERROR_FAILURE;
    }
    CAWConnectionManager* mgr = CAWConnectionManager::Instance();
    CAWAutoPtr<IAWAcceptor> acceptor;
    if (!mgr || mgr->CreateAcceptor(CAWConnectionManager::CTYPE_UDP, acceptor) != AW_OK ||
        !acceptor.Get()) {
        return AW_ERROR_FAILURE;
    }
    if (acceptor->StartListen(this, addr) != AW_OK) {
        AW_ERROR_TRACE("UDP query service: cannot listen on " << aIp << ":" << aPort);
        return AW_ERROR_FAILURE;
    }
    // The acceptor and address are stored only after listening succeeds, so after a failure
    // GetListenAddr still returns the earlier address.
    m_pAcceptor = acceptor;
    m_ListenAddr = addr;
    return AW_OK;
}

long CVornUDPServer::StopListen() {
    if (m_pAcceptor.Get()) {
        m_pAcceptor->StopListen(AW_OK);
        m_pAcceptor = nullptr;
    }
    return AW_OK;
}

CAWInetAddr CVornUDPServer::GetListenAddr() const {
    return m_ListenAddr;
}

size_t CVornUDPServer::GetChannelCount() {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Channels.size();
}

// Failed indications and null transports are dropped.
void CVornUDPServer::OnConnectIndication(long aReason, IAWTransport* aTrpt,
                                         IAWAcceptorConnectorId* aRequestId) {
    (void)aRequestId;
    if (aReason != AW_OK || !aTrpt) {
        return;
    }
    CVornUDPChannel* channel = new (std::nothrow) CVornUDPChannel(this, aTrpt);
    if (!channel) {
        printf("CVornUDPServer::OnConnectIndication out of memory\n");
        return;
    }
    {
        // The channel joins the set before its transport opens, so when OpenWithSink fails
        // ChannelDone finds it there, closes the transport and deletes it.
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Channels.insert(channel);
    }
    // Answer later needs the peer address for the querier's port and for the fallback IPv4.
    aTrpt->GetOption(AW_OPT_TRANSPORT_PEER_ADDR, &channel->m_PeerAddr);
    if (aTrpt->OpenWithSink(channel) != AW_OK) {
        ChannelDone(channel);
    }
}

void CVornUDPServer::Answer(CVornUDPChannel* aChannel, const char* aData, size_t aLength) {
    IAWTransport* transport = aChannel->GetTransport();
    // Short datagrams and channels whose transport was already released get no answer.
    if (aLength < VORN_UDP_MIN_QUERY || !transport) {
        return;
    }
    const uint16_t type = VornGet16(aData);
    char answer[VORN_ADDR_ANSWER_LENGTH];
    memset(answer, 0, sizeof(answer));
    size_t answerLength = 0;
    if (type == VORN_MSG_ADDR_QUERY) {
        // A 9-byte query carries only the first byte of its value: the rest
        // reads as zero rather than from beyond the datagram.
        char value[4] = {0, 0, 0, 0};
        // For a 10-byte query aLength - 8 is 2, so two bytes are copied and two stay zero. From 12
        // bytes on, exactly four are copied.
        memcpy(value, aData + 8, aLength - 8 < 4 ? aLength - 8 : 4);
        uint32_t ip = m_LinkIpv4 ? m_LinkIpv4() : 0;
        // Without a lookup, or when it reports 0 because there is no link yet, the querier's own
        // address is sent back.
        if (ip == 0) {
            ip = aChannel->GetPeerAddr().get_ip_address();
        }
        VornPutHead(answer, VORN_MSG_ADDR_ANSWER, VORN_ADDR_ANSWER_LENGTH);
        VornPut32(answer + 8, 0);
        memcpy(answer + 12, value, 4);
        VornPut32(answer + 16, ip);
        VornPut16(answer + 20, aChannel->GetPeerAddr().GetPort());
        VornPut16(answer + 22, 0);
        answerLength = VORN_ADDR_ANSWER_LENGTH;
    } else if (type == VORN_MSG_CLUSTER_QUERY) {
        if (aLength < VORN_CLUSTER_QUERY_LENGTH) {
            AW_WARNING_TRACE("UDP query service: cluster query of "
                             << aLength << " bytes from "
                             << aChannel->GetPeerAddr().GetIpDisplayName() << " ignored");
            return;
        }
        uint32_t cid = 0;
        uint32_t did = 0;
        // Without a lookup the answer is still sent, with status 1 and both identifiers left zero
        // from the memset.
        long rv = m_ClusterLookup ? m_ClusterLookup(VornGet32(aData + 8), cid, did)
                                  : static_cast<long>(AW_ERROR_FAILURE);
        VornPutHead(answer, VORN_MSG_CLUSTER_ANSWER, VORN_CLUSTER_ANSWER_LENGTH);
        if (rv == AW_OK) {
            VornPut32(answer + 8, 0);
            VornPut32(answer + 12, cid);
            VornPut32(answer + 16, did);
        } else {
            VornPut32(answer + 8, 1);
        }
        answerLength = VORN_CLUSTER_ANSWER_LENGTH;
    }
    // answerLength stays 0 for any other message type, so nothing is sent.
    if (answerLength) {
        CAWMessageBlock block(answerLength, answer, 0, answerLength);
        transport->SendData(block);
    }
}

void CVornUDPServer::ChannelDone(CVornUDPChannel* aChannel) {
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        // Erasing under the lock decides whether this call or the destructor owns the deletion.
        if (m_Channels.erase(aChannel) == 0) {
            return;  // already taken by the destructor
        }
    }
    aChannel->Release();
    delete aChannel;
}

// ---------------------------------------------------------------------------
// CVornUDPChannel

CVornUDPChannel::CVornUDPChannel(CVornUDPServer* aServer, IAWTransport* aTransport)
    : m_pServer(aServer), m_pTransport(aTransport) {}

CVornUDPChannel::~CVornUDPChannel() = default;

void CVornUDPChannel::OnReceive(CAWMessageBlock& aData, IAWTransport* aTrptId,
                                CAWTransportParameter* aPara) {
    (void)aTrptId;
    (void)aPara;
    m_pServer->Answer(this, aData.GetTopLevelReadPtr(), aData.GetTopLevelLength());
    // Every datagram ends its channel, short ones too: a kept channel would
    // hold one of the listener's bounded sender slots for ever.
    m_pServer->ChannelDone(this);
}

// Sends need no follow-up, and closing is handled by ChannelDone, so this callback and
// OnDisconnect do nothing.
void CVornUDPChannel::OnSend(IAWTransport* aTrptId, CAWTransportParameter* aPara) {
    (void)aTrptId;
    (void)aPara;
}

void CVornUDPChannel::OnDisconnect(long aReason, IAWTransport* aTrptId) {
    (void)aReason;
    (void)aTrptId;
}

// Nulling the pointer makes later calls do nothing, and Answer then sees no transport.
void CVornUDPChannel::Release() {
    if (m_pTransport.Get()) {
        m_pTransport->Disconnect(AW_OK);
        m_pTransport = nullptr;
    }
}
