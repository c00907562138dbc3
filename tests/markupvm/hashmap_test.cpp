// Hash maps: keyed insertion and lookup by hash and mutual equality, the
// walking cursor, iterators and erase, copies, JSON text, string entries and
// the script natives.
#include "MarkupvmTestHarness.h"

#include <memory>
#include <string>
#include <vector>

#include "values/DataTypeHashMap.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypePair.h"
#include "values/DataTypePointer.h"
#include "values/DataTypeString.h"

namespace {

class HashMapTest : public MarkupvmTest {
protected:
    void SetUp() override { MarkupvmTest::SetUp(); }

    CDataTypeHashMap* NewMap(const char* keyType = "int32", const char* valueType = "string") {
        CDataTypeHashMap* map = Create<CDataTypeHashMap>(VALUE_TYPE_HASHMAP);
        EXPECT_EQ(AW_OK, map->Evaluate(nullptr, "m", "", keyType, valueType, ""));
        return map;
    }
    CDataTypeInt32* Int(int32_t n) {
        CDataTypeInt32* v = Create<CDataTypeInt32>(VALUE_TYPE_INT32);
        v->SetInt32(n);
        return v;
    }
    CDataTypeString* Str(const char* text) {
        CDataTypeString* v = Create<CDataTypeString>(VALUE_TYPE_STRING);
        v->SetValue(text);
        return v;
    }
    // The mapped value's text under an int32 key; "<missing>" when absent.
    std::string Lookup(CDataTypeHashMap* map, int32_t n) {
        CDataTypeInt32 key(nullptr);
        key.SetInt32(n);
        CValueObject* out = nullptr;
        if (map->GetValue(&key, out) != AW_OK) {
            return "<missing>";
        }
        return static_cast<CDataTypeBase*>(out)->ToString().c_str();
    }
    // A probe key owned by the fixture, valid until the test ends.
    CDataTypeInt32* Int32Key(int32_t n) {
        m_keys.emplace_back(new CDataTypeInt32(nullptr));
        m_keys.back()->SetInt32(n);
        return m_keys.back().get();
    }
    // The keys in walk order, as text.
    std::string Walk(CDataTypeHashMap* map) {
        std::string out;
        CValueObject* pair = nullptr;
        for (int rv = map->GetFirst(pair); rv == AW_OK; rv = map->GetNext(pair)) {
            out += static_cast<CDataTypePair*>(pair)->GetPairFirst()->ToString().c_str();
            out += ";";
        }
        return out;
    }

    std::vector<std::unique_ptr<CDataTypeInt32>> m_keys;
};

TEST_F(HashMapTest, EmptyMap) {
    CDataTypeHashMap* map = NewMap();
    EXPECT_EQ(0u, map->Size());
    EXPECT_TRUE(map->Empty());
    CValueObject* out = nullptr;
    EXPECT_EQ(AW_ERROR_FAILURE, map->GetFirst(out));
    EXPECT_EQ(AW_ERROR_FAILURE, map->GetNext(out));
    bool more = true;
    EXPECT_EQ(AW_OK, map->HasNext(more));
    EXPECT_FALSE(more);
    EXPECT_STREQ("{}", map->ToJson().c_str());
    CDataTypeIterator* begin = map->Begin(nullptr);
    CDataTypeIterator* end = map->End(nullptr);
    ASSERT_NE(nullptr, begin);
    ASSERT_NE(nullptr, end);
    EXPECT_TRUE(begin->Equal(end));
    EXPECT_STREQ("int32", begin->GetKeyType().c_str());
    EXPECT_EQ(AW_ERROR_FAILURE, begin->First(out));
    EXPECT_EQ(AW_ERROR_FAILURE, map->Erase(begin));
    m_pEngine->DestroyDataType(begin);
    m_pEngine->DestroyDataType(end);
    m_pEngine->DestroyDataType(map);
}

TEST_F(HashMapTest, InsertLookupAndRefusals) {
    CDataTypeHashMap* map = NewMap();
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(AW_OK, map->Insert(Int(i * 7 - 100), Str(std::to_string(i).c_str())));
    }
    EXPECT_EQ(50u, map->Size());
    EXPECT_EQ("0", Lookup(map, -100));
    EXPECT_EQ("49", Lookup(map, 243));
    EXPECT_EQ("<missing>", Lookup(map, 1));
    // A present key is refused and the first entry kept; both values go.
    EXPECT_EQ(AW_ERROR_FAILURE, map->Insert(Int(-100), Str("other")));
    EXPECT_EQ("0", Lookup(map, -100));
    // Wrong key or value type, or a missing half: refused, consumed.
    EXPECT_EQ(AW_ERROR_FAILURE, map->Insert(Str("k"), Str("v")));
    EXPECT_EQ(AW_ERROR_FAILURE, map->Insert(Int(1000), Int(1)));
    EXPECT_EQ(AW_ERROR_FAILURE, map->Insert(nullptr, Str("v")));
    EXPECT_EQ(AW_ERROR_FAILURE, map->Insert(Int(1001), nullptr));
    EXPECT_EQ(50u, map->Size());
    // A map of maps refuses itself as a value; it is neither adopted nor
    // destroyed.
    CDataTypeHashMap* maps = NewMap("int32", "hashmap");
    EXPECT_EQ(AW_ERROR_FAILURE, maps->Insert(Int(1), maps));
    EXPECT_TRUE(maps->IsValid());
    EXPECT_EQ(0u, maps->Size());
    ASSERT_EQ(AW_OK, maps->Insert(Int(1), NewMap()));
    EXPECT_STREQ("{\"1\":{}}", maps->ToJson().c_str());
    m_pEngine->DestroyDataType(maps);

    CDataTypeInt32 present(nullptr), absent(nullptr);
    present.SetInt32(-93);
    absent.SetInt32(6);
    CValueObject* out = nullptr;
    EXPECT_EQ(AW_ERROR_NOT_FOUND, map->GetValue(&absent, out));
    EXPECT_TRUE(map->HasValue(&present));
    EXPECT_FALSE(map->HasValue(&absent));
    EXPECT_EQ(AW_OK, map->Find(&present, out));
    EXPECT_EQ(VALUE_TYPE_PAIR, out->GetTypeId());
    // A key of another type: mismatch on lookup, no match on removal.
    CDataTypeInt64 wide(nullptr);
    wide.SetInt64(-93);
    EXPECT_EQ(AW_ERROR_FAILURE, map->GetValue(&wide, out));
    EXPECT_FALSE(map->HasValue(&wide));
    EXPECT_EQ(AW_OK, map->RemoveValue(&wide));
    EXPECT_EQ(50u, map->Size());
    EXPECT_EQ(AW_OK, map->RemoveValue(&present));
    EXPECT_EQ(49u, map->Size());
    EXPECT_EQ("<missing>", Lookup(map, -93));
    EXPECT_EQ(AW_OK, map->RemoveValue(&present));
    // Unsupported operations consume what they are given.
    EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, map->AddValue(Str("x")));
    EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, map->Push(Str("x")));
    EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, map->PopFront(out));
    EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, map->PushBack(nullptr));
    EXPECT_EQ(nullptr, map->Top());
    m_pEngine->DestroyDataType(map);
}

TEST_F(HashMapTest, KeysWithoutAHashAreToldApartByEquality) {
    // Pointer values all hash to 0; they are equal only with the same target.
    CDataTypeHashMap* map = NewMap("pointer", "int32");
    std::vector<CDataTypeString*> targets;
    for (int i = 0; i < 5; ++i) {
        targets.push_back(Str("t"));
        CDataTypePointer* key = Create<CDataTypePointer>(VALUE_TYPE_POINTER);
        key->SetValue(targets.back());
        ASSERT_EQ(AW_OK, map->Insert(key, Int(i)));
    }
    EXPECT_EQ(5u, map->Size());
    CDataTypePointer probe(m_pEngine);
    for (int i = 0; i < 5; ++i) {
        probe.SetValue(targets[i]);
        CValueObject* out = nullptr;
        ASSERT_EQ(AW_OK, map->GetValue(&probe, out));
        EXPECT_EQ(i, static_cast<CDataTypeInt32*>(out)->GetInt32());
    }
    probe.SetValue(targets[2]);
    EXPECT_EQ(AW_OK, map->RemoveValue(&probe));
    EXPECT_FALSE(map->HasValue(&probe));
    probe.SetValue(targets[4]);
    EXPECT_TRUE(map->HasValue(&probe));
    probe.SetValue(nullptr);
    m_pEngine->DestroyDataType(map);
    for (CDataTypeString* target : targets) {
        m_pEngine->DestroyDataType(target);
    }
}

TEST_F(HashMapTest, CursorWalksInInsertionOrderAndSurvivesRemoval) {
    CDataTypeHashMap* map = NewMap();
    for (int i : {5, 3, 9, 1}) {
        ASSERT_EQ(AW_OK, map->Insert(Int(i), Str("v")));
    }
    EXPECT_EQ("5;3;9;1;", Walk(map));
    CValueObject* pair = nullptr;
    ASSERT_EQ(AW_OK, map->GetFirst(pair));
    ASSERT_EQ(AW_OK, map->GetNext(pair));  // on 3
    CDataTypeInt32 three(nullptr);
    three.SetInt32(3);
    ASSERT_EQ(AW_OK, map->RemoveValue(&three));
    bool more = false;
    map->HasNext(more);
    EXPECT_TRUE(more);
    // The removal moved the cursor onto 9: GetNext gives 9, then steps on.
    ASSERT_EQ(AW_OK, map->GetNext(pair));
    EXPECT_STREQ("9", static_cast<CDataTypePair*>(pair)->GetPairFirst()->ToString().c_str());
    ASSERT_EQ(AW_OK, map->GetNext(pair));
    EXPECT_STREQ("1", static_cast<CDataTypePair*>(pair)->GetPairFirst()->ToString().c_str());
    EXPECT_EQ(AW_ERROR_FAILURE, map->GetNext(pair));
    // Adding puts the cursor back on the first entry.
    ASSERT_EQ(AW_OK, map->Insert(Int(7), Str("v")));
    map->HasNext(more);
    EXPECT_TRUE(more);
    EXPECT_EQ("5;9;1;7;", Walk(map));
    m_pEngine->DestroyDataType(map);
}

TEST_F(HashMapTest, AWalkThatRemovesEntriesVisitsEveryEntryOnce) {
    // Remove-while-walking patterns: every entry, every other one, the last
    // one; each walk must see every entry exactly once, in order.
    const struct {
        const char* name;
        bool (*removes)(int position, int count);
    } cases[] = {
        {"all", [](int, int) { return true; }},
        {"odd", [](int p, int) { return p % 2 == 1; }},
        {"even", [](int p, int) { return p % 2 == 0; }},
        {"last", [](int p, int n) { return p == n - 1; }},
        {"none", [](int, int) { return false; }},
    };
    const int n = 40;
    for (const auto& c : cases) {
        CDataTypeHashMap* map = NewMap();
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(AW_OK, map->Insert(Int(i * 7), Str("v")));
        }
        std::string seen;
        std::string expected;
        int position = 0;
        int kept = 0;
        CValueObject* pair = nullptr;
        for (int rv = map->GetFirst(pair); rv == AW_OK; rv = map->GetNext(pair), ++position) {
            CDataTypeBase* key = static_cast<CDataTypePair*>(pair)->GetPairFirst();
            seen += std::string(key->ToString().c_str()) + ";";
            expected += std::to_string(position * 7) + ";";
            if (c.removes(position, n)) {
                CDataTypeInt32 probe(nullptr);
                probe.SetInt32(position * 7);
                ASSERT_EQ(AW_OK, map->RemoveValue(&probe));
            } else {
                ++kept;
            }
        }
        EXPECT_EQ(expected, seen) << c.name;
        EXPECT_EQ(static_cast<uint32_t>(kept), map->Size()) << c.name;
        m_pEngine->DestroyDataType(map);
    }
}

TEST_F(HashMapTest, KeyWrittenInPlaceDoesNotMoveItsEntry) {
    CDataTypeHashMap* map = NewMap();
    ASSERT_EQ(AW_OK, map->Insert(Int(1), Str("one")));
    ASSERT_EQ(AW_OK, map->Insert(Int(2), Str("two")));
    CDataTypeIterator* it = map->Begin(nullptr);
    CValueObject* key = nullptr;
    ASSERT_EQ(AW_OK, it->First(key));
    // A script that was handed the key writes into it.
    static_cast<CDataTypeInt32*>(key)->SetInt32(2);
    EXPECT_EQ("one", Lookup(map, 1));
    EXPECT_EQ("two", Lookup(map, 2));
    // The entry is still found, and removed, by the key it was stored under.
    CDataTypeInt32 one(nullptr);
    one.SetInt32(1);
    EXPECT_EQ(AW_ERROR_FAILURE, map->Insert(Int(1), Str("again")));
    EXPECT_EQ(AW_OK, map->RemoveValue(&one));
    EXPECT_EQ(1u, map->Size());
    EXPECT_EQ("two", Lookup(map, 2));
    m_pEngine->DestroyDataType(it);
    m_pEngine->DestroyDataType(map);
}

TEST_F(HashMapTest, EraseTakesOnlyThisMapsCurrentEntry) {
    CDataTypeHashMap* map = NewMap();
    CDataTypeHashMap* other = NewMap();
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(AW_OK, map->Insert(Int(i), Str("v")));
        ASSERT_EQ(AW_OK, other->Insert(Int(i), Str("w")));
    }
    CDataTypeIterator* foreign = other->Begin(nullptr);
    EXPECT_EQ(AW_ERROR_FAILURE, map->Erase(foreign));
    EXPECT_EQ(3u, map->Size());
    EXPECT_EQ(AW_ERROR_FAILURE, map->Erase(nullptr));
    CDataTypeIterator* end = map->End(nullptr);
    EXPECT_EQ(AW_ERROR_FAILURE, map->Erase(end));
    // A list iterator or any other value is refused.
    CDataTypeString notIterator(nullptr);
    EXPECT_EQ(AW_ERROR_FAILURE, map->Erase(reinterpret_cast<CDataTypeIterator*>(&notIterator)));

    CDataTypeIterator* it = map->Begin(nullptr);
    ASSERT_EQ(AW_OK, it->Forward());  // on 2
    CDataTypeIterator* stale = map->Begin(nullptr);
    ASSERT_EQ(AW_OK, map->Erase(it));
    EXPECT_EQ(2u, map->Size());
    EXPECT_EQ("1;3;", Walk(map));
    CValueObject* key = nullptr;
    ASSERT_EQ(AW_OK, it->First(key));
    EXPECT_STREQ("3", static_cast<CDataTypeBase*>(key)->ToString().c_str());
    // An iterator taken before the change is refused, the map left as it is.
    EXPECT_EQ(AW_ERROR_FAILURE, map->Erase(stale));
    EXPECT_EQ(AW_ERROR_FAILURE, stale->First(key));
    EXPECT_EQ(AW_ERROR_FAILURE, stale->Forward());
    ASSERT_EQ(AW_OK, map->Erase(it));
    EXPECT_EQ("1;", Walk(map));
    EXPECT_TRUE(it->Equal(end) == false);  // end was taken before the change
    for (CValueObject* v : {static_cast<CValueObject*>(foreign), static_cast<CValueObject*>(end),
                            static_cast<CValueObject*>(it), static_cast<CValueObject*>(stale)}) {
        m_pEngine->DestroyDataType(v);
    }
    m_pEngine->DestroyDataType(map);
    m_pEngine->DestroyDataType(other);
}

TEST_F(HashMapTest, IteratorWalkCopyAndAssign) {
    CDataTypeHashMap* map = NewMap();
    ASSERT_EQ(AW_OK, map->Insert(Int(1), Str("a")));
    ASSERT_EQ(AW_OK, map->Insert(Int(2), Str("b")));
    CDataTypeHashMapIterator* it = static_cast<CDataTypeHashMapIterator*>(map->Begin(nullptr));
    CDataTypeIterator* end = map->End(nullptr);
    CValueObject* out = nullptr;
    ASSERT_EQ(AW_OK, it->Second(out));
    EXPECT_STREQ("a", static_cast<CDataTypeBase*>(out)->ToString().c_str());
    EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, it->Value(out));
    CDataTypeHashMapIterator* copy = static_cast<CDataTypeHashMapIterator*>(it->Clone());
    ASSERT_NE(nullptr, copy);
    EXPECT_TRUE(copy->Equal(it));
    EXPECT_EQ(AW_OK, it->Forward());
    EXPECT_FALSE(copy->Equal(it));
    EXPECT_EQ(AW_OK, it->Backward());  // does nothing
    EXPECT_EQ(AW_OK, it->Forward());
    EXPECT_TRUE(it->Equal(end));
    EXPECT_EQ(AW_ERROR_FAILURE, it->Second(out));
    EXPECT_EQ(AW_OK, copy->Assign(it));
    EXPECT_TRUE(copy->Equal(end));
    CDataTypeNull nothing(nullptr);
    EXPECT_EQ(AW_OK, copy->Assign(&nothing));
    EXPECT_TRUE(copy->Equal(end));
    EXPECT_EQ(AW_ERROR_FAILURE, copy->Assign(map));
    for (CValueObject* v : {static_cast<CValueObject*>(it), static_cast<CValueObject*>(end),
                            static_cast<CValueObject*>(copy)}) {
        m_pEngine->DestroyDataType(v);
    }
    m_pEngine->DestroyDataType(map);
}

TEST_F(HashMapTest, AssignAndCloneCopyDeeply) {
    CDataTypeHashMap* map = NewMap();
    map->SetSize("9");
    ASSERT_EQ(AW_OK, map->Insert(Int(1), Str("a")));
    ASSERT_EQ(AW_OK, map->Insert(Int(2), Str("b")));
    CDataTypeHashMap* copy = static_cast<CDataTypeHashMap*>(map->Clone());
    ASSERT_NE(nullptr, copy);
    EXPECT_STREQ("9", copy->GetSize().c_str());
    EXPECT_EQ("1;2;", Walk(copy));
    CDataTypeHashMap* target = NewMap("string", "string");
    target->SetName("target");
    ASSERT_EQ(AW_OK, target->AddString("old", "x"));
    EXPECT_EQ(AW_OK, target->Assign(map));
    EXPECT_STREQ("int32", target->GetKeyType().c_str());
    EXPECT_STREQ("target", target->GetName().c_str());
    // The copies are independent of the source.
    CDataTypeInt32 one(nullptr);
    one.SetInt32(1);
    ASSERT_EQ(AW_OK, map->RemoveValue(&one));
    EXPECT_EQ("a", Lookup(copy, 1));
    EXPECT_EQ("a", Lookup(target, 1));
    // A map assigned to itself keeps its entries; other types are refused.
    EXPECT_EQ(AW_OK, target->Assign(target));
    EXPECT_EQ("1;2;", Walk(target));
    CDataTypeNull nothing(nullptr);
    EXPECT_EQ(AW_ERROR_FAILURE, target->Assign(&nothing));
    EXPECT_EQ(AW_ERROR_FAILURE, target->Assign(&one));
    EXPECT_EQ(AW_ERROR_FAILURE, target->Assign(nullptr));
    EXPECT_EQ(2u, target->Size());
    EXPECT_FALSE(target->Equal(copy));
    EXPECT_EQ(0u, target->Hash());
    // Reset drops entries and attributes but the size.
    copy->Reset();
    EXPECT_TRUE(copy->Empty());
    EXPECT_TRUE(copy->GetKeyType().empty());
    EXPECT_STREQ("9", copy->GetSize().c_str());
    // A source that lives inside the target survives until it is copied.
    CDataTypeHashMap* outer = NewMap("int32", "hashmap");
    CDataTypeHashMap* inner = NewMap("int32", "string");
    ASSERT_EQ(AW_OK, inner->Insert(Int(5), Str("five")));
    ASSERT_EQ(AW_OK, outer->Insert(Int(1), inner));
    EXPECT_EQ(AW_OK, outer->Assign(inner));
    EXPECT_EQ("five", Lookup(outer, 5));
    EXPECT_STREQ("string", outer->GetValueType().c_str());
    m_pEngine->DestroyDataType(outer);
    m_pEngine->DestroyDataType(map);
    m_pEngine->DestroyDataType(copy);
    m_pEngine->DestroyDataType(target);
}

TEST_F(HashMapTest, JsonTextAndStringEntries) {
    CDataTypeHashMap* map = NewMap();
    ASSERT_EQ(AW_OK, map->Insert(Int(1), Str("a")));
    ASSERT_EQ(AW_OK, map->Insert(Int(-2), Str("b")));
    EXPECT_STREQ("{\"1\":\"a\",\"-2\":\"b\"}", map->ToJson().c_str());
    EXPECT_TRUE(map->ToString().empty());
    CValueObjectManager& manager = m_pEngine->GetValueObjectManager();
    (void)manager;

    CDataTypeHashMap* strings = NewMap("string", "string");
    EXPECT_EQ(AW_OK, strings->AddString("name", "first"));
    EXPECT_EQ(AW_ERROR_FAILURE, strings->AddString("name", "second"));
    EXPECT_EQ(AW_OK, strings->AddString("", "empty"));
    EXPECT_STREQ("{\"name\":\"first\",\"\":\"empty\"}", strings->ToJson().c_str());
    CDataTypeString key(nullptr);
    key.SetValue("name");
    CValueObject* out = nullptr;
    ASSERT_EQ(AW_OK, strings->Find(&key, out));
    EXPECT_STREQ("string", static_cast<CDataTypePair*>(out)->GetKeyType().c_str());
    EXPECT_STREQ("string", static_cast<CDataTypePair*>(out)->GetValueType().c_str());
    // No stream form.
    EXPECT_EQ(AW_ERROR_NOT_IMPLEMENTED, strings->StreamToByte(nullptr, 0));
    EXPECT_EQ(0u, strings->GetStreamSize());
    m_pEngine->DestroyDataType(map);
    m_pEngine->DestroyDataType(strings);
}

// The table keeps each entry's mapped value for lookups; it must follow the
// pair when the pair's members are replaced, and move with the entry when
// slots shift.  A stale value would be read after it was destroyed (ASan).
TEST_F(HashMapTest, LookupFollowsThePairsMembers) {
    CDataTypeHashMap* map = NewMap();
    ASSERT_EQ(AW_OK, map->Insert(Int(1), Str("a")));
    ASSERT_EQ(AW_OK, map->Insert(Int(2), Str("b")));
    CValueObject* found = nullptr;
    ASSERT_EQ(AW_OK, map->Find(Int32Key(1), found));
    CDataTypePair* pair = static_cast<CDataTypePair*>(found);

    // Copy replaces both members with clones.
    CDataTypePair* source = Create<CDataTypePair>(VALUE_TYPE_PAIR);
    source->SetKeyType("int32");
    source->SetValueType("string");
    source->SetPair(Int(7), Str("copied"));
    pair->Copy(source);
    CValueObject* out = nullptr;
    ASSERT_EQ(AW_OK, map->GetValue(Int32Key(1), out));
    EXPECT_EQ(pair->GetPairSecond(), out);
    EXPECT_EQ("copied", Lookup(map, 1));
    // The entry is still found by the key it was stored under.
    EXPECT_EQ("<missing>", Lookup(map, 7));

    // Evaluate makes new members.
    ASSERT_EQ(AW_OK, pair->Evaluate(nullptr, "p", "", "int32", "string", ""));
    ASSERT_EQ(AW_OK, map->GetValue(Int32Key(1), out));
    EXPECT_EQ(pair->GetPairSecond(), out);
    EXPECT_EQ("", Lookup(map, 1));

    // Assign writes into the members in place.
    ASSERT_EQ(AW_OK, pair->Assign(source));
    EXPECT_EQ("copied", Lookup(map, 1));

    // Reset leaves no second: the lookup reports it, the entry stays and can
    // be removed.
    pair->Reset();
    EXPECT_EQ(AW_ERROR_FAILURE, map->GetValue(Int32Key(1), out));
    EXPECT_TRUE(map->HasValue(Int32Key(1)));
    EXPECT_EQ("b", Lookup(map, 2));
    EXPECT_EQ("{\"2\":\"b\"}", std::string(map->ToJson().c_str()));
    EXPECT_EQ(AW_OK, map->RemoveValue(Int32Key(1)));
    EXPECT_EQ(1u, map->Size());
    EXPECT_EQ("<missing>", Lookup(map, 1));
    m_pEngine->DestroyDataType(source);
    m_pEngine->DestroyDataType(map);
}

namespace {

// A context whose evaluation looks the map up while the pair that is being
// evaluated has new members but has not finished.
class CLookupContext : public IXmlValueContext {
public:
    CLookupContext(CDataTypeHashMap* map, int32_t key) : m_pMap(map), m_nKey(key) {}
    int Evaluate(const CAWString&, CDataTypeBase* target) override {
        CDataTypeInt32 key(nullptr);
        key.SetInt32(m_nKey);
        CValueObject* out = nullptr;
        m_nResult = m_pMap->GetValue(&key, out);
        CDataTypePair* pair = static_cast<CDataTypePair*>(target);
        m_bCurrent = out != nullptr && out == pair->GetPairSecond();
        if (out != nullptr) {
            m_text = static_cast<CDataTypeBase*>(out)->ToString().c_str();
        }
        return AW_OK;
    }
    void AddTempObject(CValueObject*) override {}
    void ClearTempObjects() override {}

    int m_nResult = -1;
    bool m_bCurrent = false;
    std::string m_text = "<unset>";

private:
    CDataTypeHashMap* m_pMap;
    int32_t m_nKey;
};

}  // namespace

TEST_F(HashMapTest, LookupDuringAPairsChangeReadsThePair) {
    CDataTypeHashMap* map = NewMap();
    ASSERT_EQ(AW_OK, map->Insert(Int(1), Str("old")));
    CValueObject* found = nullptr;
    ASSERT_EQ(AW_OK, map->Find(Int32Key(1), found));
    CDataTypePair* pair = static_cast<CDataTypePair*>(found);
    CLookupContext context(map, 1);
    // The old second is destroyed before the value text is evaluated.
    EXPECT_EQ(AW_OK, pair->Evaluate(&context, "p", "x", "int32", "string", ""));
    EXPECT_EQ(AW_OK, context.m_nResult);
    EXPECT_TRUE(context.m_bCurrent);
    EXPECT_EQ("", context.m_text);
    CValueObject* out = nullptr;
    ASSERT_EQ(AW_OK, map->GetValue(Int32Key(1), out));
    EXPECT_EQ(pair->GetPairSecond(), out);
    m_pEngine->DestroyDataType(map);
}

TEST_F(HashMapTest, ValuesStayWithTheirKeysThroughGrowthRemovalAndCopies) {
    // Enough keys to grow the table several times; removals in a scattered
    // order shift later slots of each run back.
    const int kCount = 3000;
    auto keyOf = [](int i) { return static_cast<int32_t>(i * 37 - 5000); };
    CDataTypeHashMap* map = NewMap("int32", "int32");
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(AW_OK, map->Insert(Int(keyOf(i)), Int(i)));
    }
    std::vector<bool> removed(kCount, false);
    for (int j = 0; j < kCount; j += 3) {
        int i = (j * 7) % kCount;
        removed[i] = true;
        ASSERT_EQ(AW_OK, map->RemoveValue(Int32Key(keyOf(i))));
    }
    CDataTypeHashMap* copy = static_cast<CDataTypeHashMap*>(map->Clone());
    ASSERT_NE(nullptr, copy);
    CDataTypeHashMap* assigned = NewMap();
    ASSERT_EQ(AW_OK, assigned->Assign(map));
    // Through an iterator, too: erase every tenth entry of the walk.
    CDataTypeIterator* it = map->Begin(nullptr);
    CValueObject* key = nullptr;
    for (int n = 0; it->First(key) == AW_OK; ++n) {
        ASSERT_EQ(AW_OK, n % 10 == 0 ? map->Erase(it) : it->Forward());
    }
    m_pEngine->DestroyDataType(it);
    size_t left = 0;
    int kept = -1;
    for (int i = 0; i < kCount; ++i) {
        CValueObject* out = nullptr;
        for (CDataTypeHashMap* m : {copy, assigned}) {
            if (removed[i]) {
                EXPECT_EQ(AW_ERROR_NOT_FOUND, m->GetValue(Int32Key(keyOf(i)), out)) << i;
            } else {
                ASSERT_EQ(AW_OK, m->GetValue(Int32Key(keyOf(i)), out)) << i;
                EXPECT_EQ(i, static_cast<CDataTypeInt32*>(out)->GetInt32()) << i;
            }
        }
        if (map->GetValue(Int32Key(keyOf(i)), out) == AW_OK) {
            ASSERT_FALSE(removed[i]) << i;
            EXPECT_EQ(i, static_cast<CDataTypeInt32*>(out)->GetInt32()) << i;
            ++left;
        } else if (!removed[i] && kept < 0) {
            kept = i;
        }
    }
    EXPECT_EQ(map->Size(), left);
    EXPECT_EQ(static_cast<size_t>(kCount - kCount / 3), copy->Size());
    EXPECT_LT(left, copy->Size());
    // The copies' values are their own: they outlive the source, also for an
    // entry the source erased.
    m_pEngine->DestroyDataType(map);
    ASSERT_GE(kept, 0);
    EXPECT_EQ(std::to_string(kept), Lookup(copy, keyOf(kept)));
    EXPECT_EQ(std::to_string(kept), Lookup(assigned, keyOf(kept)));
    m_pEngine->DestroyDataType(copy);
    m_pEngine->DestroyDataType(assigned);
}

TEST_F(HashMapTest, LargeTableFindsEveryKey) {
    // A table grown a dozen times, past 2 MiB of slots; every key found,
    // every absent one not.
    const int kCount = 60000;
    CDataTypeHashMap* map = NewMap("int32", "int32");
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(AW_OK, map->Insert(Int(i * 2 + 1), Int(i)));
    }
    CDataTypeInt32 probe(nullptr);
    for (int i = 0; i < kCount; ++i) {
        CValueObject* out = nullptr;
        probe.SetInt32(i * 2 + 1);
        ASSERT_EQ(AW_OK, map->GetValue(&probe, out)) << i;
        ASSERT_EQ(i, static_cast<CDataTypeInt32*>(out)->GetInt32()) << i;
        probe.SetInt32(i * 2);
        ASSERT_EQ(AW_ERROR_NOT_FOUND, map->GetValue(&probe, out)) << i;
    }
    map->Clear();
    EXPECT_TRUE(map->Empty());
    ASSERT_EQ(AW_OK, map->Insert(Int(5), Int(6)));
    EXPECT_EQ("6", Lookup(map, 5));
    m_pEngine->DestroyDataType(map);
}

TEST_F(HashMapTest, ScriptNatives) {
    CDataTypeHashMap* map = NewMap("int32", "string");
    Expose("m", map);
    EXPECT_TRUE(Boolean("m.addValue(1, 'one') === undefined"));
    EXPECT_TRUE(Boolean("m.addValue(2, 'two'); m.addValue(1, 'uno') === undefined"));
    EXPECT_EQ(2, Number("m.size()"));
    EXPECT_EQ("one", Text("m.getValue(1).toString()"));
    EXPECT_TRUE(Fails("m.getValue(3)"));
    EXPECT_TRUE(Boolean("m.hasValue(2) && !m.hasValue(3)"));
    // Argument counts.
    EXPECT_TRUE(Fails("m.addValue(1)"));
    EXPECT_TRUE(Fails("m.getValue()"));
    EXPECT_TRUE(Fails("m.removeValue(1, 2)"));
    EXPECT_TRUE(Fails("m.hasValue()"));
    EXPECT_TRUE(Fails("m.hasValue(1, 2)"));
    // A key that cannot be converted.
    EXPECT_TRUE(Fails("m.hasValue('x')"));
    EXPECT_TRUE(Boolean("m.addValue('x', 'y') === undefined && m.size() === 2"));
    // The walk gives pairs.
    EXPECT_EQ("1:one", Text("var p = m.getFirst(); p.first().toString() + ':' + "
                            "p.second().toString()"));
    EXPECT_EQ("2", Text("m.getNext().first().toString()"));
    EXPECT_TRUE(Boolean("m.getNext() === undefined && !m.hasNext()"));
    // Iterators.
    EXPECT_TRUE(Boolean("m.begin().equal(m.begin()) && !m.begin().equal(m.end())"));
    EXPECT_TRUE(Boolean("var it = m.beginNext(); it.forward(); it.equal(m.endBefore())"));
    EXPECT_EQ("2two", Text("var i = m.begin(); i.forward(); i.first().toString() + "
                           "i.second().toString()"));
    EXPECT_TRUE(Fails("var e = m.end(); e.first()"));
    EXPECT_TRUE(Fails("m.begin().equal()"));
    EXPECT_TRUE(Boolean("m.begin().getPointer() !== undefined && m.getPointer() !== undefined"));
    EXPECT_EQ("{\"1\":\"one\",\"2\":\"two\"}", Text("m.toJson()"));
    EXPECT_TRUE(Boolean("m.fromJson() === undefined && m.size() === 2"));
    EXPECT_TRUE(Boolean("m.removeValue(1); !m.hasValue(1) && m.size() === 1"));
    // assign from another map, then clear.
    CDataTypeHashMap* other = NewMap("int32", "string");
    ASSERT_EQ(AW_OK, other->Insert(Int(9), Str("nine")));
    Expose("o", other);
    EXPECT_TRUE(Boolean("m.assign(o); m.size() === 1 && m.getValue(9).toString() === 'nine'"));
    EXPECT_TRUE(Fails("m.assign()"));
    EXPECT_TRUE(Boolean("m.clear(); m.size() === 0 && m.toJson() === '{}'"));
    // The natives check their class: size yields 0 and fails on another value.
    CDataTypeString* text = Str("s");
    Expose("s", text);
    EXPECT_TRUE(Fails("m.size.call(s)"));
    EXPECT_TRUE(Fails("m.clear.call(s)"));
    EXPECT_TRUE(Fails("m.hasValue.call(s, 1)"));
    m_pEngine->DestroyDataType(other);
    m_pEngine->DestroyDataType(text);
    m_pEngine->DestroyDataType(map);
    // Over a destroyed map every native fails.
    EXPECT_TRUE(Fails("m.toJson()"));
    EXPECT_TRUE(Fails("m.addValue(1, 'x')"));
}

}  // namespace
