// The engine's id-to-value table against std::unordered_map: the same
// inserts and removals, in orders that grow it, shrink it again and remove
// entries from the middle of probe runs, must leave both answering alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "engine/XmlObjectTable.h"

namespace {

// Stand-ins for values: the table only keeps and compares the addresses.
CValueObject* Fake(uint64_t n) {
    return reinterpret_cast<CValueObject*>(static_cast<uintptr_t>(n * 16 + 8));
}

void ExpectSame(const CXmlObjectTable& table,
                const std::unordered_map<uint64_t, CValueObject*>& model, uint64_t maxId) {
    ASSERT_EQ(model.size(), table.Size());
    for (uint64_t id = 1; id <= maxId; ++id) {
        auto it = model.find(id);
        ASSERT_EQ(it == model.end() ? nullptr : it->second, table.Find(id)) << "id " << id;
    }
}

TEST(ObjectTableTest, AnswersAsAMapThroughGrowthRemovalAndShrinking) {
    const struct {
        const char* name;
        uint64_t ids;          // ids entered, 1..ids
        unsigned keepPercent;  // share of them left in after the removals
        uint32_t seed;
    } cases[] = {
        {"few", 10, 50, 1},
        {"one growth", 100, 30, 2},
        {"many, all removed", 5000, 0, 3},
        {"many, shrink and grow again", 20000, 5, 4},
        {"half kept", 3000, 50, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CXmlObjectTable table;
        std::unordered_map<uint64_t, CValueObject*> model;
        std::mt19937 random(c.seed);
        std::vector<uint64_t> ids;
        for (uint64_t id = 1; id <= c.ids; ++id) {
            table.Insert(id, Fake(id));
            model[id] = Fake(id);
            ids.push_back(id);
        }
        ExpectSame(table, model, c.ids + 5);
        std::shuffle(ids.begin(), ids.end(), random);
        const size_t remove = ids.size() - ids.size() * c.keepPercent / 100;
        for (size_t i = 0; i < remove; ++i) {
            // An entry that names another value stays.
            EXPECT_FALSE(table.Erase(ids[i], Fake(ids[i] + 1)));
            EXPECT_TRUE(table.Erase(ids[i], Fake(ids[i])));
            EXPECT_FALSE(table.Erase(ids[i], Fake(ids[i])));
            model.erase(ids[i]);
            if (i % 997 == 0) {
                ExpectSame(table, model, c.ids);
            }
        }
        ExpectSame(table, model, c.ids + 5);
        // New ids go on counting, as the engine's do; an id entered again
        // names its new value.
        for (uint64_t id = c.ids + 1; id <= c.ids + c.ids / 2 + 1; ++id) {
            table.Insert(id, Fake(id));
            model[id] = Fake(id);
        }
        if (!ids.empty()) {
            table.Insert(ids.back(), Fake(ids.back() + 7));
            model[ids.back()] = Fake(ids.back() + 7);
        }
        ExpectSame(table, model, c.ids + c.ids / 2 + 5);
    }
}

TEST(ObjectTableTest, IdZeroIsNeverEntered) {
    CXmlObjectTable table;
    table.Insert(0, Fake(1));
    EXPECT_EQ(0u, table.Size());
    EXPECT_EQ(nullptr, table.Find(0));
    EXPECT_FALSE(table.Erase(0, Fake(1)));
}

}  // namespace
