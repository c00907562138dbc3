/*
 * Tests the reactors: a message-only reactor that runs posted and sent events, and a socket
 * reactor that passes descriptor readiness to IAWEventHandler callbacks and fires timers. Most
 * tests run the reactor on a thread of its own from CAWThreadManager and reach it through
 * SendEvent, which runs a function on the loop thread and hands back its result. Registration and
 * handler state are therefore touched on that thread. CScriptedHandler counts each callback and
 * lets a test plug in behaviour, and ReactorThreadTest measures the loop thread's CPU time to
 * catch busy polling.
 */
#include "nimbbase/AWReactor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "nimbbase/AWThread.h"
#include "nimbbase/AWThreadManager.h"
#include "wait_helpers.h"

namespace {

using Clock = std::chrono::steady_clock;

// F_SETFL replaces all status flags, so the current flags are read first and O_NONBLOCK is added.
// A handler that drains a socket then stops at EAGAIN instead of blocking the loop.
void SetNonBlocking(int aFd) {
    fcntl(aFd, F_SETFL, fcntl(aFd, F_GETFL) | O_NONBLOCK);
}

// A handler over one descriptor whose callbacks the test scripts.
class CScriptedHandler : public IAWEventHandler {
public:
    // Each callback bumps an atomic counter, which the test thread reads while the loop runs, then
    // calls the scripted function if one is set and otherwise returns 0. OnClose also stores the
    // descriptor and mask it was given.
    explicit CScriptedHandler(int aFd) : m_Fd(aFd) {}
    AW_HANDLE GetHandle() const override { return m_Fd; }
    int OnInput(AW_HANDLE aFd) override {
        ++m_nInput;
        return m_OnInput ? m_OnInput(aFd) : 0;
    }
    int OnOutput(AW_HANDLE aFd) override {
        ++m_nOutput;
        return m_OnOutput ? m_OnOutput(aFd) : 0;
    }
    int OnClose(AW_HANDLE aFd, MASK aMask) override {
        ++m_nClose;
        m_CloseFd = aFd;
        m_CloseMask = aMask;
        return 0;
    }

    int m_Fd;
    std::function<int(AW_HANDLE)> m_OnInput;
    std::function<int(AW_HANDLE)> m_OnOutput;
    std::atomic<int> m_nInput{0};
    std::atomic<int> m_nOutput{0};
    std::atomic<int> m_nClose{0};
    std::atomic<int> m_CloseFd{-1};
    std::atomic<long> m_CloseMask{0};
};

// A socket reactor running on a thread of its own; Run executes on it.
class ReactorThreadTest : public ::testing::Test {
protected:
    // The thread runs a network reactor, and m_pReactor is that thread's reactor, which Run sends
    // to.
    void SetUp() override {
        CAWThreadManager* mgr = CAWThreadManager::Instance();
        ASSERT_EQ(AW_OK,
                  mgr->CreateReactorThread(mgr->GetAndIncreamUserType(),
                                           CAWThreadManager::CreateNetworkReactor(), m_pThread));
        m_pReactor = m_pThread->GetReactor();
    }
    // Only descriptors passed to Track are closed here, after the manager is deleted. A socket a
    // test closes itself must not be tracked, or it would be closed twice.
    void TearDown() override {
        delete CAWThreadManager::Instance();
        for (int fd : m_Fds) {
            close(fd);
        }
    }
    // The tests rely on SendEvent returning only after the function has run on the reactor thread,
    // and on it passing back the function's value.
    long Run(std::function<long()> aFn) {
        return m_pReactor->SendEvent(new CFnEvent(std::move(aFn)));
    }
    // Both ends are made non-blocking so that handlers draining a socket stop at EAGAIN.
    void Pair(int aOut[2]) {
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, aOut));
        SetNonBlocking(aOut[0]);
        SetNonBlocking(aOut[1]);
    }
    int Track(int aFd) {
        m_Fds.push_back(aFd);
        return aFd;
    }
    // CPU time the reactor thread has used so far.
    double ReactorCpuMs() {
        // CLOCK_THREAD_CPUTIME_ID measures the calling thread, so the clock has to be read inside
        // Run, on the loop thread.
        double ms = 0;
        Run([&] {
            timespec ts;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            ms = ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
            return AW_OK;
        });
        return ms;
    }

    CAWThread* m_pThread = nullptr;
    IAWReactor* m_pReactor = nullptr;
    std::vector<int> m_Fds;
};

}  // namespace

// The message reactor must run three posts in posting order on its own thread and refuse a socket
// handler with AW_ERROR_UNEXPECTED. The SendEvent is queued behind the posts, so by the time it
// returns, order is complete and can be read without a lock.
TEST(Reactor, MessageReactorRunsPostedEventsInOrderAndRefusesSockets) {
    CAWThreadManager* mgr = CAWThreadManager::Instance();
    CAWThread* t = nullptr;
    ASSERT_EQ(AW_OK, mgr->CreateReactorThread(mgr->GetAndIncreamUserType(),
                                              new CAWReactorWin32Message(), t));
    IAWReactor* r = t->GetReactor();
    EXPECT_EQ(8, r->GetReactorType());
    std::vector<int> order;
    std::atomic<int> onThread{0};
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(AW_OK, r->PostEvent(new CFnEvent([&, i] {
            order.push_back(i);
            onThread += CAWThreadManager::GetThreadSelfId() == t->GetThreadId();
            return AW_OK;
        })));
    }
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    CScriptedHandler h(sv[0]);
    long rv = r->SendEvent(new CFnEvent([&] { return r->RegisterHandler(&h, 0x04); }));
    EXPECT_EQ(AW_ERROR_UNEXPECTED, rv);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), order);
    EXPECT_EQ(3, onThread.load());
    EXPECT_EQ(AW_OK, r->SendEvent(new CFnEvent([&] {
        return r->RemoveHandler(&h, IAWEventHandler::ALL_EVENTS_MASK);  // nothing stored
    })));
    delete mgr;
    close(sv[0]);
    close(sv[1]);
}

// Timers need an open reactor, so both calls fail before Open and after Close. A second Open is
// refused, while a second Close still succeeds.
TEST(Reactor, OpenCloseAndTimersOutsideTheOpenState) {
    CAWReactorWin32AsyncSelect r;
    CScriptedHandler dummy(-1);
    struct CNoop : IAWTimerHandler {
        void OnTimeout(const CAWTimeValue&, void*) override {}
    } timer;
    EXPECT_EQ(AW_ERROR_NOT_INITIALIZED, r.ScheduleTimer(&timer, nullptr, CAWTimeValue(1, 0), 1));
    EXPECT_EQ(AW_ERROR_NOT_INITIALIZED, r.CancelTimer(&timer));
    ASSERT_EQ(AW_OK, r.Open());
    EXPECT_EQ(AW_ERROR_ALREADY_INITIALIZED, r.Open());
    EXPECT_EQ(AW_OK, r.ScheduleTimer(&timer, nullptr, CAWTimeValue(1, 0), 1));
    EXPECT_EQ(AW_OK, r.Close());
    EXPECT_EQ(AW_ERROR_NOT_INITIALIZED, r.ScheduleTimer(&timer, nullptr, CAWTimeValue(1, 0), 1));
    EXPECT_EQ(AW_OK, r.Close());
    // Opened again, it takes events again.
    ASSERT_EQ(AW_OK, r.Open());
    std::atomic<int> ran{0};
    // No loop runs for this reactor, yet the test expects SendEvent to have run the function by
    // the time it returns.
    EXPECT_EQ(AW_OK, r.SendEvent(new CFnEvent([&] { return ++ran, AW_OK; })));
    EXPECT_EQ(1, ran.load());
    EXPECT_EQ(0xFFFF, r.GetBufferSize());
    EXPECT_EQ(nullptr, r.GetCookie());
    r.SetCookie(&ran);
    EXPECT_EQ(&ran, r.GetCookie());
}

// A handler whose handle is -1 is refused with UNEXPECTED, and a null handler or a mask of
// CLOSE_MASK alone with INVALID_ARG. Registering the stored mask again gives AW_OK, while a
// different mask replaces it and gives AW_ERROR_FOUND. Removing bits the handler lacks gives
// AW_OK, removing some of its bits gives FOUND, and removing all of them gives OK.
TEST(Reactor, RegistrationReplacesNarrowsAndRemovesMasks) {
    CAWReactorWin32AsyncSelect r;
    ASSERT_EQ(AW_OK, r.Open());
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    CScriptedHandler h(sv[0]);
    CScriptedHandler invalid(-1);
    const long R = IAWEventHandler::READ_MASK, W = IAWEventHandler::WRITE_MASK;

    EXPECT_EQ(AW_ERROR_UNEXPECTED, r.RegisterHandler(&invalid, R));
    EXPECT_EQ(AW_ERROR_INVALID_ARG, r.RegisterHandler(nullptr, R));
    EXPECT_EQ(AW_ERROR_INVALID_ARG, r.RegisterHandler(&h, IAWEventHandler::CLOSE_MASK));
    EXPECT_EQ(AW_OK, r.RegisterHandler(&h, R | W));
    EXPECT_EQ(AW_OK, r.RegisterHandler(&h, R | W));
    EXPECT_EQ(AW_ERROR_FOUND, r.RegisterHandler(&h, R));
    EXPECT_EQ(AW_ERROR_FOUND, r.RegisterHandler(&h, R | W));
    EXPECT_EQ(AW_OK, r.RemoveHandler(&h, IAWEventHandler::ACCEPT_MASK));  // covers nothing
    EXPECT_EQ(AW_ERROR_FOUND, r.RemoveHandler(&h, W));                    // narrows
    EXPECT_EQ(AW_OK, r.RemoveHandler(&h, IAWEventHandler::ALL_EVENTS_MASK));
    EXPECT_EQ(0, h.m_nClose.load());           // removal by the owner does not call OnClose
    EXPECT_EQ(AW_OK, r.RemoveHandler(&h, R));  // no longer registered
    EXPECT_EQ(AW_OK, r.RemoveHandler(&invalid, R));
    EXPECT_EQ(AW_ERROR_INVALID_ARG, r.RemoveHandler(&h, 0));
    // A closed reactor forgets its handlers without calling them; it can
    // then be opened again.
    EXPECT_EQ(AW_OK, r.RegisterHandler(&h, R));
    EXPECT_EQ(AW_OK, r.Close());
    EXPECT_EQ(0, h.m_nClose.load());
    EXPECT_EQ(AW_OK, r.Open());
    close(sv[0]);
    close(sv[1]);
}

// Returning -1 from OnInput must make the reactor remove the handler and call OnClose with its
// descriptor and READ_MASK. The byte left unread keeps the socket readable, so the 50 ms pause
// checks that no further OnInput arrives.
TEST_F(ReactorThreadTest, InputRefusedByTheHandlerRemovesItWithOnClose) {
    int sv[2];
    Pair(sv);
    Track(sv[0]);
    Track(sv[1]);
    CScriptedHandler h(sv[0]);
    h.m_OnInput = [](AW_HANDLE) { return -1; };
    ASSERT_EQ(AW_OK,
              Run([&] { return m_pReactor->RegisterHandler(&h, IAWEventHandler::READ_MASK); }));
    ASSERT_EQ(1, write(sv[1], "x", 1));
    ASSERT_TRUE(WaitFor([&] { return h.m_nClose.load() == 1; }));
    EXPECT_EQ(sv[0], h.m_CloseFd.load());
    EXPECT_EQ(IAWEventHandler::READ_MASK, h.m_CloseMask.load());
    EXPECT_EQ(1, h.m_nInput.load());  // removed: no further input although data remains
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1, h.m_nInput.load());
}

// The peer writes five bytes and closes before registration, so readable data and hang-up are
// reported together. The reactor must keep calling OnInput, one byte at a time, until the data is
// drained, and only then call OnClose with READ_MASK.
TEST_F(ReactorThreadTest, PeerCloseDeliversTheUnreadDataFirst) {
    int sv[2];
    Pair(sv);
    Track(sv[0]);
    CScriptedHandler h(sv[0]);
    std::atomic<int> got{0};
    h.m_OnInput = [&](AW_HANDLE fd) {
        char c;
        if (read(fd, &c, 1) == 1) {  // one byte per call: the drain must repeat
            ++got;
        }
        return 0;
    };
    ASSERT_EQ(5, write(sv[1], "hello", 5));
    close(sv[1]);
    ASSERT_EQ(AW_OK,
              Run([&] { return m_pReactor->RegisterHandler(&h, IAWEventHandler::READ_MASK); }));
    ASSERT_TRUE(WaitFor([&] { return h.m_nClose.load() == 1; }));
    EXPECT_EQ(5, got.load());
    EXPECT_EQ(IAWEventHandler::READ_MASK, h.m_CloseMask.load());
}

TEST_F(ReactorThreadTest, ConnectOutcomeReachesOnOutputOrOnClose) {
    // A listening socket and a port where nobody listens.
    int lsn = Track(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the system chooses one, and getsockname reads the chosen port back
    // into addr.
    ASSERT_EQ(0, bind(lsn, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ASSERT_EQ(0, listen(lsn, 8));
    socklen_t len = sizeof(addr);
    ASSERT_EQ(0, getsockname(lsn, reinterpret_cast<sockaddr*>(&addr), &len));
    sockaddr_in good = addr;
    // probe takes a free port and is closed without listening, which leaves an address where a
    // connect is expected to be refused.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in bad{};
    bad.sin_family = AF_INET;
    bad.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(probe, reinterpret_cast<sockaddr*>(&bad), sizeof(bad)));
    len = sizeof(bad);
    ASSERT_EQ(0, getsockname(probe, reinterpret_cast<sockaddr*>(&bad), &len));
    close(probe);

    SetNonBlocking(lsn);
    CScriptedHandler acceptor(lsn);
    std::atomic<int> accepted{0};
    acceptor.m_OnInput = [&](AW_HANDLE fd) {
        int c = accept(fd, nullptr, nullptr);
        if (c >= 0) {
            ++accepted;
            close(c);
        }
        return 0;
    };
    ASSERT_EQ(AW_OK, Run([&] {
                  return m_pReactor->RegisterHandler(&acceptor, IAWEventHandler::ACCEPT_MASK);
              }));

    int okFd = Track(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    int rc = connect(okFd, reinterpret_cast<sockaddr*>(&good), sizeof(good));
    // A non-blocking connect normally returns EINPROGRESS, and its completion is then reported
    // through the reactor.
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
    CScriptedHandler ok(okFd);
    // On connection the handler drops its CONNECT interest from inside the callback, so OnOutput
    // fires only once.
    ok.m_OnOutput = [&](AW_HANDLE) {
        m_pReactor->RemoveHandler(&ok, IAWEventHandler::CONNECT_MASK);
        return 0;
    };
    ASSERT_EQ(AW_OK,
              Run([&] { return m_pReactor->RegisterHandler(&ok, IAWEventHandler::CONNECT_MASK); }));
    // Both sides must be seen: one OnOutput on the connecting socket and one accepted connection
    // on the listener.
    ASSERT_TRUE(WaitFor([&] { return ok.m_nOutput.load() == 1 && accepted.load() == 1; }))
        << ok.m_nOutput.load() << " " << accepted.load() << " " << ok.m_nClose.load();

    int badFd = Track(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    rc = connect(badFd, reinterpret_cast<sockaddr*>(&bad), sizeof(bad));
    if (rc != 0 && errno != EINPROGRESS) {
        GTEST_SKIP() << "the refusal came back from connect itself";
    }
    CScriptedHandler refused(badFd);
    ASSERT_EQ(AW_OK, Run([&] {
                  return m_pReactor->RegisterHandler(&refused, IAWEventHandler::CONNECT_MASK);
              }));
    // A refused connect must reach OnClose with CONNECT_MASK and never OnOutput.
    ASSERT_TRUE(WaitFor([&] { return refused.m_nClose.load() == 1; }));
    EXPECT_EQ(0, refused.m_nOutput.load());
    EXPECT_EQ(IAWEventHandler::CONNECT_MASK, refused.m_CloseMask.load());
    // The acceptor lives on the stack, so it is removed on the loop thread before the test
    // returns.
    Run([&] { return m_pReactor->RemoveHandler(&acceptor, IAWEventHandler::ALL_EVENTS_MASK); });
}

// Level-triggered epoll would report a writable socket on every turn; the
// reactor watches writing only while the handler wants to write.
TEST_F(ReactorThreadTest, WriteInterestIsWatchedOnlyWhileHeld) {
    int sv[2];
    Pair(sv);
    Track(sv[0]);
    Track(sv[1]);
    CScriptedHandler h(sv[0]);
    std::atomic<int> toSend{3};
    // Each OnOutput counts down. At zero the handler removes WRITE_MASK from inside the callback,
    // leaving only READ registered.
    h.m_OnOutput = [&](AW_HANDLE) {
        if (--toSend == 0) {
            m_pReactor->RemoveHandler(&h, IAWEventHandler::WRITE_MASK);
        }
        return 0;
    };
    // CPU time is measured across the 200 ms idle pause. A loop still reporting the
    // always-writable socket would spend far more than 50 ms.
    double cpuBefore = ReactorCpuMs();
    ASSERT_EQ(AW_OK, Run([&] {
                  return m_pReactor->RegisterHandler(
                      &h, IAWEventHandler::READ_MASK | IAWEventHandler::WRITE_MASK);
              }));
    ASSERT_TRUE(WaitFor([&] { return h.m_nOutput.load() == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(3, h.m_nOutput.load());
    EXPECT_EQ(0, h.m_nInput.load());
    double cpu = ReactorCpuMs() - cpuBefore;
    EXPECT_LT(cpu, 50.0) << "the idle reactor used " << cpu << " ms of CPU in 200 ms";
    // Asking to write again resumes the callbacks.
    toSend = 1;
    ASSERT_EQ(AW_ERROR_FOUND, Run([&] {
                  return m_pReactor->RegisterHandler(
                      &h, IAWEventHandler::READ_MASK | IAWEventHandler::WRITE_MASK);
              }));
    ASSERT_TRUE(WaitFor([&] { return h.m_nOutput.load() == 4; }));
    Run([&] { return m_pReactor->RemoveHandler(&h, IAWEventHandler::ALL_EVENTS_MASK); });
}

// Two readable sockets reported in one batch: whichever handler runs first
// closes the other's descriptor and registers a fresh socket that reuses
// the number.  The stale report must not reach the new handler.
TEST_F(ReactorThreadTest, ReusedDescriptorDoesNotGetTheOldHandlersEvents) {
    // Whether both reports land in one batch depends on timing, so the case is repeated over
    // twenty rounds.
    for (int round = 0; round < 20; ++round) {
        int a[2], b[2];
        Pair(a);
        Pair(b);
        CScriptedHandler ha(a[0]), hb(b[0]);
        std::unique_ptr<CScriptedHandler> fresh;
        int freshPeer = -1;
        // Whichever handler runs first drains its own socket, removes and closes the other
        // handler's descriptor, and puts a new socket on the same number with dup2. It then
        // registers a fresh handler for that number, all inside the callback. Once fresh is set,
        // the second handler, if it still runs, does not repeat this.
        auto takeOver = [&](CScriptedHandler& self, CScriptedHandler& other) {
            char buf[8];
            while (read(self.m_Fd, buf, sizeof(buf)) > 0) {
            }
            if (!fresh && other.m_Fd >= 0) {
                int oldFd = other.m_Fd;
                m_pReactor->RemoveHandler(&other, IAWEventHandler::ALL_EVENTS_MASK);
                close(oldFd);
                other.m_Fd = -1;
                int n[2];
                if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, n) != 0) {
                    return 0;
                }
                // The new socket takes the number the old one had.
                EXPECT_EQ(oldFd, dup2(n[0], oldFd));
                close(n[0]);
                fresh.reset(new CScriptedHandler(oldFd));
                freshPeer = n[1];
                m_pReactor->RegisterHandler(fresh.get(), IAWEventHandler::READ_MASK);
            }
            return 0;
        };
        ha.m_OnInput = [&](AW_HANDLE) { return takeOver(ha, hb); };
        hb.m_OnInput = [&](AW_HANDLE) { return takeOver(hb, ha); };
        // Both become readable before the loop looks at either.
        ASSERT_EQ(AW_OK, Run([&] {
                      m_pReactor->RegisterHandler(&ha, IAWEventHandler::READ_MASK);
                      m_pReactor->RegisterHandler(&hb, IAWEventHandler::READ_MASK);
                      // The writes are made inside Run, on the loop thread, so both sockets are
                      // readable before the loop next waits, and the two reports come back in one
                      // batch.
                      EXPECT_EQ(1, write(a[1], "a", 1));
                      EXPECT_EQ(1, write(b[1], "b", 1));
                      return AW_OK;
                  }));
        ASSERT_TRUE(WaitFor([&] { return fresh != nullptr; }));
        // The short pause lets any stale report be delivered before the count is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        long freshInputs = -1;
        // The count is read, and the handlers removed, on the loop thread, where the callbacks
        // run.
        Run([&] {
            freshInputs = fresh->m_nInput.load();
            if (ha.m_Fd >= 0) {
                m_pReactor->RemoveHandler(&ha, IAWEventHandler::ALL_EVENTS_MASK);
            }
            if (hb.m_Fd >= 0) {
                m_pReactor->RemoveHandler(&hb, IAWEventHandler::ALL_EVENTS_MASK);
            }
            m_pReactor->RemoveHandler(fresh.get(), IAWEventHandler::ALL_EVENTS_MASK);
            return AW_OK;
        });
        EXPECT_EQ(0, freshInputs) << "round " << round;
        // A descriptor set to -1 was already closed in takeOver.
        for (int fd : {ha.m_Fd, hb.m_Fd, fresh->m_Fd, freshPeer, a[1], b[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
}

// The repeat timer is scheduled with count 0 and the one-shot timer with count 1. The test expects
// the first to keep firing and the second to fire once, no earlier than 15 ms after scheduling and
// on the reactor thread, with nothing else waking the loop. Afterwards, cancelling the spent
// one-shot gives NOT_FOUND, and cancelling the running repeat gives AW_OK.
TEST_F(ReactorThreadTest, TimersFireOnTheReactorThreadWithoutATick) {
    struct CTimer : IAWTimerHandler {
        std::atomic<int> m_nFired{0};
        Clock::time_point m_At;
        unsigned long m_Tid = 0;
        void OnTimeout(const CAWTimeValue&, void*) override {
            m_At = Clock::now();
            m_Tid = CAWThreadManager::GetThreadSelfId();
            ++m_nFired;
        }
    } once, repeat;
    Clock::time_point start;
    // start is taken on the loop thread just before scheduling, so the measured delay leaves out
    // the hop to that thread.
    ASSERT_EQ(AW_OK, Run([&] {
                  start = Clock::now();
                  m_pReactor->ScheduleTimer(&repeat, nullptr, CAWTimeValue(0, 20000), 0);
                  return m_pReactor->ScheduleTimer(&once, nullptr, CAWTimeValue(0, 15000), 1);
              }));
    ASSERT_TRUE(WaitFor([&] { return once.m_nFired.load() == 1 && repeat.m_nFired.load() >= 5; }));
    auto ms =
        std::chrono::duration_cast<std::chrono::microseconds>(once.m_At - start).count() / 1000.0;
    EXPECT_GE(ms, 15.0);
    EXPECT_LT(ms, 2000.0);
    EXPECT_EQ(m_pThread->GetThreadId(), once.m_Tid);
    EXPECT_EQ(AW_OK, Run([&] { return m_pReactor->CancelTimer(&repeat); }));
    EXPECT_EQ(AW_ERROR_NOT_FOUND, Run([&] { return m_pReactor->CancelTimer(&once); }));
}

namespace {

// Counts the wake-ups that posts cause.
class CCountingReactor : public CAWReactorWin32Message {
public:
    std::atomic<int> m_nQueueNotifications{0};
    // Only queue wake-ups are counted, meaning a null handler with EVENTQUEUE_MASK, and every call
    // is passed to the base class unchanged.
    AwResult NotifyHandler(IAWEventHandler* aEh, IAWEventHandler::MASK aMask) override {
        if (!aEh && aMask == IAWEventHandler::EVENTQUEUE_MASK) {
            ++m_nQueueNotifications;
        }
        return CAWReactorWin32Message::NotifyHandler(aEh, aMask);
    }
};

}  // namespace

// An event held on the loop keeps it busy while three more are posted. Only the first of those
// posts may notify the loop, so the count rises by exactly one. In the second half, 210000 posts
// need more than one batch, so at least two re-notifications are expected, and every event must
// still run in order.
TEST(Reactor, BurstOfPostsWakesTheLoopOnceAndFloodsRunInBatches) {
    CAWThreadManager* mgr = CAWThreadManager::Instance();
    CCountingReactor* r = new CCountingReactor();
    CAWThread* t = nullptr;
    ASSERT_EQ(AW_OK, mgr->CreateReactorThread(mgr->GetAndIncreamUserType(), r, t));

    std::atomic<bool> release{false};
    std::atomic<bool> holding{false};
    // The event blocks the loop thread until release is set, so the posts that follow pile up in
    // the queue.
    ASSERT_EQ(AW_OK, r->PostEvent(new CFnEvent([&] {
        holding = true;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return AW_OK;
    })));
    ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
    int before = r->m_nQueueNotifications.load();
    std::vector<int> order;
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i) {
            r->PostEvent(new CFnEvent([&order, i] {
                order.push_back(i);
                return AW_OK;
            }));
        }
    });
    poster.join();
    EXPECT_EQ(before + 1, r->m_nQueueNotifications.load());
    release = true;
    // This send is queued behind the three posts, so order is complete once it returns.
    ASSERT_EQ(AW_OK, r->SendEvent(new CFnEvent([] { return AW_OK; })));
    EXPECT_EQ((std::vector<int>{0, 1, 2}), order);

    // More than one batch: the rest runs after a re-notification, in order.
    const int kFlood = 210000;
    std::atomic<int> next{0};
    std::atomic<int> outOfOrder{0};
    release = false;
    holding = false;
    r->PostEvent(new CFnEvent([&] {
        holding = true;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return AW_OK;
    }));
    ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
    for (int i = 0; i < kFlood; ++i) {
        // Each event checks that it runs as the i-th one. next is only touched on the loop thread.
        r->PostEvent(new CFnEvent([&next, &outOfOrder, i] {
            outOfOrder += next++ != i;
            return AW_OK;
        }));
    }
    before = r->m_nQueueNotifications.load();
    release = true;
    ASSERT_EQ(AW_OK, r->SendEvent(new CFnEvent([] { return AW_OK; })));
    EXPECT_EQ(kFlood, next.load());
    EXPECT_EQ(0, outOfOrder.load());
    EXPECT_GE(r->m_nQueueNotifications.load() - before, 2);  // two re-notifications
    delete mgr;
}

// A send queued when the loop stops is disposed of unrun with the reactor:
// its sender is released with 10009, never left waiting.
TEST(Reactor, SendQueuedWhenTheLoopStopsReleasesItsSender) {
    CAWThreadManager* mgr = CAWThreadManager::Instance();
    CAWThread* t = nullptr;
    ASSERT_EQ(AW_OK, mgr->CreateReactorThread(mgr->GetAndIncreamUserType(),
                                              CAWThreadManager::CreateNetworkReactor(), t));
    IAWReactor* r = t->GetReactor();
    std::atomic<bool> ran{false};
    std::atomic<long> sendResult{-1};
    std::thread sender;
    // Inside a posted event, a second thread makes a send. The loop thread waits until that send
    // is queued and then stops the loop, so the send is still queued when the loop ends.
    r->PostEvent(new CFnEvent([&] {
        sender = std::thread([&] {
            sendResult = r->SendEvent(new CFnEvent([&] {
                ran = true;
                return AW_OK;
            }));
        });
        // The pending count becomes non-zero once the sender's event is queued.
        while (r->GetPendingEventsCount() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return r->StopEventLoop();
    }));
    ASSERT_TRUE(WaitFor([&] { return sendResult.load() != -1; }));
    sender.join();
    // The sender is released with AW_ERROR_NOT_AVAILABLE and its function never runs. Afterwards
    // the stopped reactor refuses sends with NOT_INITIALIZED.
    EXPECT_EQ(AW_ERROR_NOT_AVAILABLE, sendResult.load());
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(AW_ERROR_NOT_INITIALIZED, r->SendEvent(new CFnEvent([] { return AW_OK; })));
    delete mgr;
}

// Senders and posters on several threads race the loop as it goes to sleep and wakes:
// the wake-up is written only for a loop that sleeps, so a notification made while it
// was awake must still be seen before it waits.  A lost wake-up leaves a sender blocked,
// which the time limit shows.  Idle again, the loop sleeps rather than polls.
TEST_F(ReactorThreadTest, RacingSendsAndPostsLoseNoWakeUpAndTheIdleLoopSleeps) {
    // Three threads each run 4000 rounds of one post and one send, so fired must reach 2 × 3 ×
    // 4000 = 24000. The send's function returns 7 to check that the result is passed back to the
    // sender.
    const int kThreads = 3;
    const int kRounds = 4000;
    std::atomic<int> fired{0};
    std::atomic<int> done{0};
    std::atomic<int> badResults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                if (m_pReactor->PostEvent(new CFnEvent([&] { return ++fired, AW_OK; })) != AW_OK) {
                    ++badResults;
                }
                if (m_pReactor->SendEvent(new CFnEvent([&] { return ++fired, 7; })) != 7) {
                    ++badResults;
                }
                // Now and then the loop is given time to fall asleep.
                if ((i + t) % 64 == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
            ++done;
        });
    }
    // Sixty seconds allows for a slow machine, while a lost wake-up would block a sender for good.
    const bool finished = WaitFor([&] { return done.load() == kThreads; }, 60000);
    EXPECT_TRUE(finished) << "a sender was never released";
    if (!finished) {
        // Unblock the stalled senders (released with 10009) so the threads can be joined.
        m_pReactor->StopEventLoop();
    }
    for (auto& t : threads) {
        t.join();
    }
    // The assertion comes only after the joins, so no thread is left running when it fails.
    ASSERT_TRUE(finished);
    EXPECT_EQ(0, badResults.load());
    // This send is queued behind every post, so fired is final once it returns.
    EXPECT_EQ(AW_OK, Run([] { return AW_OK; }));
    EXPECT_EQ(2 * kThreads * kRounds, fired.load());

    // An idle loop that sleeps uses almost no CPU in 300 ms, and the 30 ms bound catches polling.
    const double before = ReactorCpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(ReactorCpuMs() - before, 30.0);
}

// Closed, a reactor takes no notifications; opened again, it is woken by posts from
// other threads as before.
TEST(Reactor, ReopenedLoopIsWokenByPostsFromOtherThreads) {
    // After Close the reactor refuses a queue notification with UNEXPECTED. The loop thread then
    // calls Open itself before RunEventLoop, and opened signals that.
    CAWReactorWin32Message r;
    ASSERT_EQ(AW_OK, r.Open());
    ASSERT_EQ(AW_OK, r.Close());
    EXPECT_EQ(AW_ERROR_UNEXPECTED, r.NotifyHandler(nullptr, IAWEventHandler::EVENTQUEUE_MASK));
    std::atomic<bool> opened{false};
    std::thread loop([&] {
        r.Open();
        opened = true;
        r.RunEventLoop();
    });
    ASSERT_TRUE(WaitFor([&] { return opened.load(); }));
    std::atomic<int> ran{0};
    // Fifty sends spaced 300 µs apart give the loop time to go back to sleep between them, so each
    // send must wake it.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(AW_OK, r.SendEvent(new CFnEvent([&] { return ++ran, AW_OK; })));
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    EXPECT_EQ(50, ran.load());
    // StopEventLoop ends RunEventLoop so the thread can be joined before Close.
    r.StopEventLoop();
    loop.join();
    r.Close();
}
