/*
 * Runs one TCP link to one configured peer node, plus the acceptor that hands incoming links to
 * their channels. A channel either dials, which it does only when the peer's address is the higher
 * one, or takes a transport from the acceptor. It then greets with a hello and becomes established
 * once the peer's ids match and, when a cluster key is set, once the peer has returned an HMAC
 * proof over both nonces. Established frames go to the sink or to CRaftConsensus, and Raft's send
 * callbacks come back through the member's user data. The redial and keep-alive timers are handled
 * on the network thread.
 */
#include "vornservice/VornPeerChannel.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "netweave/AWNetworkThread.h"
#include "nimbbase/AWTrace.h"
#include "vornservice/VornProtocol.h"

namespace {

// Frame sizes in bytes, each counting the 8 bytes PutHead writes. A plain hello is that head plus
// the cluster and data-center ids; the keyed forms add a nonce or a proof after it.
enum : size_t {
    HELLO_LENGTH = 16,
    KEYED_HELLO_LENGTH = HELLO_LENGTH + CVornPeerChannel::NONCE_LENGTH,
    KEY_PROOF_LENGTH = HELLO_LENGTH + CVornPeerChannel::PROOF_LENGTH,
    VOTE_LENGTH = 24,
    VOTE_RESPONSE_LENGTH = 16,
    // An append frame is the head plus five 32-bit fields: term, previous index, previous term,
    // commit and entry count. Each entry then has four 32-bit fields (term, id, type, data length)
    // followed by its data.
    APPEND_HEAD = 28,
    APPEND_ENTRY_HEAD = 16,
    APPEND_RESPONSE_LENGTH = 24,
};

CAWString Dotted(uint32_t aIp) {
    char text[16];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", (aIp >> 24) & 0xFF, (aIp >> 16) & 0xFF,
             (aIp >> 8) & 0xFF, aIp & 0xFF);
    return CAWString(text);
}

CAWInetAddr MakeAddr(uint32_t aIp, uint16_t aPort) {
    CAWInetAddr addr;
    addr.Set(Dotted(aIp).c_str(), aPort);
    return addr;
}

// The length is cut to 16 bits, matching the 16-bit total that HandleMessage reads back at offset
// 2. Bytes 4 to 7 are always written as zero.
void PutHead(char* aFrame, uint16_t aType, size_t aLength) {
    VornPut16(aFrame, aType);
    VornPut16(aFrame + 2, static_cast<uint16_t>(aLength));
    VornPut32(aFrame + 4, 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// CVornPeerChannel

CVornPeerChannel::CVornPeerChannel(IVornPeerChannelSink* aSink, uint32_t aLocalIpv4,
                                   uint16_t aLocalPort, uint32_t aLocalClusterId,
                                   uint32_t aLocalDataCenterId, uint32_t aPeerIpv4,
                                   uint16_t aPeerPort, uint32_t aPeerClusterId,
                                   uint32_t aPeerDataCenterId, CRaftConsensus* aRaft,
                                   const CAWString& aClusterKey)
    : m_pSink(aSink),
      m_dwLocalIp(aLocalIpv4),
      m_dwBindIp(aLocalIpv4),
      m_wLocalPort(aLocalPort),
      m_dwLocalClusterId(aLocalClusterId),
      m_dwLocalDataCenterId(aLocalDataCenterId),
      m_dwPeerIp(aPeerIpv4),
      m_wPeerPort(aPeerPort),
      m_dwPeerClusterId(aPeerClusterId),
      m_dwPeerDataCenterId(aPeerDataCenterId),
      m_pRaft(aRaft),
      m_pMember(nullptr),
      m_bTimerRunning(false),
      m_bKeepaliveRunning(false),
      m_llLastHeardMs(0),
      m_strClusterKey(aClusterKey.c_str(), aClusterKey.size()),
      m_LocalNonce{},
      m_PeerNonce{},
      m_bPeerNonce(false),
      m_nLinkState(LINK_DOWN),
      m_bDestroyed(false),
      m_pNetworkThread(nullptr) {
    printf("CVornPeerChannel::CVornPeerChannel\n");
    CAWConnectionManager* mgr = CAWConnectionManager::Instance();
    // With no manager there is no network thread, and OnNetworkThread then runs every task inline.
    m_pNetworkThread = mgr ? mgr->GetNetworkThread() : nullptr;
    // A configured peer is a voter of the cluster whether its link is up or
    // not: majorities are taken of this node and every configured peer.
    if (m_pRaft) {
        m_pRaft->ChangeConfiguredPeers(1);
    }
    AddReference();  // the owner's, dropped by Destroy
}

CVornPeerChannel::~CVornPeerChannel() {
    printf("CVornPeerChannel::~CVornPeerChannel\n");
    // The Raft member is removed before the object goes, because Raft's send callbacks reach the
    // channel through that member.
    LeaveRaft();
    m_nLinkState = LINK_DOWN;
    if (m_bTimerRunning.load() || m_bKeepaliveRunning.load()) {
        // Only reached when the last reference went on another thread
        // without Destroy: the timers must stop on their own thread.
        if (!m_pNetworkThread || AWIsThreadOf(m_pNetworkThread)) {
            CancelTimerHere();
            StopKeepaliveHere();
        } else {
            AWRunOnReactor(m_pNetworkThread->GetReactor(), [this]() {
                CancelTimerHere();
                StopKeepaliveHere();
            });
        }
    }
}

// The factory copies the Raft pointer and the cluster key into every channel it makes. A failed
// allocation returns null, and the sink hears OnChannelCreated only for a channel that was
// actually made.
VornPeerChannelFactory CVornPeerChannel::MakeFactory(CRaftConsensus* aRaft,
                                                     const CAWString& aClusterKey) {
    return [aRaft, aClusterKey](IVornPeerChannelSink* aSink, const IVornPeerChannel::Info& aLocal,
                                const IVornPeerChannel::Info& aPeer) -> IVornPeerChannel* {
        CVornPeerChannel* channel = new (std::nothrow) CVornPeerChannel(
            aSink, aLocal.ipv4, aLocal.port, aLocal.clusterId, aLocal.dataCenterId, aPeer.ipv4,
            aPeer.port, aPeer.clusterId, aPeer.dataCenterId, aRaft, aClusterKey);
        if (channel && aSink) {
            aSink->OnChannelCreated(channel);
        }
        return channel;
    };
}

namespace {

// Raft's send callbacks find the channel through the member's user data. A member without a
// channel simply drops the message, and 0 is returned either way.
int RaftSendRequestVote(CRaftConsensus*, void*, CRaftMember* aMember,
                        const RaftRequestVote& aRequest) {
    CVornPeerChannel* channel =
        aMember ? static_cast<CVornPeerChannel*>(aMember->GetUserData()) : nullptr;
    if (channel) {
        channel->SendRequestVote(aRequest);
    }
    return 0;
}

int RaftSendAppendEntries(CRaftConsensus*, void*, CRaftMember* aMember,
                          const RaftAppendEntries& aMessage) {
    CVornPeerChannel* channel =
        aMember ? static_cast<CVornPeerChannel*>(aMember->GetUserData()) : nullptr;
    if (channel) {
        channel->SendAppendEntries(aMessage);
    }
    return 0;
}

}  // namespace

void CVornPeerChannel::InstallRaftSend(RaftCallbacks& aCallbacks) {
    aCallbacks.sendRequestVote = &RaftSendRequestVote;
    aCallbacks.sendAppendEntries = &RaftSendAppendEntries;
}

// Runs the task at once when there is no network thread or the caller is already on it. Otherwise
// the task is posted to the reactor with a reference held, so the channel is still alive when the
// task runs.
void CVornPeerChannel::OnNetworkThread(std::function<void()> aFn) {
    if (!m_pNetworkThread || AWIsThreadOf(m_pNetworkThread)) {
        aFn();
        return;
    }
    CAWAutoPtr<CVornPeerChannel> self(this);
    AWPostToReactor(m_pNetworkThread->GetReactor(), [self, aFn]() { aFn(); });
}

void CVornPeerChannel::CancelTimerHere() {
    m_ReconnectTimer.Cancel();
    m_bTimerRunning = false;
}

void CVornPeerChannel::ScheduleTimerHere() {
    // Once Destroy has started, no redial is armed again.
    if (m_bDestroyed.load()) {
        return;
    }
    m_ReconnectTimer.Cancel();
    // The interval is split into seconds and microseconds; e.g. 1500 ms gives 1 s and 500000 µs.
    AwResult rv = m_ReconnectTimer.Schedule(
        this, CAWTimeValue(RECONNECT_MS / 1000, (RECONNECT_MS % 1000) * 1000), 0);
    // AW_ERROR_FOUND counts as a running timer, just like AW_OK. Any other result leaves the flag
    // false and is traced.
    m_bTimerRunning = (rv == AW_OK || rv == AW_ERROR_FOUND);
    if (!m_bTimerRunning.load()) {
        AW_ERROR_TRACE("peer " << Dotted(m_dwPeerIp) << ": redial timer not scheduled, error "
                               << rv);
    }
}

void CVornPeerChannel::StartKeepaliveHere() {
    if (m_bDestroyed.load()) {
        return;
    }
    m_KeepaliveTimer.Cancel();
    AwResult rv = m_KeepaliveTimer.Schedule(
        this, CAWTimeValue(KEEPALIVE_MS / 1000, (KEEPALIVE_MS % 1000) * 1000), 0);
    // Same result rule as the redial timer; a failure here is not traced.
    m_bKeepaliveRunning = (rv == AW_OK || rv == AW_ERROR_FOUND);
}

void CVornPeerChannel::StopKeepaliveHere() {
    m_KeepaliveTimer.Cancel();
    m_bKeepaliveRunning = false;
}

// Monotonic time, so the silence measured from m_llLastHeardMs is not affected by wall-clock
// changes.
int64_t CVornPeerChannel::NowMs() const {
    return CAWTimeValue::GetMonotonicTime().GetTotalInMsec();
}

// Called for every new link. It forgets the previous peer nonce, so a proof is only checked
// against a nonce received on this link, and it draws a fresh local nonce when a cluster key is
// set.
void CVornPeerChannel::NewLinkNonce() {
    std::lock_guard<std::mutex> guard(m_AuthLock);
    m_bPeerNonce = false;
    memset(m_PeerNonce, 0, sizeof(m_PeerNonce));
    if (m_strClusterKey.empty()) {
        return;
    }
    size_t got = 0;
    // getrandom may return fewer bytes than asked, so the loop keeps asking until the whole nonce
    // is filled.
    while (got < sizeof(m_LocalNonce)) {
        ssize_t n = getrandom(m_LocalNonce + got, sizeof(m_LocalNonce) - got, 0);
        if (n <= 0) {
            // No kernel randomness: this link cannot prove anything fresh.
            AW_ERROR_TRACE("peer " << Dotted(m_dwPeerIp) << ": no random nonce for the hello");
            memset(m_LocalNonce, 0, sizeof(m_LocalNonce));
            return;
        }
        got += static_cast<size_t>(n);
    }
}

void CVornPeerChannel::StartReconnectTimer() {
    OnNetworkThread([this]() { ScheduleTimerHere(); });
}

void CVornPeerChannel::OnTimer(CAWTimerWrapperID* aId) {
    // One handler serves both timers. A keep-alive tick re-sends the hello: an established peer
    // ignores it, but receiving it refreshes that peer's last-heard time. Any other tick is a
    // redial.
    if (aId == &m_KeepaliveTimer) {
        if (IsEstablished()) {
            SendHello();
        } else {
            StopKeepaliveHere();
        }
        return;
    }
    m_nLinkState = LINK_DOWN;
    if (m_dwPeerIp > m_dwLocalIp.load()) {
        CAWInetAddr peer = MakeAddr(m_dwPeerIp, m_wPeerPort.load());
        // Dial from the configured address, so that the peer finds this
        // node's channel under the address it knows it by.
        CAWInetAddr local = MakeAddr(m_dwBindIp, 0);
        // A bind address of 0 passes no local address, leaving the choice to the connector.
        AwResult rv = Connect(peer, m_dwBindIp ? &local : nullptr);
        if (rv != AW_OK) {
            AW_WARNING_TRACE("peer " << Dotted(m_dwPeerIp) << ": dial not started, error " << rv
                                     << "; next try in 2 s");
        }
    }
}

void CVornPeerChannel::OnConnected(long aResult) {
    if (aResult != AW_OK) {
        // The redial timer keeps running: the next tick dials again.
        AW_INFO_TRACE("peer " << Dotted(m_dwPeerIp) << ": dial failed, error " << aResult);
        return;
    }
    // On success the redial stops, the silence clock and the nonce start fresh, and the dialling
    // side greets first. The accepting side greets from OnConnectIndication instead.
    CancelTimerHere();
    m_nLinkState = LINK_DOWN;
    m_llLastHeardMs = NowMs();
    NewLinkNonce();
    SendHello();
}

AwResult CVornPeerChannel::SetTransportHandle(CAWAutoPtr<IAWTransport>& aTransport) {
    if (m_bDestroyed.load()) {
        return AW_ERROR_NOT_AVAILABLE;
    }
    if (m_nLinkState.load() == LINK_ESTABLISHED) {
        // Anyone who can bind the peer's address could otherwise take a
        // healthy link over: the new link waits until the old one is gone
        // or has been silent for a while.
        const int64_t silent = NowMs() - m_llLastHeardMs.load();
        if (silent < LINK_SILENCE_MS) {
            AW_WARNING_TRACE("peer " << Dotted(m_dwPeerIp)
                                     << ": a new link refused, the established one was heard "
                                     << silent << " ms ago");
            // The acceptor disconnects the refused transport when it gets this result.
            return AW_ERROR_FOUND;
        }
        AW_WARNING_TRACE("peer " << Dotted(m_dwPeerIp) << ": the established link was silent for "
                                 << silent << " ms; a new link replaces it");
        // Taken down in the sink's eyes first; the new one greets afresh.
        LinkDown(false);
    }
    // Every new link starts down, with the redial stopped, the silence clock reset and a fresh
    // nonce, before the base class takes the transport.
    m_nLinkState = LINK_DOWN;
    OnNetworkThread([this]() { CancelTimerHere(); });
    m_llLastHeardMs = NowMs();
    NewLinkNonce();
    return CAWTCPSessionBase::SetTransportHandle(aTransport);
}

void CVornPeerChannel::LinkDown(bool aRedial) {
    LeaveRaft();
    // The exchange means the sink hears of a disconnect only when the link was established, and
    // only once per established period. aRedial chooses between arming the redial timer and
    // cancelling it.
    const bool wasUp = m_nLinkState.exchange(LINK_DOWN) == LINK_ESTABLISHED;
    IVornPeerChannelSink* sink = Sink();
    if (wasUp && sink && !m_bDestroyed.load()) {
        sink->OnChannelDisconnected(this);
    }
    if (aRedial) {
        StartReconnectTimer();
    } else {
        OnNetworkThread([this]() { CancelTimerHere(); });
    }
}

// Unlike LinkDown, this tells the sink about every lost transport, whether or not the link was
// established, and it always arms the redial.
void CVornPeerChannel::OnPeerDisconnect(long aReason) {
    AW_INFO_TRACE("peer " << Dotted(m_dwPeerIp) << ": link lost, reason " << aReason);
    Close(AW_OK);
    LeaveRaft();
    m_nLinkState = LINK_DOWN;
    IVornPeerChannelSink* sink = Sink();
    if (sink && !m_bDestroyed.load()) {
        sink->OnChannelDisconnected(this);
    }
    StartReconnectTimer();
}

// Unconsumed data on this link is not read on; the link is closed, reported and redialled.
void CVornPeerChannel::OnRcvBufferOverFlow(unsigned int aSize) {
    AW_ERROR_TRACE("peer " << Dotted(m_dwPeerIp) << ": " << aSize
                           << " bytes wait unconsumed; the link is closed and redialled");
    DropLink(true);
}

void CVornPeerChannel::DropLink(bool aRedial) {
    Close(AW_OK);
    LinkDown(aRedial);
}

// The new port and ids apply to the next hello check and the next dial. The current link is
// dropped and redialled so that it reconnects with them.
void CVornPeerChannel::UpdatePeer(uint16_t aPort, uint32_t aClusterId, uint32_t aDataCenterId) {
    m_wPeerPort = aPort;
    m_dwPeerClusterId = aClusterId;
    m_dwPeerDataCenterId = aDataCenterId;
    // The link comes back with the new port and identifiers.
    DropLink(true);
}

// Unlike DropLink, the sink is not told and no redial is armed.
void CVornPeerChannel::CloseLink() {
    Close(AW_OK);
    LeaveRaft();
    m_nLinkState = LINK_DOWN;
    OnNetworkThread([this]() { CancelTimerHere(); });
}

void CVornPeerChannel::Destroy() {
    // The exchange makes any second call do nothing.
    if (m_bDestroyed.exchange(true)) {
        return;
    }
    Close(AW_OK);
    LeaveRaft();
    if (m_pRaft) {
        // Gives back the configured-peer count that the constructor added.
        m_pRaft->ChangeConfiguredPeers(-1);
    }
    m_nLinkState = LINK_DOWN;
    // The sink pointer is swapped to null, and OnChannelDestroyed goes to the sink it held, once.
    IVornPeerChannelSink* sink = m_pSink.exchange(nullptr);
    if (sink) {
        sink->OnChannelDestroyed(this);
    }
    // The owner's reference goes once the timers have stopped on their thread.
    OnNetworkThread([this]() {
        CancelTimerHere();
        StopKeepaliveHere();
    });
    // When the cancel task was posted, it holds its own reference, so this release may not be the
    // last one.
    ReleaseReference();
}

void CVornPeerChannel::JoinRaft() {
    // Does nothing without Raft or when a member already exists, so repeated calls are harmless.
    if (!m_pRaft || m_pMember.load()) {
        return;
    }
    CRaftMember* member =
        m_pRaft->AddMember(this, static_cast<int32_t>(m_dwPeerDataCenterId.load()), false);
    if (!member) {
        AW_ERROR_TRACE("peer " << Dotted(m_dwPeerIp) << ": member "
                               << static_cast<int32_t>(m_dwPeerDataCenterId.load())
                               << " could not join Raft (its id is taken)");
        return;
    }
    m_pMember = member;
    m_pRaft->BecomeCandidate();
    m_pRaft->StartElection();
}

void CVornPeerChannel::LeaveRaft() {
    // The exchange lets only one caller remove the member, even when teardown paths overlap.
    CRaftMember* member = m_pMember.exchange(nullptr);
    if (member && m_pRaft) {
        m_pRaft->RemoveMember(member);
    }
}

void CVornPeerChannel::GetLocalInfo(IVornPeerChannel::Info& aOut) {
    aOut.ipv4 = m_dwLocalIp.load();
    aOut.port = m_wLocalPort;
    aOut.clusterId = m_dwLocalClusterId;
    aOut.dataCenterId = m_dwLocalDataCenterId;
}

void CVornPeerChannel::GetPeerInfo(IVornPeerChannel::Info& aOut) {
    aOut.ipv4 = m_dwPeerIp;
    aOut.port = m_wPeerPort.load();
    aOut.clusterId = m_dwPeerClusterId.load();
    aOut.dataCenterId = m_dwPeerDataCenterId.load();
}

void CVornPeerChannel::GetLocalAddress(CAWInetAddr& aOut) {
    aOut = MakeAddr(m_dwLocalIp.load(), m_wLocalPort);
}

void CVornPeerChannel::GetPeerAddress(CAWInetAddr& aOut) {
    aOut = MakeAddr(m_dwPeerIp, m_wPeerPort.load());
}

// ---------------------------------------------------------------------------
// Receiving

size_t CVornPeerChannel::HandleMessage(const char* aData, size_t aLength) {
    // Returns how many bytes one whole frame took, or 0 to wait for more data. The 16-bit total at
    // offset 2 counts the head too. E.g. with 30 bytes buffered and a total of 24, one frame is
    // dispatched, 24 is returned and 6 bytes wait.
    if (aLength < VORN_FRAME_HEAD) {
        return 0;
    }
    const size_t total = VornGet16(aData + 2);
    if (total < VORN_FRAME_HEAD) {
        // No frame can be that short; the rest of the stream cannot be framed.
        AW_ERROR_TRACE("peer " << Dotted(m_dwPeerIp) << ": frame of total length " << total
                               << "; the link is closed");
        DropLink(true);
        return 0;
    }
    if (total > aLength) {
        return 0;
    }
    // Any complete frame, keep-alive hellos included, counts as hearing from the peer for the
    // takeover rule in SetTransportHandle.
    m_llLastHeardMs = NowMs();
    Dispatch(aData, total);
    return total;
}

void CVornPeerChannel::Dispatch(const char* aFrame, size_t aLength) {
    const uint16_t type = VornGet16(aFrame);
    // Hellos are handled in any state, because they are what establishes the link. A hello of any
    // other length, or a keyed one while no key is set, is dropped silently.
    if (type == VORN_MSG_PEER_HELLO) {
        if (aLength == HELLO_LENGTH) {
            HandleHello(VornGet32(aFrame + 8), VornGet32(aFrame + 12));
        } else if (!m_strClusterKey.empty() &&
                   (aLength == KEYED_HELLO_LENGTH || aLength == KEY_PROOF_LENGTH)) {
            HandleKeyedHello(VornGet32(aFrame + 8), VornGet32(aFrame + 12), aFrame + HELLO_LENGTH,
                             aLength - HELLO_LENGTH);
        }
        return;
    }
    if (!IsEstablished()) {
        // Nothing but a hello counts before the peer has shown who it is.
        AW_WARNING_TRACE("peer " << Dotted(m_dwPeerIp) << ": frame type " << type
                                 << " before the hello ignored");
        return;
    }
    IVornPeerChannelSink* sink = Sink();
    // Raft frames are acted on only while a member exists; without one, a vote request gets no
    // response.
    CRaftMember* member = m_pMember.load();
    switch (type) {
        case VORN_MSG_ADDR_ANNOUNCE:
            if (aLength == VORN_ANNOUNCE_LENGTH && sink) {
                sink->OnAddressAnnounce(this, aFrame, aLength);
            }
            break;
        case VORN_MSG_GROUP_MATCH:
            if (aLength == VORN_GROUP_MATCH_LENGTH && sink) {
                sink->OnGroupMatch(this, aFrame, aLength);
            }
            break;
        case VORN_MSG_ADDR_WITHDRAW:
            if (aLength == VORN_WITHDRAW_LENGTH && sink) {
                sink->OnAddressWithdraw(this, aFrame, aLength);
            }
            break;
        case VORN_MSG_REMOTE_FORWARD:
            // Forwarded frames are not length-checked here; the sink gets the whole frame.
            if (sink) {
                sink->OnForward(aFrame, aLength);
            }
            break;
        case VORN_MSG_RAFT_VOTE:
            if (aLength == VOTE_LENGTH) {
                RaftRequestVote request;
                request.term = static_cast<int32_t>(VornGet32(aFrame + 8));
                request.candidateId = static_cast<int32_t>(VornGet32(aFrame + 12));
                request.lastLogIndex = static_cast<int32_t>(VornGet32(aFrame + 16));
                request.lastLogTerm = static_cast<int32_t>(VornGet32(aFrame + 20));
                if (member && m_pRaft) {
                    RaftRequestVoteResponse response{};
                    m_pRaft->RecvRequestVote(member, request, response);
                    SendRequestVoteResponse(response);
                }
            }
            break;
        case VORN_MSG_RAFT_VOTE_RESPONSE:
            if (aLength == VOTE_RESPONSE_LENGTH) {
                RaftRequestVoteResponse response;
                response.term = static_cast<int32_t>(VornGet32(aFrame + 8));
                response.voteGranted = static_cast<int32_t>(VornGet32(aFrame + 12));
                if (member && m_pRaft) {
                    m_pRaft->RecvRequestVoteResponse(member, response);
                }
            }
            break;
        case VORN_MSG_RAFT_APPEND:
            HandleAppendEntries(aFrame, aLength);
            break;
        case VORN_MSG_RAFT_APPEND_RESPONSE:
            if (aLength == APPEND_RESPONSE_LENGTH) {
                RaftAppendEntriesResponse response;
                response.term = static_cast<int32_t>(VornGet32(aFrame + 8));
                response.success = static_cast<int32_t>(VornGet32(aFrame + 12));
                response.currentIndex = static_cast<int32_t>(VornGet32(aFrame + 16));
                response.firstIndex = static_cast<int32_t>(VornGet32(aFrame + 20));
                if (member && m_pRaft) {
                    m_pRaft->RecvAppendEntriesResponse(member, response);
                }
            }
            break;
        default:
            break;
    }
}

void CVornPeerChannel::HandleAppendEntries(const char* aFrame, size_t aLength) {
    // Rebuilds a RaftAppendEntries from its frame. A frame whose count and data lengths do not add
    // up to exactly its length is dropped with no response. Since aLength is at least APPEND_HEAD
    // past this check, the subtractions below cannot wrap.
    if (aLength < APPEND_HEAD) {
        return;
    }
    RaftAppendEntries message;
    message.term = static_cast<int32_t>(VornGet32(aFrame + 8));
    message.prevLogIndex = static_cast<int32_t>(VornGet32(aFrame + 12));
    message.prevLogTerm = static_cast<int32_t>(VornGet32(aFrame + 16));
    message.leaderCommit = static_cast<int32_t>(VornGet32(aFrame + 20));
    const uint32_t count = VornGet32(aFrame + 24);
    // Every entry needs at least its head: a count beyond that is a lie and
    // nothing is allocated for it.
    if (count > (aLength - APPEND_HEAD) / APPEND_ENTRY_HEAD) {
        AW_ERROR_TRACE("peer " << Dotted(m_dwPeerIp) << ": append entries states " << count
                               << " entries in " << aLength << " bytes; dropped");
        return;
    }
    std::vector<RaftEntry> entries(count);
    // The entries' data is copied out of the receive buffer; the log keeps
    // copies of its own of the entries it takes.
    std::vector<uint8_t> data(aLength - APPEND_HEAD - count * APPEND_ENTRY_HEAD);
    size_t at = APPEND_HEAD;
    size_t dataAt = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (APPEND_ENTRY_HEAD > aLength - at) {
            AW_ERROR_TRACE("peer " << Dotted(m_dwPeerIp) << ": append entries entry " << i
                                   << " runs past the frame; dropped");
            return;
        }
        RaftEntry& e = entries[i];
        e.term = VornGet32(aFrame + at);
        e.id = VornGet32(aFrame + at + 4);
        e.type = static_cast<int32_t>(VornGet32(aFrame + at + 8));
        e.dataLen = VornGet32(aFrame + at + 12);
        at += APPEND_ENTRY_HEAD;
        // The data must leave room for the heads of the entries still to
        // come: that is what the data buffer was sized for.
        if (e.dataLen > data.size() - dataAt) {
            AW_ERROR_TRACE("peer " << Dotted(m_dwPeerIp) << ": append entries entry " << i
                                   << " states " << e.dataLen << " data bytes, "
                                   << data.size() - dataAt << " left; dropped");
            return;
        }
        if (e.dataLen) {
            memcpy(data.data() + dataAt, aFrame + at, e.dataLen);
            e.data = data.data() + dataAt;
        } else {
            e.data = nullptr;
        }
        dataAt += e.dataLen;
        at += e.dataLen;
    }
    // Each data length has already fit, so what remains to catch is data that no entry claimed.
    // E.g. 60 bytes with one entry of 10 data bytes end at 54, and the frame is dropped.
    if (at != aLength) {
        AW_ERROR_TRACE("peer " << Dotted(m_dwPeerIp) << ": append entries has " << aLength - at
                               << " bytes after its " << count << " entries; dropped");
        return;
    }
    message.entryCount = static_cast<int32_t>(count);
    // The entries point into data, which lives only until this method returns.
    message.entries = count ? entries.data() : nullptr;
    CRaftMember* member = m_pMember.load();
    if (member && m_pRaft) {
        RaftAppendEntriesResponse response{};
        m_pRaft->RecvAppendEntries(member, message, response);
        SendAppendEntriesResponse(response);
    }
}

// Both ids must equal the ones configured for this peer. A mismatch drops the link without a
// redial, so this side does not dial that peer again on its own.
bool CVornPeerChannel::CheckHelloIds(uint32_t aClusterId, uint32_t aDataCenterId) {
    const uint32_t peerCid = m_dwPeerClusterId.load();
    const uint32_t peerDid = m_dwPeerDataCenterId.load();
    if (aClusterId != peerCid) {
        printf("HandleHello clusterid error, peercid=%d, configpeercid=%d\n",
               static_cast<int>(aClusterId), static_cast<int>(peerCid));
        DropLink(false);
        return false;
    }
    if (aDataCenterId != peerDid) {
        printf("HandleHello clusterid error, peerdid=%d, configpeerdid=%d\n",
               static_cast<int>(aDataCenterId), static_cast<int>(peerDid));
        DropLink(false);
        return false;
    }
    return true;
}

// Marks the link up, starts the keep-alive on the network thread and reports the connection unless
// Destroy has begun.
void CVornPeerChannel::Established() {
    m_nLinkState = LINK_ESTABLISHED;
    OnNetworkThread([this]() { StartKeepaliveHere(); });
    IVornPeerChannelSink* sink = Sink();
    if (sink && !m_bDestroyed.load()) {
        sink->OnChannelConnected(this);
    }
}

// In plain mode each side answers the first hello it gets with its own and becomes established.
// That answer reaches a peer that is already established and ignores it, so the exchange ends
// after one round.
void CVornPeerChannel::HandleHello(uint32_t aClusterId, uint32_t aDataCenterId) {
    if (!CheckHelloIds(aClusterId, aDataCenterId)) {
        return;
    }
    if (m_nLinkState.load() == LINK_ESTABLISHED) {
        return;
    }
    // With a key set, a plain hello cannot complete the handshake, so the link is dropped and
    // redialled.
    if (!m_strClusterKey.empty()) {
        printf("HandleHello: peer %s does not prove the cluster key; the link is closed\n",
               Dotted(m_dwPeerIp).c_str());
        AW_WARNING_TRACE("peer " << Dotted(m_dwPeerIp)
                                 << ": plain hello while a cluster key is set; link closed");
        DropLink(true);
        return;
    }
    SendHello();
    Established();
}

// With a key set, each side sends a hello carrying its nonce and answers the peer's nonce with a
// proof. Each side becomes established on a matching proof from the peer, so the two directions
// complete independently.
void CVornPeerChannel::HandleKeyedHello(uint32_t aClusterId, uint32_t aDataCenterId,
                                        const char* aTail, size_t aTailLength) {
    if (!CheckHelloIds(aClusterId, aDataCenterId)) {
        return;
    }
    if (m_nLinkState.load() == LINK_ESTABLISHED) {
        return;  // the peer's keep-alive
    }
    // A tail of nonce length is the peer's greeting; the proof reply is computed from it and this
    // side's nonce.
    if (aTailLength == NONCE_LENGTH) {
        {
            std::lock_guard<std::mutex> guard(m_AuthLock);
            memcpy(m_PeerNonce, aTail, NONCE_LENGTH);
            m_bPeerNonce = true;
        }
        SendProof();
        return;
    }
    uint8_t expected[PROOF_LENGTH];
    bool ok = false;
    {
        std::lock_guard<std::mutex> guard(m_AuthLock);
        // A proof that arrives before any peer nonce fails here. CRYPTO_memcmp takes the same time
        // wherever the bytes differ.
        ok = m_bPeerNonce &&
             Proof(m_LocalNonce, m_PeerNonce, aClusterId, aDataCenterId, expected) &&
             CRYPTO_memcmp(expected, aTail, PROOF_LENGTH) == 0;
    }
    if (!ok) {
        printf("HandleHello: peer %s failed the cluster key proof; the link is closed\n",
               Dotted(m_dwPeerIp).c_str());
        AW_WARNING_TRACE("peer " << Dotted(m_dwPeerIp)
                                 << ": cluster key proof does not match; link closed");
        DropLink(true);
        return;
    }
    Established();
}

// HMAC-SHA256 keyed with the cluster key, over an 8-byte tag, the receiver's nonce, the sender's
// nonce and the sender's two ids. The nonces swap places between the two directions, so the proof
// a side sends never equals the one it expects back.
bool CVornPeerChannel::Proof(const uint8_t* aReceiverNonce, const uint8_t* aSenderNonce,
                             uint32_t aClusterId, uint32_t aDataCenterId, uint8_t* aOut) const {
    uint8_t data[8 + 2 * NONCE_LENGTH + 8];
    memcpy(data, "VORNPEER", 8);
    memcpy(data + 8, aReceiverNonce, NONCE_LENGTH);
    memcpy(data + 8 + NONCE_LENGTH, aSenderNonce, NONCE_LENGTH);
    VornPut32(reinterpret_cast<char*>(data) + 8 + 2 * NONCE_LENGTH, aClusterId);
    VornPut32(reinterpret_cast<char*>(data) + 12 + 2 * NONCE_LENGTH, aDataCenterId);
    unsigned int length = 0;
    const unsigned char* mac =
        HMAC(EVP_sha256(), m_strClusterKey.data(), static_cast<int>(m_strClusterKey.size()), data,
             sizeof(data), aOut, &length);
    // Fails unless HMAC produced exactly PROOF_LENGTH bytes.
    return mac && length == PROOF_LENGTH;
}

// ---------------------------------------------------------------------------
// Sending

long CVornPeerChannel::SendPacket(const void* aData, size_t aLength) {
    return SendMessage(static_cast<const char*>(aData), aLength);
}

long CVornPeerChannel::SendHello() {
    // With no key the hello is the head plus the ids. With a key, the current local nonce is
    // appended, read under the same lock that NewLinkNonce writes it under.
    if (m_strClusterKey.empty()) {
        char f[HELLO_LENGTH];
        PutHead(f, VORN_MSG_PEER_HELLO, sizeof(f));
        VornPut32(f + 8, m_dwLocalClusterId);
        VornPut32(f + 12, m_dwLocalDataCenterId);
        return SendMessage(f, sizeof(f));
    }
    char f[KEYED_HELLO_LENGTH];
    PutHead(f, VORN_MSG_PEER_HELLO, sizeof(f));
    VornPut32(f + 8, m_dwLocalClusterId);
    VornPut32(f + 12, m_dwLocalDataCenterId);
    {
        std::lock_guard<std::mutex> guard(m_AuthLock);
        memcpy(f + HELLO_LENGTH, m_LocalNonce, NONCE_LENGTH);
    }
    return SendMessage(f, sizeof(f));
}

// The proof takes the place of the nonce, at offset 16 after the head and ids. Without a peer
// nonce, nothing is sent.
long CVornPeerChannel::SendProof() {
    char f[KEY_PROOF_LENGTH];
    PutHead(f, VORN_MSG_PEER_HELLO, sizeof(f));
    VornPut32(f + 8, m_dwLocalClusterId);
    VornPut32(f + 12, m_dwLocalDataCenterId);
    bool ok = false;
    {
        std::lock_guard<std::mutex> guard(m_AuthLock);
        ok = m_bPeerNonce && Proof(m_PeerNonce, m_LocalNonce, m_dwLocalClusterId,
                                   m_dwLocalDataCenterId, reinterpret_cast<uint8_t*>(f) + 16);
    }
    if (!ok) {
        AW_ERROR_TRACE("peer " << Dotted(m_dwPeerIp) << ": cluster key proof not computed");
        return AW_ERROR_FAILURE;
    }
    return SendMessage(f, sizeof(f));
}

long CVornPeerChannel::SendRequestVote(const RaftRequestVote& aRequest) {
    char f[VOTE_LENGTH];
    PutHead(f, VORN_MSG_RAFT_VOTE, sizeof(f));
    // Signed Raft fields travel as their 32-bit patterns and are cast back on receipt.
    VornPut32(f + 8, static_cast<uint32_t>(aRequest.term));
    VornPut32(f + 12, static_cast<uint32_t>(aRequest.candidateId));
    VornPut32(f + 16, static_cast<uint32_t>(aRequest.lastLogIndex));
    VornPut32(f + 20, static_cast<uint32_t>(aRequest.lastLogTerm));
    return SendMessage(f, sizeof(f));
}

long CVornPeerChannel::SendRequestVoteResponse(const RaftRequestVoteResponse& aResponse) {
    char f[VOTE_RESPONSE_LENGTH];
    PutHead(f, VORN_MSG_RAFT_VOTE_RESPONSE, sizeof(f));
    VornPut32(f + 8, static_cast<uint32_t>(aResponse.term));
    VornPut32(f + 12, static_cast<uint32_t>(aResponse.voteGranted));
    return SendMessage(f, sizeof(f));
}

long CVornPeerChannel::SendAppendEntries(const RaftAppendEntries& aMessage) {
    // Packs entries in order until the next one would pass VORN_FRAME_MAX. The count written is
    // the number packed, and the rest is left out of this frame. If the first entry alone is too
    // large, a 28-byte frame with no entries goes out.
    const int32_t stated = aMessage.entries ? aMessage.entryCount : 0;
    size_t total = APPEND_HEAD;
    int32_t count = 0;
    for (; count < stated; ++count) {
        const size_t need = APPEND_ENTRY_HEAD + aMessage.entries[count].dataLen;
        // Compared as a subtraction so that total plus need is never formed.
        if (need > VORN_FRAME_MAX - total) {
            break;
        }
        total += need;
    }
    if (count < stated) {
        AW_INFO_TRACE("peer " << Dotted(m_dwPeerIp) << ": append entries carries " << count
                              << " of " << stated << " entries (frame size limit)");
    }
    std::unique_ptr<char[]> f(new (std::nothrow) char[total]);
    if (!f) {
        return AW_ERROR_FAILURE;
    }
    PutHead(f.get(), VORN_MSG_RAFT_APPEND, total);
    VornPut32(f.get() + 8, static_cast<uint32_t>(aMessage.term));
    VornPut32(f.get() + 12, static_cast<uint32_t>(aMessage.prevLogIndex));
    VornPut32(f.get() + 16, static_cast<uint32_t>(aMessage.prevLogTerm));
    VornPut32(f.get() + 20, static_cast<uint32_t>(aMessage.leaderCommit));
    VornPut32(f.get() + 24, static_cast<uint32_t>(count));
    size_t at = APPEND_HEAD;
    for (int32_t i = 0; i < count; ++i) {
        const RaftEntry& e = aMessage.entries[i];
        VornPut32(f.get() + at, e.term);
        VornPut32(f.get() + at + 4, e.id);
        VornPut32(f.get() + at + 8, static_cast<uint32_t>(e.type));
        VornPut32(f.get() + at + 12, e.dataLen);
        at += APPEND_ENTRY_HEAD;
        if (e.dataLen) {
            memcpy(f.get() + at, e.data, e.dataLen);
            at += e.dataLen;
        }
    }
    return SendMessage(f.get(), total);
}

long CVornPeerChannel::SendAppendEntriesResponse(const RaftAppendEntriesResponse& aResponse) {
    char f[APPEND_RESPONSE_LENGTH];
    PutHead(f, VORN_MSG_RAFT_APPEND_RESPONSE, sizeof(f));
    VornPut32(f + 8, static_cast<uint32_t>(aResponse.term));
    VornPut32(f + 12, static_cast<uint32_t>(aResponse.success));
    VornPut32(f + 16, static_cast<uint32_t>(aResponse.currentIndex));
    VornPut32(f + 20, static_cast<uint32_t>(aResponse.firstIndex));
    return SendMessage(f, sizeof(f));
}

// ---------------------------------------------------------------------------
// CVornPeerAcceptor

CVornPeerAcceptor::CVornPeerAcceptor(FindChannelFn aFind, NotifyFn aNotify)
    : m_Find(std::move(aFind)), m_Notify(std::move(aNotify)), m_bListening(false) {}

CVornPeerAcceptor::~CVornPeerAcceptor() {
    // Stops listening without calling the notify function, unlike StopListen.
    if (m_pAcceptor.Get()) {
        m_pAcceptor->StopListen(AW_OK);
        m_pAcceptor = nullptr;
    }
}

long CVornPeerAcceptor::StartListen(const char* aIp, uint16_t aPort) {
    CAWInetAddr addr;
    // A null or unusable address is reported through the notify function with IP 0 and failure,
    // and nothing new is listened on.
    if (!aIp || addr.Set(aIp, aPort) != AW_OK) {
        AW_ERROR_TRACE("peer listener: address " << (aIp ? aIp : "(null)") << " is not usable");
        m_bListening = false;
        if (m_Notify) {
            m_Notify(0, aPort, false);
        }
        return AW_ERROR_FAILURE;
    }
    return StartListen(addr);
}

long CVornPeerAcceptor::StartListen(const CAWInetAddr& aAddr) {
    // Any earlier acceptor is stopped first, so one instance listens on at most one address. The
    // notify function hears the outcome of every attempt.
    if (m_pAcceptor.Get()) {
        m_pAcceptor->StopListen(AW_OK);
        m_pAcceptor = nullptr;
    }
    m_ListenAddr = aAddr;
    CAWConnectionManager* mgr = CAWConnectionManager::Instance();
    CAWAutoPtr<IAWAcceptor> acceptor;
    bool ok = mgr && mgr->CreateAcceptor(CAWConnectionManager::CTYPE_TCP, acceptor) == AW_OK &&
              acceptor.Get() && acceptor->StartListen(this, aAddr) == AW_OK;
    if (ok) {
        m_pAcceptor = acceptor;
    } else {
        AW_ERROR_TRACE("peer listener: cannot listen on " << aAddr.GetIpDisplayName() << ":"
                                                          << aAddr.GetPort());
    }
    m_bListening = ok;
    if (m_Notify) {
        m_Notify(aAddr.get_ip_address(), aAddr.GetPort(), ok);
    }
    return ok ? AW_OK : AW_ERROR_FAILURE;
}

long CVornPeerAcceptor::StopListen() {
    // Reports the last address attempted, even when listening on it had failed.
    if (m_pAcceptor.Get()) {
        m_pAcceptor->StopListen(AW_OK);
        m_pAcceptor = nullptr;
    }
    m_bListening = false;
    if (m_Notify) {
        m_Notify(m_ListenAddr.get_ip_address(), m_ListenAddr.GetPort(), false);
    }
    return AW_OK;
}

void CVornPeerAcceptor::OnConnectIndication(long aReason, IAWTransport* aTrpt,
                                            IAWAcceptorConnectorId* aRequestId) {
    (void)aRequestId;
    // Each accepted link must come from a configured peer: m_Find maps its address to a channel,
    // and any other link is disconnected.
    if (aReason != AW_OK || !aTrpt) {
        return;
    }
    CAWAutoPtr<IAWTransport> transport(aTrpt);
    CAWInetAddr peer;
    CAWInetAddr local;
    transport->GetOption(AW_OPT_TRANSPORT_PEER_ADDR, &peer);
    transport->GetOption(AW_OPT_TRANSPORT_LOCAL_ADDR, &local);
    IVornPeerChannel* found = m_Find ? m_Find(peer) : nullptr;
    CVornPeerChannel* channel = dynamic_cast<CVornPeerChannel*>(found);
    if (!channel) {
        AW_WARNING_TRACE("peer listener: link from " << peer.GetIpDisplayName()
                                                     << ", which is no peer node, refused");
        transport->Disconnect(AW_OK);
        return;
    }
    // Keeps the channel alive while the link is handed over.
    CAWAutoPtr<CVornPeerChannel> hold(channel);
    if (channel->SetTransportHandle(transport) != AW_OK) {
        transport->Disconnect(AW_OK);
        return;
    }
    // Records the local address this link arrived on. Then the accepting side sends its hello,
    // since the dialler greets from OnConnected.
    channel->SetLocalIpv4(local.get_ip_address());
    channel->SendHello();
}
