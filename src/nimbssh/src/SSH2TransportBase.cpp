/*
 * Implements the transport layer shared by both SSH connection roles, on top of the byte stream
 * from CSSH2TCPTransport. HandleMessage frames incoming bytes in three phases: the version line,
 * plain packets, and packets protected by m_Crypto. Each packet goes to Deliver, which checks
 * padding, counts the sequence number, handles the common messages, and passes the rest to
 * DispatchMessage. Outgoing payloads are wrapped by SendPayload, either singly or appended to
 * m_SendBatch and sent whole by SendBatchNow. Public calls run on the thread that attached the TCP
 * transport. OnReferenceDestory deletes the object on that thread, and the callbacks check
 * m_bDestroying so they do nothing once deletion has begun.
 */
#include "SSH2TransportBase.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <botan/mem_ops.h>

#include "nimbbase/AWThreadManager.h"
#include "nimbbase/AWTrace.h"

const char* const CAWSSH2TransportBase::kOwnVersion = "SSH-2.0-NimbOS_1.0.4";

namespace {

// The keepalive request's name: "keepalive@" and the vendor's domain.
const char* const kKeepAliveRequest = "keepalive@vorn.dev";

uint32_t NowMs() {
    return get_tick_count();
}

}  // namespace

CAWSSH2TransportBase::CAWSSH2TransportBase(int32_t aEndpointId,
                                           IAWChannelSSH2ServerSink* aConnectSink, int aFlag)
    : m_nEndpointId(aEndpointId),
      m_pConnectSink(aConnectSink),
      m_Algos(CppsshAlgoSet::Current()),
      m_Crypto(this) {
    (void)aFlag;
    m_ChannelIds.Init(1, 8001);
    // The silence clock starts at construction, so a keepalive check before any receive measures
    // from creation.
    m_nLastReceive = NowMs();
    // The KEXINIT payload, with its random cookie, is built once here; SendKexInit sends that same
    // buffer.
    BuildKexInit();
}

CAWSSH2TransportBase::~CAWSSH2TransportBase() {
    m_KeepAliveTimer.Cancel();
    m_Channels.clear();
}

unsigned long CAWSSH2TransportBase::AddReference() {
    return CAWReferenceControlT<CAWMutexThread>::AddReference();
}

unsigned long CAWSSH2TransportBase::ReleaseReference() {
    return CAWReferenceControlT<CAWMutexThread>::ReleaseReference();
}

bool CAWSSH2TransportBase::IsOnOwnerThread() const {
    // Without a recorded owner thread every thread counts as the owner.
    return !m_bHasOwnerThread || CAWThreadManager::GetThreadSelfId() == m_nOwnerThreadId;
}

IAWEventQueue* CAWSSH2TransportBase::OwnerEventQueue() const {
    CAWThread* thread = CAWThreadManager::Instance()->GetThread(m_nOwnerThreadType);
    // The queue is used only if the thread of the recorded type is still the one with the recorded
    // id; otherwise null is returned.
    if (!thread || thread->GetThreadId() != m_nOwnerThreadId) {
        return nullptr;
    }
    return thread->GetEventQueue();
}

void CAWSSH2TransportBase::ForgetThreadTimers() {
    m_KeepAliveTimer.Forget();
}

void CAWSSH2TransportBase::OnReferenceDestory() {
    // Once only: a callback that ran meanwhile took and dropped a reference
    // of its own.
    if (m_bDestroying.exchange(true)) {
        return;
    }
    // The timer and the TCP transport belong to the serving thread: the
    // object goes there to die when the last reference went elsewhere.
    if (!IsOnOwnerThread()) {
        // The delete is posted to the owner thread's queue. If there is no such queue, the thread
        // timers are forgotten instead of cancelled, and the object is deleted here. It is also
        // deleted here when the event cannot be allocated or posted.
        IAWEventQueue* queue = OwnerEventQueue();
        if (queue) {
            CAWSSH2TransportBase* self = this;
            auto run = [self]() { delete self; };
            auto* ev = new (std::nothrow) CSSH2FunctorEvent<decltype(run)>(std::move(run));
            if (ev && queue->PostEvent(ev) == AW_OK) {
                return;
            }
        } else {
            ForgetThreadTimers();
        }
    }
    delete this;
}

// ---------------------------------------------------------------------------
// IAWSSH2Transport

AwResult CAWSSH2TransportBase::SetSink(IAWSSH2TransportSink* aSink) {
    return RunOnOwnerThread([this, aSink]() {
        m_pSink = aSink;
        return AW_OK;
    });
}

AwResult CAWSSH2TransportBase::Disconnect(long aReason) {
    return RunOnOwnerThread([this, aReason]() {
        // The reference held here keeps the object alive while RemoveFromEndpoint runs, even if
        // the endpoint drops its own reference.
        CAWAutoPtr<CAWSSH2TransportBase> hold(this);
        CSSH2TCPTransport::Disconnect(aReason);
        RemoveFromEndpoint();
        return AW_OK;
    });
}

AwResult CAWSSH2TransportBase::StartKeepAlive(uint32_t aInterval, bool aWantReply) {
    return RunOnOwnerThread([this, aInterval, aWantReply]() {
        // A restart cancels the old schedule first, so only one keepalive timer runs at a time.
        m_KeepAliveTimer.Cancel();
        m_bKeepAliveWantReply = aWantReply ? 1 : 0;
        AwResult rv =
            m_KeepAliveTimer.Schedule(this, CAWTimeValue(static_cast<long>(aInterval), 0), 0);
        return rv == AW_OK ? AW_OK : AW_ERROR_FAILURE;
    });
}

AwResult CAWSSH2TransportBase::StopKeepAlive() {
    return RunOnOwnerThread([this]() {
        m_KeepAliveTimer.Cancel();
        return AW_OK;
    });
}

AwResult CAWSSH2TransportBase::SetKeepAliveTimeout(uint32_t aMilliseconds) {
    // The timeout has a floor of 2000 ms; a request for 500 ms sets 2000.
    m_nKeepAliveTimeout = std::max<uint32_t>(aMilliseconds, 2000);
    return AW_OK;
}

uint32_t CAWSSH2TransportBase::GetKeepAliveTimeout() {
    return m_nKeepAliveTimeout;
}

int CAWSSH2TransportBase::GetHandle() {
    return GetTcpHandle();
}

void CAWSSH2TransportBase::OnTimer(CAWTimerWrapperID* aId) {
    (void)aId;
    CAWAutoPtr<CAWSSH2TransportBase> hold(this);
    if (m_bDestroying) {
        return;  // the last reference went on another thread
    }
    // The unsigned subtraction stays correct across a tick-counter wrap. With last = 0xFFFFFF00
    // and now = 0x100, silence is 0x200.
    uint32_t silence = NowMs() - m_nLastReceive;
    if (silence > m_nKeepAliveTimeout) {
        // Reported once: the timer stops with the connection.
        m_KeepAliveTimer.Cancel();
        // Only the base-class Disconnect runs here, so nothing is removed from the endpoint on
        // this path.
        CSSH2TCPTransport::Disconnect(AW_OK);
        if (m_pSink && !m_bEndReported) {
            m_bEndReported = true;
            m_pSink->OnDisconnect("timeout");
        }
        return;
    }
    CppsshBuffer payload;
    CppsshPacketWriter w(payload);
    // The keepalive is a global request carrying the name and the want-reply byte set in
    // StartKeepAlive.
    w.AddByte(SSH2_MSG_GLOBAL_REQUEST);
    w.AddString(kKeepAliveRequest);
    w.AddByte(m_bKeepAliveWantReply);
    SendPacket(payload);
}

// ---------------------------------------------------------------------------
// The TCP side

void CAWSSH2TransportBase::OnReceive(CAWMessageBlock& aData, IAWTransport* aTrptId,
                                     CAWTransportParameter* aPara) {
    CAWAutoPtr<CAWSSH2TransportBase> hold(this);
    if (m_bDestroying) {
        return;  // the last reference went on another thread
    }
    CSSH2TCPTransport::OnReceive(aData, aTrptId, aPara);
}

void CAWSSH2TransportBase::OnSend(IAWTransport* aTrptId, CAWTransportParameter* aPara) {
    CAWAutoPtr<CAWSSH2TransportBase> hold(this);
    if (m_bDestroying) {
        return;  // the last reference went on another thread
    }
    CSSH2TCPTransport::OnSend(aTrptId, aPara);
    // Channel data held back for the TCP connection goes now.
    if (!IsClosed() && GetSendBacklog() < CAWSSHSubChannel::kMaxBacklog) {
        FlushChannels();
    }
}

void CAWSSH2TransportBase::FlushChannels() {
    // The channels are collected first and held by reference, so each one stays alive during its
    // Flush and the map is not walked while data is sent.
    std::vector<CAWAutoPtr<CAWSSHSubChannel>> waiting;
    for (auto& entry : m_Channels) {
        if (entry.second.Get() && entry.second->GetQueuedBytes() > 0) {
            waiting.push_back(entry.second);
        }
    }
    for (auto& channel : waiting) {
        channel->Flush();
    }
}

size_t CAWSSH2TransportBase::GetSendBacklog() {
    size_t queued = 0;
    // Socket-queue depth counts only when the low-water option was accepted at attach time; a
    // failed query counts as 0.
    if (m_bPaceByDepth && m_pTransport.Get() &&
        m_pTransport->GetOption(AW_OPT_TRANSPORT_SEND_QUEUED, &queued) != AW_OK) {
        queued = 0;
    }
    return m_SendBatch.size() + GetSendBuffered() + queued;
}

void CAWSSH2TransportBase::OnDisconnect(long aReason, IAWTransport* aTrptId) {
    CAWAutoPtr<CAWSSH2TransportBase> hold(this);
    if (m_bDestroying) {
        return;  // the last reference went on another thread
    }
    CSSH2TCPTransport::OnDisconnect(aReason, aTrptId);
}

AwResult CAWSSH2TransportBase::SetTransportHandle(CAWAutoPtr<IAWTransport>& aTransport) {
    // The attaching thread becomes the owner thread for RunOnOwnerThread and for where the object
    // is deleted.
    CAWThread* owner = CAWThreadManager::Instance()->GetThread(AW_THREAD_CURRENT);
    m_bHasOwnerThread = owner != nullptr;
    m_nOwnerThreadType = owner ? owner->GetThreadType() : 0;
    m_nOwnerThreadId = CAWThreadManager::GetThreadSelfId();
    m_nLastReceive = NowMs();
    AwResult rv = CSSH2TCPTransport::SetTransportHandle(aTransport);
    if (rv == AW_OK) {
        size_t mark = kSendLowWater;
        // Pacing by queue depth is enabled only if the TCP transport accepts a send low-water
        // mark.
        m_bPaceByDepth = m_pTransport->SetOption(AW_OPT_TRANSPORT_SEND_LOW_WATER, &mark) == AW_OK;
        uint32_t rest = kReceiveRestUs;
        m_pTransport->SetOption(AW_OPT_TRANSPORT_RCV_REST, &rest);
    }
    return rv;
}

void CAWSSH2TransportBase::OnPeerDisconnect(long aReason) {
    (void)aReason;
    CAWAutoPtr<CAWSSH2TransportBase> hold(this);
    // The sink hears of the end at most once, here or in OnTimer; m_bEndReported is shared between
    // the two.
    CSSH2TCPTransport::Disconnect(AW_OK);
    m_KeepAliveTimer.Cancel();
    RemoveFromEndpoint();
    if (m_pSink && !m_bEndReported) {
        m_bEndReported = true;
        m_pSink->OnDisconnect("peer disconnect");
    }
}

void CAWSSH2TransportBase::CloseConnection() {
    // Packets of a batch under way (a DISCONNECT among them) go first.
    SendBatchNow();
    CSSH2TCPTransport::Disconnect(AW_OK);
}

// ---------------------------------------------------------------------------
// Framing

size_t CAWSSH2TransportBase::HandleMessage(CAWMessageBlock& aBlock) {
    // Any received bytes, even an incomplete packet, reset the keepalive silence clock.
    m_nLastReceive = NowMs();
    if (m_bVersionPhase) {
        return FrameVersion(aBlock);
    }
    if (m_bPlainPhase) {
        return FramePlain(aBlock);
    }
    return FrameProtected(aBlock);
}

size_t CAWSSH2TransportBase::FrameVersion(CAWMessageBlock& aBlock) {
    // Only as much as a line may hold is looked at.
    size_t available = aBlock.GetChainedLength();
    // At most MAX_VERSION_LINE + 2 bytes are read: a longest line plus CR LF.
    size_t look = std::min<size_t>(available, MAX_VERSION_LINE + 2);
    std::string text(look, '\0');
    aBlock.Read(&text[0], look, nullptr, 0);
    size_t end = text.find_first_of("\r\n");
    if (end == std::string::npos) {
        // With no terminator within the look, the line is too long only once more than
        // MAX_VERSION_LINE bytes are seen; with fewer, the framing waits for more.
        if (look > MAX_VERSION_LINE) {
            AW_FATAL_TRACE("CAWSSH2TransportBase peer line longer than "
                           << static_cast<int>(MAX_VERSION_LINE) << " bytes; closing");
            SendDisconnect("version line too long");
        }
        return 0;
    }
    size_t consumed = end + 1;
    if (text[end] == '\r') {
        // A CR as the last byte looked at may be followed by an LF that has not arrived yet. A CR
        // followed by another byte ends the line by itself.
        if (end + 1 >= look) {
            return 0;  // a CR LF may be under way: wait for the next byte
        }
        if (text[end + 1] == '\n') {
            ++consumed;
        }
    }
    std::string line = text.substr(0, end);
    if (line.compare(0, 4, "SSH-") != 0) {
        // Lines before the version line (RFC 4253 4.2) are skipped, within
        // a bound.
        m_nBannerBytes += consumed;
        // Lines before the version line are counted by the bytes they consume, terminators
        // included, and the connection closes past MAX_BANNER_BYTES.
        if (m_nBannerBytes > MAX_BANNER_BYTES) {
            AW_FATAL_TRACE("CAWSSH2TransportBase no version line within "
                           << static_cast<int>(MAX_BANNER_BYTES) << " bytes; closing");
            SendDisconnect("no version line");
        }
        return consumed;
    }
    // Only 2.0 and 1.99 are accepted. The stored m_PeerVersion leaves out the CR and LF.
    if (line.compare(0, 8, "SSH-2.0-") != 0 && line.compare(0, 9, "SSH-1.99-") != 0) {
        AW_FATAL_TRACE("CAWSSH2TransportBase peer speaks another protocol version; closing");
        SendDisconnect(SSH2_DISCONNECT_PROTOCOL_ERROR, "protocol version not supported");
        return 0;
    }
    m_PeerVersion = line;
    m_bVersionPhase = 0;
    // Once the version is accepted, the KEXINIT state opens; OnVersionAccepted lets the role act,
    // for example by sending its own KEXINIT.
    m_KexState = KEX_WAIT_KEXINIT;
    OnVersionAccepted();
    return consumed;
}

bool CAWSSH2TransportBase::CheckPacketLength(uint32_t aPacketLength, uint32_t aBlock) {
    // packet_length + 4 must be a multiple of the larger of the block size and 8. With block 16, a
    // length of 28 passes (32) and 30 fails; the 64-bit sum cannot overflow.
    uint32_t align = std::max<uint32_t>(aBlock, 8);
    if (aPacketLength < 12 || aPacketLength > MAX_PACKET_LENGTH ||
        (static_cast<uint64_t>(aPacketLength) + 4) % align != 0) {
        AW_FATAL_TRACE("CAWSSH2TransportBase packet length " << aPacketLength
                                                             << " refused; closing");
        SendDisconnect("bad packet length");
        return false;
    }
    return true;
}

size_t CAWSSH2TransportBase::FramePlain(CAWMessageBlock& aBlock) {
    size_t available = aBlock.GetChainedLength();
    if (available < 4) {
        return 0;
    }
    uint8_t head[4];
    aBlock.Read(head, 4, nullptr, 0);
    uint32_t packetLength = (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) |
                            (uint32_t(head[2]) << 8) | uint32_t(head[3]);
    // The plain phase frames with 8-byte alignment, because no cipher is in use yet.
    if (!CheckPacketLength(packetLength, 8)) {
        return 0;
    }
    size_t total = size_t(packetLength) + 4;
    if (available < total) {
        return 0;
    }
    m_PlainPacket.resize(total);
    aBlock.Read(m_PlainPacket.data(), total);
    // The whole packet, including its length field, goes to Deliver; it reads the padding and
    // command from it.
    Deliver(m_PlainPacket);
    m_PlainPacket.clear();
    return total;
}

size_t CAWSSH2TransportBase::FrameProtected(CAWMessageBlock& aBlock) {
    size_t B = m_Crypto.GetIncomingBlockSize();
    size_t M = m_Crypto.GetIncomingMacLength();
    size_t available = aBlock.GetChainedLength();
    size_t consumed = 0;
    // A length of 0 means no packet is in progress: the first block is decrypted to learn the
    // length. Its B bytes are then reported as consumed even if the rest has not arrived, and
    // m_nExpectedLength carries the packet over to the next call.
    if (m_nExpectedLength == 0) {
        if (available < B) {
            return 0;
        }
        m_RawPacket.resize(B);
        aBlock.Read(m_RawPacket.data(), B);
        m_PlainPacket.clear();
        if (!m_Crypto.DecryptPacket(m_PlainPacket, m_RawPacket.data(), B) ||
            m_PlainPacket.size() < 4) {
            CloseConnection();
            return 0;
        }
        uint32_t packetLength = (uint32_t(m_PlainPacket[0]) << 24) |
                                (uint32_t(m_PlainPacket[1]) << 16) |
                                (uint32_t(m_PlainPacket[2]) << 8) | uint32_t(m_PlainPacket[3]);
        if (!CheckPacketLength(packetLength, static_cast<uint32_t>(B)) ||
            size_t(packetLength) + 4 < B) {
            if (!IsClosed()) {
                CloseConnection();
            }
            return 0;
        }
        m_nExpectedLength = size_t(packetLength) + 4;
        consumed = B;
        available -= B;
    }
    size_t L = m_nExpectedLength;
    // For a packet of L = 32 bytes with B = 16 and M = 32, the remaining 16 ciphertext bytes and
    // the 32-byte MAC make rest = 48.
    size_t rest = L - B + M;
    if (available < rest) {
        return consumed;
    }
    // The rest of the packet and its MAC are read where they lie when one
    // block of the chain holds them all, else gathered into m_RawPacket.
    const CAWMessageBlock* first = &aBlock;
    while (first && first->GetTopLevelLength() == 0) {
        first = first->GetNext();
    }
    const uint8_t* ciphertext;
    if (first && first->GetTopLevelLength() >= rest) {
        ciphertext = reinterpret_cast<const uint8_t*>(first->GetTopLevelReadPtr());
    } else {
        size_t at = m_RawPacket.size();
        // Gathered bytes go after the first block already kept in m_RawPacket, so m_RawPacket
        // holds the packet's ciphertext in order.
        m_RawPacket.resize(at + rest);
        aBlock.Read(m_RawPacket.data() + at, rest, nullptr, 0);
        ciphertext = m_RawPacket.data() + at;
    }
    bool decrypted = m_Crypto.DecryptPacket(m_PlainPacket, ciphertext, L - B);
    // The MAC is checked against the sequence number before Deliver increments it, so it covers
    // this packet's number.
    bool macOk = decrypted && (M == 0 || m_Crypto.CheckMac(m_PlainPacket, m_nReceiveSeq,
                                                           ciphertext + (L - B), M));
    // The rest is consumed whether or not it checks out, so a closed stream does not frame the
    // same bytes again.
    aBlock.AdvanceChainedReadPtr(rest);
    if (!decrypted) {
        CloseConnection();
        return consumed + rest;
    }
    m_nExpectedLength = 0;
    if (!macOk) {
        AW_FATAL_TRACE("CAWSSH2TransportBase MAC of packet " << m_nReceiveSeq
                                                             << " does not match; closing");
        m_RawPacket.clear();
        m_PlainPacket.clear();
        CloseConnection();
        return consumed + rest;
    }
    // Delivered from the buffer every packet reuses: receive passes do not
    // nest, so nothing frames into it before Deliver returns.
    m_RawPacket.clear();
    Deliver(m_PlainPacket);
    m_PlainPacket.clear();
    return consumed + rest;
}

void CAWSSH2TransportBase::Deliver(const CppsshBuffer& aPacket) {
    // Sequence numbers count every packet, plain ones included (RFC 4253 6.4).
    ++m_nReceiveSeq;
    CppsshPacketReader reader(aPacket);
    // The padding must be at least 4 and leave at least one payload byte for the command. With
    // packet_length 12, any padding of 11 or more is refused.
    uint32_t packetLength = static_cast<uint32_t>(aPacket.size() - 4);
    uint8_t padding = reader.GetPaddingLength();
    if (padding < 4 || uint32_t(padding) + 1 >= packetLength) {
        AW_FATAL_TRACE("CAWSSH2TransportBase padding length " << static_cast<int>(padding)
                                                              << " refused; closing");
        SendDisconnect("bad padding length");
        return;
    }
    uint8_t command = reader.GetCommand();
    bool handled = false;
    // A false return means the connection is being closed, so nothing else is done with the
    // packet.
    if (!HandleCommonMessage(command, aPacket, handled)) {
        return;
    }
    if (handled || IsClosed()) {
        return;
    }
    // A false from the role with the connection still open means the message is not expected in
    // the current state; it is answered with a protocol-error DISCONNECT.
    if (!DispatchMessage(command, aPacket) && !IsClosed()) {
        AW_FATAL_TRACE("CAWSSH2TransportBase message "
                       << static_cast<int>(command) << " refused in key-exchange state "
                       << static_cast<int>(m_KexState) << "; closing");
        SendDisconnect("unexpected message " + std::to_string(command));
    }
}

bool CAWSSH2TransportBase::HandleCommonMessage(uint8_t aCommand, const CppsshBuffer& aPacket,
                                               bool& aHandled) {
    // aHandled defaults to true; only messages left to the role set it to false.
    aHandled = true;
    CppsshPacketReader reader(aPacket);
    reader.SkipHeader();
    switch (aCommand) {
        case SSH2_MSG_DISCONNECT: {
            uint32_t code = reader.GetInt();
            std::string description;
            reader.GetString(description);
            // The peer's text goes to the trace as printable bytes only.
            description.resize(std::min<size_t>(description.size(), 200));
            for (char& ch : description) {
                if (static_cast<unsigned char>(ch) < 0x20 ||
                    static_cast<unsigned char>(ch) > 0x7e) {
                    ch = '?';
                }
            }
            AW_FATAL_TRACE("CAWSSH2TransportBase peer disconnected, code " << code << ": "
                                                                           << description.c_str());
            CloseConnection();
            return true;
        }
        case SSH2_MSG_IGNORE:
        case SSH2_MSG_UNIMPLEMENTED:
            return true;
        case SSH2_MSG_DEBUG: {
            reader.GetByte();
            std::string message;
            reader.GetString(message);
            return true;
        }
        case SSH2_MSG_KEXINIT:
            // KEXINIT is taken only while waiting for it; a failed negotiation closes the
            // connection without sending a DISCONNECT.
            if (m_KexState == KEX_WAIT_KEXINIT) {
                if (!OnKexInit(aPacket)) {
                    CloseConnection();
                }
                return true;
            }
            if (m_KexState == KEX_DONE) {
                // One key exchange per connection: a re-key is refused.
                AW_FATAL_TRACE("CAWSSH2TransportBase peer asked for a new key exchange; closing");
                SendDisconnect(SSH2_DISCONNECT_KEY_EXCHANGE_FAILED, "re-keying not supported");
                return false;
            }
            // A KEXINIT in any other state goes to the role's dispatch, which can refuse it.
            aHandled = false;
            return true;
        default:
            aHandled = false;
            return true;
    }
}

// ---------------------------------------------------------------------------
// Sending

bool CSSH2SendBatch::IsOnlyHolder(CAWDataBlock* aBlock) {
    // The count a release leaves is the only view of it; with one reference
    // (this batch's) no one else can add one meanwhile.
    aBlock->AddReference();
    return aBlock->ReleaseReference() == 1;
}

uint8_t* CSSH2SendBatch::Grow(size_t aLength) {
    size_t capacity = m_pBlock.Get() ? m_pBlock->GetCapacity() : 0;
    // A new, empty batch that will not fit in its current block first takes back a set-aside block
    // large enough that no one else holds any more.
    if (m_nSize == 0 && aLength > capacity) {
        // A block that came back from the TCP side serves before a new one.
        for (auto it = m_SetAside.begin(); it != m_SetAside.end(); ++it) {
            if ((*it)->GetCapacity() >= aLength && IsOnlyHolder(it->Get())) {
                m_pBlock = *it;
                m_SetAside.erase(it);
                capacity = m_pBlock->GetCapacity();
                break;
            }
        }
    }
    if (aLength > capacity - m_nSize) {
        // The bound keeps the doubled size and m_nSize + aLength from overflowing; nullptr reports
        // the failure.
        if (aLength > SIZE_MAX / 2 - m_nSize) {
            return nullptr;
        }
        // Doubling, so that the batch settles at one size and keeps it.
        size_t grown = std::max<size_t>({capacity * 2, m_nSize + aLength, 64 * 1024});
        CAWAutoPtr<CAWDataBlock> block;
        if (CAWDataBlock::CreateInstance(block.ParaOut(), grown, nullptr) != AW_OK) {
            return nullptr;
        }
        if (m_nSize > 0) {
            std::memcpy(block->GetBasePtr(), m_pBlock->GetBasePtr(), m_nSize);
        }
        m_pBlock = block;
    }
    uint8_t* at = reinterpret_cast<uint8_t*>(m_pBlock->GetBasePtr()) + m_nSize;
    m_nSize += aLength;
    return at;
}

void CSSH2SendBatch::Shrink(size_t aLength) {
    // The removed tail is scrubbed, so plaintext of a packet that failed to encrypt does not stay
    // in the block.
    aLength = std::min(aLength, m_nSize);
    m_nSize -= aLength;
    if (aLength > 0) {
        Botan::secure_scrub_memory(m_pBlock->GetBasePtr() + m_nSize, aLength);
    }
}

void CSSH2SendBatch::clear() {
    m_nSize = 0;
    if (!m_pBlock.Get()) {
        return;
    }
    // A block that only the batch holds has been fully taken by the TCP side, and it stays for
    // reuse.
    if (IsOnlyHolder(m_pBlock.Get())) {
        // Sent at once: what was set aside for a slow socket is not needed.
        m_SetAside.erase(std::remove_if(m_SetAside.begin(), m_SetAside.end(),
                                        [](const CAWAutoPtr<CAWDataBlock>& aBlock) {
                                            return IsOnlyHolder(aBlock.Get());
                                        }),
                         m_SetAside.end());
        return;
    }
    // Still waiting for the socket: the next batch is built elsewhere.
    if (m_SetAside.size() >= kMaxSetAside) {
        m_SetAside.erase(m_SetAside.begin());
    }
    m_SetAside.push_back(m_pBlock);
    m_pBlock = nullptr;
}

bool CAWSSH2TransportBase::WrapPacket(const CppsshBuffer& aPayload, CppsshBuffer& aPacket) {
    size_t b = std::max<size_t>(m_Crypto.GetOutgoingBlockSize(), 8);
    size_t n = aPayload.size();
    // p = b - ((n + 8) % b) + 3 always falls between 4 and b + 3 and makes 5 + n + p a multiple of
    // b. For b = 16 and n = 20: 28 % 16 = 12, so p = 7 and the packet is 32 bytes.
    size_t p = b - ((n + 8) % b) + 3;
    aPacket.clear();
    aPacket.reserve(5 + n + p);
    CppsshPacketWriter w(aPacket);
    w.AddInt(static_cast<uint32_t>(n + 1 + p));
    w.AddByte(static_cast<uint8_t>(p));
    w.AddRawVector(aPayload);
    size_t at = aPacket.size();
    aPacket.resize(at + p);
    CppsshRng().randomize(aPacket.data() + at, p);
    return true;
}

bool CAWSSH2TransportBase::SendPacket(const CppsshBuffer& aPayload) {
    return SendPayload(aPayload.data(), aPayload.size(), nullptr, 0);
}

void CAWSSH2TransportBase::FillPadding(uint8_t* aOut, size_t aLength) {
    constexpr size_t kPoolSize = 4096;
    // The pool is refilled with fresh random bytes whenever the request does not fit in what is
    // unused, so no padding byte is handed out twice.
    if (m_PaddingPool.size() != kPoolSize || kPoolSize - m_nPaddingUsed < aLength) {
        m_PaddingPool.resize(kPoolSize);
        CppsshRng().randomize(m_PaddingPool.data(), kPoolSize);
        m_nPaddingUsed = 0;
    }
    std::memcpy(aOut, m_PaddingPool.data() + m_nPaddingUsed, aLength);
    m_nPaddingUsed += aLength;
}

bool CAWSSH2TransportBase::SendPayload(const uint8_t* aHead, size_t aHeadLength,
                                       const uint8_t* aBody, size_t aBodyLength) {
    if (IsClosed()) {
        return false;
    }
    // packet_length, padding_length, payload, at least 4 bytes of random
    // padding up to a whole number of cipher blocks, then the MAC.
    constexpr size_t kMacRoom = 64;
    const bool keyed = m_Crypto.HasOutgoingKeys();
    const size_t macLength = keyed ? m_Crypto.GetOutgoingMacLength() : 0;
    const size_t b = std::max<size_t>(m_Crypto.GetOutgoingBlockSize(), 8);
    const size_t n = aHeadLength + aBodyLength;
    const size_t p = b - ((n + 8) % b) + 3;
    const size_t length = 5 + n + p;
    // The single-packet buffer keeps kMacRoom bytes after the packet for the MAC, so a longer MAC
    // is refused.
    if (macLength > kMacRoom) {
        return false;
    }
    // Inside a batch the packet is built at the batch's end and protected
    // there; outside one, in the buffer kept for single packets.
    const bool batched = m_nBatchDepth > 0;
    uint8_t* packet;
    if (batched) {
        // Batched packets get room for the MAC at the batch's end, and the packet is encrypted in
        // place there.
        packet = m_SendBatch.Grow(length + macLength);
        if (!packet) {
            AW_FATAL_TRACE("CAWSSH2TransportBase no memory for a packet of " << length
                                                                             << " bytes; closing");
            CloseConnection();
            return false;
        }
    } else {
        if (m_OutPacket.size() < length + kMacRoom) {
            m_OutPacket.resize(length + kMacRoom);
        }
        packet = m_OutPacket.data();
    }
    const uint32_t packetLength = static_cast<uint32_t>(n + 1 + p);
    packet[0] = static_cast<uint8_t>(packetLength >> 24);
    packet[1] = static_cast<uint8_t>(packetLength >> 16);
    packet[2] = static_cast<uint8_t>(packetLength >> 8);
    packet[3] = static_cast<uint8_t>(packetLength);
    packet[4] = static_cast<uint8_t>(p);
    if (aHeadLength > 0) {
        std::memcpy(packet + 5, aHead, aHeadLength);
    }
    // With keys, the body is read where it lies and lands encrypted in the
    // packet; before them it is copied in.
    if (aBodyLength > 0 && !keyed) {
        std::memcpy(packet + 5 + aHeadLength, aBody, aBodyLength);
    }
    FillPadding(packet + 5 + n, p);
    // With keys, the header and padding are encrypted in the packet, the body is encrypted from
    // the caller's memory, and the MAC is written at packet + length.
    if (keyed && !m_Crypto.EncryptPacketWithBody(packet, length, 5 + aHeadLength, aBody,
                                                 aBodyLength, m_nSendSeq, packet + length)) {
        if (batched) {
            // Nothing of it may leave, the plaintext least of all.
            m_SendBatch.Shrink(length + macLength);
        }
        return false;
    }
    const size_t wireLength = length + macLength;
    if (batched) {
        // In a batch the sequence number advances when the packet is built. When the batch reaches
        // kMaxSendBatch bytes it is sent at once.
        ++m_nSendSeq;
        return m_SendBatch.size() < kMaxSendBatch || SendBatchNow();
    }
    CAWMessageBlock block(wireLength, reinterpret_cast<const char*>(packet), 0, wireLength);
    AwResult rv = SendMessage(block);
    // AW_ERROR_WOULD_BLOCK also lands here: the packet is lost, and after keys are in use the
    // connection closes.
    if (rv != AW_OK && rv != AW_ERROR_PARTIAL_DATA) {
        if (keyed && !IsClosed()) {
            // The key stream has moved on: the connection cannot go on.
            CloseConnection();
        }
        return false;
    }
    // Outside a batch the sequence number advances only once the packet has been taken or queued.
    ++m_nSendSeq;
    return true;
}

bool CAWSSH2TransportBase::SendBatchNow() {
    if (m_SendBatch.empty()) {
        return !IsClosed();
    }
    if (IsClosed()) {
        m_SendBatch.clear();
        return false;
    }
    // What the socket does not take at once waits by reference to the
    // batch's data block, not as a copy.
    CAWMessageBlock block(m_SendBatch.GetBlock());
    block.AdvanceTopLevelWritePtr(m_SendBatch.size());
    AwResult rv = SendMessage(block);
    m_SendBatch.clear();
    if (rv != AW_OK && rv != AW_ERROR_PARTIAL_DATA) {
        // Sequence numbers and the key stream have moved on for these
        // packets: the connection cannot go on without them.
        if (!IsClosed()) {
            CloseConnection();
        }
        return false;
    }
    return true;
}

bool CAWSSH2TransportBase::EndSendBatch() {
    // Nested batches send only when the outermost one ends; an inner end returns whether the
    // connection is still open.
    if (m_nBatchDepth > 0 && --m_nBatchDepth > 0) {
        return !IsClosed();
    }
    return SendBatchNow();
}

bool CAWSSH2TransportBase::SendPlainPacket(const CppsshBuffer& aPayload) {
    return SendPacket(aPayload);
}

bool CAWSSH2TransportBase::SendKexInit() {
    return SendPacket(m_OwnKexInit);
}

bool CAWSSH2TransportBase::SendVersion() {
    m_OwnVersion = kOwnVersion;
    std::string line = m_OwnVersion + "\r\n";
    // The version line has no packet framing; it goes out as raw bytes ending in CR LF.
    CAWMessageBlock block(line.size(), line.data(), 0, line.size());
    AwResult rv = SendMessage(block);
    return rv == AW_OK || rv == AW_ERROR_PARTIAL_DATA;
}

void CAWSSH2TransportBase::SendDisconnect(const std::string& aDescription) {
    SendDisconnect(SSH2_DISCONNECT_PROTOCOL_ERROR, aDescription);
}

void CAWSSH2TransportBase::SendDisconnect(uint32_t aCode, const std::string& aDescription) {
    if (IsClosed()) {
        return;
    }
    // Before the version exchange is over there is no packet to send it in.
    if (!m_bVersionPhase) {
        CppsshBuffer payload;
        CppsshPacketWriter w(payload);
        w.AddByte(SSH2_MSG_DISCONNECT);
        w.AddInt(aCode);
        w.AddString(aDescription);
        w.AddString("");
        SendPacket(payload);
    }
    CloseConnection();
}

bool CAWSSH2TransportBase::SendServiceRequest(const std::string& aService) {
    CppsshBuffer payload;
    CppsshPacketWriter w(payload);
    w.AddByte(SSH2_MSG_SERVICE_REQUEST);
    w.AddString(aService);
    return SendPacket(payload);
}

void CAWSSH2TransportBase::SendRequestFailure() {
    CppsshBuffer payload;
    CppsshPacketWriter w(payload);
    w.AddByte(SSH2_MSG_REQUEST_FAILURE);
    SendPacket(payload);
}

bool CAWSSH2TransportBase::OnServiceRequest(const CppsshBuffer& aPacket) {
    CppsshPacketReader reader(aPacket);
    reader.SkipHeader();
    std::string service;
    if (!reader.GetString(service)) {
        return false;
    }
    // Only the user-authentication service is accepted; any other name is answered with a
    // DISCONNECT. False is returned only when no name can be read.
    if (service != "ssh-userauth") {
        SendDisconnect("bad service request " + service);
        return true;
    }
    CppsshBuffer payload;
    CppsshPacketWriter w(payload);
    w.AddByte(SSH2_MSG_SERVICE_ACCEPT);
    w.AddString(service);
    SendPacket(payload);
    m_bServiceAccepted = true;
    return true;
}

// ---------------------------------------------------------------------------
// Negotiation

void CAWSSH2TransportBase::BuildKexInit() {
    m_OwnKexInit.clear();
    CppsshPacketWriter w(m_OwnKexInit);
    w.AddByte(SSH2_MSG_KEXINIT);
    uint8_t cookie[16];
    CppsshRng().randomize(cookie, sizeof(cookie));
    w.AddRawData(cookie, sizeof(cookie));
    std::string ciphers = m_Algos.crypto.JoinNames();
    std::string macs = m_Algos.mac.JoinNames();
    std::string compression = m_Algos.compression.JoinNames();
    // The lists follow the KEXINIT field order: kex, host key, then cipher, MAC and compression
    // for each direction, using the same list both ways.
    w.AddString(m_Algos.kex.JoinNames());
    w.AddString(m_Algos.hostkey.JoinNames());
    w.AddString(ciphers);
    w.AddString(ciphers);
    w.AddString(macs);
    w.AddString(macs);
    w.AddString(compression);
    w.AddString(compression);
    // Two empty language lists, a first_kex_packet_follows of false, and the reserved 0 end the
    // payload.
    w.AddInt(0);
    w.AddInt(0);
    w.AddByte(0);
    w.AddInt(0);
}

bool CAWSSH2TransportBase::OnKexInit(const CppsshBuffer& aPacket) {
    CppsshPacketReader whole(aPacket);
    CppsshBuffer payload;
    if (!whole.GetPayload(payload)) {
        return false;
    }
    // The peer's payload is kept as received, from the message byte on.
    m_PeerKexInit = payload;
    CppsshPacketReader reader(m_PeerKexInit);
    reader.GetByte();
    for (int i = 0; i < 16; ++i) {
        reader.GetByte();
    }
    if (reader.IsFailed()) {
        return false;
    }
    // Each negotiated name is handed to m_Crypto in field order. The && stops at the first method
    // that is refused, and the fields after it are not read.
    bool agreed = m_Crypto.SetKexMethod(NegotiateAlgorithm(reader, m_Algos.kex)) &&
                  m_Crypto.SetHostKeyMethod(NegotiateAlgorithm(reader, m_Algos.hostkey)) &&
                  m_Crypto.SetC2SCipher(NegotiateAlgorithm(reader, m_Algos.crypto)) &&
                  m_Crypto.SetS2CCipher(NegotiateAlgorithm(reader, m_Algos.crypto)) &&
                  m_Crypto.SetC2SMac(NegotiateAlgorithm(reader, m_Algos.mac)) &&
                  m_Crypto.SetS2CMac(NegotiateAlgorithm(reader, m_Algos.mac)) &&
                  m_Crypto.SetC2SCompression(NegotiateAlgorithm(reader, m_Algos.compression)) &&
                  m_Crypto.SetS2CCompression(NegotiateAlgorithm(reader, m_Algos.compression));
    if (!agreed) {
        AW_FATAL_TRACE("CAWSSH2TransportBase no common algorithms with the peer; closing");
        return false;
    }
    return OnKexNegotiated();
}

CppsshBuffer CAWSSH2TransportBase::GetExchangeHash() {
    CppsshBuffer h;
    // The result of GetKexHash is ignored; on failure the returned buffer holds whatever the role
    // left in it, possibly nothing.
    GetKexHash(h);
    return h;
}

CppsshBuffer CAWSSH2TransportBase::GetSharedSecret() {
    CppsshBuffer k;
    GetKexSecret(k);
    return k;
}
