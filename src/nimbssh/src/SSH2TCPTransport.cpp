/*
 * Adapts a TCP transport's callbacks into a framed byte stream for the SSH layer above. Received
 * bytes are framed in place when nothing is buffered; otherwise they are copied into a receive
 * chain that ProcessReceived drains through HandleMessage, with reading paused above the receive
 * bound. SendMessage sends directly while nothing waits, and otherwise queues behind m_pSndBuffer,
 * which OnSend retries. Disconnect only tears down, while ClosePath also reports through
 * OnPeerDisconnect. m_bInPass marks a framing pass in progress, so nested deliveries append
 * instead of framing again.
 */
#include "SSH2TCPTransport.h"

#include "nimbbase/AWTrace.h"

CSSH2TCPTransport::CSSH2TCPTransport() = default;

CSSH2TCPTransport::~CSSH2TCPTransport() {
    // The TCP transport is dropped before the chains are freed; unlike ClosePath, OnPeerDisconnect
    // is not called here.
    DropTransport(AW_OK);
    FreeChain(m_pRcvBuffer);
    FreeChain(m_pSndBuffer);
}

void CSSH2TCPTransport::DropTransport(long aReason) {
    // The handle is cleared before the transport is released, so another thread reading
    // GetTcpHandle sees -1 from the start of the drop.
    m_nTcpHandle = -1;
    if (m_pTransport.Get()) {
        m_pTransport->Disconnect(static_cast<AwResult>(aReason));
        m_pTransport = nullptr;
    }
}

void CSSH2TCPTransport::FreeChain(CAWMessageBlock*& aChain) {
    // The caller's pointer is taken by reference and set to null, so the same field can be freed
    // twice without harm.
    if (aChain) {
        aChain->DestroyChained();
        aChain = nullptr;
    }
}

AwResult CSSH2TCPTransport::SetTransportHandle(CAWAutoPtr<IAWTransport>& aTransport) {
    if (!aTransport.Get()) {
        return AW_ERROR_FAILURE;
    }
    // Attaching the transport already held keeps it as it is; attaching a different one
    // disconnects the old one first.
    if (m_pTransport.Get() && m_pTransport.Get() != aTransport.Get()) {
        DropTransport(AW_OK);
    }
    m_pTransport = aTransport;
    m_nTcpHandle = m_pTransport->GetHandle();
    // A newly attached transport starts unpaused, so the paused flag matches the new transport's
    // state.
    m_bReadPaused = false;
    if (m_pTransport->OpenWithSink(this) != AW_OK) {
        AW_FATAL_TRACE("CSSH2TCPTransport::SetTransportHandle cannot open transport "
                       << m_pTransport->GetHandle());
        return AW_ERROR_FAILURE;
    }
    m_pTransport->GetOption(AW_OPT_TRANSPORT_PEER_ADDR, &m_PeerAddr);
    m_pTransport->GetOption(AW_OPT_TRANSPORT_LOCAL_ADDR, &m_LocalAddr);
    return AW_OK;
}

void CSSH2TCPTransport::OnReceive(CAWMessageBlock& aData, IAWTransport* aTrptId,
                                  CAWTransportParameter* aPara) {
    (void)aPara;
    // Callbacks from a transport that is no longer attached, or that arrive after a close, are
    // dropped.
    if (m_bClosed || !m_pTransport.Get() || aTrptId != m_pTransport.Get()) {
        return;
    }
    size_t length = aData.GetChainedLength();
    if (length == 0) {
        return;
    }
    // With nothing kept from before, the messages are framed where they lie
    // and only what is left of them is kept; bytes that came in while that
    // pass ran follow what is left.
    bool inPlace = !m_pRcvBuffer && !m_bInPass && !aData.GetNext();
    if (inPlace) {
        size_t used = FrameInPlace(aData.GetTopLevelReadPtr(), length);
        if (m_bClosed) {
            ClosePath();
            return;
        }
        aData.AdvanceChainedReadPtr(used);
        length -= used;
        if (length == 0) {
            // Everything was framed in place, but a nested delivery during the pass may have
            // buffered bytes; they are framed now.
            if (m_pRcvBuffer) {
                ProcessReceived();
            }
            return;
        }
    }
    // The bytes have left the socket already: they are always kept, and the
    // bound is held by pausing the reads that would bring more.
    CAWMessageBlock* copy = aData.DuplicateChained();
    if (!copy) {
        AW_FATAL_TRACE("CSSH2TCPTransport::OnReceive out of memory for " << length
                                                                         << " bytes; closing");
        // On a failed copy, Disconnect tears down without reporting and ClosePath then reports the
        // end once.
        Disconnect(AW_OK);
        ClosePath();
        return;
    }
    // The leftover of an in-place pass is older than anything buffered during that pass, so it
    // goes in front. For example, if 30 bytes of this block are left and 10 arrived meanwhile, the
    // chain holds those 30 first and then the 10.
    if (inPlace && m_pRcvBuffer) {
        copy->Append(m_pRcvBuffer);
        m_pRcvBuffer = copy;
    } else if (m_pRcvBuffer) {
        m_pRcvBuffer->Append(copy);
    } else {
        m_pRcvBuffer = copy;
    }
    // m_nRcvBuffered counts only unread bytes; it drives the pause decision and the drain loop.
    m_nRcvBuffered += length;
    ProcessReceived();
}

size_t CSSH2TCPTransport::FrameInPlace(const char* aData, size_t aLength) {
    m_bInPass = true;
    size_t used = 0;
    // The loop stops when the framing asks for more bytes (0), when it closes the stream, or when
    // it reports consuming more than the view holds; in each case it returns what was used up to
    // that point.
    while (!m_bClosed && used < aLength) {
        // A view of the caller's bytes, not a copy of them.
        CAWMessageBlock view(aLength - used, aData + used, 0, aLength - used);
        size_t consumed = HandleMessage(view);
        if (m_bClosed || consumed == 0) {
            break;
        }
        if (consumed > aLength - used) {
            AW_FATAL_TRACE("CSSH2TCPTransport::FrameInPlace the framing consumed "
                           << static_cast<uint64_t>(consumed) << " of "
                           << static_cast<uint64_t>(aLength - used) << " bytes; kept");
            break;
        }
        used += consumed;
    }
    m_bInPass = false;
    return used;
}

void CSSH2TCPTransport::ProcessReceived() {
    // A nested call during a pass returns at once; the outer loop reads the chain again on its
    // next turn and so sees the appended bytes.
    if (m_bInPass) {
        return;  // the pass under way goes on with the new state
    }
    m_bInPass = true;
    while (!m_bClosed && m_pRcvBuffer && m_nRcvBuffered > 0) {
        // The framing reads a duplicate, so the buffer's own read pointer moves only by the count
        // the framing reports.
        CAWMessageBlock* view = m_pRcvBuffer->DuplicateChained();
        if (!view) {
            AW_FATAL_TRACE("CSSH2TCPTransport::ProcessReceived out of memory; closing");
            Disconnect(AW_OK);
            break;
        }
        size_t consumed = HandleMessage(*view);
        view->DestroyChained();
        if (m_bClosed || consumed == 0) {
            break;
        }
        if (consumed > m_nRcvBuffered) {
            AW_FATAL_TRACE("CSSH2TCPTransport::ProcessReceived the framing consumed "
                           << static_cast<uint64_t>(consumed) << " of "
                           << static_cast<uint64_t>(m_nRcvBuffered) << " bytes; kept");
            break;
        }
        m_pRcvBuffer->AdvanceChainedReadPtr(consumed);
        // ReclaimGarbage frees the fully read blocks at the head of the chain and returns the new
        // head.
        m_pRcvBuffer = m_pRcvBuffer->ReclaimGarbage();
        m_nRcvBuffered -= consumed;
    }
    m_bInPass = false;
    if (m_bClosed) {
        ClosePath();
        return;
    }
    // Reading pauses when more than the limit waits and resumes once the level is back at or below
    // it. With the default limit of 0x100000, 0x100001 waiting pauses and 0x100000 resumes.
    SetReadPaused(m_nRcvBuffered > m_nRcvLimit);
}

void CSSH2TCPTransport::SetReadPaused(bool aPause) {
    if (aPause == m_bReadPaused || !m_pTransport.Get()) {
        return;
    }
    int value = aPause ? 1 : 0;
    AwResult rv = m_pTransport->SetOption(AW_OPT_TRANSPORT_RCV_PAUSE, &value);
    if (rv != AW_OK) {
        AW_FATAL_TRACE("CSSH2TCPTransport cannot " << (aPause ? "pause" : "resume")
                                                   << " reading of transport "
                                                   << m_pTransport->GetHandle() << ", code " << rv);
        return;
    }
    // The flag changes only when SetOption succeeds, so a failed pause or resume is tried again on
    // the next pass.
    m_bReadPaused = aPause;
    if (aPause) {
        AW_FATAL_TRACE("CSSH2TCPTransport " << static_cast<uint64_t>(m_nRcvBuffered)
                                            << " bytes wait unconsumed; reading paused");
    }
}

void CSSH2TCPTransport::ClosePath() {
    DropTransport(AW_OK);
    FreeChain(m_pRcvBuffer);
    FreeChain(m_pSndBuffer);
    m_nRcvBuffered = 0;
    m_nSndBuffered = 0;
    OnPeerDisconnect(AW_OK);
}

AwResult CSSH2TCPTransport::SendMessage(CAWMessageBlock& aBlock, CAWTransportParameter* aPara) {
    if (!m_pTransport.Get()) {
        AW_FATAL_TRACE("CSSH2TCPTransport::SendMessage m_pTransport is NULL");
        return AW_ERROR_FAILURE;
    }
    // own is true when OnSend retries the queue itself; that block must not be appended to itself.
    bool own = &aBlock == m_pSndBuffer;
    // With an empty queue the block goes straight to the TCP transport. On a partial send, its
    // unread remainder is copied into the new queue.
    if (!m_pSndBuffer) {
        size_t length = aBlock.GetChainedLength();
        AwResult rv = m_pTransport->SendData(aBlock, aPara);
        if (rv == AW_ERROR_PARTIAL_DATA) {
            m_nSndBuffered = aBlock.GetChainedLength();
            m_pSndBuffer = m_nSndBuffered ? aBlock.DuplicateChained() : nullptr;
            if (m_nSndBuffered && !m_pSndBuffer) {
                AW_FATAL_TRACE("CSSH2TCPTransport::SendMessage out of memory for "
                               << static_cast<uint64_t>(m_nSndBuffered) << " of "
                               << static_cast<uint64_t>(length) << " bytes; closing");
                m_nSndBuffered = 0;
                Disconnect(AW_OK);
                return AW_ERROR_OUT_OF_MEMORY;
            }
        }
        return rv;
    }
    if (!own) {
        size_t length = aBlock.GetChainedLength();
        // The test is written as a subtraction so that m_nSndBuffered + length cannot overflow.
        // With m_nSndBuffered at SEND_LIMIT - 10, a 20-byte block is refused and nothing of it is
        // taken.
        if (length > SEND_LIMIT - m_nSndBuffered || m_nSndBuffered > SEND_LIMIT) {
            AW_FATAL_TRACE("CSSH2TCPTransport::SendMessage "
                           << static_cast<uint64_t>(m_nSndBuffered) << " bytes wait for the peer; "
                           << static_cast<uint64_t>(length) << " more refused");
            return AW_ERROR_WOULD_BLOCK;
        }
        CAWMessageBlock* copy = aBlock.DuplicateChained();
        if (!copy) {
            return AW_ERROR_OUT_OF_MEMORY;
        }
        // The caller's block is marked as fully read, because its bytes now belong to the queue.
        aBlock.AdvanceChainedReadPtr(length);
        m_pSndBuffer->Append(copy);
        m_nSndBuffered += length;
    }
    // The whole queue is resent; whatever the TCP transport reads off it is reclaimed, and the
    // counter is reset from the chain that remains.
    AwResult rv = m_pTransport->SendData(*m_pSndBuffer, aPara);
    if (rv == AW_OK || rv == AW_ERROR_PARTIAL_DATA) {
        m_pSndBuffer = m_pSndBuffer->ReclaimGarbage();
        m_nSndBuffered = m_pSndBuffer ? m_pSndBuffer->GetChainedLength() : 0;
    }
    return rv;
}

void CSSH2TCPTransport::OnSend(IAWTransport* aTrptId, CAWTransportParameter* aPara) {
    (void)aPara;
    if (m_bClosed || aTrptId != m_pTransport.Get() || !m_pSndBuffer) {
        return;
    }
    SendMessage(*m_pSndBuffer, nullptr);
}

void CSSH2TCPTransport::OnDisconnect(long aReason, IAWTransport* aTrptId) {
    if (m_bClosed || !m_pTransport.Get() || aTrptId != m_pTransport.Get()) {
        return;
    }
    OnPeerDisconnect(aReason);
}

AwResult CSSH2TCPTransport::Disconnect(long aReason) {
    // After m_bClosed is set, every callback and the in-place path stop delivering, and a pass in
    // progress ends at its next check.
    m_bClosed = 1;
    DropTransport(aReason);
    // A pass under way still reads a duplicate of the receive buffer, which
    // shares its data: the buffer goes when the pass ends.
    if (!m_bInPass) {
        FreeChain(m_pRcvBuffer);
        m_nRcvBuffered = 0;
    }
    FreeChain(m_pSndBuffer);
    m_nSndBuffered = 0;
    return AW_OK;
}
