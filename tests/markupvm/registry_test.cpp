// The value-type registry, the engine's object map, reference counting,
// own pointer values and SplitString.
#include "MarkupvmTestHarness.h"

#include <set>
#include <thread>

#include "engine/StringUtils.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypePointer.h"
#include "values/DataTypeString.h"

namespace {

class RegistryTest : public MarkupvmTest {};

// Each id here must give nullptr from CreateDataType and leave nothing registered. The list
// includes 53, which the registry names "max", and 54, for which GetTypeName returns nullptr (both
// checked below), so both ends of the table are covered along with negative ids and ids the
// registry has no class for.
TEST_F(RegistryTest, IdsWithoutAClassAndIdsOutsideTheTableMakeNothing) {
    for (int id : {-1, 0, 28, 29, 32, 33, 37, 43, 53, 54, 1000}) {
        EXPECT_EQ(nullptr, m_pEngine->CreateDataType(id)) << id;
    }
    // A refused id must not leave a half-made object in the map.
    EXPECT_EQ(0u, m_pEngine->GetObjectCount());
}

// The engine's own classes go through the same CreateDataType path as plain values. Each object
// made is registered under its new id and must be taken out again by DestroyDataType.
TEST_F(RegistryTest, TheEngineRegistersItsEventRunContextAndClassObjects) {
    const struct {
        int id;
        const char* name;
    } cases[] = {{2, "event"},  {3, "vm"},         {4, "context"},
                 {6, "class"},  {50, "waittimer"}, {51, "session"}};
    for (const auto& c : cases) {
        CValueObject* made = m_pEngine->CreateDataType(c.id);
        ASSERT_NE(nullptr, made) << c.name;
        EXPECT_EQ(c.id, made->GetTypeId());
        // An instance's name need not be its registry name. Id 50 reads "waittimer" here, but
        // GetTypeName(50) is "waitertimer", and only the registry name creates one by name.
        EXPECT_EQ(CAWString(c.name), made->GetTypeName());
        // FindObject returning this very pointer shows that creation alone registers the object.
        EXPECT_EQ(made, m_pEngine->FindObject(made->GetObjectId()));
        m_pEngine->DestroyDataType(made);
    }
    EXPECT_EQ(0u, m_pEngine->GetObjectCount());
}

// For each library value type, creation by id and creation by registry name must both succeed and
// agree on the id. For these types, unlike the engine classes above, the instance's name equals
// the registry name.
TEST_F(RegistryTest, EveryTypeOfThisLibraryCarriesItsIdAndName) {
    const struct {
        int id;
        const char* name;
    } cases[] = {{7, "int8"},    {8, "int16"},    {9, "int32"},   {10, "int64"}, {11, "uint8"},
                 {12, "uint16"}, {13, "uint32"},  {14, "uint64"}, {15, "long"},  {16, "string"},
                 {44, "bytes"},  {47, "pointer"}, {52, "null"}};
    for (const auto& c : cases) {
        CValueObject* byId = m_pEngine->CreateDataType(c.id);
        CValueObject* byName = m_pEngine->CreateDataTypeByName(c.name);
        ASSERT_NE(nullptr, byId) << c.name;
        ASSERT_NE(nullptr, byName) << c.name;
        EXPECT_EQ(c.id, byId->GetTypeId());
        EXPECT_EQ(c.id, byName->GetTypeId());
        EXPECT_STREQ(c.name, byId->GetTypeName().c_str());
        // IsDataType tells library values apart from engine objects; the timer object below
        // reports false.
        EXPECT_TRUE(byId->IsDataType());
        EXPECT_TRUE(byId->IsValid());
        EXPECT_EQ(m_pEngine, byId->GetEngine());
        m_pEngine->DestroyDataType(byId);
        m_pEngine->DestroyDataType(byName);
    }
    // GetTypeName is static and reads the registry table by id without an engine. Past the last
    // entry it returns nullptr, not an empty string, so callers must check before using it.
    EXPECT_STREQ("timeobject", CValueObjectManager::GetTypeName(49));
    EXPECT_STREQ("waitertimer", CValueObjectManager::GetTypeName(50));
    EXPECT_STREQ("max", CValueObjectManager::GetTypeName(53));
    EXPECT_EQ(nullptr, CValueObjectManager::GetTypeName(54));
}

// Name lookup matches whole names exactly, with no case folding or trimming. Instance names such
// as "waittimer" and "timerobject" are not registry names, and the table's "max" entry is refused
// by name just as id 53 is refused by id.
TEST_F(RegistryTest, NamesAreExactAndTheEndsOfTheTableAreRefused) {
    for (const char* name :
         {"errortype", "max", "", "Int8", "INT8", "timerobject", "waittimer", "longmap", "int 8"}) {
        EXPECT_EQ(nullptr, m_pEngine->CreateDataTypeByName(name)) << name;
    }
}

// An engine object class the engine adds later: the registry makes it once
// its factory is registered, under its registry name.
class CFakeWaiterTimer : public CValueObject {
public:
    explicit CFakeWaiterTimer(CMarkupvm* engine)
        : CValueObject(engine, VALUE_TYPE_WAITERTIMER, "waitertimer") {}
};

// RegisterFactory answers AW_ERROR_INVALID_ARG for id 0, for the end id 53 and for a null factory.
// It answers AW_ERROR_FOUND for any id that already has a factory: a library type like INT8, or
// the timer classes the engine registered itself.
TEST_F(RegistryTest, TheEngineRegistersFactoriesOfItsOwnObjects) {
    CValueObjectManager& manager = m_pEngine->GetValueObjectManager();
    // The factory gets the manager and builds through the manager's engine.
    PFN_ValueObjectFactory factory = [](CValueObjectManager* m) -> CValueObject* {
        return new CFakeWaiterTimer(m->GetEngine());
    };
    EXPECT_EQ(AW_ERROR_INVALID_ARG, manager.RegisterFactory(0, factory));
    EXPECT_EQ(AW_ERROR_INVALID_ARG, manager.RegisterFactory(53, factory));
    EXPECT_EQ(AW_ERROR_INVALID_ARG, manager.RegisterFactory(50, nullptr));
    EXPECT_EQ(AW_ERROR_FOUND, manager.RegisterFactory(VALUE_TYPE_INT8, factory));
    // The engine made its timer objects' factory already.
    EXPECT_EQ(AW_ERROR_FOUND, manager.RegisterFactory(VALUE_TYPE_TIMEOBJECT, factory));
    // ... and its wait timers' one.
    EXPECT_EQ(AW_ERROR_FOUND, manager.RegisterFactory(VALUE_TYPE_WAITERTIMER, factory));

    // This object comes from the engine's factory, since the test's own registration was refused.
    CValueObject* waiter = m_pEngine->CreateDataTypeByName("waitertimer");
    ASSERT_NE(nullptr, waiter);
    EXPECT_EQ(50, waiter->GetTypeId());
    waiter->Destroy();

    CValueObject* timer = m_pEngine->CreateDataTypeByName("timeobject");
    ASSERT_NE(nullptr, timer);
    EXPECT_EQ(49, timer->GetTypeId());
    // The instance calls itself "timerobject" while the registry calls id 49 "timeobject". Only
    // the latter name creates one.
    EXPECT_STREQ("timerobject", timer->GetTypeName().c_str());
    EXPECT_FALSE(timer->IsDataType());
    EXPECT_EQ(nullptr, m_pEngine->CreateDataTypeByName("timerobject"));
    timer->Destroy();
}

// In a fresh engine, ids start at 1 and grow by one per registration. A value with id 0 is one
// that is not registered (see the stack value below).
TEST_F(RegistryTest, ObjectIdsCountFromOneAndTheMapFollowsDestruction) {
    CValueObject* first = m_pEngine->CreateDataType(VALUE_TYPE_INT32);
    CValueObject* second = m_pEngine->CreateDataType(VALUE_TYPE_STRING);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(1u, first->GetObjectId());
    EXPECT_EQ(2u, second->GetObjectId());
    EXPECT_EQ(first, m_pEngine->FindObject(1));
    EXPECT_EQ(second, m_pEngine->FindObject(2));
    EXPECT_EQ(2u, m_pEngine->GetObjectCount());

    m_pEngine->DestroyDataType(first);
    EXPECT_EQ(nullptr, m_pEngine->FindObject(1));
    // IsLiveObject checks the pointer and the id together. It answers false once the id has left
    // the map, even though the caller still holds the old pointer.
    EXPECT_FALSE(m_pEngine->IsLiveObject(first, 1));
    EXPECT_TRUE(m_pEngine->IsLiveObject(second, 2));
    // An id never names another value later.
    CValueObject* third = m_pEngine->CreateDataType(VALUE_TYPE_INT32);
    // Ids are not reused: id 1 was freed, yet the next value gets 3.
    EXPECT_EQ(3u, third->GetObjectId());
    m_pEngine->DestroyDataType(second);
    m_pEngine->DestroyDataType(third);
    // DestroyDataType must accept nullptr and do nothing.
    m_pEngine->DestroyDataType(nullptr);
}

// The reference count goes up and down from zero, and the release that reaches zero destroys a
// registered value. Trace: one add gives 1 and one release gives 0, so the value is gone. Two adds
// give 2, one release gives 1 and the value stays findable, and a second release gives 0 and
// removes it.
TEST_F(RegistryTest, LastReleaseDestroysARegisteredValue) {
    CValueObject* value = m_pEngine->CreateDataType(VALUE_TYPE_INT16);
    uint64_t id = value->GetObjectId();
    EXPECT_EQ(1u, value->AddReference());
    EXPECT_EQ(0u, value->ReleaseReference());
    // value dangles from here on, so only the saved id is used to check.
    EXPECT_EQ(nullptr, m_pEngine->FindObject(id));

    value = m_pEngine->CreateDataType(VALUE_TYPE_INT16);
    id = value->GetObjectId();
    value->AddReference();
    value->AddReference();
    EXPECT_EQ(1u, value->ReleaseReference());
    EXPECT_EQ(value, m_pEngine->FindObject(id));
    EXPECT_EQ(0u, value->ReleaseReference());
    EXPECT_EQ(nullptr, m_pEngine->FindObject(id));
}

// With no engine, a release to zero does not destroy the value and no pointer value can be made.
// The caller must call Destroy itself.
TEST_F(RegistryTest, ValuesWithoutEngineLiveOnTheirOwn) {
    CDataTypeInt32* value = new CDataTypeInt32(nullptr);
    value->AddReference();
    EXPECT_EQ(0u, value->ReleaseReference());
    EXPECT_TRUE(value->IsValid());
    EXPECT_EQ(nullptr, value->GetPointer());
    value->Destroy();
}

// GetPointer makes the pointer value lazily and registers it as a second object (count 2). Later
// calls return the same pointer, which leads back to its value. Destroying the value takes the
// pointer with it, bringing the count back to zero.
TEST_F(RegistryTest, OwnPointerValueIsMadeOnceAndDiesWithItsValue) {
    CValueObject* value = m_pEngine->CreateDataType(VALUE_TYPE_UINT8);
    CDataTypePointer* pointer = value->GetPointer();
    ASSERT_NE(nullptr, pointer);
    EXPECT_EQ(pointer, value->GetPointer());
    EXPECT_EQ(value, pointer->GetValue());
    uint64_t pointerId = pointer->GetObjectId();
    EXPECT_EQ(pointer, m_pEngine->FindObject(pointerId));
    EXPECT_EQ(2u, m_pEngine->GetObjectCount());
    value->Destroy();
    EXPECT_EQ(nullptr, m_pEngine->FindObject(pointerId));
    EXPECT_EQ(0u, m_pEngine->GetObjectCount());
}

// Destroying the pointer value directly must detach it from its value, so that GetPointer builds a
// fresh one and the value's own destruction frees only that one.
TEST_F(RegistryTest, AnOwnPointerValueDestroyedDirectlyIsNotFreedTwice) {
    CValueObject* value = m_pEngine->CreateDataType(VALUE_TYPE_INT64);
    CDataTypePointer* pointer = value->GetPointer();
    ASSERT_NE(nullptr, pointer);
    pointer->Destroy();
    CDataTypePointer* again = value->GetPointer();
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(value, again->GetValue());
    again->Destroy();
    // Under ASan a second free of either pointer value would be reported.
    value->Destroy();
    EXPECT_EQ(0u, m_pEngine->GetObjectCount());
}

// UnInit on the manager does not drop the factories: creating a value by name still works
// afterwards.
TEST_F(RegistryTest, UnInitLeavesTheRegistryWorking) {
    m_pEngine->GetValueObjectManager().UnInit();
    CValueObject* value = m_pEngine->CreateDataTypeByName("string");
    ASSERT_NE(nullptr, value);
    value->Destroy();
}

// A value built on the stack starts unregistered (id 0). Asking for its pointer registers it, and
// leaving the block runs its destructor, which must take both it and its pointer value out of the
// map, as the zero count shows.
TEST_F(RegistryTest, DirectValuesLeaveTheMapWhenTheyDie) {
    {
        CDataTypeString direct(m_pEngine);
        EXPECT_EQ(0u, direct.GetObjectId());
        CDataTypePointer* pointer = direct.GetPointer();
        ASSERT_NE(nullptr, pointer);
        // Aiming a pointer at it made it findable by an id.
        EXPECT_NE(0u, direct.GetObjectId());
        EXPECT_EQ(&direct, m_pEngine->FindObject(direct.GetObjectId()));
    }
    EXPECT_EQ(0u, m_pEngine->GetObjectCount());
}

// Four threads each register 2000 stack values at the same time. All 8000 ids must differ, each
// lookup made right after registration must find its own value, and each destructor unregisters
// its value so the map ends empty. Each thread writes only its own ids[t], so the vectors need no
// lock.
TEST_F(RegistryTest, TheObjectMapServesSeveralThreads) {
    const int kThreads = 4, kPerThread = 2000;
    std::vector<std::vector<uint64_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &ids] {
            for (int i = 0; i < kPerThread; ++i) {
                CDataTypeInt32 value(m_pEngine);
                m_pEngine->RegisterObject(&value);
                ids[t].push_back(value.GetObjectId());
                if (m_pEngine->FindObject(value.GetObjectId()) != &value) {
                    ADD_FAILURE() << "lookup lost a value";
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::set<uint64_t> unique;
    for (const auto& list : ids) {
        unique.insert(list.begin(), list.end());
    }
    EXPECT_EQ(static_cast<size_t>(kThreads * kPerThread), unique.size());
    EXPECT_EQ(0u, m_pEngine->GetObjectCount());
}

// SplitString appends to the vector it is given; the "kept" entry must survive at index 0. It
// keeps empty parts before and between separators but drops a single trailing empty part. Empty
// text yields nothing, a multi-character separator matches as a whole, and an empty separator
// returns the whole text.
TEST(SplitStringTest, PartsBetweenSeparators) {
    const struct {
        const char* text;
        const char* separator;
        std::vector<std::string> parts;
    } cases[] = {
        {"a/b/c", "/", {"a", "b", "c"}},
        {"a//b", "/", {"a", "", "b"}},
        {"/a", "/", {"", "a"}},
        {"a/", "/", {"a"}},
        {"a,b,", ",", {"a", "b"}},
        {"", ",", {}},
        {"abc", "|", {"abc"}},
        {"a||b||", "||", {"a", "b"}},
        {"abc", "", {"abc"}},
    };
    for (const auto& c : cases) {
        CAWStringVector out;
        out.push_back("kept");
        SplitString(c.text, out, c.separator);
        // The size is one more than the expected parts because of the entry placed there before
        // the call.
        ASSERT_EQ(c.parts.size() + 1, out.size()) << c.text;
        EXPECT_STREQ("kept", out[0].c_str());
        for (size_t i = 0; i < c.parts.size(); ++i) {
            EXPECT_EQ(c.parts[i], std::string(out[i + 1].c_str(), out[i + 1].size())) << c.text;
        }
    }
}

}  // namespace
