// The host's periodic return of freed memory: it runs at its period, stops
// at once, and (with glibc's allocator) gives a fragmented arena's free pages
// back to the system.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nimblang/MemoryTrim.h"

namespace {

#if !defined(__SANITIZE_ADDRESS__)
long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}
#endif

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

TEST(MemoryTrimmer, TrimsAtItsPeriodAndStopsAtOnce) {
    CMemoryTrimmer quick(std::chrono::milliseconds(20));
    EXPECT_TRUE(WaitFor([&] { return quick.Trims() >= 3; }, std::chrono::seconds(10)));
    quick.Stop();
    const uint64_t after = quick.Trims();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(after, quick.Trims());

    // A stop in the middle of a long period does not wait for its end.
    const auto start = std::chrono::steady_clock::now();
    {
        CMemoryTrimmer slow(std::chrono::hours(1));
        EXPECT_EQ(0u, slow.Trims());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(MemoryTrimmer, GivesFreePagesOfAFragmentedArenaBack) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator replaces glibc's arenas";
#else
    // A thread of its own allocates 128 MiB in 4 KiB blocks and frees all but
    // one block in 64: the arena cannot shrink from its top, so its free
    // pages stay resident until they are trimmed.
    std::vector<void*> kept;
    std::thread([&] {
        std::vector<void*> blocks;
        for (int i = 0; i < 32768; ++i) {
            void* block = std::malloc(4096);
            ASSERT_NE(nullptr, block);
            static_cast<char*>(block)[0] = 1;
            static_cast<char*>(block)[2048] = 1;
            blocks.push_back(block);
        }
        for (size_t i = 0; i < blocks.size(); ++i) {
            if (i % 64 == 63) {
                kept.push_back(blocks[i]);
            } else {
                std::free(blocks[i]);
            }
        }
    }).join();
    const long before = ResidentKiB();
    ASSERT_GT(before, 0);
    {
        CMemoryTrimmer trimmer(std::chrono::milliseconds(10));
        ASSERT_TRUE(WaitFor([&] { return trimmer.Trims() >= 2; }, std::chrono::seconds(10)));
    }
    const long after = ResidentKiB();
    for (void* block : kept) {
        std::free(block);
    }
    EXPECT_LT(after, before - 64 * 1024) << "resident KiB before " << before << ", after " << after;
#endif
}
