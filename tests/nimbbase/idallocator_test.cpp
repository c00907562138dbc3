// CAWIDAllocator: order of ids, refusals, exhaustion, double frees, threads.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "nimbbase/AWIDAllocator.h"

namespace {

TEST(IDAllocatorTest, AscendingThenFreedIdsBehindEveryOtherFreeId) {
    CAWIDAllocator a;
    ASSERT_EQ(a.Init(2, 8192), AW_OK);
    EXPECT_EQ(a.GetAvaiableIDCount(), 8191u);
    EXPECT_EQ(a.AllocID(), 2u);
    EXPECT_EQ(a.AllocID(), 3u);
    // A freed id waits behind the ids never handed out.
    EXPECT_TRUE(a.FreeID(2));
    EXPECT_EQ(a.AllocID(), 4u);
    EXPECT_EQ(a.AllocID(), 5u);
    EXPECT_EQ(a.GetAvaiableIDCount(), 8191u - 3u);
}

// Ids freed in any order come back in the order they were freed, after the
// rest of the range, and only then; the last id freed comes out last.
TEST(IDAllocatorTest, FreedIdsComeBackInTheOrderFreed) {
    CAWIDAllocator a;
    ASSERT_EQ(a.Init(1, 10), AW_OK);
    for (uint32_t want = 1; want <= 6; ++want) {
        ASSERT_EQ(a.AllocID(), want);
    }
    const uint32_t freed[] = {5, 2, 3, 6};
    for (uint32_t id : freed) {
        EXPECT_TRUE(a.FreeID(id));
    }
    std::vector<uint32_t> got;
    for (uint32_t id; (id = a.AllocID()) != 0;) {
        got.push_back(id);
        if (id == 7) {
            // Freed while the line is being used up: behind everything free.
            EXPECT_TRUE(a.FreeID(1));
        }
    }
    EXPECT_EQ(got, (std::vector<uint32_t>{7, 8, 9, 10, 5, 2, 3, 6, 1}));
    EXPECT_EQ(a.GetAvaiableIDCount(), 0u);
}

TEST(IDAllocatorTest, InitRefusals) {
    CAWIDAllocator a;
    const std::pair<uint32_t, uint32_t> bad[] = {{5, 5}, {0, 9}, {9, 1}, {9, 0}, {0, 0}};
    for (const auto& r : bad) {
        EXPECT_EQ(a.Init(r.first, r.second), AW_ERROR_FAILURE) << r.first << "," << r.second;
    }
    EXPECT_EQ(a.GetAvaiableIDCount(), 0u);
    EXPECT_EQ(a.AllocID(), 0u);
    EXPECT_FALSE(a.FreeID(1));
}

TEST(IDAllocatorTest, FreeRefusalsChangeNothing) {
    CAWIDAllocator a;
    ASSERT_EQ(a.Init(10, 20), AW_OK);
    uint32_t id = a.AllocID();
    ASSERT_EQ(id, 10u);
    size_t before = a.GetAvaiableIDCount();
    EXPECT_FALSE(a.FreeID(0));
    EXPECT_FALSE(a.FreeID(21));
    EXPECT_FALSE(a.FreeID(9));
    // Never handed out: already free.
    EXPECT_FALSE(a.FreeID(15));
    EXPECT_EQ(a.GetAvaiableIDCount(), before);
    EXPECT_EQ(a.AllocID(), 11u);
}

TEST(IDAllocatorTest, DoubleFreeDoesNotHandOutTwice) {
    CAWIDAllocator a;
    ASSERT_EQ(a.Init(1, 100), AW_OK);
    uint32_t x = a.AllocID();
    EXPECT_TRUE(a.FreeID(x));
    EXPECT_FALSE(a.FreeID(x));
    std::set<uint32_t> got;
    for (uint32_t id; (id = a.AllocID()) != 0;) {
        EXPECT_TRUE(got.insert(id).second) << id;
    }
    EXPECT_EQ(got.size(), 100u);
}

TEST(IDAllocatorTest, ExhaustionAndTheTopOfTheRange) {
    CAWIDAllocator a;
    ASSERT_EQ(a.Init(UINT32_MAX - 2, UINT32_MAX), AW_OK);
    EXPECT_EQ(a.AllocID(), UINT32_MAX - 2);
    EXPECT_EQ(a.AllocID(), UINT32_MAX - 1);
    EXPECT_EQ(a.AllocID(), UINT32_MAX);
    EXPECT_EQ(a.AllocID(), 0u);
    EXPECT_EQ(a.GetAvaiableIDCount(), 0u);
    EXPECT_TRUE(a.FreeID(UINT32_MAX - 1));
    EXPECT_EQ(a.AllocID(), UINT32_MAX - 1);
    EXPECT_EQ(a.AllocID(), 0u);
}

TEST(IDAllocatorTest, WideRangeCostsNoListOfIds) {
    CAWIDAllocator a;
    ASSERT_EQ(a.Init(1, UINT32_MAX), AW_OK);
    EXPECT_EQ(a.GetAvaiableIDCount(), static_cast<size_t>(UINT32_MAX));
    EXPECT_EQ(a.AllocID(), 1u);
    EXPECT_EQ(a.GetAvaiableIDCount(), static_cast<size_t>(UINT32_MAX) - 1);
}

TEST(IDAllocatorTest, SecondInitAppendsAndRefusesOverlap) {
    CAWIDAllocator a;
    ASSERT_EQ(a.Init(1, 3), AW_OK);
    EXPECT_EQ(a.AllocID(), 1u);
    EXPECT_EQ(a.AllocID(), 2u);
    // Overlaps a free id, an id in use: either would be handed out twice.
    EXPECT_EQ(a.Init(3, 10), AW_ERROR_FAILURE);
    EXPECT_EQ(a.Init(1, 2), AW_ERROR_FAILURE);
    EXPECT_TRUE(a.FreeID(1));
    EXPECT_EQ(a.Init(1, 2), AW_ERROR_FAILURE);
    // The new range goes behind the ids still free, the freed one included.
    ASSERT_EQ(a.Init(20, 22), AW_OK);
    EXPECT_EQ(a.GetAvaiableIDCount(), 5u);
    std::vector<uint32_t> got;
    for (uint32_t id; (id = a.AllocID()) != 0;) {
        got.push_back(id);
    }
    EXPECT_EQ(got, (std::vector<uint32_t>{3, 1, 20, 21, 22}));
    // The range FreeID accepts is the latest one.
    EXPECT_FALSE(a.FreeID(2));
    EXPECT_TRUE(a.FreeID(21));
}

TEST(IDAllocatorTest, ThreadsNeverShareAnId) {
    CAWIDAllocator a;
    ASSERT_EQ(a.Init(1, 3000), AW_OK);
    std::mutex m;
    std::set<uint32_t> held;
    bool duplicate = false;
    auto worker = [&] {
        for (int round = 0; round < 50; ++round) {
            std::vector<uint32_t> mine;
            for (int i = 0; i < 40; ++i) {
                uint32_t id = a.AllocID();
                if (id == 0) {
                    continue;
                }
                std::lock_guard<std::mutex> g(m);
                duplicate |= !held.insert(id).second;
                mine.push_back(id);
            }
            for (uint32_t id : mine) {
                {
                    std::lock_guard<std::mutex> g(m);
                    held.erase(id);
                }
                EXPECT_TRUE(a.FreeID(id));
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back(worker);
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_FALSE(duplicate);
    EXPECT_EQ(a.GetAvaiableIDCount(), 3000u);
}

}  // namespace
