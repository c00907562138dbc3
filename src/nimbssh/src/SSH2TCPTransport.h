// The byte-stream adapter under an SSH connection: it collects what a
// netweave TCP transport receives, lets the framing above consume whole
// units, keeps what the TCP transport could not take yet and sends it when
// the connection can take data again, and turns every end of the
// connection into one OnPeerDisconnect.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "netweave/AWTransport.h"
#include "nimbbase/AWAutoPtr.h"
#include "nimbbase/AWInetAddr.h"
#include "nimbbase/AWMessageBlock.h"

class AW_OS_EXPORT CSSH2TCPTransport : public IAWTransportSink {
public:
    // Received bytes that may wait for the framing; beyond it reading pauses
    // until the framing has consumed enough.
    enum { RECEIVE_LIMIT = 0x100000 };
    // Bytes that may wait for the TCP transport; a message that would go
    // beyond it is refused whole.
    enum { SEND_LIMIT = 16 * 1024 * 1024 };

    CSSH2TCPTransport();

    void OnReceive(CAWMessageBlock& aData, IAWTransport* aTrptId,
                   CAWTransportParameter* aPara = nullptr) override;
    void OnSend(IAWTransport* aTrptId, CAWTransportParameter* aPara = nullptr) override;
    void OnDisconnect(long aReason, IAWTransport* aTrptId) override;
    ~CSSH2TCPTransport() override;

    // Sends the block's unread bytes in order behind what still waits; they
    // are taken or copied before the call returns.  AW_OK or
    // AW_ERROR_PARTIAL_DATA (the rest waits here and goes out on OnSend);
    // AW_ERROR_FAILURE without a TCP transport; AW_ERROR_WOULD_BLOCK, with
    // nothing taken, when the waiting bytes would pass SEND_LIMIT.
    virtual AwResult SendMessage(CAWMessageBlock& aBlock, CAWTransportParameter* aPara = nullptr);
    // The framing: gets a duplicate of every buffered byte and answers how
    // many it consumed, 0 to wait for more.
    virtual size_t HandleMessage(CAWMessageBlock& aBlock) = 0;
    // The connection ended: the peer or the network ended it, or a receive
    // pass found it closed.  Told once.
    virtual void OnPeerDisconnect(long aReason) = 0;
    // Attaches the TCP transport (one reference held) and starts receiving
    // from it; AW_ERROR_FAILURE for a null transport or one that cannot be
    // opened.
    virtual AwResult SetTransportHandle(CAWAutoPtr<IAWTransport>& aTransport);
    // Closes for good: the TCP transport is disconnected and released and
    // both buffers are freed.  Calls nothing else; 0.
    virtual AwResult Disconnect(long aReason);

    const CAWInetAddr& GetPeerAddr() const { return m_PeerAddr; }
    const CAWInetAddr& GetLocalAddr() const { return m_LocalAddr; }
    bool IsClosed() const { return m_bClosed != 0; }
    size_t GetReceiveBuffered() const { return m_nRcvBuffered; }
    size_t GetSendBuffered() const { return m_nSndBuffered; }
    bool IsReceivePaused() const { return m_bReadPaused; }
    // The attached TCP transport's handle, -1 without one; safe to read from
    // any thread.
    int GetTcpHandle() const { return m_nTcpHandle.load(); }

protected:
    // Runs the framing over the buffered bytes until it consumes nothing
    // more, then pauses or resumes reading by the bound.  A framing whose
    // state changed outside a delivery calls it to go on.
    void ProcessReceived();
    // Frames messages from bytes lent for this call only, none of them kept;
    // the bytes used.
    size_t FrameInPlace(const char* aData, size_t aLength);

    CAWAutoPtr<IAWTransport> m_pTransport;

private:
    void ClosePath();
    void SetReadPaused(bool aPause);
    static void FreeChain(CAWMessageBlock*& aChain);
    void DropTransport(long aReason);

    CAWMessageBlock* m_pRcvBuffer = nullptr;
    CAWMessageBlock* m_pSndBuffer = nullptr;
    size_t m_nRcvLimit = RECEIVE_LIMIT;
    size_t m_nRcvBuffered = 0;
    size_t m_nSndBuffered = 0;
    CAWInetAddr m_PeerAddr;
    CAWInetAddr m_LocalAddr;
    uint8_t m_bClosed = 0;
    bool m_bReadPaused = false;
    bool m_bInPass = false;
    std::atomic<int> m_nTcpHandle{-1};
};
