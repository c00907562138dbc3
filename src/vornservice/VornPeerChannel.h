// The TCP link between this node's service and one other node's, and the
// listener that takes the links peers open.
//
// Frames have the 8-byte head of the local IPC protocol (u16 type, u16 total
// length, u32 value 0; big-endian); "+n" is the byte at offset n:
//   6  hello            16: +8 u32 ClusterId, +12 u32 DataCenterId of the sender
//   55 request vote     24: +8 term, +12 candidate id, +16 last log index,
//                           +20 last log term (u32 each)
//   56 vote             16: +8 term, +12 vote (1, 0, or 0xFFFFFFFF: the voter
//                           does not know the candidate)
//   57 append entries   28 + sum(16 + L): +8 term, +12 previous log index,
//                           +16 previous log term, +20 leader commit, +24 n;
//                           then n entries: u32 term, u32 id, u32 type,
//                           u32 L, L data bytes
//   58 append answer    24: +8 term, +12 success, +16 current index,
//                           +20 first index
//   4, 14, 31, 43       address announcement (32), group match (32),
//                       withdrawal (20) and forwarded frame (any length),
//                       handed to the server unchanged
// A frame of another type or of the wrong length is ignored; a type 57 whose
// entry count or lengths do not add up to its total length is dropped whole.
// Routing and Raft frames count only once the peer's hello was accepted.
//
// Only the node with the lower IPv4 dials, every 2 s until the link is up;
// both sides send a hello when the link comes up and once more on the first
// hello they accept.  A hello with other identifiers than those configured
// for the peer closes the link and stops this side's redialling.
//
// Cluster key (the ClusterKey setting; empty: the hello is exactly the one
// above).  With a key, both sides prove that they hold it:
//   6  keyed hello      32: +8 ClusterId, +12 DataCenterId, +16 16-byte nonce,
//                           fresh from getrandom for every link
//   6  key proof        48: +8 ClusterId, +12 DataCenterId, +16 32-byte
//                           HMAC-SHA256 under the key over "VORNPEER", the
//                           receiver's nonce, the sender's nonce and the
//                           sender's ClusterId and DataCenterId (u32, BE)
// Each side sends its keyed hello when the link comes up and a proof over the
// other side's nonce when that hello arrives; the link is established on the
// proof that matches (compared in constant time).  A plain 16-byte hello, a
// proof that does not match, or a proof before the hello closes the link.  A
// node without a key ignores the two longer forms (wrong length), so it
// never links with a keyed one.
//
// A live link is never replaced: a new link for a peer whose established
// link was heard from within LINK_SILENCE_MS is refused; once that link is
// gone or silent the new one takes its place.  An established link carries
// the hello again every KEEPALIVE_MS, which an established peer ignores, so
// that a healthy link is never silent.
//
// Threads: received frames, disconnects and the redial timer run on the
// network thread (type 1); the timer is always scheduled and cancelled
// there.  Raft sends arrive from whichever thread drives Raft and only
// queue bytes on the link.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "netweave/AWTCPSessionBase.h"
#include "nimbbase/AWAutoPtr.h"
#include "nimbbase/AWInetAddr.h"
#include "nimbbase/AWTimerWrapperID.h"
#include "vornservice/RaftConsensus.h"
#include "vornservice/VornServer.h"

class CVornPeerChannel : public CAWTCPSessionBase,
                         public CAWTimerWrapperIDSink,
                         public IVornPeerChannel {
public:
    enum { LINK_DOWN = 0, LINK_ESTABLISHED = 2 };
    enum { RECONNECT_MS = 2000, KEEPALIVE_MS = 1000, LINK_SILENCE_MS = 3000 };
    enum { NONCE_LENGTH = 16, PROOF_LENGTH = 32 };

    // aRaft may be null: the link then carries no Raft messages.  The
    // channel starts with one reference, the owner's, which Destroy drops.
    CVornPeerChannel(IVornPeerChannelSink* aSink, uint32_t aLocalIpv4, uint16_t aLocalPort,
                     uint32_t aLocalClusterId, uint32_t aLocalDataCenterId, uint32_t aPeerIpv4,
                     uint16_t aPeerPort, uint32_t aPeerClusterId, uint32_t aPeerDataCenterId,
                     CRaftConsensus* aRaft, const CAWString& aClusterKey = CAWString());

    // A maker for CVornServer::SetPeerChannelFactory: each channel it makes
    // announces itself to the sink and starts out with no link.  A non-empty
    // aClusterKey makes every link prove it (see above).
    static VornPeerChannelFactory MakeFactory(CRaftConsensus* aRaft,
                                              const CAWString& aClusterKey = CAWString());
    // Points Raft's send callbacks at the channels that members carry as
    // their user data.
    static void InstallRaftSend(RaftCallbacks& aCallbacks);

    // CAWTCPSessionBase
    size_t HandleMessage(const char* aData, size_t aLength) override;
    void OnPeerDisconnect(long aReason) override;
    void OnConnected(long aResult) override;
    void OnRcvBufferOverFlow(unsigned int aSize) override;
    AwResult SetTransportHandle(CAWAutoPtr<IAWTransport>& aTransport) override;

    // CAWTimerWrapperIDSink: the redial tick.
    void OnTimer(CAWTimerWrapperID* aId) override;

    // IVornPeerChannel
    long SendPacket(const void* aData, size_t aLength) override;
    void GetLocalInfo(IVornPeerChannel::Info& aOut) override;
    void GetPeerInfo(IVornPeerChannel::Info& aOut) override;
    bool IsEstablished() override { return m_nLinkState.load() == LINK_ESTABLISHED; }
    CAWInetAddr GetLinkLocalAddr() override { return GetLocalAddr(); }
    void UpdatePeer(uint16_t aPort, uint32_t aClusterId, uint32_t aDataCenterId) override;
    void CloseLink() override;
    void StartReconnectTimer() override;
    void JoinRaft() override;
    void LeaveRaft() override;
    void Destroy() override;

    void SetLocalIpv4(uint32_t aIpv4) { m_dwLocalIp = aIpv4; }
    void GetLocalAddress(CAWInetAddr& aOut);
    void GetPeerAddress(CAWInetAddr& aOut);
    CRaftMember* GetRaftMember() const { return m_pMember.load(); }
    bool IsReconnectTimerRunning() const { return m_bTimerRunning.load(); }

    long SendHello();
    long SendRequestVote(const RaftRequestVote& aRequest);
    long SendRequestVoteResponse(const RaftRequestVoteResponse& aResponse);
    // 10001 when no frame buffer could be had.  Carries as many of the
    // entries as fit one frame (65535 bytes) and states that count.
    long SendAppendEntries(const RaftAppendEntries& aMessage);
    long SendAppendEntriesResponse(const RaftAppendEntriesResponse& aResponse);

protected:
    ~CVornPeerChannel() override;

private:
    void Dispatch(const char* aFrame, size_t aLength);
    void HandleHello(uint32_t aClusterId, uint32_t aDataCenterId);
    // The keyed forms of the hello: aTail is the nonce or the proof.
    void HandleKeyedHello(uint32_t aClusterId, uint32_t aDataCenterId, const char* aTail,
                          size_t aTailLength);
    // False (with the "HandleHello clusterid error" console line) when the identifiers
    // are not those configured for the peer; the link is then closed.
    bool CheckHelloIds(uint32_t aClusterId, uint32_t aDataCenterId);
    void Established();
    // A new link: a fresh nonce of ours, none of the peer's yet.
    void NewLinkNonce();
    // The HMAC of the proof frame: over (receiver's nonce, sender's nonce,
    // sender's ClusterId, sender's DataCenterId).
    bool Proof(const uint8_t* aReceiverNonce, const uint8_t* aSenderNonce, uint32_t aClusterId,
               uint32_t aDataCenterId, uint8_t* aOut) const;
    long SendProof();
    int64_t NowMs() const;
    void HandleAppendEntries(const char* aFrame, size_t aLength);
    // The link went away (or was dropped by this side): leave Raft, tell the
    // sink when it had been established, and redial when asked.
    void LinkDown(bool aRedial);
    // Closes the link from this side.
    void DropLink(bool aRedial);
    void CancelTimerHere();
    void ScheduleTimerHere();
    void StartKeepaliveHere();
    void StopKeepaliveHere();
    // Runs aFn on the network thread: at once when already there, else
    // queued with a reference that keeps the channel alive until it ran.
    void OnNetworkThread(std::function<void()> aFn);
    IVornPeerChannelSink* Sink() const { return m_pSink.load(); }

    std::atomic<IVornPeerChannelSink*> m_pSink;
    std::atomic<uint32_t> m_dwLocalIp;
    const uint32_t m_dwBindIp;  // the configured address: dialled links leave from it
    const uint16_t m_wLocalPort;
    const uint32_t m_dwLocalClusterId;
    const uint32_t m_dwLocalDataCenterId;
    const uint32_t m_dwPeerIp;
    std::atomic<uint16_t> m_wPeerPort;
    std::atomic<uint32_t> m_dwPeerClusterId;
    std::atomic<uint32_t> m_dwPeerDataCenterId;
    CRaftConsensus* const m_pRaft;
    std::atomic<CRaftMember*> m_pMember;
    CAWTimerWrapperID m_ReconnectTimer;  // network thread only
    CAWTimerWrapperID m_KeepaliveTimer;  // network thread only
    std::atomic<bool> m_bTimerRunning;
    std::atomic<bool> m_bKeepaliveRunning;
    // When the last whole frame arrived on the current link (monotonic ms).
    std::atomic<int64_t> m_llLastHeardMs;
    const std::string m_strClusterKey;
    // The nonces of the current link, under m_AuthLock.
    mutable std::mutex m_AuthLock;
    uint8_t m_LocalNonce[NONCE_LENGTH];
    uint8_t m_PeerNonce[NONCE_LENGTH];
    bool m_bPeerNonce;
    std::atomic<int> m_nLinkState;
    std::atomic<bool> m_bDestroyed;
    CAWThread* m_pNetworkThread;
};

// Listens for the links that peers open and hands each to the channel of
// the peer's IPv4; a link from an address without a channel is closed.
class CVornPeerAcceptor : public IAWAcceptorConnectorSink, public IVornPeerListener {
public:
    typedef std::function<IVornPeerChannel*(const CAWInetAddr&)> FindChannelFn;
    typedef std::function<void(uint32_t aIp, uint16_t aPort, bool aListening)> NotifyFn;

    // aFind is the server's FindPeerChannel, aNotify its NotifyPeerListener.
    CVornPeerAcceptor(FindChannelFn aFind, NotifyFn aNotify);
    void OnConnectIndication(long aReason, IAWTransport* aTrpt,
                             IAWAcceptorConnectorId* aRequestId) override;
    ~CVornPeerAcceptor() override;
    // 0 or 10001; either way the listener state is announced.
    long StartListen(const CAWInetAddr& aAddr) override;
    long StartListen(const char* aIp, uint16_t aPort);
    long StopListen() override;

    bool IsListening() const { return m_bListening.load(); }

private:
    FindChannelFn m_Find;
    NotifyFn m_Notify;
    CAWAutoPtr<IAWAcceptor> m_pAcceptor;
    CAWInetAddr m_ListenAddr;
    std::atomic<bool> m_bListening;
};
