/*
 * Runs the service's two sides: local processes connect over IPC and each becomes an endpoint in a
 * table keyed by its peer address, and other nodes are reached through peer channels kept in a
 * table keyed by their IPv4 and made by a settable factory. Local broadcasts (boot end, echo,
 * shutdown, listener and peer state) go to a snapshot of the endpoints. Channel events become peer
 * record frames for the endpoints and address announcements for the peer, and routing frames from
 * peers are passed to the endpoints whose announced group matches. m_epLock guards the endpoint
 * table; m_peerLock guards the peer table, the factory and the link address.
 */
#include "vornservice/VornServer.h"

#include <arpa/inet.h>

#include <cstdio>

#include "nimbbase/AWTrace.h"
#include "vornservice/ProcessManager.h"
#include "vornservice/VornConfig.h"
#include "vornservice/VornJson.h"
#include "vornservice/VornProtocol.h"
#include "vornservice/VornServerEndpoint.h"

namespace {

// Takes a host-order address and turns it to network order with htonl before handing it to the
// formatter.
CAWString DottedIpv4(uint32_t aHostOrder) {
    return CAWInetAddr::IpAddr4BytesToString(htonl(aHostOrder));
}

// The settings' VornServerIP in host order; 0 when it is no IPv4 text.
uint32_t ConfiguredIpv4() {
    unsigned long ip = 0;
    // Any result other than 1 from the conversion, for example text that is not an IPv4 address,
    // yields 0.
    if (CAWInetAddr::IpAddrStringTo4Bytes(CVornConfig::Instance()->VornServerIP.c_str(), ip) != 1) {
        return 0;
    }
    // The parsed bytes are in network order; ntohl makes the value comparable with the host-order
    // addresses used elsewhere in this file.
    return ntohl(static_cast<uint32_t>(ip));
}

void ReportListenerFailure(const char* aWhat, const char* aIp, uint16_t aPort) {
    // Goes both to stdout, flushed at once so the line is seen even when output is buffered, and
    // to the trace at fatal level; a null aIp prints as an empty string.
    printf(
        "ERROR: %s could not listen on %s:%u (check VornServerIP and the ports); "
        "the node runs without it\n",
        aWhat, aIp ? aIp : "", static_cast<unsigned>(aPort));
    fflush(stdout);
    AW_TRACE_AT(AW_TRACE_LEVEL_FATAL, aWhat << " could not listen on " << (aIp ? aIp : "") << ":"
                                            << static_cast<uint32_t>(aPort));
}

}  // namespace

// The UDP service answers its queries through these two callbacks, which read this server's peer
// table and current link address.
CVornServer::CVornServer()
    : m_pPeerListener(nullptr),
      m_bHaveLink(false),
      m_bStopping(false),
      m_udpServer(
          [this](uint32_t aIp, uint32_t& aClusterId, uint32_t& aDataCenterId) {
              return GetClusterInfoByIpAddress(aIp, aClusterId, aDataCenterId);
          },
          [this]() { return GetLinkIpv4(); }) {}

CVornServer::~CVornServer() {
    // Listeners are stopped first, so no new endpoint or peer link arrives while the tables are
    // being emptied.
    Stop();
    std::map<uint32_t, CAWAutoPtr<CVornServerEndpoint>> endpoints;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_epLock);
        // Both tables are moved out under their locks and released afterwards, so endpoint and
        // channel teardown runs with neither lock held.
        endpoints.swap(m_endpoints);
    }
    endpoints.clear();
    std::map<uint32_t, IVornPeerChannel*> peers;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_peerLock);
        peers.swap(m_peers);
    }
    for (auto& entry : peers) {
        // Each channel's link is closed before Destroy drops the reference the table held.
        entry.second->CloseLink();
        entry.second->Destroy();
    }
}

long CVornServer::Init(const char* aIp, uint16_t aPortInt, uint16_t aPortExt) {
    // The internal address is kept so that GetClusterInfoByIpAddress can recognise queries about
    // this node itself.
    m_listenAddr.Set(aIp, aPortInt);
    CAWIPCManager* mgr = CAWIPCManager::Instance();
    // A repeated Init stops the previous IPC acceptor before it is replaced.
    if (m_pAcceptor.Get()) {
        m_pAcceptor->StopListen(0);
    }
    // Without the IPC acceptor the service cannot work at all, so this failure returns at once;
    // the UDP and peer listeners are not tried.
    if (!mgr || mgr->CreateAcceptor(CAWIPCManager::IPC_TYPE_STREAM, m_pAcceptor) != AW_OK ||
        !m_pAcceptor.Get()) {
        printf("CVornServer::StartShmIPCServer error\n");
        printf("nimb vorn server failure\n");
        return AW_ERROR_FAILURE;
    }
    if (m_pAcceptor->StartListen(this, GetServiceAddr().ConvertToIPCAddr()) != AW_OK) {
        printf("CVornServer::StartShmIPCServer  StartListen error\n");
        printf("nimb vorn server failure\n");
        return AW_ERROR_FAILURE;
    }
    // Each listener that does not come up is reported loudly, and the next
    // one is still tried: a node without them must not look healthy.
    long rv = AW_OK;
    // The UDP query service listens on the internal port, and the peer listener below on the
    // external port.
    if (m_udpServer.StartListen(aIp, aPortInt) != AW_OK) {
        printf("init udpserver server failure\n");
        ReportListenerFailure("the UDP query service", aIp, aPortInt);
        rv = AW_ERROR_FAILURE;
    }
    // A server built without a peer listener skips this step without reporting it.
    if (m_pPeerListener && m_pPeerListener->StartListen(CAWInetAddr(aIp, aPortExt)) != AW_OK) {
        printf("init peermgr server failure\n");
        ReportListenerFailure("the peer listener", aIp, aPortExt);
        rv = AW_ERROR_FAILURE;
    }
    return rv;
}

void CVornServer::Stop() {
    if (m_pAcceptor.Get()) {
        m_pAcceptor->StopListen(0);
        // Dropping the acceptor here lets a later Init create a fresh one; the peer listener
        // object is kept and only stopped.
        m_pAcceptor = nullptr;
    }
    if (m_pPeerListener) {
        m_pPeerListener->StopListen();
    }
    m_udpServer.StopListen();
}

void CVornServer::OnIPCConnectIndication(long aReason, IAWIPCTransport* aTrpt,
                                         IAWIPCAcceptorConnectorId* aRequestId) {
    (void)aRequestId;
    // A failed connection indication or a missing transport is ignored and no endpoint is made.
    if (aReason != 0 || !aTrpt) {
        return;
    }
    CAWAutoPtr<CVornServerEndpoint> ep(new (std::nothrow) CVornServerEndpoint(this));
    if (!ep.Get()) {
        return;
    }
    int pid = 0;
    // The process id is recorded only when the transport reports one greater than 0.
    if (aTrpt->GetOption(AW_OPT_IPC_PEER_PID, &pid) == AW_OK && pid > 0) {
        ep->SetPeerPid(pid);
    }
    CAWAutoPtr<IAWIPCTransport> transport(aTrpt);
    if (ep->SetTransportHandle(transport) != AW_OK) {
        return;
    }
    // A second connection from an address that already has an endpoint is closed; the existing
    // endpoint stays in the table.
    if (AddEndpoint(ep.Get()) != AW_OK) {
        AW_ERROR_TRACE("IPC server: a second connection from " << ep->GetPeerAddr().GetPath()
                                                               << " is closed");
        ep->Close(0);
    }
}

long CVornServer::AddEndpoint(CVornServerEndpoint* aEndpoint) {
    CAWShmIPCAddr addr;
    addr.FromIPCAddr(aEndpoint->GetPeerAddr());
    // The table key comes from MakeKey over the peer's IPC address, so the address decides which
    // connections count as duplicates.
    const uint32_t key = MakeKey(addr);
    CAWMutexGuardT<CAWMutexThread> guard(m_epLock);
    if (m_endpoints.count(key)) {
        return AW_ERROR_FOUND;
    }
    // The address is stored on the endpoint before insertion so that RemoveEndpoint later derives
    // the same key.
    aEndpoint->SetAddress(addr);
    // Marks the first endpoint: true only when the table was empty at the moment this one was
    // added.
    aEndpoint->SetFirstConnection(m_endpoints.empty());
    m_endpoints[key] = aEndpoint;
    return AW_OK;
}

long CVornServer::RemoveEndpoint(CVornServerEndpoint* aEndpoint) {
    return RemoveEndpointByAddress(aEndpoint->GetAddress(), aEndpoint);
}

long CVornServer::RemoveEndpointByAddress(const CAWShmIPCAddr& aAddr, CVornServerEndpoint* aOnly) {
    CAWAutoPtr<CVornServerEndpoint> gone;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_epLock);
        auto it = m_endpoints.find(MakeKey(aAddr));
        // With aOnly set, an entry holding a different endpoint under the same key is left alone,
        // so a stale endpoint cannot remove a newer connection from the same address.
        if (it == m_endpoints.end() || (aOnly && it->second.Get() != aOnly)) {
            return AW_ERROR_NOT_FOUND;
        }
        // The reference is moved into gone so the endpoint outlives the erase and is released
        // after the lock is dropped.
        gone = it->second;
        m_endpoints.erase(it);
    }
    // The last reference may go here, outside the table's lock.
    return AW_OK;
}

void CVornServer::EndpointGone(CVornServerEndpoint* aEndpoint) {
    uint32_t group;
    uint32_t ip;
    uint16_t port;
    // The endpoint's announced group, IPv4 and port go into the withdrawal at +8, +12 and +16, and
    // the frame goes to every peer channel before the endpoint leaves the table.
    aEndpoint->GetAnnouncedAddress(group, ip, port);
    CVornFrame f(VORN_MSG_ADDR_WITHDRAW, VORN_WITHDRAW_LENGTH);
    f.Put32(8, group);
    f.Put32(12, ip);
    f.Put16(16, port);
    f.Finish();
    SendToPeers(f.Data(), f.Length());
    RemoveEndpoint(aEndpoint);
}

void CVornServer::SnapshotEndpoints(EndpointList& aOut) {
    // Callers iterate over this copy of references without holding m_epLock, so sending to an
    // endpoint never happens under the table lock.
    CAWMutexGuardT<CAWMutexThread> guard(m_epLock);
    aOut.reserve(m_endpoints.size());
    for (auto& entry : m_endpoints) {
        aOut.push_back(entry.second);
    }
}

// Linear scan over a snapshot; the first endpoint with the id wins, and an empty pointer means
// none has it.
CAWAutoPtr<CVornServerEndpoint> CVornServer::FindEndpointById(uint16_t aId) {
    EndpointList all;
    SnapshotEndpoints(all);
    for (auto& ep : all) {
        if (ep->GetEndpointId() == aId) {
            return ep;
        }
    }
    return CAWAutoPtr<CVornServerEndpoint>();
}

CAWAutoPtr<CVornServerEndpoint> CVornServer::FindEndpointByName(const CAWString& aName) {
    EndpointList all;
    SnapshotEndpoints(all);
    for (auto& ep : all) {
        if (ep->GetProcessName() == aName) {
            return ep;
        }
    }
    return CAWAutoPtr<CVornServerEndpoint>();
}

bool CVornServer::IsEndpointIdTaken(uint16_t aId, CVornServerEndpoint* aExcept) {
    EndpointList all;
    SnapshotEndpoints(all);
    for (auto& ep : all) {
        // Only registered endpoints hold an id; aExcept lets an endpoint check an id without
        // colliding with itself.
        if (ep.Get() != aExcept && ep->IsRegistered() && ep->GetEndpointId() == aId) {
            return true;
        }
    }
    return false;
}

bool CVornServer::IsEndpointTableEmpty() {
    CAWMutexGuardT<CAWMutexThread> guard(m_epLock);
    return m_endpoints.empty();
}

size_t CVornServer::GetQueueShare() {
    const size_t count = GetEndpointCount();
    // The budget is split evenly over the endpoints, with an empty table counted as one; for
    // example a budget of 1,000,000 over 4 endpoints gives 250,000 each, unless that is below
    // kMinQueueShare, which then applies.
    const size_t share = m_queueBudget.load() / (count ? count : 1);
    return share < kMinQueueShare ? kMinQueueShare : share;
}

size_t CVornServer::GetEndpointCount() {
    CAWMutexGuardT<CAWMutexThread> guard(m_epLock);
    return m_endpoints.size();
}

// Appends to aPids without clearing it first.
void CVornServer::CollectProcessIds(std::vector<int>& aPids) {
    std::vector<std::pair<int, CAWString>> all;
    CollectProcesses(all);
    for (auto& p : all) {
        aPids.push_back(p.first);
    }
}

void CVornServer::CollectProcesses(std::vector<std::pair<int, CAWString>>& aOut) {
    EndpointList all;
    SnapshotEndpoints(all);
    for (auto& ep : all) {
        int32_t pid = 0;
        // Endpoints whose record carries no process id are left out.
        if (ep->GetRecordPid(pid)) {
            aOut.emplace_back(pid, ep->GetProcessName());
        }
    }
}

void CVornServer::SendToAll(const char* aFrame, size_t aLength, CVornServerEndpoint* aExcept) {
    EndpointList all;
    SnapshotEndpoints(all);
    for (auto& ep : all) {
        if (ep.Get() != aExcept) {
            ep->SendPacket(aFrame, aLength);
        }
    }
}

void CVornServer::BootEnd() {
    printf("BootEnd\n");
    Json::Value root(Json::objectValue);
    Json::Value processes(Json::arrayValue);
    CProcessManager::Instance()->ListProcessesJson(processes);
    Json::Value settings(Json::arrayValue);
    CVornConfig::Instance()->ToJson(settings);
    root["processes"] = processes;
    root["settings"] = settings;
    const std::string text = VornStyledJson(root);
    printf("BootEnd %d\n", static_cast<int>(text.size()));
    // The frame is the 8-byte head, a u32 text length at +8 and the text from +12, so a text of N
    // bytes needs 12 + N; a text too long for one frame is not sent at all.
    if (text.size() > VORN_FRAME_MAX - 12) {
        AW_ERROR_TRACE("BootEnd: " << text.size()
                                   << " bytes of JSON do not fit a frame; type 30 is not sent");
        return;
    }
    CVornFrame f(VORN_MSG_BOOT_END, 12 + text.size());
    f.Put32(8, static_cast<uint32_t>(text.size()));
    f.PutBytes(12, text.data(), text.size());
    f.Finish();
    SendToAll(f.Data(), f.Length());
}

void CVornServer::SendEcho(uint32_t aRole) {
    CVornFrame f(VORN_MSG_ECHO, 12);
    // The role is the frame's only field, at +8 of a 12-byte frame.
    f.Put32(8, aRole);
    f.Finish();
    SendToAll(f.Data(), f.Length());
}

void CVornServer::NotifyShutdown() {
    // The stopping flag is set before the head-only shutdown frame goes out to every endpoint.
    m_bStopping = true;
    CVornFrame f(VORN_MSG_SHUTDOWN, VORN_FRAME_HEAD);
    f.Finish();
    SendToAll(f.Data(), f.Length());
}

void CVornServer::NotifyPeerListener(uint32_t aIp, uint16_t aPort, bool aListening) {
    CVornFrame f(VORN_MSG_PEER_LISTENER, VORN_PEER_LISTENER_LENGTH);
    f.Put32(8, aIp);
    f.Put16(12, aPort);
    // The flag at +14 is inverted: 0 means the listener is up at the given IPv4 (+8) and port
    // (+12), 1 means it is not.
    f.Put16(14, aListening ? 0 : 1);
    f.Finish();
    SendToAll(f.Data(), f.Length());
}

void CVornServer::NotifyRecordChanged(const CAWString& aJson, CVornServerEndpoint* aExcept) {
    EndpointList all;
    SnapshotEndpoints(all);
    for (auto& ep : all) {
        if (ep.Get() != aExcept) {
            ep->SendRecordChanged(aJson);
        }
    }
}

void CVornServer::Publish(const CAWString& aName) {
    EndpointList all;
    SnapshotEndpoints(all);
    for (auto& ep : all) {
        ep->DeliverPublished(aName);
    }
}

void CVornServer::OnProcessStarted(const CAWString& aName) {
    std::function<void(const CAWString&)> hook;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_hookLock);
        // The hook is copied under m_hookLock and called after it is released, so the hook runs
        // without that lock held.
        hook = m_processStartedHook;
    }
    if (hook) {
        hook(aName);
    } else {
        // With no hook set, the process manager is asked to start the next process after aName.
        CProcessManager::Instance()->StartNext(aName);
    }
}

void CVornServer::SetProcessStartedHook(std::function<void(const CAWString&)> aHook) {
    CAWMutexGuardT<CAWMutexThread> guard(m_hookLock);
    m_processStartedHook = std::move(aHook);
}

// ---------------------------------------------------------------------------
// Peer nodes

void CVornServer::SetPeerChannelFactory(VornPeerChannelFactory aFactory) {
    CAWMutexGuardT<CAWMutexThread> guard(m_peerLock);
    m_peerFactory = std::move(aFactory);
}

void CVornServer::SendToPeers(const char* aFrame, size_t aLength) {
    // Held while sending: a channel is destroyed only after it has left the
    // table under this lock.
    CAWMutexGuardT<CAWMutexThread> guard(m_peerLock);
    // A channel pointer taken from this table stays valid while m_peerLock is held, because
    // channels are destroyed only after they have left the table under this lock.
    for (auto& entry : m_peers) {
        entry.second->SendPacket(aFrame, aLength);
    }
}

long CVornServer::AddPeerNode(uint32_t aIp, uint16_t aPort, uint32_t aClusterId,
                              uint32_t aDataCenterId) {
    // An address of 0 is refused; the rest of the method also refuses this node's own configured
    // address and loopback on either side.
    if (aIp == 0) {
        return AW_ERROR_FAILURE;
    }
    CVornConfig* cfg = CVornConfig::Instance();
    const uint32_t localIp = ConfiguredIpv4();
    const CAWString dotted = DottedIpv4(aIp);
    printf("CVornServer::AddPeerNode,strpeer=%s\n", dotted.c_str());
    if (aIp == localIp || cfg->VornServerIP == "127.0.0.1" || dotted == "127.0.0.1") {
        return AW_ERROR_FAILURE;
    }
    VornPeerChannelFactory factory;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_peerLock);
        auto it = m_peers.find(aIp);
        // A known peer keeps its channel, and only its port and identifiers are updated.
        if (it != m_peers.end()) {
            it->second->UpdatePeer(aPort, aClusterId, aDataCenterId);
            return AW_OK;
        }
        // The factory is copied so that it can be called without m_peerLock; the channel it makes
        // announces itself to this server while being built.
        factory = m_peerFactory;
    }
    if (!factory) {
        AW_ERROR_TRACE("AddPeerNode " << dotted << ": this node has no peer links");
        // A node without a factory has no peer links; the request still reports AW_OK.
        return AW_OK;
    }
    IVornPeerChannel::Info local;
    local.ipv4 = localIp;
    local.port = cfg->VornPortExt;
    local.clusterId = static_cast<uint32_t>(cfg->ClusterId);
    local.dataCenterId = static_cast<uint32_t>(cfg->DataCenterId);
    IVornPeerChannel::Info peer;
    peer.ipv4 = aIp;
    peer.port = aPort;
    peer.clusterId = aClusterId;
    peer.dataCenterId = aDataCenterId;
    IVornPeerChannel* channel = factory(this, local, peer);
    if (!channel) {
        return AW_OK;
    }
    IVornPeerChannel* loser = nullptr;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_peerLock);
        auto it = m_peers.find(aIp);
        // The table is checked again because another caller may have added the same IPv4 while the
        // lock was released; only the channel that enters the table starts redialling.
        if (it == m_peers.end()) {
            m_peers[aIp] = channel;
            channel->StartReconnectTimer();
        } else {
            // Another request added the node meanwhile: it keeps its channel.
            it->second->UpdatePeer(aPort, aClusterId, aDataCenterId);
            loser = channel;
        }
    }
    if (loser) {
        // The losing channel never entered the table, so it is destroyed outside the lock without
        // closing a link.
        loser->Destroy();
    }
    return AW_OK;
}

long CVornServer::RemovePeerNode(uint32_t aIp) {
    IVornPeerChannel* channel = nullptr;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_peerLock);
        auto it = m_peers.find(aIp);
        if (it != m_peers.end()) {
            channel = it->second;
            m_peers.erase(it);
        }
    }
    // The channel is closed and destroyed only after leaving the table; an unknown address still
    // returns AW_OK.
    if (channel) {
        channel->CloseLink();
        channel->Destroy();
    }
    return AW_OK;
}

IVornPeerChannel* CVornServer::FindPeerChannel(const CAWInetAddr& aAddr) {
    CAWMutexGuardT<CAWMutexThread> guard(m_peerLock);
    // The lookup uses only the IPv4 of aAddr, which is how the acceptor matches an incoming link
    // to its channel.
    auto it = m_peers.find(aAddr.get_ip_address());
    return it == m_peers.end() ? nullptr : it->second;
}

size_t CVornServer::GetPeerCount() {
    CAWMutexGuardT<CAWMutexThread> guard(m_peerLock);
    return m_peers.size();
}

long CVornServer::GetClusterInfoByIpAddress(uint32_t aIp, uint32_t& aClusterId,
                                            uint32_t& aDataCenterId) {
    // A query for the address this server listens on is answered from this node's own configured
    // identifiers.
    if (aIp == m_listenAddr.get_ip_address()) {
        aClusterId = static_cast<uint32_t>(CVornConfig::Instance()->ClusterId);
        aDataCenterId = static_cast<uint32_t>(CVornConfig::Instance()->DataCenterId);
        return AW_OK;
    }
    CAWMutexGuardT<CAWMutexThread> guard(m_peerLock);
    auto it = m_peers.find(aIp);
    if (it == m_peers.end()) {
        printf("GetClusterInfoByIpAddress can not find the %s \n", DottedIpv4(aIp).c_str());
        return AW_ERROR_FAILURE;
    }
    if (!it->second) {
        printf("errr GetClusterInfoByIpAddress\n");
        return AW_ERROR_FAILURE;
    }
    IVornPeerChannel::Info peer;
    // For a peer, the answer is the identifiers configured for that peer's channel.
    it->second->GetPeerInfo(peer);
    aClusterId = peer.clusterId;
    aDataCenterId = peer.dataCenterId;
    return AW_OK;
}

uint32_t CVornServer::GetLinkIpv4() {
    CAWMutexGuardT<CAWMutexThread> guard(m_peerLock);
    // Returns 0 until some channel has connected; after that, the local address of the most
    // recently connected link.
    return m_bHaveLink ? m_linkAddr.get_ip_address() : 0;
}

long CVornServer::RestartPeerListener(uint32_t aIp, uint16_t aPort) {
    if (!m_pPeerListener) {
        AW_ERROR_TRACE("RestartPeerListener: this node has no peer listener");
        return AW_ERROR_FAILURE;
    }
    m_pPeerListener->StopListen();
    // The listener is stopped and restarted on the dotted form of aIp; the result of StartListen
    // is returned.
    return m_pPeerListener->StartListen(CAWInetAddr(DottedIpv4(aIp).c_str(), aPort));
}

void CVornServer::StopPeerListener() {
    if (m_pPeerListener) {
        m_pPeerListener->StopListen();
    }
}

void CVornServer::SendPeerRecord(uint16_t aType, IVornPeerChannel* aChannel) {
    IVornPeerChannel::Info local;
    IVornPeerChannel::Info peer;
    aChannel->GetLocalInfo(local);
    aChannel->GetPeerInfo(peer);
    // Layout: local ClusterId +8, local DataCenterId +12, peer ClusterId +16, peer DataCenterId
    // +20, local IPv4 +24, peer IPv4 +28, local port +32, peer port +34, and at +36 a flag that is
    // 0 when the link is established, 1 when not.
    CVornFrame f(aType, VORN_PEER_RECORD_LENGTH);
    f.Put32(16, peer.clusterId);
    f.Put32(20, peer.dataCenterId);
    f.Put32(28, peer.ipv4);
    f.Put16(34, peer.port);
    // A removal record carries only the peer's fields; this method leaves the local fields and the
    // flag unset.
    if (aType != VORN_MSG_PEER_REMOVED) {
        f.Put32(8, local.clusterId);
        f.Put32(12, local.dataCenterId);
        f.Put32(24, local.ipv4);
        f.Put16(32, local.port);
        f.Put32(36, aChannel->IsEstablished() ? 0 : 1);
    }
    f.Finish();
    SendToAll(f.Data(), f.Length());
}

void CVornServer::OnChannelCreated(IVornPeerChannel* aChannel) {
    SendPeerRecord(VORN_MSG_PEER_ADDED, aChannel);
}

void CVornServer::OnChannelDestroyed(IVornPeerChannel* aChannel) {
    SendPeerRecord(VORN_MSG_PEER_REMOVED, aChannel);
}

void CVornServer::OnChannelConnected(IVornPeerChannel* aChannel) {
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_peerLock);
        // The link's local address is what GetLinkIpv4 reports to the UDP service from now on.
        m_linkAddr = aChannel->GetLinkLocalAddr();
        m_bHaveLink = true;
    }
    // The channel joins Raft before the announcements below are queued on it.
    aChannel->JoinRaft();
    CVornConfig* cfg = CVornConfig::Instance();
    EndpointList all;
    SnapshotEndpoints(all);
    for (auto& ep : all) {
        uint32_t group;
        uint32_t ip;
        uint16_t port;
        ep->GetAnnouncedAddress(group, ip, port);
        // One announcement per local endpoint, carrying this node's ClusterId (+8) and
        // DataCenterId (+12) and the endpoint's group (+20), IPv4 (+24) and port (+28); +16 is
        // left unset here.
        CVornFrame f(VORN_MSG_ADDR_ANNOUNCE, VORN_ANNOUNCE_LENGTH);
        f.Put32(8, static_cast<uint32_t>(cfg->ClusterId));
        f.Put32(12, static_cast<uint32_t>(cfg->DataCenterId));
        f.Put32(20, group);
        f.Put32(24, ip);
        f.Put16(28, port);
        f.Finish();
        aChannel->SendPacket(f.Data(), f.Length());
    }
    SendPeerRecord(VORN_MSG_PEER_STATE, aChannel);
}

void CVornServer::OnChannelDisconnected(IVornPeerChannel* aChannel) {
    aChannel->LeaveRaft();
    // The channel starts redialling here, so a dropped link is retried without the table being
    // touched.
    aChannel->StartReconnectTimer();
    SendPeerRecord(VORN_MSG_PEER_STATE, aChannel);
    IVornPeerChannel::Info peer;
    aChannel->GetPeerInfo(peer);
    CVornFrame f(VORN_MSG_ADDR_WITHDRAW, VORN_WITHDRAW_LENGTH);
    // Group 0 with the peer's IPv4 and port tells every local endpoint to drop what it learned
    // from that peer.
    f.Put32(8, 0);
    f.Put32(12, peer.ipv4);
    f.Put16(16, peer.port);
    f.Finish();
    SendToAll(f.Data(), f.Length());
}

void CVornServer::OnAddressAnnounce(IVornPeerChannel* aChannel, const char* aFrame,
                                    size_t aLength) {
    // Shorter frames are ignored, since the group (+20) and the address bytes (+24 to +29) are
    // read below.
    if (aLength < VORN_ANNOUNCE_LENGTH) {
        return;
    }
    const uint32_t group = VornGet32(aFrame + 20);
    CVornConfig* cfg = CVornConfig::Instance();
    EndpointList all;
    SnapshotEndpoints(all);
    for (auto& ep : all) {
        uint32_t epGroup;
        uint32_t epIp;
        uint16_t epPort;
        ep->GetAnnouncedAddress(epGroup, epIp, epPort);
        if (epGroup != group) {
            continue;
        }
        // Tells the local endpoint about the remote address: the sender's ClusterId and
        // DataCenterId copied from +8, flag 1 at +16, the group, and the announced IPv4 and port
        // copied as 6 bytes from +24.
        CVornFrame toEp(VORN_MSG_GROUP_MATCH, VORN_GROUP_MATCH_LENGTH);
        toEp.PutBytes(8, aFrame + 8, 8);
        toEp.Put32(16, 1);
        toEp.Put32(20, group);
        toEp.PutBytes(24, aFrame + 24, 6);
        toEp.Finish();
        ep->SendPacket(toEp.Data(), toEp.Length());

        // Answers the peer with this endpoint's address under this node's identifiers and flag 0
        // at +16; a group with no local endpoint gets no answer.
        CVornFrame toPeer(VORN_MSG_GROUP_MATCH, VORN_GROUP_MATCH_LENGTH);
        toPeer.Put32(8, static_cast<uint32_t>(cfg->ClusterId));
        toPeer.Put32(12, static_cast<uint32_t>(cfg->DataCenterId));
        toPeer.Put32(16, 0);
        toPeer.Put32(20, group);
        toPeer.Put32(24, epIp);
        toPeer.Put16(28, epPort);
        toPeer.Finish();
        aChannel->SendPacket(toPeer.Data(), toPeer.Length());
    }
}

void CVornServer::OnAddressWithdraw(IVornPeerChannel* aChannel, const char* aFrame,
                                    size_t aLength) {
    (void)aChannel;
    // Withdrawals from a peer go unchanged to every local endpoint, whatever their group.
    SendToAll(aFrame, aLength);
}

void CVornServer::OnGroupMatch(IVornPeerChannel* aChannel, const char* aFrame, size_t aLength) {
    (void)aChannel;
    // At least 24 bytes are needed to read the group at +20; the frame then goes unchanged to each
    // endpoint announcing that group.
    if (aLength < 24) {
        return;
    }
    const uint32_t group = VornGet32(aFrame + 20);
    EndpointList all;
    SnapshotEndpoints(all);
    for (auto& ep : all) {
        uint32_t epGroup;
        uint32_t epIp;
        uint16_t epPort;
        ep->GetAnnouncedAddress(epGroup, epIp, epPort);
        if (epGroup == group) {
            ep->SendPacket(aFrame, aLength);
        }
    }
}

void CVornServer::OnForward(const char* aFrame, size_t aLength) {
    if (aLength < 12) {
        return;
    }
    // The target endpoint id is the u16 at +10; a frame for an id no endpoint holds is dropped.
    CAWAutoPtr<CVornServerEndpoint> ep = FindEndpointById(VornGet16(aFrame + 10));
    if (ep.Get()) {
        ep->SendPacket(aFrame, aLength);
    }
}
