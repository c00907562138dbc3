// Pointer and null values, and what a pointer does when its target dies.
#include "MarkupvmTestHarness.h"

#include "values/DataTypeInteger.h"
#include "values/DataTypePointer.h"
#include "values/DataTypeString.h"

namespace {

// Adds nothing to MarkupvmTest; Create and m_pEngine come from that harness.
class PointerTest : public MarkupvmTest {};

// A null value leaves any value it is assigned to unchanged, and as a target it accepts any real
// value and equals anything that is not nullptr.
TEST_F(PointerTest, NullValueIsAcceptedEverywhereAndEqualsAnything) {
    CDataTypeNull* nothing = Create<CDataTypeNull>(VALUE_TYPE_NULL);
    CDataTypeInt32 five(m_pEngine);
    five.SetValue(5);
    // The string is built with no engine, unlike five, and its assignment from null still
    // succeeds.
    CDataTypeString text(nullptr);
    text.SetValue("t");
    CDataTypePointer* pointer = Create<CDataTypePointer>(VALUE_TYPE_POINTER);
    pointer->SetValue(&five);

    // Each Assign(nothing) returns AW_OK, yet the GetValue checks after it show that the value,
    // the text and the pointer's target all stay as before.
    EXPECT_EQ(AW_OK, five.Assign(nothing));
    EXPECT_EQ(5, five.GetValue());
    EXPECT_EQ(AW_OK, text.Assign(nothing));
    EXPECT_STREQ("t", text.GetValue());
    EXPECT_EQ(AW_OK, pointer->Assign(nothing));
    EXPECT_EQ(&five, pointer->GetValue());

    EXPECT_EQ(AW_OK, nothing->Assign(&five));
    // Assign into the null value fails only for a nullptr argument, even though any real value is
    // taken.
    EXPECT_EQ(AW_ERROR_FAILURE, nothing->Assign(nullptr));
    EXPECT_TRUE(nothing->Equal(&five));
    EXPECT_TRUE(nothing->Equal(&text));
    CDataTypeNull other(nullptr);
    EXPECT_TRUE(nothing->Equal(&other));
    // Equal is true for any other value, null or not, but false for nullptr.
    EXPECT_FALSE(nothing->Equal(nullptr));

    CValueObject* clone = nothing->Clone();
    ASSERT_NE(nullptr, clone);
    EXPECT_EQ(VALUE_TYPE_NULL, clone->GetTypeId());
    clone->Destroy();
    // The pointer is destroyed while five, a stack value it targets, is still alive.
    pointer->Destroy();
    nothing->Destroy();
}

// Two pointers are equal when their targets match, including when both have none.
TEST_F(PointerTest, PointersCompareByTarget) {
    CDataTypeInt32* target = Create<CDataTypeInt32>(VALUE_TYPE_INT32);
    CDataTypePointer* a = Create<CDataTypePointer>(VALUE_TYPE_POINTER);
    CDataTypePointer* b = Create<CDataTypePointer>(VALUE_TYPE_POINTER);
    EXPECT_TRUE(a->Equal(b));  // both without target
    a->SetValue(target);
    EXPECT_FALSE(a->Equal(b));
    EXPECT_EQ(AW_OK, b->Assign(a));
    EXPECT_TRUE(a->Equal(b));
    // A pointer never equals its own target; only another pointer can match it.
    EXPECT_FALSE(a->Equal(target));
    // A non-pointer or nullptr source is refused, and the GetValue check shows that the refused
    // Assign left b's target as it was.
    EXPECT_EQ(AW_ERROR_FAILURE, b->Assign(target));
    EXPECT_EQ(AW_ERROR_FAILURE, b->Assign(nullptr));
    EXPECT_EQ(target, b->GetValue());

    // Evaluate names the pointer "p"; the clone then carries both that name and the target.
    ASSERT_EQ(AW_OK, a->Evaluate(nullptr, "p", "", "", "", ""));
    CValueObject* clone = a->Clone();
    ASSERT_NE(nullptr, clone);
    EXPECT_EQ(target, static_cast<CDataTypePointer*>(clone)->GetValue());
    EXPECT_STREQ("p", static_cast<CDataTypePointer*>(clone)->GetName().c_str());

    // Reset clears both the target and the name.
    a->Reset();
    EXPECT_EQ(nullptr, a->GetValue());
    EXPECT_TRUE(a->GetName().empty());
    clone->Destroy();
    a->Destroy();
    b->Destroy();
    target->Destroy();
}

TEST_F(PointerTest, APointerToADestroyedValueActsAsWithoutTarget) {
    CDataTypeString* target = Create<CDataTypeString>(VALUE_TYPE_STRING);
    CDataTypePointer* declared = Create<CDataTypePointer>(VALUE_TYPE_POINTER);
    declared->SetValue(target);
    CValueObject* copy = declared->Clone();
    CDataTypePointer* empty = Create<CDataTypePointer>(VALUE_TYPE_POINTER);
    EXPECT_FALSE(declared->Equal(empty));

    // Destroying the target clears it for the pointer and for the clone made earlier, so the
    // pointer now equals one that never had a target.
    target->Destroy();
    EXPECT_EQ(nullptr, declared->GetValue());
    EXPECT_EQ(nullptr, static_cast<CDataTypePointer*>(copy)->GetValue());
    EXPECT_TRUE(declared->Equal(empty));
    // A new value, even at the same address, is not the old target.
    CDataTypeString* next = Create<CDataTypeString>(VALUE_TYPE_STRING);
    // A value created after the destroy, possibly at the freed address, is not taken up as the old
    // target.
    EXPECT_EQ(nullptr, declared->GetValue());
    next->Destroy();
    copy->Destroy();
    empty->Destroy();
    declared->Destroy();
}

// SetValue with a value built without an engine leaves the pointer with no target, and no error is
// returned.
TEST_F(PointerTest, ATargetWithoutEngineIsNotKept) {
    CDataTypeInt8 loose(nullptr);
    CDataTypePointer* pointer = Create<CDataTypePointer>(VALUE_TYPE_POINTER);
    pointer->SetValue(&loose);
    EXPECT_EQ(nullptr, pointer->GetValue());
    pointer->Destroy();
}

}  // namespace
