// An in-memory stand-in for a netweave TCP transport: what one end sends
// waits in its outbox until the test pumps it to the other end's sink, in
// slices of a chosen size, all on the calling thread.  It can also take
// only part of a send (as a full socket does) and records pauses and
// disconnects.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "netweave/AWTransport.h"
#include "nimbbase/AWAutoPtr.h"
#include "nimbbase/AWMessageBlock.h"
#include "nimbbase/AWReferenceControl.h"

class CMemoryTransport : public IAWTransport, public CAWReferenceControlT<CAWMutexThread> {
public:
    CMemoryTransport() = default;

    unsigned long AddReference() override {
        return CAWReferenceControlT<CAWMutexThread>::AddReference();
    }
    unsigned long ReleaseReference() override {
        return CAWReferenceControlT<CAWMutexThread>::ReleaseReference();
    }

    AwResult OpenWithSink(IAWTransportSink* aSink) override {
        ++m_nOpens;
        if (m_bFailOpen) {
            return AW_ERROR_FAILURE;
        }
        m_pSink = aSink;
        return AW_OK;
    }
    IAWTransportSink* GetSink() override { return m_pSink; }

    AwResult SendData(CAWMessageBlock& aData, CAWTransportParameter* = nullptr) override {
        ++m_nSends;
        if (m_bDisconnected) {
            return AW_ERROR_NOT_AVAILABLE;
        }
        size_t length = aData.GetChainedLength();
        size_t take = std::min(length, m_nTakeLimit);
        if (m_bHoldBlocks && take == length && length > 0) {
            CAWMessageBlock* held = aData.DuplicateChained();
            if (held) {
                if (m_pHeld) {
                    m_pHeld->Append(held);
                } else {
                    m_pHeld = held;
                }
                m_nHeld += length;
                aData.AdvanceChainedReadPtr(length);
                m_nTakeLimit -= take;
                return AW_OK;
            }
        }
        Settle();
        std::string bytes(take, '\0');
        if (take > 0) {
            aData.Read(&bytes[0], take);
        }
        m_Outbox += bytes;
        m_nTakeLimit -= take;
        return take == length ? AW_OK : AW_ERROR_PARTIAL_DATA;
    }

    AwResult SetOption(uint32_t aCommand, void* aArg) override {
        if (aCommand == AW_OPT_TRANSPORT_SEND_LOW_WATER && m_bReportDepth && aArg) {
            m_nLowWater = *static_cast<size_t*>(aArg);
            return AW_OK;
        }
        if (aCommand != AW_OPT_TRANSPORT_RCV_PAUSE || !aArg) {
            return AW_ERROR_NOT_IMPLEMENTED;
        }
        m_bPaused = *static_cast<int*>(aArg) != 0;
        ++m_nPauseCalls;
        return AW_OK;
    }
    AwResult GetOption(uint32_t aCommand, void* aArg) override {
        if (aCommand == AW_OPT_TRANSPORT_PEER_ADDR || aCommand == AW_OPT_TRANSPORT_LOCAL_ADDR) {
            *static_cast<CAWInetAddr*>(aArg) =
                CAWInetAddr("127.0.0.1", aCommand == AW_OPT_TRANSPORT_PEER_ADDR ? 2222 : 3333);
            return AW_OK;
        }
        if (aCommand == AW_OPT_TRANSPORT_SEND_QUEUED && m_bReportDepth) {
            *static_cast<size_t*>(aArg) = Pending();
            m_nMaxDepth = std::max(m_nMaxDepth, Pending());
            return AW_OK;
        }
        return AW_ERROR_NOT_IMPLEMENTED;
    }
    AwResult Disconnect(AwResult aReason) override {
        ++m_nDisconnects;
        m_nDisconnectReason = aReason;
        m_bDisconnected = true;
        m_pSink = nullptr;
        return AW_OK;
    }
    int GetHandle() override { return m_bDisconnected ? -1 : 7; }

    // Hands aBytes to the sink in slices of at most aSlice bytes.
    void Deliver(const std::string& aBytes, size_t aSlice = SIZE_MAX) {
        for (size_t at = 0; at < aBytes.size() && m_pSink;) {
            size_t n = std::min(aSlice, aBytes.size() - at);
            CAWMessageBlock block(n, aBytes.data() + at, 0, n);
            m_pSink->OnReceive(block, this, nullptr);
            at += n;
        }
    }
    // The connection can take data again: this many more bytes.
    void Drain(size_t aMore) {
        m_nTakeLimit = aMore;
        if (m_pSink) {
            m_pSink->OnSend(this, nullptr);
        }
    }
    // What was sent and not moved yet.
    size_t Pending() const { return m_Outbox.size() + m_nHeld; }
    // The held blocks' bytes as they are now join the outbox.
    void Settle() {
        if (m_pHeld) {
            CAWString flat = m_pHeld->FlattenChained();
            m_Outbox.append(flat.data(), flat.size());
            m_pHeld->DestroyChained();
            m_pHeld = nullptr;
            m_nHeld = 0;
        }
    }
    // The network ends the connection.
    void Lose(long aReason) {
        IAWTransportSink* sink = m_pSink;
        m_bDisconnected = true;
        m_pSink = nullptr;
        if (sink) {
            sink->OnDisconnect(aReason, this);
        }
    }

    // The outbox went to the peer: with a low-water mark, as a socket that
    // took the bytes, the sink hears of it when the depth passed the mark.
    void Sent(size_t aBefore) {
        if (aBefore > m_nLowWater && m_Outbox.size() <= m_nLowWater && m_pSink) {
            ++m_nLowWaterSends;
            m_pSink->OnSend(this, nullptr);
        }
    }

    IAWTransportSink* m_pSink = nullptr;
    // With m_bReportDepth the outbox stands for netweave's queue: its size
    // is AW_OPT_TRANSPORT_SEND_QUEUED and AW_OPT_TRANSPORT_SEND_LOW_WATER is
    // kept.  Without, both options are unknown, as for other transports.
    bool m_bReportDepth = false;
    // With m_bHoldBlocks what a send takes whole waits as the sent chain's
    // blocks, sharing their data blocks as netweave's queue does, until it
    // is moved: a sender that writes again into a data block it handed over
    // shows as changed bytes at the other end.
    bool m_bHoldBlocks = false;
    CAWMessageBlock* m_pHeld = nullptr;
    size_t m_nHeld = 0;
    size_t m_nLowWater = SIZE_MAX;
    size_t m_nMaxDepth = 0;
    int m_nLowWaterSends = 0;
    std::string m_Outbox;
    size_t m_nTakeLimit = SIZE_MAX;
    bool m_bFailOpen = false;
    bool m_bPaused = false;
    bool m_bDisconnected = false;
    int m_nOpens = 0;
    int m_nSends = 0;
    int m_nPauseCalls = 0;
    int m_nDisconnects = 0;
    long m_nDisconnectReason = -1;

protected:
    ~CMemoryTransport() override {
        if (m_pHeld) {
            m_pHeld->DestroyChained();
        }
    }
};

// Two memory transports as the ends of one connection.  Pump moves what
// each end sent to the other end's sink, aSlice bytes per delivery, until
// neither has anything left to move (or aRounds rounds have passed).
class CMemoryPair {
public:
    CMemoryPair() : m_pA(new CMemoryTransport), m_pB(new CMemoryTransport) {}

    // False when bytes were still moving after aRounds rounds.
    bool Pump(size_t aSlice = SIZE_MAX, int aRounds = 1000) {
        for (int round = 0; round < aRounds; ++round) {
            bool moved = Move(m_pA.Get(), m_pB.Get(), aSlice);
            moved = Move(m_pB.Get(), m_pA.Get(), aSlice) || moved;
            if (!moved) {
                return true;
            }
        }
        return false;
    }

    CAWAutoPtr<CMemoryTransport> m_pA;
    CAWAutoPtr<CMemoryTransport> m_pB;

private:
    // What the closing end sent still arrives, then its end is reported.
    static bool Move(CMemoryTransport* aFrom, CMemoryTransport* aTo, size_t aSlice) {
        bool moved = false;
        aFrom->Settle();
        if (!aFrom->m_Outbox.empty()) {
            std::string bytes;
            bytes.swap(aFrom->m_Outbox);
            aTo->Deliver(bytes, aSlice);
            aFrom->Sent(bytes.size());
            moved = true;
        }
        if (aFrom->m_bDisconnected && !aTo->m_bDisconnected) {
            aTo->Lose(AW_OK);
            moved = true;
        }
        return moved;
    }
};
