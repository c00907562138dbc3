/*
 * Tests CAWThreadManager's singleton, its thread registration, join timeouts and the rules for
 * when thread objects are deleted. CGateThread loops until Stop raises its flag and counts its
 * destruction in g_Deleted, while CStubbornThread ignores Stop until the test sets an outside
 * flag. The fixture resets the counter and takes the singleton before each test, then deletes
 * whatever instance exists afterwards. Tests that delete the manager themselves therefore meet a
 * new one from Instance(). Code runs on a given thread by sending a CFireEvent to its event queue,
 * and WaitFor waits for results produced on other threads.
 */
#include "nimbbase/AWThreadManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "nimbbase/AWCleanUp.h"
#include "nimbbase/AWReactor.h"
#include "nimbbase/AWThread.h"
#include "wait_helpers.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts CGateThread destructions across tests; SetUp zeroes it so each test reads absolute
// counts.
std::atomic<int> g_Deleted{0};

// A thread whose loop runs until told to end; it counts its deletion.
class CGateThread : public CAWThread {
public:
    // Raised by Stop or by a test to end the loop; it is atomic because the loop reads it while
    // another thread writes it.
    std::atomic<bool> m_bRelease{false};
    // Set once the loop has started, so a test can wait until the thread is really running.
    std::atomic<bool> m_bRunning{false};

    void OnThreadRun() override {
        m_bRunning = true;
        while (!m_bRelease) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Stop only raises the flag and returns AW_OK without waiting; Join does the waiting.
    long Stop(CAWTimeValue*) override {
        m_bRelease = true;
        return AW_OK;
    }

protected:
    // The destructor is protected, so tests cannot delete the object; g_Deleted shows when the
    // thread code does.
    ~CGateThread() override { ++g_Deleted; }
};

// A thread that never listens to Stop until the test lets it go.
class CStubbornThread : public CGateThread {
public:
    // Points at a flag owned by the test and must be set before Create, since OnThreadRun reads it
    // at once.
    std::atomic<bool>* m_pFree = nullptr;
    void OnThreadRun() override {
        while (!m_pFree->load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Ignoring Stop makes Join and the manager's destruction meet a thread that is still running.
    long Stop(CAWTimeValue*) override { return AW_OK; }
};

class CFireEvent : public IAWEvent {
public:
    // Lets a test run any callable on a thread's event queue; SendEvent hands the callable's
    // return value back to the sender.
    explicit CFireEvent(std::function<long()> aFn) : m_Fn(std::move(aFn)) {}
    long OnEventFire() override { return m_Fn(); }

private:
    std::function<long()> m_Fn;
};

class ThreadManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_Deleted = 0;
        m_pMgr = CAWThreadManager::Instance();
        ASSERT_NE(nullptr, m_pMgr);
    }
    // Deleting the current instance keeps one test's threads from reaching the next test.
    void TearDown() override { delete CAWThreadManager::Instance(); }
    CAWThreadManager* m_pMgr = nullptr;
};

}  // namespace

TEST_F(ThreadManagerTest, UserTypesStartAt4097) {
    // User types are handed out from 4097, one per call, and each new manager starts again at
    // 4097.
    EXPECT_EQ(4097, m_pMgr->GetAndIncreamUserType());
    EXPECT_EQ(4098, m_pMgr->GetAndIncreamUserType());
}

TEST_F(ThreadManagerTest, FirstInstanceFromManyThreadsIsOneManager) {
    // With the fixture's manager gone, eight threads race to create the singleton and must all get
    // the same pointer.
    delete m_pMgr;
    std::vector<std::thread> threads;
    std::vector<CAWThreadManager*> seen(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] { seen[i] = CAWThreadManager::Instance(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (auto* p : seen) {
        EXPECT_EQ(seen[0], p);
    }
}

TEST_F(ThreadManagerTest, InitMainThreadAdoptsTheCallerOnAReactor) {
    // Registers the calling thread as AW_THREAD_MAIN with its own reactor and timer queue.
    ASSERT_EQ(AW_OK, m_pMgr->InitMainThread(0, nullptr));
    CAWThread* main = m_pMgr->GetThread(AW_THREAD_MAIN);
    ASSERT_NE(nullptr, main);
    EXPECT_EQ(CAWThreadManager::GetThreadSelfId(), main->GetThreadId());
    EXPECT_EQ(main, m_pMgr->GetThread(AW_THREAD_CURRENT));
    EXPECT_NE(nullptr, m_pMgr->GetThreadReactor(AW_THREAD_MAIN));
    EXPECT_NE(nullptr, m_pMgr->GetThreadTimerQueue(AW_THREAD_MAIN));
    EXPECT_EQ(1, CAWThreadManager::IsEqualCurrentThread(static_cast<int>(AW_THREAD_MAIN)));
    // A registered reactor refuses a second adoption.
    EXPECT_EQ(AW_ERROR_ALREADY_INITIALIZED, m_pMgr->InitMainThread(0, nullptr));
    EXPECT_EQ(main, m_pMgr->GetThread(AW_THREAD_MAIN));

    // From a thread the manager does not know, AW_THREAD_CURRENT is null and stopping or joining
    // all threads is refused.
    std::thread other([&] {
        EXPECT_EQ(nullptr, m_pMgr->GetThread(AW_THREAD_CURRENT));
        EXPECT_EQ(AW_ERROR_FAILURE, m_pMgr->StopAllThreads(nullptr));
        EXPECT_EQ(AW_ERROR_FAILURE, m_pMgr->JoinAllThreads());
        EXPECT_EQ(0, CAWThreadManager::IsEqualCurrentThread(static_cast<int>(AW_THREAD_MAIN)));
    });
    other.join();
}

TEST_F(ThreadManagerTest, CreateRefusesBadTypesAndTakenTypes) {
    CAWThread* first = nullptr;
    ASSERT_EQ(AW_OK, m_pMgr->CreateUserTaskThread(first));
    int type = first->GetThreadType();
    EXPECT_EQ(4097, type);

    CGateThread* second = new CGateThread();
    // A negative type is rejected before anything is registered.
    EXPECT_EQ(AW_ERROR_INVALID_ARG, second->Create(-1, 1));
    EXPECT_EQ(AW_ERROR_FOUND, m_pMgr->RegisterThread(first));
    CGateThread* clash = new CGateThread();
    // A taken type makes Create fail, and the first thread stays registered under it.
    EXPECT_EQ(AW_ERROR_FAILURE, clash->Create(type, 1));
    EXPECT_EQ(first, m_pMgr->GetThread(type));
    clash->Destory(0);
    EXPECT_EQ(first, m_pMgr->GetThread(type));  // the clash did not unregister it

    ASSERT_EQ(AW_OK, second->Create(m_pMgr->GetAndIncreamUserType(), 1));
    // A thread already created refuses a second Create, even with a free type.
    EXPECT_EQ(AW_ERROR_ALREADY_INITIALIZED, second->Create(5000, 1));
    EXPECT_EQ(AW_ERROR_INVALID_ARG, m_pMgr->RegisterThread(nullptr));
    EXPECT_EQ(AW_ERROR_INVALID_ARG, m_pMgr->UnregisterThread(nullptr));
}

TEST_F(ThreadManagerTest, NullReactorIsRefusedAndNothingRegistered) {
    CAWThread* t = nullptr;
    // A null reactor fails before a thread is made or registered under type 4200.
    EXPECT_EQ(AW_ERROR_INVALID_ARG, m_pMgr->CreateReactorThread(4200, nullptr, t));
    EXPECT_EQ(nullptr, t);
    EXPECT_EQ(nullptr, m_pMgr->GetThread(4200));
}

TEST_F(ThreadManagerTest, JoinWaitsAtMostAHundredMilliseconds) {
    CGateThread* quick = new CGateThread();
    ASSERT_EQ(AW_OK, quick->Create(m_pMgr->GetAndIncreamUserType(), 1));
    quick->Stop(nullptr);
    // A stopped thread joins at once, and Destory then deletes it.
    EXPECT_EQ(AW_OK, quick->Join());
    quick->Destory(0);
    EXPECT_EQ(1, g_Deleted.load());

    std::atomic<bool> free{false};
    CStubbornThread* slow = new CStubbornThread();
    slow->m_pFree = &free;
    ASSERT_EQ(AW_OK, slow->Create(m_pMgr->GetAndIncreamUserType(), 1));
    auto start = Clock::now();
    // A thread that will not end makes Join give up with AW_ERROR_TIMEOUT after about 100 ms; the
    // 90 to 1000 ms bounds allow for scheduling.
    EXPECT_EQ(AW_ERROR_TIMEOUT, slow->Join());
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_GE(took.count(), 90);
    EXPECT_LT(took.count(), 1000);
    // The owner lets go; the detached thread frees its object when it ends.
    slow->Destory(0);
    // Still running, so not yet deleted; releasing the flag lets the loop end and delete it.
    EXPECT_EQ(1, g_Deleted.load());
    free = true;
    EXPECT_TRUE(WaitFor([] { return g_Deleted.load() == 2; }));
}

TEST_F(ThreadManagerTest, JoinOnItselfIsRefused) {
    CAWThread* task = nullptr;
    ASSERT_EQ(AW_OK, m_pMgr->CreateUserTaskThread(task));
    // The event runs on the task thread itself, and Join from there fails instead of waiting on
    // itself.
    long rv = task->GetEventQueue()->SendEvent(new CFireEvent([task] { return task->Join(); }));
    EXPECT_EQ(AW_ERROR_FAILURE, rv);
}

TEST_F(ThreadManagerTest, DetachedFlagDeletesOnWhicheverComesSecond) {
    // Loop ends first, then Destory deletes.
    CGateThread* a = new CGateThread();
    ASSERT_EQ(AW_OK, a->Create(m_pMgr->GetAndIncreamUserType(), 2));
    a->Stop(nullptr);
    EXPECT_EQ(AW_OK, a->Join());
    // With 2 as Create's second argument, Join deletes nothing.
    EXPECT_EQ(0, g_Deleted.load());
    a->Destory(0);
    EXPECT_EQ(1, g_Deleted.load());

    // Destory first, then the loop's end deletes.
    CGateThread* b = new CGateThread();
    ASSERT_EQ(AW_OK, b->Create(m_pMgr->GetAndIncreamUserType(), 2));
    // Waiting until the loop runs makes sure Destory really happens before the loop ends.
    ASSERT_TRUE(WaitFor([b] { return b->m_bRunning.load(); }));
    // The flag's address is taken first, so the test no longer goes through b once Destory has
    // handed it over.
    std::atomic<bool>* release = &b->m_bRelease;
    b->Destory(0);
    // Still 1, from a: b lives until its loop ends.
    EXPECT_EQ(1, g_Deleted.load());
    release->store(true);
    EXPECT_TRUE(WaitFor([] { return g_Deleted.load() == 2; }));
}

// A thread still running when the manager is destroyed is neither killed
// nor freed under its feet: it frees itself once it ends.
TEST_F(ThreadManagerTest, DestructionLeavesAnOverrunningThreadToFreeItself) {
    std::atomic<bool> free{false};
    CStubbornThread* slow = new CStubbornThread();
    slow->m_pFree = &free;
    ASSERT_EQ(AW_OK, slow->Create(m_pMgr->GetAndIncreamUserType(), 1));
    CAWThread* task = nullptr;
    ASSERT_EQ(AW_OK, m_pMgr->CreateUserTaskThread(task));
    delete m_pMgr;
    // The task thread is not a CGateThread, so the counter tracks only the stubborn one.
    EXPECT_EQ(0, g_Deleted.load());
    free = true;
    EXPECT_TRUE(WaitFor([] { return g_Deleted.load() == 1; }));
}

TEST_F(ThreadManagerTest, MainThreadDetachRunMovesTheLoopToANewThread) {
    ASSERT_EQ(AW_OK, m_pMgr->InitMainThread(0, nullptr));
    CAWThread* main = m_pMgr->GetThread(AW_THREAD_MAIN);
    CAWThread* task = nullptr;
    ASSERT_EQ(AW_OK, m_pMgr->CreateUserTaskThread(task));
    // Only the main thread may have its loop moved; a task thread is refused.
    EXPECT_EQ(AW_ERROR_FAILURE, m_pMgr->MainThreadDetachRun(task));
    unsigned long caller = CAWThreadManager::GetThreadSelfId();
    ASSERT_EQ(AW_OK, m_pMgr->MainThreadDetachRun(main));
    std::atomic<unsigned long> ranOn{0};
    long rv = main->GetEventQueue()->SendEvent(new CFireEvent([&] {
        ranOn = CAWThreadManager::GetThreadSelfId();
        // An arbitrary marker shows that SendEvent returned the event's own result.
        return 10011;
    }));
    EXPECT_EQ(10011, rv);
    EXPECT_NE(caller, ranOn.load());
    // The loop now runs on a new thread, and the main thread's id follows it.
    EXPECT_EQ(ranOn.load(), main->GetThreadId());
    EXPECT_EQ(AW_OK, CAWSignalStop::Instance()->Launch(0));
    // Let the moved loop return and close its reactor before the manager goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

namespace {

// Written by the probe's destructor during the manager's deletion, and read by the test
// afterwards.
int g_nProbeType = 0;
long g_nProbePost = 0;
bool g_bProbeSawThread = false;

// A singleton whose clean-up looks at the threads: by then they have been
// stopped and joined, but their objects still exist.
class COrderProbe {
public:
    // Looks the task thread up by type during clean-up and tries to post to its queue.
    ~COrderProbe() {
        CAWThread* t = CAWThreadManager::Instance()->GetThread(g_nProbeType);
        g_bProbeSawThread = t != nullptr;
        if (t) {
            g_nProbePost = t->GetEventQueue()->PostEvent(new CFireEvent([] { return AW_OK; }));
        }
    }
};

}  // namespace

TEST_F(ThreadManagerTest, DestructionStopsAndJoinsBeforeCleanUpAndDestroysAfter) {
    CAWThread* task = nullptr;
    ASSERT_EQ(AW_OK, m_pMgr->CreateUserTaskThread(task));
    g_nProbeType = task->GetThreadType();
    // Creating the probe through CAWSingletonT is what puts its destructor into the manager's
    // clean-up, which this test relies on.
    ASSERT_NE(nullptr, CAWSingletonT<COrderProbe>::Instance());
    delete m_pMgr;
    EXPECT_TRUE(g_bProbeSawThread);
    // The probe still finds the thread object, but its stopped queue refuses the post.
    EXPECT_EQ(AW_ERROR_NOT_INITIALIZED, g_nProbePost);
    // The new manager from Instance() no longer knows the type.
    EXPECT_EQ(nullptr, CAWThreadManager::Instance()->GetThread(g_nProbeType));
}
