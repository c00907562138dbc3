/*
 * Tests CAWDnsManager with a fake lookup that the fixture installs, so answers are fixed and
 * lookups can be held. FakeDns counts its calls, records the thread id of the call, and blocks
 * each call at a gate that Close shuts and Open reopens. AsyncResolve answers AW_ERROR_WOULD_BLOCK
 * while a lookup runs in the background and AW_OK with a referenced record once the name is
 * cached, so tests poll through Resolved and release every record they get. Observer counts its
 * notices and keeps the result code and thread of the last one. One final test uses the platform
 * resolver.
 */
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "nimbbase/AWDnsManager.h"
#include "nimbbase/AWThread.h"
#include "nimbbase/AWThreadManager.h"

namespace {

using namespace std::chrono_literals;

// Polls every 2 ms; returns false once the deadline passes (5 s by default).
template <class Pred>
bool WaitFor(Pred aPred, std::chrono::milliseconds aMax = 5000ms) {
    auto end = std::chrono::steady_clock::now() + aMax;
    while (!aPred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A lookup that knows a few fake names, counts its calls, notes its thread
// and can be held at a gate.
struct FakeDns {
    std::mutex m;
    std::condition_variable cv;
    // Starts open, so lookups run straight through unless a test closes the gate.
    bool gateOpen = true;
    std::atomic<int> calls{0};
    // Counts lookups currently held at the gate; tests wait on it to know a lookup has started.
    std::atomic<int> waiting{0};
    std::atomic<pid_t> tid{0};

    void Close() {
        std::lock_guard<std::mutex> g(m);
        gateOpen = false;
    }
    void Open() {
        {
            std::lock_guard<std::mutex> g(m);
            gateOpen = true;
        }
        cv.notify_all();
    }
    CAWDnsManager::LookupFunction Fn() {
        return [this](const CAWString& aHost, std::vector<CAWInetAddr>& aOut) -> int {
            ++calls;
            // gettid is the kernel thread id, which a later test looks up under /proc/self/task.
            tid = gettid();
            {
                std::unique_lock<std::mutex> g(m);
                ++waiting;
                // The 10 s bound keeps a test that never reopens the gate from hanging forever.
                cv.wait_for(g, 10s, [this] { return gateOpen; });
                --waiting;
            }
            std::string h(aHost.c_str());
            // Gives an IPv4 then an IPv6 address, to check that order is kept.
            if (h == "two.test") {
                aOut.push_back(CAWInetAddr("10.0.0.2", 0));
                aOut.push_back(CAWInetAddr("fd00::2", 0));
                return 0;
            }
            // Success with no addresses.
            if (h == "none.test") {
                return 0;
            }
            // Any name starting with "n" and containing ".test" gets one address, which serves
            // n0.test, n1.test and so on.
            if (h.rfind("n", 0) == 0 && h.find(".test") != std::string::npos) {
                aOut.push_back(CAWInetAddr("10.1.1.1", 0));
                return 0;
            }
            // Every other name fails with getaddrinfo's EAI_NONAME.
            return EAI_NONAME;
        };
    }
};

class Observer : public IAWObserver {
public:
    std::atomic<int> calls{0};
    std::atomic<int> lastResult{-1};
    std::atomic<unsigned long> thread{0};
    // Runs inside the callback, so a test can act at the moment of notice.
    std::function<void()> onCall;
    void OnObserve(const char* aTopic, void* aData) override {
        EXPECT_STREQ("DnsManager", aTopic);
        // The data is an int result code: 0 on success, the lookup's error code on failure.
        lastResult = *static_cast<int*>(aData);
        thread = CAWThreadManager::GetThreadSelfId();
        ++calls;
        if (onCall) {
            onCall();
        }
    }
};

class DnsTest : public ::testing::Test {
protected:
    // Installed before any resolve, so the fake answers every lookup.
    void SetUp() override { m_Dns.SetLookupFunction(m_Fake.Fn()); }
    void TearDown() override {
        // Reopen the gate first, because Shutdown waits for a held lookup to finish.
        m_Fake.Open();
        m_Dns.Shutdown();
    }
    // Waits until a background lookup of aHost has finished.
    bool Resolved(const char* aHost, AwResult aExpect = AW_OK) {
        // Polling through AsyncResolve may itself start lookups; each AW_OK hands out a reference
        // that must be released.
        return WaitFor([&] {
            CAWDnsRecord* r = nullptr;
            AwResult rv = m_Dns.AsyncResolve(r, aHost);
            if (rv == AW_OK) {
                r->ReleaseReference();
            }
            return rv == aExpect;
        });
    }

    FakeDns m_Fake;
    CAWDnsManager m_Dns;
};

TEST_F(DnsTest, BackgroundLookupFillsCacheInPlatformOrder) {
    CAWDnsRecord* r = nullptr;
    // The first request starts a background lookup and leaves r null.
    EXPECT_EQ(AW_ERROR_WOULD_BLOCK, m_Dns.AsyncResolve(r, "two.test"));
    EXPECT_EQ(nullptr, r);
    ASSERT_TRUE(Resolved("two.test"));
    ASSERT_EQ(AW_OK, m_Dns.AsyncResolve(r, "two.test"));
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(CAWDnsRecord::RSV_SUCCESS, r->GetState());
    EXPECT_STREQ("two.test", r->GetHostName().c_str());
    std::list<CAWInetAddr> list;
    r->GetHostList(list);
    // Both addresses are kept, IPv4 first, as the fake returned them.
    ASSERT_EQ(2u, list.size());
    EXPECT_STREQ("10.0.0.2", list.front().GetIpDisplayName().c_str());
    EXPECT_STREQ("fd00::2", list.back().GetIpDisplayName().c_str());
    CAWInetAddr first;
    EXPECT_EQ(AW_OK, r->GetFirstIPAddr(first));
    EXPECT_STREQ("10.0.0.2", first.GetIpDisplayName().c_str());
    r->ReleaseReference();
    // The second request came from the cache and made no call.
    EXPECT_EQ(1, m_Fake.calls.load());
    // Bypassing the cache looks the name up again.
    EXPECT_EQ(AW_ERROR_WOULD_BLOCK, m_Dns.AsyncResolve(r, "two.test", nullptr, 1));
    EXPECT_TRUE(WaitFor([&] { return m_Fake.calls.load() == 2; }));
}

TEST_F(DnsTest, ConcurrentRequestsShareOneLookupAndObserverIsToldOnce) {
    Observer obs;
    m_Fake.Close();
    CAWDnsRecord* r = nullptr;
    EXPECT_EQ(AW_ERROR_WOULD_BLOCK, m_Dns.AsyncResolve(r, "n1.test", &obs));
    // Waits until the lookup is held at the gate.
    ASSERT_TRUE(WaitFor([&] { return m_Fake.waiting.load() == 1; }));
    // A second request for the same name joins the held lookup instead of starting another.
    EXPECT_EQ(AW_ERROR_WOULD_BLOCK, m_Dns.AsyncResolve(r, "n1.test", &obs));
    EXPECT_EQ(AW_OK, m_Dns.IsInObserverList(&obs));
    m_Fake.Open();
    ASSERT_TRUE(Resolved("n1.test"));
    EXPECT_TRUE(WaitFor([&] { return obs.calls.load() == 1; }));
    // Gives a late duplicate lookup or notice time to appear.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(1, m_Fake.calls.load());
    EXPECT_EQ(1, obs.calls.load());
    EXPECT_EQ(0, obs.lastResult.load());
    // Observers stay registered and hear of every later lookup.
    EXPECT_EQ(AW_ERROR_WOULD_BLOCK, m_Dns.RefreshHost("n1.test"));
    EXPECT_TRUE(WaitFor([&] { return obs.calls.load() == 2; }));
    // The first cancel removes the observer; the second finds nothing.
    EXPECT_EQ(AW_OK, m_Dns.CancelResolve(&obs));
    EXPECT_EQ(AW_ERROR_NOT_FOUND, m_Dns.CancelResolve(&obs));
    EXPECT_EQ(AW_ERROR_NOT_FOUND, m_Dns.IsInObserverList(&obs));
}

TEST_F(DnsTest, FailedAndEmptyLookups) {
    CAWDnsRecord* r = nullptr;
    // SyncResolve reports failure and leaves r null.
    EXPECT_EQ(AW_ERROR_FAILURE, m_Dns.SyncResolve(r, "missing.test"));
    EXPECT_EQ(nullptr, r);
    // A failure is not served from the cache: the next request looks again.
    EXPECT_EQ(AW_ERROR_WOULD_BLOCK, m_Dns.AsyncResolve(r, "missing.test"));
    EXPECT_TRUE(WaitFor([&] { return m_Fake.calls.load() == 2; }));

    Observer obs;
    EXPECT_EQ(AW_ERROR_WOULD_BLOCK, m_Dns.AsyncResolve(r, "missing2.test", &obs));
    EXPECT_TRUE(WaitFor([&] { return obs.calls.load() == 1; }));
    // The observer receives the lookup's own error code.
    EXPECT_EQ(EAI_NONAME, obs.lastResult.load());

    // A name without any address resolves, but offers no first address.
    ASSERT_EQ(AW_OK, m_Dns.SyncResolve(r, "none.test"));
    CAWInetAddr first("1.2.3.4", 5);
    // The failed call leaves the address it was given as it was.
    EXPECT_EQ(AW_ERROR_FAILURE, r->GetFirstIPAddr(first));
    EXPECT_STREQ("1.2.3.4", first.GetIpDisplayName().c_str());
    r->ReleaseReference();
}

// An observer registered from a framework thread is told by an event on that
// thread; one cancelled before that event runs is not called.
TEST_F(DnsTest, ObserverToldOnItsOwnThreadUnlessCancelled) {
    CAWThread* task = nullptr;
    // A framework thread whose queue will carry the observer notices.
    ASSERT_EQ(AW_OK, CAWThreadManager::Instance()->CreateUserTaskThread(task, 1, 0));
    Observer told, cancelled;
    CAWDnsRecord* r = nullptr;
    EXPECT_EQ(AW_ERROR_WOULD_BLOCK, m_Dns.AsyncResolve(r, "n2.test", &told, 0, task));
    EXPECT_TRUE(WaitFor([&] { return told.calls.load() == 1; }));
    // The notice ran on the task thread, not on the lookup thread.
    EXPECT_EQ(task->GetThreadId(), told.thread.load());

    // Hold the observer's thread so that the notice waits in its queue.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> busy{false};
    // Blocks the task thread until release is set, so later notices wait in its queue.
    struct Hold : IAWEvent {
        std::function<void()> fn;
        long OnEventFire() override {
            fn();
            return 0;
        }
    };
    Hold* hold = new Hold;
    hold->fn = [&] {
        busy = true;
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, 10s, [&] { return release; });
    };
    ASSERT_EQ(AW_OK, task->GetEventQueue()->PostEvent(hold));
    ASSERT_TRUE(WaitFor([&] { return busy.load(); }));
    EXPECT_EQ(AW_ERROR_WOULD_BLOCK, m_Dns.AsyncResolve(r, "n3.test", &cancelled, 0, task));
    ASSERT_TRUE(Resolved("n3.test"));
    // Both observers registered on the task thread get a notice for n3 (told, still registered
    // from n2, and cancelled), so at least two events wait behind the hold.
    EXPECT_TRUE(WaitFor([&] { return task->GetEventQueue()->GetPendingEventsCount() >= 2; }));
    // Cancelled while its notice is still queued.
    EXPECT_EQ(AW_OK, m_Dns.CancelResolve(&cancelled));
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
    }
    cv.notify_all();
    // told still hears of n3 once the queue runs.
    EXPECT_TRUE(WaitFor([&] { return told.calls.load() == 2; }));
    std::this_thread::sleep_for(50ms);
    // The queued notice for the cancelled observer was dropped.
    EXPECT_EQ(0, cancelled.calls.load());
    // Order matters: stop the manager, then stop, join and destroy the thread its notices used.
    m_Dns.Shutdown();
    task->Stop();
    task->Join();
    task->Destory(0);
}

// Observers told in turn on one thread: one that an earlier callback has
// cancelled is skipped.
TEST_F(DnsTest, ObserverCancelledByEarlierCallbackIsNotCalled) {
    Observer first, second;
    // The first observer cancels the second from inside its own callback.
    first.onCall = [&] { m_Dns.CancelResolve(&second); };
    CAWDnsRecord* r = nullptr;
    m_Fake.Close();
    EXPECT_EQ(AW_ERROR_WOULD_BLOCK, m_Dns.AsyncResolve(r, "n4.test", &first));
    EXPECT_EQ(AW_ERROR_WOULD_BLOCK, m_Dns.AsyncResolve(r, "n4.test", &second));
    m_Fake.Open();
    EXPECT_TRUE(WaitFor([&] { return first.calls.load() == 1; }));
    std::this_thread::sleep_for(50ms);
    // The second was cancelled before its turn, so it is never called.
    EXPECT_EQ(0, second.calls.load());
}

TEST_F(DnsTest, ShutdownWaitsForLookupAndJoinsThread) {
    CAWDnsRecord* r = nullptr;
    m_Fake.Close();
    EXPECT_EQ(AW_ERROR_WOULD_BLOCK, m_Dns.AsyncResolve(r, "n5.test"));
    ASSERT_TRUE(WaitFor([&] { return m_Fake.waiting.load() == 1; }));
    pid_t lookupTid = m_Fake.tid.load();
    std::atomic<bool> done{false};
    // Shutdown blocks while the lookup is held, so it runs on its own thread.
    std::thread stopper([&] {
        m_Dns.Shutdown();
        done = true;
    });
    std::this_thread::sleep_for(100ms);
    // Still blocked after 100 ms, because the lookup is held at the gate.
    EXPECT_FALSE(done.load());
    m_Fake.Open();
    stopper.join();
    EXPECT_TRUE(done.load());
    std::string task = "/proc/self/task/" + std::to_string(lookupTid);
    struct stat st;
    // The lookup thread has exited once its /proc/self/task entry is gone.
    EXPECT_TRUE(WaitFor([&] { return stat(task.c_str(), &st) != 0; }));
    // The cache went with it; a new lookup starts a new thread.
    EXPECT_EQ(AW_ERROR_WOULD_BLOCK, m_Dns.AsyncResolve(r, "n5.test"));
    EXPECT_TRUE(Resolved("n5.test"));
    // The new lookup ran on a different thread.
    EXPECT_NE(lookupTid, m_Fake.tid.load());
}

TEST_F(DnsTest, CacheIsBounded) {
    CAWDnsRecord* r = nullptr;
    // Ten more names than the cache can hold.
    const size_t kNames = CAWDnsManager::kMaxCacheEntries + 10;
    for (size_t i = 0; i < kNames; ++i) {
        std::string name = "n" + std::to_string(i) + ".test";
        ASSERT_EQ(AW_OK, m_Dns.SyncResolve(r, name.c_str()));
        r->ReleaseReference();
    }
    int calls = m_Fake.calls.load();
    // The newest names are cached, the oldest made room for them.
    std::string last = "n" + std::to_string(kNames - 1) + ".test";
    ASSERT_EQ(AW_OK, m_Dns.SyncResolve(r, last.c_str()));
    r->ReleaseReference();
    // The newest name is answered from the cache, with no new call.
    EXPECT_EQ(calls, m_Fake.calls.load());
    ASSERT_EQ(AW_OK, m_Dns.SyncResolve(r, "n0.test"));
    r->ReleaseReference();
    // n0.test was evicted, so it costs one new call.
    EXPECT_EQ(calls + 1, m_Fake.calls.load());
}

// A background request for a name that a SyncResolve caller is looking up
// joins that lookup: one lookup, one record filled once, and the observer
// hears of it.
TEST_F(DnsTest, BackgroundRequestJoinsSyncLookup) {
    Observer obs;
    m_Fake.Close();
    CAWDnsRecord* syncRecord = nullptr;
    AwResult syncRv = AW_ERROR_UNEXPECTED;
    // The synchronous lookup runs on its own thread and is held at the gate.
    std::thread caller([&] { syncRv = m_Dns.SyncResolve(syncRecord, "two.test"); });
    ASSERT_TRUE(WaitFor([&] { return m_Fake.waiting.load() == 1; }));
    CAWDnsRecord* r = nullptr;
    // The background request joins the held synchronous lookup.
    EXPECT_EQ(AW_ERROR_WOULD_BLOCK, m_Dns.AsyncResolve(r, "two.test", &obs));
    std::this_thread::sleep_for(50ms);
    // Still only one lookup.
    EXPECT_EQ(1, m_Fake.calls.load());
    m_Fake.Open();
    caller.join();
    ASSERT_EQ(AW_OK, syncRv);
    std::list<CAWInetAddr> list;
    syncRecord->GetHostList(list);
    EXPECT_EQ(2u, list.size());
    syncRecord->ReleaseReference();
    EXPECT_TRUE(WaitFor([&] { return obs.calls.load() == 1; }));
    EXPECT_EQ(0, obs.lastResult.load());
    std::this_thread::sleep_for(50ms);
    // No second lookup started after the first finished.
    EXPECT_EQ(1, m_Fake.calls.load());
}

// A record handed out earlier keeps its whole list while the name is
// looked up again.
TEST_F(DnsTest, RecordStaysWholeDuringRefresh) {
    CAWDnsRecord* r = nullptr;
    ASSERT_EQ(AW_OK, m_Dns.SyncResolve(r, "two.test"));
    m_Fake.Close();
    EXPECT_EQ(AW_ERROR_WOULD_BLOCK, m_Dns.RefreshHost("two.test"));
    ASSERT_TRUE(WaitFor([&] { return m_Fake.waiting.load() == 1; }));
    std::list<CAWInetAddr> list;
    // The old record still has both addresses while the new lookup is held.
    r->GetHostList(list);
    EXPECT_EQ(2u, list.size());
    m_Fake.Open();
    ASSERT_TRUE(Resolved("two.test"));
    list.clear();
    r->GetHostList(list);
    // After the refresh finishes, the old record still holds a whole list of 2.
    EXPECT_EQ(2u, list.size());
    r->ReleaseReference();
}

TEST_F(DnsTest, PendingLookupsAreBounded) {
    CAWDnsRecord* r = nullptr;
    m_Fake.Close();
    // Fills the pending table with held lookups.
    for (size_t i = 0; i < CAWDnsManager::kMaxPendingLookups; ++i) {
        std::string name = "n" + std::to_string(i) + ".test";
        ASSERT_EQ(AW_ERROR_WOULD_BLOCK, m_Dns.AsyncResolve(r, name.c_str()));
    }
    // Beyond the limit a new name fails at once rather than waiting.
    EXPECT_EQ(AW_ERROR_FAILURE, m_Dns.AsyncResolve(r, "one-too-many.test"));
    // A name already waiting joins its lookup instead.
    EXPECT_EQ(AW_ERROR_WOULD_BLOCK, m_Dns.AsyncResolve(r, "n5.test"));
}

TEST(DnsPlatform, LocalhostResolves) {
    // No lookup function is set here, so the platform resolver is used.
    CAWDnsManager dns;
    CAWDnsRecord* r = nullptr;
    ASSERT_EQ(AW_OK, dns.SyncResolve(r, "localhost"));
    std::list<CAWInetAddr> list;
    r->GetHostList(list);
    r->ReleaseReference();
    bool loopback = false;
    for (const CAWInetAddr& a : list) {
        // Resolved addresses carry port 0.
        EXPECT_EQ(0, a.GetPort());
        CAWString text = a.GetIpDisplayName();
        // Either loopback form counts.
        loopback = loopback || text == "127.0.0.1" || text == "::1";
    }
    EXPECT_TRUE(loopback);
    // Shut down explicitly to stop the lookup thread before the manager goes out of scope.
    dns.Shutdown();
}

}  // namespace
