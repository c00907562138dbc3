/*
 * Tests the clean-up registry behind CAWSingletonT. Instance builds each object once and registers
 * it; CleanupAll destroys the registered objects newest first and empties the list, and a later
 * Instance builds a fresh object. CNamed counts constructions in g_Made and appends its template
 * letter to g_Order on destruction, so the order of destruction reads as a string. The fixture
 * runs CleanupAll before and after each test so no singleton carries over. The last tests cover
 * the stop flag and the signal-stop event, with and without a main thread.
 */
#include "nimbbase/AWCleanUp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "nimbbase/AWThread.h"
#include "nimbbase/AWThreadManager.h"

namespace {

// Destructors append here, so "CBA" means C was destroyed first.
std::string g_Order;
// Atomic because the many-threads test may run constructors from 8 threads.
std::atomic<int> g_Made{0};

template <char Name>
class CNamed {
public:
    CNamed() { ++g_Made; }
    ~CNamed() { g_Order += Name; }
    char GetName() const { return Name; }
};

// A registered object that its owner deletes itself, outside the clean-up.
class COwned : public CAWCleanUpBase {
public:
    // Deletes through the derived type, outside CleanupAll; the object is expected to leave the
    // clean-up list when deleted.
    static void Free(COwned* a) { delete a; }
};

class CleanUpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // CleanupAll runs before the resets because the destructors it calls append to g_Order.
        CAWCleanUpBase::CleanupAll();
        g_Order.clear();
        g_Made = 0;
    }
    void TearDown() override { CAWCleanUpBase::CleanupAll(); }
};

}  // namespace

TEST_F(CleanUpTest, SingletonsAreCleanedUpNewestFirstAndOnlyOnce) {
    ASSERT_NE(nullptr, CAWSingletonT<CNamed<'A'>>::Instance());
    ASSERT_NE(nullptr, CAWSingletonT<CNamed<'B'>>::Instance());
    ASSERT_NE(nullptr, CAWSingletonT<CNamed<'C'>>::Instance());
    // Repeated calls return the same object; the count of 3 below confirms no extra constructions.
    EXPECT_EQ(CAWSingletonT<CNamed<'A'>>::Instance(), CAWSingletonT<CNamed<'A'>>::Instance());
    EXPECT_EQ(3, g_Made.load());

    CAWCleanUpBase::CleanupAll();
    // Built A, B, C and destroyed C, B, A.
    EXPECT_EQ("CBA", g_Order);
    // The list head is null once everything is destroyed.
    EXPECT_EQ(nullptr, CAWCleanUpBase::s_pHeader);
    // A second CleanupAll destroys nothing, so no object is destroyed twice.
    CAWCleanUpBase::CleanupAll();
    EXPECT_EQ("CBA", g_Order);
}

TEST_F(CleanUpTest, InstanceAfterCleanUpMakesAFreshObject) {
    CNamed<'D'>* first = CAWSingletonT<CNamed<'D'>>::Instance();
    ASSERT_NE(nullptr, first);
    CAWCleanUpBase::CleanupAll();
    EXPECT_EQ("D", g_Order);
    CNamed<'D'>* second = CAWSingletonT<CNamed<'D'>>::Instance();
    ASSERT_NE(nullptr, second);
    EXPECT_EQ('D', second->GetName());
    // The object from after the clean-up is a new construction, the second in all.
    EXPECT_EQ(2, g_Made.load());
    CAWCleanUpBase::CleanupAll();
    EXPECT_EQ("DD", g_Order);
}

// Every shared library that instantiates the template finds the instance in
// libnimbbase.so's registry under the type's name, not in a static of its own.
TEST_F(CleanUpTest, InstanceIsKeptInTheLibrarysRegistryAndClearedByCleanUp) {
    // The registry is keyed by the singleton type's typeid name.
    const char* key = typeid(CAWSingletonT<CNamed<'H'>>).name();
    std::atomic<void*>* slot = AWSingletonSlot(key);
    ASSERT_NE(nullptr, slot);
    // The same key always yields the same slot.
    EXPECT_EQ(slot, AWSingletonSlot(key));
    EXPECT_EQ(nullptr, slot->load());
    CNamed<'H'>* p = CAWSingletonT<CNamed<'H'>>::Instance();
    ASSERT_NE(nullptr, slot->load());
    EXPECT_NE(nullptr, p);
    CAWCleanUpBase::CleanupAll();
    // Clean-up resets the slot to null, which is how the next Instance knows to build a new
    // object.
    EXPECT_EQ(nullptr, slot->load());
}

TEST_F(CleanUpTest, FirstInstanceFromManyThreadsMakesOneObject) {
    std::vector<std::thread> threads;
    std::vector<CNamed<'E'>*> seen(8, nullptr);
    std::atomic<bool> go{false};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            // Each thread spins until go is set, so all 8 reach Instance at about the same time.
            while (!go) {
            }
            seen[i] = CAWSingletonT<CNamed<'E'>>::Instance();
        });
    }
    go = true;
    for (auto& t : threads) {
        t.join();
    }
    for (auto* p : seen) {
        EXPECT_EQ(seen[0], p);
    }
    // Racing first calls still run exactly one constructor.
    EXPECT_EQ(1, g_Made.load());
}

TEST_F(CleanUpTest, ObjectDeletedOutsideCleanUpLeavesTheList) {
    CAWSingletonT<CNamed<'F'>>::Instance();
    COwned* owned = new COwned();
    CAWSingletonT<CNamed<'G'>>::Instance();
    // COwned sits in the list between F and G when it is deleted.
    COwned::Free(owned);
    // The list must not reach the freed object (ASan would report it).
    CAWCleanUpBase::CleanupAll();
    // Only the two singletons are destroyed, G (the newer) first.
    EXPECT_EQ("GF", g_Order);
}

TEST_F(CleanUpTest, StopFlagStartsStopped) {
    CAWStopFlag flag;
    // A new flag reads as stopped (1) until SetStartFlag is called.
    EXPECT_EQ(1, flag.IsFlagStopped());
    flag.SetStartFlag();
    EXPECT_EQ(0, flag.IsFlagStopped());
    flag.SetStopFlag();
    EXPECT_EQ(1, flag.IsFlagStopped());
}

TEST_F(CleanUpTest, SignalStopWithoutMainThread) {
    // No main thread has been set up, so Launch fails and OnEventFire returns a null-pointer
    // error, though it still prints a line starting with its tid.
    EXPECT_EQ(AW_ERROR_FAILURE, CAWSignalStop::Instance()->Launch(0));
    testing::internal::CaptureStdout();
    EXPECT_EQ(AW_ERROR_NULL_POINTER, CAWSignalStop::Instance()->OnEventFire());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0u, out.find("CAWSignalStop::OnEventFire. tid="));
    delete CAWThreadManager::Instance();
}

TEST_F(CleanUpTest, PostedSignalStopEndsTheMainLoopAndSurvivesRepeatedPosts) {
    CAWThreadManager* mgr = CAWThreadManager::Instance();
    ASSERT_EQ(AW_OK, mgr->InitMainThread(0, nullptr));
    IAWEventQueue* q = mgr->GetThreadEventQueue(AW_THREAD_MAIN);
    ASSERT_NE(nullptr, q);
    testing::internal::CaptureStdout();
    // The same event is posted twice; the second post must not break the loop or the object.
    EXPECT_EQ(AW_OK, q->PostEvent(CAWSignalStop::Instance()));
    EXPECT_EQ(AW_OK, q->PostEvent(CAWSignalStop::Instance()));
    // Runs the main thread's loop on this thread until the stop event ends it.
    mgr->GetThread(AW_THREAD_MAIN)->OnThreadRun();  // returns once stopped
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("CAWSignalStop::OnEventFire."));
    // Deleting the manager leaves the signal-stop object alive, because it is a static member.
    delete mgr;
    // The static object was never deleted: it can still be used.
    EXPECT_EQ(CAWSignalStop::Instance(), &CAWSignalStop::s_SignalStopSingleton);
}
