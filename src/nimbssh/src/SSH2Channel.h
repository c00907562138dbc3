// One channel of an SSH-2 connection (RFC 4254): its ids, the windows of
// both sides, the queue of data that waits for the peer's window, and the
// application's sink.  The transport keeps its channels in a table by local
// id and routes the received channel messages to them.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "AWSSH2Transport.h"
#include "CppsshPacket.h"
#include "nimbbase/AWReferenceControl.h"

class CAWSSH2TransportBase;

class AW_OS_EXPORT CAWSSHSubChannel : public CAWReferenceControlT<CAWMutexThread> {
public:
    // The window announced to the peer and the largest packet it may send.
    static constexpr uint32_t kLocalWindow = 2457600;
    static constexpr uint32_t kLocalMaxPacket = 0x4000;
    // Bytes that may wait in one channel's send queue.
    static constexpr size_t kMaxQueued = 64 * 1024 * 1024;
    // Channel data is held back while this much waits for the TCP
    // connection to take it (here and in netweave's queue for the socket).
    static constexpr size_t kMaxBacklog = 512 * 1024;
    // Buffers of sent blocks are kept for the next ones while data waits,
    // at most this many bytes of them, so that a channel fed a block at a
    // time reuses its buffers instead of touching new memory for every
    // block; none once the queue is empty.
    static constexpr size_t kMaxSpareBytes = 8 * 1024 * 1024;

    CAWSSHSubChannel(CAWSSH2TransportBase* aTransport, uint32_t aLocalId, const std::string& aType,
                     IAWSSH2ChannelSink* aSink);
    ~CAWSSHSubChannel() override;

    virtual void OnData(std::shared_ptr<CppsshMessage> aMessage);
    virtual void OnEOF();
    virtual void OnClose();

    // Queues the bytes and sends what the peer's window allows; false when
    // the queue bound is passed or a message could not be sent.
    bool QueueData(const char* aData, size_t aLength);
    bool QueueData(std::string&& aData);
    // The same for the unread bytes of every block of the chain, copied into
    // a buffer that an earlier, fully sent block left behind where there is
    // one, so that a stream of blocks costs no allocation per block.
    bool QueueData(const CAWMessageBlock& aData);
    // Sends queued data as far as the peer's window allows, then a pending
    // EOF and close.  False when a message could not be sent.
    bool Flush();
    void AddRemoteWindow(uint32_t aBytes);
    // Sends EOF now, or once the queue is empty.
    void SendEOF();
    // Sends CLOSE (once) now, or once the queue is empty.  True when the
    // channel is done and may leave the table.
    bool Close();

    void SetRemote(uint32_t aRemoteId, uint32_t aWindow, uint32_t aMaxPacket) {
        m_nRemoteId = aRemoteId;
        m_nRemoteWindow = aWindow;
        m_nRemoteMaxPacket = aMaxPacket;
    }
    void SetSink(IAWSSH2ChannelSink* aSink) { m_pSink = aSink; }
    IAWSSH2ChannelSink* GetSink() const { return m_pSink; }
    uint32_t GetLocalId() const { return m_nLocalId; }
    uint32_t GetRemoteId() const { return m_nRemoteId; }
    uint32_t GetRemoteWindow() const { return m_nRemoteWindow; }
    uint32_t GetRemoteMaxPacket() const { return m_nRemoteMaxPacket; }
    size_t GetQueuedBytes() const { return m_nQueued; }
    size_t GetSpareBuffers() const { return m_Spare.size(); }
    size_t GetSpareBytes() const { return m_nSpareBytes; }
    const std::string& GetType() const { return m_Type; }
    bool IsCloseSent() const { return m_bCloseSent; }
    bool IsClosePending() const { return m_bClosePending; }
    bool IsConfirmed() const { return m_bConfirmed; }
    void SetConfirmed() { m_bConfirmed = true; }

protected:
    void OnReferenceDestory() override { delete this; }

private:
    bool SendCloseNow();
    bool FlushBatched();
    // Whether more bytes may be queued, and the refusal's trace when not.
    bool MayQueue(size_t aLength);
    // The front block has been sent: its buffer is kept for a later block
    // while more data waits, else freed.
    void PopFront();
    // What spare buffers may hold now, and dropping those beyond it.
    size_t SpareBound() const;
    void TrimSpare();

    CAWSSH2TransportBase* m_pTransport;
    uint32_t m_nLocalId;
    uint32_t m_nLocalWindow = kLocalWindow;
    uint32_t m_nRemoteWindow = 0;
    uint32_t m_nRemoteId = 0;
    uint32_t m_nRemoteMaxPacket = 0;
    std::string m_Type;
    IAWSSH2ChannelSink* m_pSink;
    // Received bytes handed to the application since the last WINDOW_ADJUST.
    uint32_t m_nConsumed = 0;
    std::deque<std::string> m_Queue;
    std::vector<std::string> m_Spare;
    // The capacity of the spare buffers.
    size_t m_nSpareBytes = 0;
    size_t m_nQueued = 0;
    size_t m_nFrontOffset = 0;
    bool m_bConfirmed = false;
    bool m_bEOFPending = false;
    bool m_bEOFSent = false;
    bool m_bClosePending = false;
    bool m_bCloseSent = false;
};
