#include "vornservice/VornUdpServer.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "nimbbase/AWTrace.h"

namespace {

enum : uint16_t {
    UDP_ADDR_QUERY = 17,
    UDP_ADDR_ANSWER = 18,
    UDP_CLUSTER_QUERY = 36,
    UDP_CLUSTER_ANSWER = 37,
};

enum : size_t {
    UDP_MIN_QUERY = 9,
    UDP_CLUSTER_QUERY_LENGTH = 12,
    UDP_ADDR_ANSWER_LENGTH = 24,
    UDP_CLUSTER_ANSWER_LENGTH = 20,
};

uint16_t Get16(const char* aAt) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(aAt);
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t Get32(const char* aAt) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(aAt);
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void Put16(char* aAt, uint16_t aValue) {
    unsigned char* p = reinterpret_cast<unsigned char*>(aAt);
    p[0] = static_cast<unsigned char>(aValue >> 8);
    p[1] = static_cast<unsigned char>(aValue);
}

void Put32(char* aAt, uint32_t aValue) {
    unsigned char* p = reinterpret_cast<unsigned char*>(aAt);
    p[0] = static_cast<unsigned char>(aValue >> 24);
    p[1] = static_cast<unsigned char>(aValue >> 16);
    p[2] = static_cast<unsigned char>(aValue >> 8);
    p[3] = static_cast<unsigned char>(aValue);
}

void PutHead(char* aFrame, uint16_t aType, uint16_t aLength) {
    Put16(aFrame, aType);
    Put16(aFrame + 2, aLength);
    Put32(aFrame + 4, 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// CVornUDPServer

CVornUDPServer::CVornUDPServer(VornClusterLookup aClusterLookup, VornLinkIpv4Lookup aLinkIpv4)
    : m_ClusterLookup(std::move(aClusterLookup)), m_LinkIpv4(std::move(aLinkIpv4)) {}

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
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Channels.insert(channel);
    }
    aTrpt->GetOption(AW_OPT_TRANSPORT_PEER_ADDR, &channel->m_PeerAddr);
    if (aTrpt->OpenWithSink(channel) != AW_OK) {
        ChannelDone(channel);
    }
}

void CVornUDPServer::Answer(CVornUDPChannel* aChannel, const char* aData, size_t aLength) {
    IAWTransport* transport = aChannel->GetTransport();
    if (aLength < UDP_MIN_QUERY || !transport) {
        return;
    }
    const uint16_t type = Get16(aData);
    char answer[UDP_ADDR_ANSWER_LENGTH];
    memset(answer, 0, sizeof(answer));
    size_t answerLength = 0;
    if (type == UDP_ADDR_QUERY) {
        // A 9-byte query carries only the first byte of its value: the rest
        // reads as zero rather than from beyond the datagram.
        char value[4] = {0, 0, 0, 0};
        memcpy(value, aData + 8, aLength - 8 < 4 ? aLength - 8 : 4);
        uint32_t ip = m_LinkIpv4 ? m_LinkIpv4() : 0;
        if (ip == 0) {
            ip = aChannel->GetPeerAddr().get_ip_address();
        }
        PutHead(answer, UDP_ADDR_ANSWER, UDP_ADDR_ANSWER_LENGTH);
        Put32(answer + 8, 0);
        memcpy(answer + 12, value, 4);
        Put32(answer + 16, ip);
        Put16(answer + 20, aChannel->GetPeerAddr().GetPort());
        Put16(answer + 22, 0);
        answerLength = UDP_ADDR_ANSWER_LENGTH;
    } else if (type == UDP_CLUSTER_QUERY) {
        if (aLength < UDP_CLUSTER_QUERY_LENGTH) {
            AW_WARNING_TRACE("UDP query service: cluster query of "
                             << aLength << " bytes from "
                             << aChannel->GetPeerAddr().GetIpDisplayName() << " ignored");
            return;
        }
        uint32_t cid = 0;
        uint32_t did = 0;
        long rv = m_ClusterLookup ? m_ClusterLookup(Get32(aData + 8), cid, did)
                                  : static_cast<long>(AW_ERROR_FAILURE);
        PutHead(answer, UDP_CLUSTER_ANSWER, UDP_CLUSTER_ANSWER_LENGTH);
        if (rv == AW_OK) {
            Put32(answer + 8, 0);
            Put32(answer + 12, cid);
            Put32(answer + 16, did);
        } else {
            Put32(answer + 8, 1);
        }
        answerLength = UDP_CLUSTER_ANSWER_LENGTH;
    }
    if (answerLength) {
        CAWMessageBlock block(answerLength, answer, 0, answerLength);
        transport->SendData(block);
    }
}

void CVornUDPServer::ChannelDone(CVornUDPChannel* aChannel) {
    {
        std::lock_guard<std::mutex> guard(m_Lock);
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

void CVornUDPChannel::OnSend(IAWTransport* aTrptId, CAWTransportParameter* aPara) {
    (void)aTrptId;
    (void)aPara;
}

void CVornUDPChannel::OnDisconnect(long aReason, IAWTransport* aTrptId) {
    (void)aReason;
    (void)aTrptId;
}

void CVornUDPChannel::Release() {
    if (m_pTransport.Get()) {
        m_pTransport->Disconnect(AW_OK);
        m_pTransport = nullptr;
    }
}
