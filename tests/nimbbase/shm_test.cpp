/*
 * Tests CAWShmBase on Linux: a named shared-memory segment paired with a lock object. Recorded
 * names drop backslashes, and the lock name is the segment name plus "lock". MakeSystemName maps a
 * recorded name to the name under /dev/shm, which the helpers use to check the kernel objects
 * directly. Create attaches to a segment that already exists, while Open only attaches. A Close by
 * the creating object removes the objects, but one by an object that only opened them leaves them.
 * MemLock returns the mapped view while holding a lock that serialises both threads and processes
 * and is freed if its holder is killed.
 */
#include "nimbbase/AWShmBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The process id plus a per-call counter keeps names from colliding across test processes and
// across tests in one process.
std::string UniqueName(const char* tag) {
    static int counter = 0;
    return std::string("\\tmp\\vorn_shm_") + tag + "_" + std::to_string(getpid()) + "_" +
           std::to_string(++counter);
}

// Where the kernel keeps the object that a recorded name stands for.
std::string DevShmPath(const char* recorded) {
    // When MakeSystemName fails, an empty path is returned; stat on it fails, so Exists reports it
    // as absent.
    char sys[300];
    if (!CAWShmBase::MakeSystemName(recorded, sys, sizeof(sys))) {
        return {};
    }
    // The system name is appended as is, so it is expected to begin with the slash that separates
    // it from /dev/shm.
    return std::string("/dev/shm") + sys;
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(ShmBase, NamesDropBackslashesAndLockAddsSuffix) {
    CAWShmBase shm;
    // The Windows-style path of the service's segment; no object for it
    // is left behind because the object is closed at the end.
    std::string base = "D:\\node\\system\\vornservice" + std::to_string(getpid()) + ".wsf";
    // Backslashes are removed from the recorded name, while the colon and dots stay; the id 7 is
    // stored as given.
    ASSERT_EQ(0, shm.Create(base.c_str(), 132, 7));
    std::string expect = "D:nodesystemvornservice" + std::to_string(getpid()) + ".wsf";
    EXPECT_STREQ(expect.c_str(), shm.GetSegmentName());
    EXPECT_STREQ((expect + "lock").c_str(), shm.GetLockName());
    EXPECT_EQ(7, shm.GetId());

    // A second Create with a shorter name leaves nothing of the older one.
    std::string shorter = "\\x" + std::to_string(getpid());
    ASSERT_EQ(0, shm.Create(shorter.c_str(), 16, 1));
    EXPECT_STREQ(("x" + std::to_string(getpid())).c_str(), shm.GetSegmentName());
    EXPECT_STREQ(("x" + std::to_string(getpid()) + "lock").c_str(), shm.GetLockName());
    // The first segment was closed and removed by the second Create.
    EXPECT_FALSE(Exists(DevShmPath(expect.c_str())));
    shm.Close();
}

TEST(ShmBase, SlashesAreStrippedFromTheSystemNameAndModeIs0600) {
    std::string name = "/tmp/vorn_shm_slash_" + std::to_string(getpid()) + ".wsf";
    CAWShmBase shm;
    ASSERT_EQ(0, shm.Create(name.c_str(), 132, 0));
    EXPECT_STREQ(name.c_str(), shm.GetSegmentName());
    std::string path = DevShmPath(shm.GetSegmentName());
    // No slash may follow /dev/shm/: the slashes inside the recorded name are stripped so the
    // system name is a single path component.
    EXPECT_EQ(std::string::npos, path.find('/', strlen("/dev/shm/")));
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    // Segment and lock objects are both created owner read-write only, and the segment has exactly
    // the requested 132 bytes.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(132, st.st_size);
    ASSERT_EQ(0, ::stat(DevShmPath(shm.GetLockName()).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    shm.Close();
    EXPECT_FALSE(Exists(path));
    EXPECT_FALSE(Exists(DevShmPath(shm.GetLockName())));
}

TEST(ShmBase, RefusedCallsLeaveTheObjectUsable) {
    CAWShmBase shm;
    std::string name = UniqueName("refuse");
    // Size 0 is refused, leaving the recorded name empty and no view to lock.
    EXPECT_EQ(-1, shm.Create(name.c_str(), 0, 3));
    EXPECT_STREQ("", shm.GetSegmentName());
    EXPECT_EQ(nullptr, shm.MemLock());
    shm.MemUnlock();  // no view: nothing happens

    EXPECT_EQ(-1, shm.Open(name.c_str(), 16, 0));  // nobody created it
    EXPECT_EQ(-1, shm.Create(nullptr, 16, 0));
    // A name made only of backslashes is empty after stripping and is refused.
    EXPECT_EQ(-1, shm.Create("\\\\", 16, 0));
    EXPECT_EQ(-1, shm.Create(std::string(300, 'a').c_str(), 16, 0));  // too long for the system
    EXPECT_EQ(nullptr, shm.MemLock());

    // After all the refusals, the same object still creates a segment normally.
    ASSERT_EQ(0, shm.Create(name.c_str(), 16, 0));
    EXPECT_NE(nullptr, shm.MemLock());
    shm.MemUnlock();
    shm.Close();
    shm.Close();  // a second Close on an empty object does nothing
}

TEST(ShmBase, TwoObjectsShareBytesAndOpenMapsTheWholeSegment) {
    std::string name = UniqueName("two");
    CAWShmBase a, b, c;
    ASSERT_EQ(0, a.Create(name.c_str(), 64, 1));
    // b asks for the same name, so it attaches to a's 64 bytes; its id 2 is kept separately.
    ASSERT_EQ(0, b.Create(name.c_str(), 64, 2));  // exists already: opened
    char* pa = static_cast<char*>(a.MemLock());
    ASSERT_NE(nullptr, pa);
    std::strcpy(pa, "hello from a");
    a.MemUnlock();
    char* pb = static_cast<char*>(b.MemLock());
    ASSERT_NE(nullptr, pb);
    EXPECT_STREQ("hello from a", pb);
    b.MemUnlock();

    // A view size of 0 maps the whole segment, here the 64 bytes a created.
    ASSERT_EQ(0, c.Open(name.c_str(), 0, 0));
    EXPECT_EQ(64u, c.GetViewSize());
    // A view larger than the segment would fault on access: refused.
    CAWShmBase d;
    // Open itself returns 0; only MemLock refuses the oversized view.
    EXPECT_EQ(0, d.Open(name.c_str(), 4096, 0));
    EXPECT_EQ(nullptr, d.MemLock());
}

TEST(ShmBase, ThreadsOfOneProcessAreSerialised) {
    std::string name = UniqueName("threads");
    CAWShmBase shm;
    // The segment holds one long, incremented with a plain read and write. The final 40000 (2
    // threads × 20000) only holds if MemLock keeps the other thread out.
    ASSERT_EQ(0, shm.Create(name.c_str(), sizeof(long), 0));
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            volatile long* p = static_cast<long*>(shm.MemLock());
            ASSERT_NE(nullptr, p);
            long v = *p;
            *p = v + 1;
            shm.MemUnlock();
        }
    };
    std::thread t1(work), t2(work);
    t1.join();
    t2.join();
    EXPECT_EQ(40000, *static_cast<long*>(shm.MemLock()));
    shm.MemUnlock();
}

// The segment made by this process is read and answered by a child.
TEST(ShmBase, ChildProcessReadsWhatTheParentWroteUnderTheLock) {
    std::string name = UniqueName("child");
    CAWShmBase shm;
    ASSERT_EQ(0, shm.Create(name.c_str(), 132, 9));
    char* p = static_cast<char*>(shm.MemLock());
    ASSERT_NE(nullptr, p);
    std::strcpy(p, "127.0.0.1:44448");
    shm.MemUnlock();

    // The child uses its own CAWShmBase and leaves through _exit, skipping the parent's gtest
    // state and exit handlers. It writes at offset 64 so its answer does not overwrite the
    // parent's string.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        CAWShmBase child;
        int code = 1;
        if (child.Open(name.c_str(), 132, 0) == 0) {
            char* q = static_cast<char*>(child.MemLock());
            if (q && std::strcmp(q, "127.0.0.1:44448") == 0) {
                std::strcpy(q + 64, "seen");
                code = 0;
            }
            child.MemUnlock();
        }
        child.Close();
        // Exit code 0 means the child read the parent's string and wrote its reply.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    p = static_cast<char*>(shm.MemLock());
    EXPECT_STREQ("seen", p + 64);
    shm.MemUnlock();
    std::string path = DevShmPath(shm.GetSegmentName());
    EXPECT_TRUE(Exists(path));  // the child only opened it: still there
    shm.Close();
    EXPECT_FALSE(Exists(path));
}

TEST(ShmBase, LockIsReleasedWhenTheHolderIsKilled) {
    std::string name = UniqueName("killed");
    CAWShmBase shm;
    ASSERT_EQ(0, shm.Create(name.c_str(), 32, 0));
    // The pipe tells the parent when the child holds the lock, so the 200 ms check below cannot
    // run before the child's MemLock.
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        CAWShmBase child;
        if (child.Open(name.c_str(), 32, 0) != 0 || !child.MemLock()) {
            _exit(1);
        }
        char c = 'L';
        if (write(fds[1], &c, 1) != 1) {
            _exit(1);
        }
        for (;;) {
            pause();  // holds the lock until killed
        }
    }
    close(fds[1]);
    char c = 0;
    ASSERT_EQ(1, read(fds[0], &c, 1));
    close(fds[0]);

    std::promise<void*> locked;
    std::future<void*> got = locked.get_future();
    // The waiter blocks in MemLock on the child's lock. The promise lets the main thread time out
    // on it instead of joining a thread that might never return.
    std::thread waiter([&] {
        void* view = shm.MemLock();
        shm.MemUnlock();
        locked.set_value(view);
    });
    // While the child is alive, the waiter must still be blocked after 200 ms.
    EXPECT_EQ(std::future_status::timeout, got.wait_for(std::chrono::milliseconds(200)));

    // The child dies without calling MemUnlock, and the lock must still be freed so the waiter
    // gets its view within five seconds.
    kill(pid, SIGKILL);
    int status = 0;
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
    bool acquired = got.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(acquired);
    if (!acquired) {
        std::abort();  // the waiter cannot be joined: stop here rather than hang
    }
    waiter.join();
    EXPECT_NE(nullptr, got.get());
}
