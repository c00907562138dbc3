// The byte-stream adapter: framing over any split of the stream, partial
// sends kept in order, one end-of-connection report, and the receive bound
// held by pausing the reads instead of dropping bytes.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "MemoryTransport.h"
#include "SSH2TCPTransport.h"
#include "SshdFixture.h"
#include "netweave/AWConnectionManager.h"
#include "netweave/AWNetworkThread.h"

namespace {

// Frames are one length byte and that many bytes.  Behaviour switches let a
// test hold frames back or close from inside the framing.
class CLengthFramed : public CSSH2TCPTransport {
public:
    size_t HandleMessage(CAWMessageBlock& aBlock) override {
        ++m_nCalls;
        if (m_bHold) {
            return 0;
        }
        unsigned char len = 0;
        if (aBlock.Read(&len, 1, nullptr, 0) != AW_OK) {
            return 0;
        }
        if (aBlock.GetChainedLength() < 1u + len) {
            return 0;
        }
        std::string frame(1u + len, '\0');
        aBlock.Read(&frame[0], frame.size());
        m_Frames.push_back(frame.substr(1));
        if (m_Frames.back() == "close") {
            Disconnect(AW_OK);
        }
        if (m_Frames.back() == "nest" && m_OnNest) {
            // More bytes arrive while this pass runs.
            auto nest = std::move(m_OnNest);
            nest();
        }
        return frame.size();
    }
    void OnPeerDisconnect(long aReason) override {
        ++m_nPeerDisconnects;
        m_nReason = aReason;
    }
    void Release() { ProcessReceived(); }

    std::vector<std::string> m_Frames;
    std::function<void()> m_OnNest;
    bool m_bHold = false;
    int m_nCalls = 0;
    int m_nPeerDisconnects = 0;
    long m_nReason = -1;
};

std::string Frame(const std::string& aBody) {
    return std::string(1, static_cast<char>(aBody.size())) + aBody;
}

TEST(SSH2TCPTransport, FramesAreTheSameForEverySplitOfTheStream) {
    std::string stream;
    std::vector<std::string> bodies;
    for (int i = 0; i < 40; ++i) {
        bodies.push_back(
            std::string(static_cast<size_t>(i * 6 % 200), static_cast<char>('a' + i % 26)));
        stream += Frame(bodies.back());
    }
    for (size_t slice :
         {size_t(1), size_t(2), size_t(3), size_t(7), size_t(64), size_t(1000), stream.size()}) {
        CLengthFramed framed;
        CAWAutoPtr<IAWTransport> t(new CMemoryTransport);
        auto* mem = static_cast<CMemoryTransport*>(t.Get());
        ASSERT_EQ(framed.SetTransportHandle(t), AW_OK);
        mem->Deliver(stream, slice);
        EXPECT_EQ(framed.m_Frames, bodies) << "slice " << slice;
        EXPECT_EQ(framed.GetReceiveBuffered(), 0u);
    }
}

TEST(SSH2TCPTransport, AttachingReadsAddressesAndRefusesWhatCannotBeOpened) {
    CLengthFramed framed;
    CAWAutoPtr<IAWTransport> none;
    EXPECT_EQ(framed.SetTransportHandle(none), AW_ERROR_FAILURE);
    CAWAutoPtr<IAWTransport> bad(new CMemoryTransport);
    static_cast<CMemoryTransport*>(bad.Get())->m_bFailOpen = true;
    EXPECT_EQ(framed.SetTransportHandle(bad), AW_ERROR_FAILURE);

    // A second transport replaces the first, which is disconnected.
    CAWAutoPtr<IAWTransport> good(new CMemoryTransport);
    ASSERT_EQ(framed.SetTransportHandle(good), AW_OK);
    EXPECT_EQ(static_cast<CMemoryTransport*>(bad.Get())->m_nDisconnects, 1);
    EXPECT_EQ(framed.GetPeerAddr().GetPort(), 2222);
    EXPECT_EQ(framed.GetLocalAddr().GetPort(), 3333);
}

TEST(SSH2TCPTransport, AnUnfinishedFrameWaitsForTheNextDelivery) {
    CLengthFramed framed;
    CAWAutoPtr<IAWTransport> t(new CMemoryTransport);
    auto* mem = static_cast<CMemoryTransport*>(t.Get());
    ASSERT_EQ(framed.SetTransportHandle(t), AW_OK);
    mem->Deliver(Frame("abc") + std::string("\x05"
                                            "de",
                                            3));
    ASSERT_EQ(framed.m_Frames.size(), 1u);
    EXPECT_EQ(framed.GetReceiveBuffered(), 3u);
    mem->Deliver("fgh");
    ASSERT_EQ(framed.m_Frames.size(), 2u);
    EXPECT_EQ(framed.m_Frames[1], "defgh");
    EXPECT_EQ(framed.GetReceiveBuffered(), 0u);
}

// Bytes that arrive while a delivery is being framed follow whatever that
// delivery left unframed, with or without a remainder, whole or in pieces.
TEST(SSH2TCPTransport, BytesArrivingDuringAPassFollowWhatThePassLeft) {
    struct Case {
        std::string first;
        std::string nested;
        std::vector<std::string> frames;
    };
    const std::string tail = Frame("tail-frame");
    const Case cases[] = {
        {Frame("a") + Frame("nest") + tail.substr(0, 4), tail.substr(4) + Frame("z"),
         {"a", "nest", "tail-frame", "z"}},
        {Frame("nest"), Frame("x") + Frame("y"), {"nest", "x", "y"}},
        {Frame("nest") + tail.substr(0, 1), tail.substr(1), {"nest", "tail-frame"}},
    };
    for (const Case& c : cases) {
        for (size_t slice : {size_t(3), SIZE_MAX}) {
            CLengthFramed framed;
            CAWAutoPtr<IAWTransport> t(new CMemoryTransport);
            auto* mem = static_cast<CMemoryTransport*>(t.Get());
            ASSERT_EQ(framed.SetTransportHandle(t), AW_OK);
            framed.m_OnNest = [mem, &c, slice] { mem->Deliver(c.nested, slice); };
            mem->Deliver(c.first);
            EXPECT_EQ(framed.m_Frames, c.frames) << c.first.size() << " slice " << slice;
            EXPECT_EQ(framed.GetReceiveBuffered(), 0u);
        }
    }
}

TEST(SSH2TCPTransport, ClosingFromTheFramingEndsThePassAndReportsOnce) {
    CLengthFramed framed;
    CAWAutoPtr<IAWTransport> t(new CMemoryTransport);
    auto* mem = static_cast<CMemoryTransport*>(t.Get());
    ASSERT_EQ(framed.SetTransportHandle(t), AW_OK);
    mem->Deliver(Frame("one") + Frame("close") + Frame("never"));
    EXPECT_EQ(framed.m_Frames, (std::vector<std::string>{"one", "close"}));
    EXPECT_EQ(framed.m_nPeerDisconnects, 1);
    EXPECT_EQ(framed.m_nReason, AW_OK);
    EXPECT_EQ(mem->m_nDisconnects, 1);
    EXPECT_TRUE(framed.IsClosed());
    EXPECT_EQ(framed.GetReceiveBuffered(), 0u);
    // Nothing is received or sent after the end.
    mem->m_pSink = &framed;
    mem->Deliver(Frame("late"));
    EXPECT_EQ(framed.m_Frames.size(), 2u);
    std::string bytes = "x";
    CAWMessageBlock block(1, bytes.data(), 0, 1);
    EXPECT_EQ(framed.SendMessage(block), AW_ERROR_FAILURE);
    EXPECT_EQ(framed.m_nPeerDisconnects, 1);
}

TEST(SSH2TCPTransport, TheNetworkEndingTheConnectionIsReportedWithItsReason) {
    CLengthFramed framed;
    CAWAutoPtr<IAWTransport> t(new CMemoryTransport);
    auto* mem = static_cast<CMemoryTransport*>(t.Get());
    ASSERT_EQ(framed.SetTransportHandle(t), AW_OK);
    mem->Lose(AW_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(framed.m_nPeerDisconnects, 1);
    EXPECT_EQ(framed.m_nReason, AW_ERROR_NOT_AVAILABLE);
    // A report from a transport that is not the attached one is not ours.
    CAWAutoPtr<IAWTransport> other(new CMemoryTransport);
    framed.OnDisconnect(AW_OK, other.Get());
    EXPECT_EQ(framed.m_nPeerDisconnects, 1);
}

TEST(SSH2TCPTransport, WhatTheConnectionCouldNotTakeGoesOutFirstOnSend) {
    CLengthFramed framed;
    CAWAutoPtr<IAWTransport> t(new CMemoryTransport);
    auto* mem = static_cast<CMemoryTransport*>(t.Get());
    ASSERT_EQ(framed.SetTransportHandle(t), AW_OK);
    mem->m_nTakeLimit = 3;
    std::string first = "0123456789";
    CAWMessageBlock b1(first.size(), first.data(), 0, first.size());
    EXPECT_EQ(framed.SendMessage(b1), AW_ERROR_PARTIAL_DATA);
    EXPECT_EQ(mem->m_Outbox, "012");
    EXPECT_EQ(framed.GetSendBuffered(), 7u);
    // A later block queues behind the rest, even when the connection takes
    // some of it at once; the caller's bytes may go right after the call.
    {
        std::string second = "abcdef";
        CAWMessageBlock b2(second.size(), second.data(), 0, second.size());
        EXPECT_EQ(framed.SendMessage(b2), AW_ERROR_PARTIAL_DATA);
        second.assign("XXXXXX");
    }
    EXPECT_EQ(mem->m_Outbox, "012");
    EXPECT_EQ(framed.GetSendBuffered(), 13u);
    mem->Drain(5);
    EXPECT_EQ(mem->m_Outbox, "01234567");
    mem->Drain(SIZE_MAX);
    EXPECT_EQ(mem->m_Outbox, "0123456789abcdef");
    EXPECT_EQ(framed.GetSendBuffered(), 0u);
    std::string third = "!";
    CAWMessageBlock b3(1, third.data(), 0, 1);
    EXPECT_EQ(framed.SendMessage(b3), AW_OK);
    EXPECT_EQ(mem->m_Outbox, "0123456789abcdef!");
}

TEST(SSH2TCPTransport, SendingWithoutAConnectionFails) {
    CLengthFramed framed;
    std::string bytes = "x";
    CAWMessageBlock block(1, bytes.data(), 0, 1);
    EXPECT_EQ(framed.SendMessage(block), AW_ERROR_FAILURE);
    CAWAutoPtr<IAWTransport> t(new CMemoryTransport);
    ASSERT_EQ(framed.SetTransportHandle(t), AW_OK);
    EXPECT_EQ(framed.Disconnect(AW_OK), AW_OK);
    EXPECT_EQ(framed.SendMessage(block), AW_ERROR_FAILURE);
    // Disconnect calls nothing back.
    EXPECT_EQ(framed.m_nPeerDisconnects, 0);
}

TEST(SSH2TCPTransport, TheSendBoundRefusesAMessageWhole) {
    CLengthFramed framed;
    CAWAutoPtr<IAWTransport> t(new CMemoryTransport);
    auto* mem = static_cast<CMemoryTransport*>(t.Get());
    ASSERT_EQ(framed.SetTransportHandle(t), AW_OK);
    mem->m_nTakeLimit = 0;
    std::string big(CSSH2TCPTransport::SEND_LIMIT, 'b');
    CAWMessageBlock b1(big.size(), big.data(), 0, big.size());
    EXPECT_EQ(framed.SendMessage(b1), AW_ERROR_PARTIAL_DATA);
    std::string one = "1";
    CAWMessageBlock b2(1, one.data(), 0, 1);
    EXPECT_EQ(framed.SendMessage(b2), AW_ERROR_WOULD_BLOCK);
    EXPECT_EQ(b2.GetChainedLength(), 1u);
    EXPECT_EQ(framed.GetSendBuffered(), big.size());
}

TEST(SSH2TCPTransport, AtTheReceiveBoundReadingPausesAndNoByteIsLost) {
    CLengthFramed framed;
    CAWAutoPtr<IAWTransport> t(new CMemoryTransport);
    auto* mem = static_cast<CMemoryTransport*>(t.Get());
    ASSERT_EQ(framed.SetTransportHandle(t), AW_OK);
    framed.m_bHold = true;
    std::string chunk;
    std::vector<std::string> bodies;
    while (chunk.size() < 4096) {
        bodies.push_back(std::string(200, static_cast<char>('a' + bodies.size() % 26)));
        chunk += Frame(bodies.back());
    }
    size_t delivered = 0;
    int deliveries = 0;
    // Exactly at the bound the next delivery is kept and reading goes on.
    while (delivered + chunk.size() <= CSSH2TCPTransport::RECEIVE_LIMIT) {
        mem->Deliver(chunk);
        delivered += chunk.size();
        ++deliveries;
    }
    EXPECT_FALSE(mem->m_bPaused);
    std::string fill = chunk.substr(0, CSSH2TCPTransport::RECEIVE_LIMIT - delivered);
    mem->Deliver(fill);
    delivered += fill.size();
    EXPECT_EQ(framed.GetReceiveBuffered(), size_t(CSSH2TCPTransport::RECEIVE_LIMIT));
    EXPECT_FALSE(mem->m_bPaused);
    // Beyond it the delivery is kept too, and reading pauses.
    std::string rest = chunk.substr(fill.size()) + chunk;
    mem->Deliver(rest);
    delivered += rest.size();
    EXPECT_TRUE(mem->m_bPaused);
    EXPECT_TRUE(framed.IsReceivePaused());
    EXPECT_EQ(framed.GetReceiveBuffered(), delivered);
    // The framing catches up: every frame is there, in order, and reading
    // goes on.
    framed.m_bHold = false;
    framed.Release();
    EXPECT_FALSE(mem->m_bPaused);
    EXPECT_EQ(framed.GetReceiveBuffered(), 0u);
    EXPECT_EQ(framed.m_Frames.size(), bodies.size() * static_cast<size_t>(deliveries + 2));
    for (size_t i = 0; i < framed.m_Frames.size(); ++i) {
        ASSERT_EQ(framed.m_Frames[i], bodies[i % bodies.size()]) << i;
    }
}

// Over loopback TCP through netweave: a framing that stops consuming makes
// the adapter stop reading; the peer's bytes wait in the sockets and arrive
// whole once the framing goes on.
class CTcpHolder : public IAWAcceptorConnectorSink {
public:
    void OnConnectIndication(long aReason, IAWTransport* aTrpt, IAWAcceptorConnectorId*) override {
        if (aReason == AW_OK && aTrpt) {
            CAWAutoPtr<IAWTransport> t(aTrpt);
            m_Framed.m_bHold = true;
            m_Framed.SetTransportHandle(t);
            m_bAttached = true;
        }
    }
    CLengthFramed m_Framed;
    std::atomic<bool> m_bAttached{false};
};

using sshtest::WaitFor;

TEST(SSH2TCPTransport, OverLoopbackTcpAFullBufferPausesTheSocketInsteadOfDropping) {
    CAWConnectionManager* mgr = CAWConnectionManager::Instance();
    ASSERT_NE(mgr, nullptr);
    IAWReactor* reactor = mgr->GetNetworkThread()->GetReactor();
    CTcpHolder holder;
    CAWAutoPtr<IAWAcceptor> acceptor;
    ASSERT_EQ(mgr->CreateAcceptor(CAWConnectionManager::CTYPE_TCP, acceptor), AW_OK);
    unsigned short port = sshtest::FreePort();
    ASSERT_EQ(acceptor->StartListen(&holder, CAWInetAddr("127.0.0.1", port)), AW_OK);
    int fd = sshtest::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WaitFor([&] { return holder.m_bAttached.load(); }));

    std::string frame = Frame(std::string(250, 'q'));
    std::string all;
    while (all.size() < 16 * size_t(CSSH2TCPTransport::RECEIVE_LIMIT)) {
        all += frame;
    }
    std::atomic<size_t> put{0};
    std::thread writer([&] {
        while (put < all.size()) {
            ssize_t n = ::send(fd, all.data() + put, all.size() - put, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            put += static_cast<size_t>(n);
        }
    });
    auto buffered = [&] {
        size_t n = 0;
        AWRunOnReactor(reactor, [&] { n = holder.m_Framed.GetReceiveBuffered(); });
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return buffered() > size_t(CSSH2TCPTransport::RECEIVE_LIMIT); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    size_t held = buffered();
    // One turn of reads may land after the bound, no more.
    EXPECT_LT(held, size_t(CSSH2TCPTransport::RECEIVE_LIMIT) + 1024 * 1024);
    EXPECT_LT(put.load(), all.size());
    bool paused = false;
    AWRunOnReactor(reactor, [&] { paused = holder.m_Framed.IsReceivePaused(); });
    EXPECT_TRUE(paused);

    AWRunOnReactor(reactor, [&] {
        holder.m_Framed.m_bHold = false;
        holder.m_Framed.Release();
    });
    size_t frames = all.size() / frame.size();
    EXPECT_TRUE(WaitFor([&] {
        size_t n = 0;
        AWRunOnReactor(reactor, [&] { n = holder.m_Framed.m_Frames.size(); });
        return n == frames;
    }));
    writer.join();
    AWRunOnReactor(reactor, [&] {
        for (const std::string& f : holder.m_Framed.m_Frames) {
            if (f != frame.substr(1)) {
                ADD_FAILURE() << "a frame came out changed";
                break;
            }
        }
        holder.m_Framed.Disconnect(AW_OK);
    });
    ::close(fd);
    acceptor->StopListen(AW_OK);
}

}  // namespace
