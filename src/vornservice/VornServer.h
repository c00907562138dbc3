// The routing core of the service: the local IPC acceptor, the table of
// local endpoints (one per connected process), the table of peer nodes, the
// broadcasts to the local processes and the routing between local processes
// and peer nodes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "ipcweave/AWIPCManager.h"
#include "ipcweave/AWShmIPCAddr.h"
#include "nimbbase/AWAutoPtr.h"
#include "nimbbase/AWInetAddr.h"
#include "nimbbase/AWMutex.h"
#include "nimbbase/AWString.h"
#include "vornservice/VornUdpServer.h"

class CVornServerEndpoint;
class IVornPeerChannel;

// What a peer channel reports to the server (on the transport's threads).
// Frames are whole frames of the local IPC protocol, head included.
class IVornPeerChannelSink {
public:
    virtual ~IVornPeerChannelSink() = default;
    virtual void OnAddressAnnounce(IVornPeerChannel* aChannel, const char* aFrame,
                                   size_t aLength) = 0;
    virtual void OnChannelDisconnected(IVornPeerChannel* aChannel) = 0;
    virtual void OnChannelConnected(IVornPeerChannel* aChannel) = 0;
    virtual void OnAddressWithdraw(IVornPeerChannel* aChannel, const char* aFrame,
                                   size_t aLength) = 0;
    virtual void OnGroupMatch(IVornPeerChannel* aChannel, const char* aFrame, size_t aLength) = 0;
    virtual void OnForward(const char* aFrame, size_t aLength) = 0;
    virtual void OnChannelDestroyed(IVornPeerChannel* aChannel) = 0;
    virtual void OnChannelCreated(IVornPeerChannel* aChannel) = 0;
};

// The link to one other node as the server uses it.  Addresses are IPv4 in
// host order.  The server owns its channels and ends one with Destroy.
class IVornPeerChannel {
public:
    struct Info {
        uint32_t ipv4 = 0;
        uint16_t port = 0;
        uint32_t clusterId = 0;
        uint32_t dataCenterId = 0;
    };

    virtual long SendPacket(const void* aData, size_t aLength) = 0;
    virtual void GetLocalInfo(Info& aOut) = 0;
    virtual void GetPeerInfo(Info& aOut) = 0;
    virtual bool IsEstablished() = 0;
    // The local address of the established TCP link.
    virtual CAWInetAddr GetLinkLocalAddr() = 0;
    // Stores the peer's new port and identifiers and drops the current link.
    virtual void UpdatePeer(uint16_t aPort, uint32_t aClusterId, uint32_t aDataCenterId) = 0;
    virtual void CloseLink() = 0;
    virtual void StartReconnectTimer() = 0;
    virtual void JoinRaft() = 0;
    virtual void LeaveRaft() = 0;
    // Ends the channel; it reports OnChannelDestroyed on the way.
    virtual void Destroy() = 0;

protected:
    virtual ~IVornPeerChannel() = default;
};

// Makes the channel to one peer node: (sink, local side, peer side).  Null
// when it cannot be made.  Set by the peer layer; without one no peer node
// can be added.
typedef std::function<IVornPeerChannel*(IVornPeerChannelSink*, const IVornPeerChannel::Info&,
                                        const IVornPeerChannel::Info&)>
    VornPeerChannelFactory;

// The TCP peer listener as the server drives it.
class IVornPeerListener {
public:
    virtual ~IVornPeerListener() = default;
    virtual long StartListen(const CAWInetAddr& aAddr) = 0;
    virtual long StopListen() = 0;
};

class CVornServer : public IAWIPCAcceptorConnectorSink, public IVornPeerChannelSink {
public:
    CVornServer();
    ~CVornServer() override;

    void OnIPCConnectIndication(long aReason, IAWIPCTransport* aTrpt,
                                IAWIPCAcceptorConnectorId* aRequestId) override;
    virtual long Init(const char* aIp, uint16_t aPortInt, uint16_t aPortExt);
    virtual void Stop();

    // IVornPeerChannelSink
    void OnAddressAnnounce(IVornPeerChannel* aChannel, const char* aFrame, size_t aLength) override;
    void OnChannelDisconnected(IVornPeerChannel* aChannel) override;
    void OnChannelConnected(IVornPeerChannel* aChannel) override;
    void OnAddressWithdraw(IVornPeerChannel* aChannel, const char* aFrame, size_t aLength) override;
    void OnGroupMatch(IVornPeerChannel* aChannel, const char* aFrame, size_t aLength) override;
    void OnForward(const char* aFrame, size_t aLength) override;
    void OnChannelDestroyed(IVornPeerChannel* aChannel) override;
    void OnChannelCreated(IVornPeerChannel* aChannel) override;

    // 0; 10012 when another endpoint holds the same address (the new one is
    // not entered).
    long AddEndpoint(CVornServerEndpoint* aEndpoint);
    // Erases the table entry only when it is this endpoint's; 10011 otherwise.
    long RemoveEndpoint(CVornServerEndpoint* aEndpoint);
    long RemoveEndpointByAddress(const CAWShmIPCAddr& aAddr, CVornServerEndpoint* aOnly = nullptr);
    void EndpointGone(CVornServerEndpoint* aEndpoint);
    CAWAutoPtr<CVornServerEndpoint> FindEndpointById(uint16_t aId);
    CAWAutoPtr<CVornServerEndpoint> FindEndpointByName(const CAWString& aName);
    // A registered endpoint other than aExcept with that endpoint id.
    bool IsEndpointIdTaken(uint16_t aId, CVornServerEndpoint* aExcept);
    bool IsEndpointTableEmpty();
    size_t GetEndpointCount();
    // Bytes that may wait for the local processes, all connections together;
    // a connection past its share (this bound over the number of
    // connections, at least kMinQueueShare) is closed as a slow reader.
    static constexpr size_t kDefaultQueueBudget = 64 * 1024 * 1024;
    static constexpr size_t kMinQueueShare = 64 * 1024;
    void SetQueueBudget(size_t aBytes) { m_queueBudget = aBytes; }
    size_t GetQueueShare();
    void CollectProcessIds(std::vector<int>& aPids);
    // Like CollectProcessIds, with each process's name.
    void CollectProcesses(std::vector<std::pair<int, CAWString>>& aOut);

    long AddPeerNode(uint32_t aIp, uint16_t aPort, uint32_t aClusterId, uint32_t aDataCenterId);
    long RemovePeerNode(uint32_t aIp);
    IVornPeerChannel* FindPeerChannel(const CAWInetAddr& aAddr);
    long GetClusterInfoByIpAddress(uint32_t aIp, uint32_t& aClusterId, uint32_t& aDataCenterId);
    uint32_t GetLinkIpv4();
    size_t GetPeerCount();

    void BootEnd();
    void SendEcho(uint32_t aRole);
    // Type 60 to every endpoint; from then on the service is stopping and
    // processes that go away are not restarted.
    void NotifyShutdown();
    bool IsStopping() const { return m_bStopping.load(); }
    void NotifyPeerListener(uint32_t aIp, uint16_t aPort, bool aListening);
    void NotifyRecordChanged(const CAWString& aJson, CVornServerEndpoint* aExcept);
    void Publish(const CAWString& aName);
    void SendToPeers(const char* aFrame, size_t aLength);
    long RestartPeerListener(uint32_t aIp, uint16_t aPort);
    void StopPeerListener();

    // A process reported that it is ready: the next application of the start
    // chain is started (by the hook when one is set).
    void OnProcessStarted(const CAWString& aName);
    void SetProcessStartedHook(std::function<void(const CAWString&)> aHook);

    void SetPeerChannelFactory(VornPeerChannelFactory aFactory);
    void SetPeerListener(IVornPeerListener* aListener) { m_pPeerListener = aListener; }

    // The address that local processes connect to.
    static CAWShmIPCAddr GetServiceAddr() { return CAWShmIPCAddr(1, 0); }
    static uint32_t MakeKey(const CAWShmIPCAddr& aAddr) {
        return static_cast<uint32_t>(aAddr.GetId()) |
               (static_cast<uint32_t>(aAddr.GetPort()) << 16);
    }

private:
    typedef std::vector<CAWAutoPtr<CVornServerEndpoint>> EndpointList;
    void SnapshotEndpoints(EndpointList& aOut);
    void SendToAll(const char* aFrame, size_t aLength, CVornServerEndpoint* aExcept = nullptr);
    void SendPeerRecord(uint16_t aType, IVornPeerChannel* aChannel);

    CAWMutexThread m_epLock;
    std::map<uint32_t, CAWAutoPtr<CVornServerEndpoint>> m_endpoints;
    CAWAutoPtr<IAWIPCAcceptor> m_pAcceptor;
    CAWInetAddr m_listenAddr;

    CAWMutexThread m_peerLock;
    std::map<uint32_t, IVornPeerChannel*> m_peers;
    VornPeerChannelFactory m_peerFactory;
    IVornPeerListener* m_pPeerListener;
    CAWInetAddr m_linkAddr;
    bool m_bHaveLink;

    std::atomic<bool> m_bStopping;

    std::atomic<size_t> m_queueBudget{kDefaultQueueBudget};
    CAWMutexThread m_hookLock;
    std::function<void(const CAWString&)> m_processStartedHook;
    // The UDP query service on the internal port, started by Init.
    CVornUDPServer m_udpServer;
};
