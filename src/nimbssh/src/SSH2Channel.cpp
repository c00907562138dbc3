/*
 * Runs one channel's two directions. Each received payload goes to the sink and counts against the
 * local window, which is topped up by WINDOW_ADJUST. Outgoing bytes wait in a deque of strings and
 * leave as CHANNEL_DATA pieces while the channel is confirmed, the peer's window is open and the
 * transport's backlog is under kMaxBacklog. Buffers of fully sent blocks go to a bounded spare
 * list that later copies reuse. An EOF or CLOSE asked for while bytes wait is only flagged;
 * FlushBatched sends it once the queue drains and then removes the channel from the transport's
 * table.
 */
#include "SSH2Channel.h"

#include <algorithm>

#include "SSH2TransportBase.h"
#include "nimbbase/AWTrace.h"

namespace {

// What one CHANNEL_DATA may carry for a peer's maximum packet: the packet
// less room for the message's own fields.
size_t DataChunk(uint32_t aRemoteMaxPacket) {
    // Example: a maximum packet of 32768 gives pieces of 32704 bytes; a maximum of 64 or less
    // gives 32768.
    return aRemoteMaxPacket > 64 ? aRemoteMaxPacket - 64 : 32768;
}

}  // namespace

CAWSSHSubChannel::CAWSSHSubChannel(CAWSSH2TransportBase* aTransport, uint32_t aLocalId,
                                   const std::string& aType, IAWSSH2ChannelSink* aSink)
    : m_pTransport(aTransport), m_nLocalId(aLocalId), m_Type(aType), m_pSink(aSink) {}

// Runs when the last reference goes (OnReferenceDestory deletes), handing the local id back to the
// transport.
CAWSSHSubChannel::~CAWSSHSubChannel() {
    if (m_pTransport) {
        m_pTransport->FreeChannelId(m_nLocalId);
    }
}

void CAWSSHSubChannel::OnData(std::shared_ptr<CppsshMessage> aMessage) {
    size_t length = aMessage->GetDataLength();
    if (m_pSink) {
        CAWMessageBlock block(length, reinterpret_cast<const char*>(aMessage->GetData()), 0,
                              length);
        m_pSink->OnData(block);
    }
    // The window is kept open: once half of it has been used, what was
    // used is given back.
    m_nConsumed += static_cast<uint32_t>(std::min<size_t>(length, m_nLocalWindow));
    if (m_nConsumed >= m_nLocalWindow / 2 && !m_bCloseSent) {
        CppsshBuffer payload;
        CppsshPacketWriter w(payload);
        w.AddByte(SSH2_MSG_CHANNEL_WINDOW_ADJUST);
        w.AddInt(m_nRemoteId);
        w.AddInt(m_nConsumed);
        m_pTransport->SendPacket(payload);
        m_nConsumed = 0;
    }
}

void CAWSSHSubChannel::OnEOF() {
    if (m_pSink) {
        m_pSink->OnEOF();
    }
}

void CAWSSHSubChannel::OnClose() {
    // The peer is done: what still waits for its window is never sent.
    m_Queue.clear();
    m_Spare.clear();
    m_nSpareBytes = 0;
    m_nQueued = 0;
    m_nFrontOffset = 0;
    m_bEOFPending = false;
    m_bClosePending = false;
    // Answers the peer's close unless our CLOSE already went; SendCloseNow sends at most one.
    SendCloseNow();
    if (m_pSink) {
        m_pSink->OnClose(CAWString());
    }
}

bool CAWSSHSubChannel::QueueData(const char* aData, size_t aLength) {
    return QueueData(std::string(aData, aLength));
}

bool CAWSSHSubChannel::MayQueue(size_t aLength) {
    // Nothing more is queued once EOF or CLOSE has been sent or is waiting, because those must
    // follow all data.
    if (m_bCloseSent || m_bClosePending || m_bEOFSent || m_bEOFPending) {
        return false;
    }
    // Written as a subtraction so the sum cannot overflow; m_nQueued never passes kMaxQueued,
    // since only accepted lengths are added. Example: with 60 MiB queued, a 5 MiB block is
    // refused.
    if (aLength > kMaxQueued - m_nQueued) {
        AW_FATAL_TRACE("CAWSSHSubChannel channel " << m_nLocalId << ": " << m_nQueued
                                                   << " bytes wait for the peer's window; "
                                                   << aLength << " more refused");
        return false;
    }
    return true;
}

bool CAWSSHSubChannel::QueueData(std::string&& aData) {
    const size_t aLength = aData.size();
    if (!MayQueue(aLength)) {
        return false;
    }
    m_Queue.push_back(std::move(aData));
    m_nQueued += aLength;
    return Flush();
}

bool CAWSSHSubChannel::QueueData(const CAWMessageBlock& aData) {
    const size_t aLength = aData.GetChainedLength();
    if (!MayQueue(aLength)) {
        return false;
    }
    std::string bytes;
    if (!m_Spare.empty()) {
        bytes = std::move(m_Spare.back());
        m_Spare.pop_back();
        // The capacity leaves the spare count before the string is reused, matching what PopFront
        // added.
        m_nSpareBytes -= bytes.capacity();
        bytes.clear();
    }
    bytes.reserve(aLength);
    for (const CAWMessageBlock* mb = &aData; mb; mb = mb->GetNext()) {
        bytes.append(mb->GetTopLevelReadPtr(), mb->GetTopLevelLength());
    }
    m_Queue.push_back(std::move(bytes));
    m_nQueued += aLength;
    return Flush();
}

size_t CAWSSHSubChannel::SpareBound() const {
    // While nothing waits the bound is 0, so TrimSpare frees every spare buffer.
    return m_nQueued == 0 ? 0 : kMaxSpareBytes;
}

void CAWSSHSubChannel::PopFront() {
    const size_t capacity = m_Queue.front().capacity();
    // The buffer is kept only while another block still waits; testing m_nSpareBytes against the
    // bound first keeps the subtraction from wrapping.
    if (m_Queue.size() > 1 && m_nSpareBytes <= SpareBound() &&
        capacity <= SpareBound() - m_nSpareBytes) {
        m_Spare.push_back(std::move(m_Queue.front()));
        m_nSpareBytes += capacity;
    }
    m_Queue.pop_front();
    m_nFrontOffset = 0;
}

void CAWSSHSubChannel::TrimSpare() {
    // Nothing waits: an idle channel holds no buffers.
    while (!m_Spare.empty() && m_nSpareBytes > SpareBound()) {
        m_nSpareBytes -= m_Spare.back().capacity();
        m_Spare.pop_back();
    }
}

bool CAWSSHSubChannel::Flush() {
    // The packets of one pass leave together; the transport outlives a
    // channel that leaves its table below.
    CAWSSH2TransportBase* transport = m_pTransport;
    transport->BeginSendBatch();
    bool sent = FlushBatched();
    return transport->EndSendBatch() && sent;
}

bool CAWSSHSubChannel::FlushBatched() {
    size_t chunk = DataChunk(m_nRemoteMaxPacket);
    // A peer may announce a window of up to 4 GiB: what waits for the TCP
    // connection is bounded too, and the rest goes when it drains.
    while (!m_Queue.empty() && m_nRemoteWindow > 0 && m_bConfirmed &&
           m_pTransport->GetSendBacklog() < kMaxBacklog) {
        const std::string& front = m_Queue.front();
        // Example: a 100000-byte front block, pieces of 32704 and a window of 50000 send 32704,
        // then 17296, leaving a window of 0 that ends the loop.
        size_t n = std::min<size_t>({front.size() - m_nFrontOffset, chunk, m_nRemoteWindow});
        // Message number, recipient id and the data string's length, all big-endian; the data
        // itself is handed over as a second piece.
        const uint8_t head[9] = {SSH2_MSG_CHANNEL_DATA,
                                 static_cast<uint8_t>(m_nRemoteId >> 24),
                                 static_cast<uint8_t>(m_nRemoteId >> 16),
                                 static_cast<uint8_t>(m_nRemoteId >> 8),
                                 static_cast<uint8_t>(m_nRemoteId),
                                 static_cast<uint8_t>(n >> 24),
                                 static_cast<uint8_t>(n >> 16),
                                 static_cast<uint8_t>(n >> 8),
                                 static_cast<uint8_t>(n)};
        if (!m_pTransport->SendPayload(
                head, sizeof(head), reinterpret_cast<const uint8_t*>(front.data() + m_nFrontOffset),
                n)) {
            // A failed send leaves the counters and the front offset as they were for this piece.
            return false;
        }
        m_nRemoteWindow -= static_cast<uint32_t>(n);
        m_nQueued -= n;
        m_nFrontOffset += n;
        if (m_nFrontOffset == front.size()) {
            PopFront();
        }
    }
    TrimSpare();
    if (!m_Queue.empty()) {
        return true;
    }
    // EOF goes before CLOSE; both wait until every queued byte has left.
    if (m_bEOFPending) {
        m_bEOFPending = false;
        SendEOF();
    }
    if (m_bClosePending) {
        m_bClosePending = false;
        SendCloseNow();
        // This may drop the table's reference to the channel, which is why AddRemoteWindow holds
        // one across Flush.
        m_pTransport->RemoveChannel(m_nLocalId);
    }
    return true;
}

void CAWSSHSubChannel::AddRemoteWindow(uint32_t aBytes) {
    // The window never passes 2^32 - 1 (RFC 4254 5.2).
    uint64_t window = uint64_t(m_nRemoteWindow) + aBytes;
    m_nRemoteWindow = static_cast<uint32_t>(std::min<uint64_t>(window, 0xffffffffu));
    CAWAutoPtr<CAWSSHSubChannel> hold(this);
    Flush();
}

void CAWSSHSubChannel::SendEOF() {
    if (m_bEOFSent || m_bCloseSent) {
        return;
    }
    if (!m_Queue.empty()) {
        m_bEOFPending = true;
        return;
    }
    CppsshBuffer payload;
    CppsshPacketWriter w(payload);
    w.AddByte(SSH2_MSG_CHANNEL_EOF);
    w.AddInt(m_nRemoteId);
    m_pTransport->SendPacket(payload);
    m_bEOFSent = true;
}

bool CAWSSHSubChannel::Close() {
    // False keeps the channel in the table until FlushBatched sends the CLOSE and removes it.
    if (!m_Queue.empty() && !m_bCloseSent) {
        m_bClosePending = true;
        return false;
    }
    SendCloseNow();
    return true;
}

bool CAWSSHSubChannel::SendCloseNow() {
    // One CLOSE per channel, whichever side began.
    if (m_bCloseSent) {
        return true;
    }
    // Marked before the send, so a failed send still counts as this channel's one CLOSE.
    m_bCloseSent = true;
    CppsshBuffer payload;
    CppsshPacketWriter w(payload);
    w.AddByte(SSH2_MSG_CHANNEL_CLOSE);
    w.AddInt(m_nRemoteId);
    return m_pTransport->SendPacket(payload);
}
