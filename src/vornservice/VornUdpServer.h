// The UDP query service on the node's internal port.  A querier sends one
// datagram and gets at most one answer:
//   17 address query   +8 u32 a value the answer repeats (9 bytes at least)
//   18 address answer  24 bytes: +8 u32 0, +12 u32 the query's value, +16 IPv4
//                      of this node (the local address of the newest peer link,
//                      or the querier's own IPv4 before any link), +20 u16 the
//                      querier's UDP port, +22 u16 0
//   36 cluster query   +8 IPv4 asked about (12 bytes needed; shorter: no answer)
//   37 cluster answer  20 bytes: +8 u32 0 found / 1 not found, +12 u32
//                      ClusterId, +16 u32 DataCenterId (both 0 when not found)
// Heads are the 8-byte frame head of the local IPC protocol, big-endian.
// Every datagram's transport is closed once it has been looked at, so a
// querier never holds a transport of the listener open.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

#include "netweave/AWConnectionManager.h"
#include "netweave/AWTransport.h"
#include "nimbbase/AWAutoPtr.h"
#include "nimbbase/AWInetAddr.h"

class CVornUDPChannel;

// What the query service asks of the node: the identifiers known for an
// IPv4 address (host order; 0 found, else not found), and the IPv4 (host
// order) of the newest peer link, 0 when there is none.
typedef std::function<long(uint32_t aIp, uint32_t& aClusterId, uint32_t& aDataCenterId)>
    VornClusterLookup;
typedef std::function<uint32_t()> VornLinkIpv4Lookup;

class CVornUDPServer : public IAWAcceptorConnectorSink {
public:
    CVornUDPServer(VornClusterLookup aClusterLookup, VornLinkIpv4Lookup aLinkIpv4);
    void OnConnectIndication(long aReason, IAWTransport* aTrpt,
                             IAWAcceptorConnectorId* aRequestId) override;
    ~CVornUDPServer() override;
    // 0, or 10001 when the address is unusable or cannot be bound.
    virtual long StartListen(const char* aIp, uint16_t aPort);
    virtual long StopListen();

    // The bound address (the kernel's port when 0 was asked for).
    CAWInetAddr GetListenAddr() const;
    // Channels waiting for their datagram (for the tests: 0 between datagrams).
    size_t GetChannelCount();

private:
    friend class CVornUDPChannel;
    void Answer(CVornUDPChannel* aChannel, const char* aData, size_t aLength);
    void ChannelDone(CVornUDPChannel* aChannel);

    VornClusterLookup m_ClusterLookup;
    VornLinkIpv4Lookup m_LinkIpv4;
    CAWAutoPtr<IAWAcceptor> m_pAcceptor;
    CAWInetAddr m_ListenAddr;
    std::mutex m_Lock;  // the channel set
    std::set<CVornUDPChannel*> m_Channels;
};

// Serves the one datagram of a querier's transport, then ends itself.
class CVornUDPChannel : public IAWTransportSink {
public:
    CVornUDPChannel(CVornUDPServer* aServer, IAWTransport* aTransport);
    void OnReceive(CAWMessageBlock& aData, IAWTransport* aTrptId,
                   CAWTransportParameter* aPara = nullptr) override;
    void OnSend(IAWTransport* aTrptId, CAWTransportParameter* aPara = nullptr) override;
    void OnDisconnect(long aReason, IAWTransport* aTrptId) override;
    ~CVornUDPChannel() override;

    const CAWInetAddr& GetPeerAddr() const { return m_PeerAddr; }
    IAWTransport* GetTransport() { return m_pTransport.Get(); }
    // Closes the transport; the server then deletes the channel.
    void Release();

private:
    friend class CVornUDPServer;
    CVornUDPServer* m_pServer;
    CAWInetAddr m_PeerAddr;
    CAWAutoPtr<IAWTransport> m_pTransport;
};
