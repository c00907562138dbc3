// The untyped variable: declarations, conversions between its kinds and the
// other value types, its stream form, counted references to held objects,
// copies of variables that hold themselves, and its script natives.
#include "MarkupvmTestHarness.h"

#include <cmath>
#include <sstream>
#include <string>

#include "nimbbase/AWMessageBlock.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeObject.h"
#include "values/DataTypeParams.h"
#include "values/DataTypePointer.h"
#include "values/DataTypeString.h"
#include "values/DataTypeVariable.h"

namespace {

// Var creates an untyped variable through the harness. Lives asks the engine whether the value
// with the given id is still live. Str copies the text together with its size, so embedded zero
// bytes survive.
class VariableTest : public MarkupvmTest {
protected:
    CDataTypeVariable* Var() { return Create<CDataTypeVariable>(VALUE_TYPE_VARIABLE); }
    bool Lives(CValueObject* value, uint64_t id) { return m_pEngine->IsLiveObject(value, id); }
    static std::string Str(const CAWString& s) { return std::string(s.data(), s.size()); }

    // Streams the variable into a 128-byte block and checks the return code. It returns whatever
    // bytes were written even when streaming failed, so the tests can check partial output.
    std::string Encode(CDataTypeVariable* v, int expect) {
        CAWMessageBlock block(128);
        CValueByteStream out(block);
        EXPECT_EQ(expect, v->StreamTo(out));
        return std::string(block.GetTopLevelReadPtr(), block.GetTopLevelLength());
    }
};

// The type name picks the kind. "STRING", "Strings" and "s" all pick string, "l" picks long and
// "d" picks double. An empty or unknown type name gives the void kind, whose text is empty
// whatever the value was. A double prints with six decimals, so 2.5 reads "2.500000". A boolean
// declared with "'yes'" reads false.
TEST_F(VariableTest, DeclarationChoosesTheKindByTheTypeName) {
    const struct {
        const char* type;
        const char* value;
        int kind;
        const char* text;
    } cases[] = {{"STRING", "12", CDataTypeVariable::KIND_STRING, "12"},
                 {"l", "12", CDataTypeVariable::KIND_LONG, "12"},
                 {"", "12", CDataTypeVariable::KIND_VOID, ""},
                 {"Strings", "'ab'", CDataTypeVariable::KIND_STRING, "ab"},
                 {"s", "true", CDataTypeVariable::KIND_STRING, "true"},
                 {"d", "2.5", CDataTypeVariable::KIND_DOUBLE, "2.500000"},
                 {"boolean", "'yes'", CDataTypeVariable::KIND_BOOLEAN, "false"},
                 {"params", "", CDataTypeVariable::KIND_PARAMS, ""},
                 {"object", "", CDataTypeVariable::KIND_OBJECT, ""},
                 {"whatever", "7", CDataTypeVariable::KIND_VOID, ""}};
    for (const auto& c : cases) {
        CDataTypeVariable* v = Var();
        ASSERT_EQ(AW_OK, v->Evaluate(m_pContext, "v", c.value, "", c.type, "")) << c.type;
        EXPECT_EQ(c.kind, v->GetKind()) << c.type;
        EXPECT_EQ(c.text, Str(v->GetString())) << c.type;
        v->Destroy();
    }
    CDataTypeVariable* v = Var();
    // Declaring without a name fails, and so does a value text that does not evaluate.
    EXPECT_EQ(AW_ERROR_FAILURE, v->Evaluate(m_pContext, "", "1", "", "long", ""));
    EXPECT_EQ(AW_ERROR_FAILURE, v->Evaluate(m_pContext, "v", "no_such_name(", "", "long", ""));
    v->Destroy();
}

// The truth of a text is not a plain prefix or whole-word test. "truex", "TR" and "y" are true,
// while "yes" and "1" are false.
TEST_F(VariableTest, ConversionsBetweenKinds) {
    CDataTypeVariable* v = Var();
    const struct {
        const char* text;
        bool truth;
    } truths[] = {{"t", true}, {"TRUE", true}, {"truex", true},    {"Y", true},
                  {"y", true}, {"TR", true},   {"yes", false},     {"1", false},
                  {"", false}, {"f", false},   {"truefalse", true}};
    for (const auto& c : truths) {
        v->SetString(c.text);
        EXPECT_EQ(c.truth, v->GetBoolean()) << c.text;
    }
    // A long converts to double exactly, and a double converts to long by dropping the fraction,
    // so 2.9 gives 2. -1e20 and NaN both give INT32_MIN, and NaN counts as true. A text converts
    // by its leading digits, so "12abc" gives 12. Larger numbers keep their low 32 bits:
    // 99999999999 is 23 * 4294967296 + 1215752191, so it reads as 1215752191.
    v->SetLong(7);
    EXPECT_TRUE(v->GetBoolean());
    EXPECT_EQ(7.0, v->GetDouble());
    v->SetDouble(2.9);
    EXPECT_EQ(2, v->GetLong());
    EXPECT_EQ("2.900000", Str(v->GetString()));
    v->SetDouble(-1e20);
    EXPECT_EQ(INT32_MIN, v->GetLong());
    v->SetDouble(std::nan(""));
    EXPECT_TRUE(v->GetBoolean());
    EXPECT_EQ(INT32_MIN, v->GetLong());
    v->SetString("12abc");
    EXPECT_EQ(12, v->GetLong());
    v->SetString("99999999999");
    EXPECT_EQ(static_cast<int32_t>(99999999999LL & 0xFFFFFFFF), v->GetLong());
    // A cleared variable reads as -1 for both numeric getters, false as a boolean and empty text.
    v->Clear();
    EXPECT_EQ(-1, v->GetLong());
    EXPECT_EQ(-1.0, v->GetDouble());
    EXPECT_FALSE(v->GetBoolean());
    EXPECT_EQ("", Str(v->GetString()));

    // Other types take a variable's content through their own getters.
    v->SetString("41");
    CDataTypeString s(nullptr);
    CDataTypeInt16 i(nullptr);
    CDataTypeDouble d(nullptr);
    CDataTypeBoolean b(nullptr);
    EXPECT_EQ(AW_OK, s.Assign(v));
    EXPECT_EQ("41", std::string(s.GetValue()));
    EXPECT_EQ(AW_OK, i.Assign(v));
    EXPECT_EQ(41, i.GetValue());
    EXPECT_EQ(AW_OK, d.Assign(v));
    EXPECT_EQ(41.0, d.GetValue());
    EXPECT_EQ(AW_OK, b.Assign(v));
    EXPECT_FALSE(b.IsTrue());
    v->Destroy();
}

// Assign fails for a null pointer and for a null value. A uint32 becomes the long kind and wraps,
// so 4000000000 reads back as 4000000000 - 4294967296 = -294967296.
TEST_F(VariableTest, AssignmentAndEquality) {
    CDataTypeVariable* v = Var();
    CDataTypeString s(nullptr);
    s.SetValue("x");
    CDataTypeDouble d(nullptr);
    d.SetValue(0.5);
    CDataTypeBoolean b(nullptr);
    b.SetValue(1);
    CDataTypeUInt32 u(nullptr);
    u.SetValue(4000000000u);
    CDataTypeNull null(nullptr);
    EXPECT_EQ(AW_ERROR_FAILURE, v->Assign(nullptr));
    EXPECT_EQ(AW_ERROR_FAILURE, v->Assign(&null));
    EXPECT_EQ(AW_OK, v->Assign(&s));
    EXPECT_EQ(CDataTypeVariable::KIND_STRING, v->GetKind());
    EXPECT_TRUE(v->Equal(&s));
    EXPECT_FALSE(v->Equal(&d));
    EXPECT_EQ(AW_OK, v->Assign(&d));
    EXPECT_TRUE(v->Equal(&d));
    EXPECT_EQ(AW_OK, v->Assign(&b));
    EXPECT_TRUE(v->Equal(&b));
    EXPECT_EQ(AW_OK, v->Assign(&u));
    EXPECT_EQ(CDataTypeVariable::KIND_LONG, v->GetKind());
    EXPECT_EQ(static_cast<int32_t>(4000000000u), v->GetLong());
    EXPECT_TRUE(v->Equal(&u));

    // Assigning from another variable copies its text and also its name. Clone returns a new
    // variable with the same text, which the caller destroys.
    CDataTypeVariable* w = Var();
    w->Evaluate(nullptr, "wname", "", "", "", "");
    w->SetString("copied");
    EXPECT_FALSE(v->Equal(w)) << "a variable never equals a variable";
    EXPECT_EQ(AW_OK, v->Assign(w));
    EXPECT_EQ("copied", Str(v->GetString()));
    EXPECT_EQ("wname", Str(v->GetName())) << "the name comes along";
    CValueObject* clone = w->Clone();
    ASSERT_NE(nullptr, clone);
    EXPECT_EQ(VALUE_TYPE_VARIABLE, clone->GetTypeId());
    EXPECT_EQ("copied", Str(static_cast<CDataTypeVariable*>(clone)->GetString()));
    clone->Destroy();

    // A parameter set makes the variable of kind params.
    CDataTypeParams* p = Create<CDataTypeParams>(VALUE_TYPE_PARAMS);
    // Assigning from a parameter set gives the params kind with both entries. Equal against that
    // parameter set is still false.
    p->GetIParams()->SetParam("a", CAWString("1"));
    p->GetIParams()->SetParam("b", CAWString("2"));
    EXPECT_EQ(AW_OK, v->Assign(p));
    EXPECT_EQ(CDataTypeVariable::KIND_PARAMS, v->GetKind());
    ASSERT_NE(nullptr, v->GetParams());
    EXPECT_EQ(2u, v->GetParams()->GetParamCount());
    EXPECT_FALSE(v->Equal(p));
    p->Destroy();
    w->Destroy();
    v->Destroy();
}

// An object value can be assigned only after the variable is declared with the object kind. The
// variable then holds a counted reference to the target s, so destroying the CDataTypeObject
// leaves s alive. Clone adds another reference. SetLong drops v's reference, and s lives on
// through the copy. Destroying the copy releases the last reference and frees s.
TEST_F(VariableTest, ObjectKindHoldsACountedReference) {
    CDataTypeString* s = Create<CDataTypeString>(VALUE_TYPE_STRING);
    uint64_t id = s->GetObjectId();
    CDataTypeObject* o = Create<CDataTypeObject>(VALUE_TYPE_OBJECT);
    o->SetValue(s);
    CDataTypeVariable* v = Var();
    EXPECT_EQ(AW_ERROR_FAILURE, v->Assign(o)) << "a void variable takes no object value";
    ASSERT_EQ(AW_OK, v->Evaluate(nullptr, "v", "", "", "object", ""));
    ASSERT_EQ(AW_OK, v->Assign(o));
    EXPECT_EQ(s, v->GetObject());
    EXPECT_TRUE(v->Equal(o));
    o->Destroy();
    EXPECT_TRUE(Lives(s, id)) << "the variable's reference keeps it";
    CValueObject* copy = v->Clone();
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(s, static_cast<CDataTypeVariable*>(copy)->GetObject());
    v->SetLong(1);
    EXPECT_TRUE(Lives(s, id));
    copy->Destroy();
    EXPECT_FALSE(Lives(s, id)) << "the last reference went with the copy";

    // A held value destroyed elsewhere is forgotten, not touched.
    CDataTypeString* t = Create<CDataTypeString>(VALUE_TYPE_STRING);
    // When the held value is destroyed elsewhere, GetObject reports null. Copying from such a
    // variable gives the long kind with value 0.
    v->SetObject(t);
    t->Destroy();
    EXPECT_EQ(nullptr, v->GetObject());
    CDataTypeVariable* w = Var();
    w->Copy(v);
    EXPECT_EQ(CDataTypeVariable::KIND_LONG, w->GetKind()) << "an invalid object copies as 0";
    EXPECT_EQ(0, w->GetLong());
    w->Destroy();
    v->Destroy();
}

// Copying from variables that hold themselves must finish. Copying self gives the object kind
// pointing at self. Copying c, which holds a while a and b hold each other, also stops at the
// object kind. A chain ending in a variable that holds no object is followed to that variable, so
// target gets "end". Clone of self and Copy of self into itself must also return.
TEST_F(VariableTest, CopyingVariablesThatHoldThemselvesEnds) {
    CDataTypeVariable* self = Var();
    self->SetObject(self);
    CDataTypeVariable* a = Var();
    CDataTypeVariable* b = Var();
    a->SetObject(b);
    b->SetObject(a);
    CDataTypeVariable* c = Var();
    c->SetObject(a);
    CDataTypeVariable* end = Var();
    end->SetString("end");
    CDataTypeVariable* chain = Var();
    chain->SetObject(end);

    CDataTypeVariable* target = Var();
    target->Copy(self);
    EXPECT_EQ(CDataTypeVariable::KIND_OBJECT, target->GetKind());
    EXPECT_EQ(self, target->GetObject());
    target->Copy(c);
    EXPECT_EQ(CDataTypeVariable::KIND_OBJECT, target->GetKind());
    target->Copy(chain);
    EXPECT_EQ("end", Str(target->GetString())) << "a chain is followed to its end";
    CValueObject* clone = self->Clone();
    ASSERT_NE(nullptr, clone);
    clone->Destroy();
    self->Copy(self);
    for (CDataTypeVariable* v : {self, a, b, c, end, chain, target}) {
        v->Destroy();
    }
}

// The long 258 is checked byte for byte: two leading bytes, then the value's four bytes with the
// high byte first (00 00 01 02). For each kind, GetStreamSize must equal the number of bytes
// written, and reading them back restores the kind. A double comes back as exactly 2.9.
TEST_F(VariableTest, StreamFormAndItsSize) {
    CDataTypeVariable* v = Var();
    v->SetLong(258);
    EXPECT_EQ(std::string("\x00\x01\x00\x00\x01\x02", 6), Encode(v, AW_OK));
    const int kinds[] = {CDataTypeVariable::KIND_LONG, CDataTypeVariable::KIND_DOUBLE,
                         CDataTypeVariable::KIND_BOOLEAN, CDataTypeVariable::KIND_STRING};
    for (int kind : kinds) {
        switch (kind) {
            case CDataTypeVariable::KIND_LONG:
                v->SetLong(-5);
                break;
            case CDataTypeVariable::KIND_DOUBLE:
                v->SetDouble(2.9);
                break;
            case CDataTypeVariable::KIND_BOOLEAN:
                v->SetBoolean(1);
                break;
            default:
                v->SetString(CAWString("ab\0cd", 5));
                break;
        }
        std::string wire = Encode(v, AW_OK);
        EXPECT_EQ(v->GetStreamSize(), wire.size()) << "kind " << kind;
        // Wraps the bytes that were written in a new block, so they can be read back.
        CAWMessageBlock block(wire.size(), wire.data(), 0, wire.size());
        CValueByteStream in(block);
        CDataTypeVariable* back = Var();
        ASSERT_EQ(AW_OK, back->StreamFrom(in));
        EXPECT_EQ(kind, back->GetKind());
        if (kind == CDataTypeVariable::KIND_STRING) {
            EXPECT_EQ("ab", Str(back->GetString())) << "a text ends at its first zero byte";
        } else {
            EXPECT_EQ(Str(v->GetString()), Str(back->GetString()));
        }
        EXPECT_EQ(kind == CDataTypeVariable::KIND_DOUBLE ? 2.9 : v->GetDouble(), back->GetDouble())
            << "the double keeps its fraction";
        back->Destroy();
    }
    // The params kind does not stream: StreamTo returns AW_ERROR_UNEXPECTED after writing only the
    // two leading bytes, and GetStreamSize reports 2 to match. A text of 40000 characters also
    // fails with just those two bytes written.
    v->BecomeParams();
    EXPECT_EQ(std::string("\x00\x05", 2), Encode(v, AW_ERROR_UNEXPECTED));
    EXPECT_EQ(2u, v->GetStreamSize());
    v->SetString(CAWString(std::string(40000, 'x').c_str()));
    EXPECT_EQ(2u, Encode(v, AW_ERROR_FAILURE).size()) << "a text too long for its length field";
    EXPECT_EQ(2u, v->GetStreamSize());

    // Unknown kinds and short payloads leave the variable as it was.
    v->SetLong(77);
    const std::string bad[] = {std::string("\x00\x09", 2), std::string("\x00\x01\x00", 3),
                               std::string("\x00\x04\x00\x05"
                                           "ab",
                                           6),
                               std::string("\x00", 1)};
    // Any code other than AW_OK counts as a failed read. The value must stay 77 after each one.
    for (const std::string& wire : bad) {
        CAWMessageBlock block(wire.size(), wire.data(), 0, wire.size());
        CValueByteStream in(block);
        EXPECT_NE(AW_OK, v->StreamFrom(in));
        EXPECT_EQ(77, v->GetLong());
    }
    std::ostringstream dump;
    // Dump at level 1 must put its header line, which includes the name, at the very start of the
    // output.
    EXPECT_EQ(AW_OK, v->Dump(1, dump));
    EXPECT_EQ(0u, dump.str().find("  Begin Dump CDataTypeVariable:  (name = "));
    v->Destroy();
}

// setValue returns undefined and picks the kind from the script value: an integer gives long, a
// fraction gives double, and true gives boolean, with strings and other exposed variables handled
// as the later calls show. Passing another exposed variable copies its text. Calling setValue with
// no argument is accepted.
TEST_F(VariableTest, Natives) {
    CDataTypeVariable* v = Var();
    CDataTypeVariable* text = Var();
    text->SetString("hello");
    Expose("v", v);
    Expose("text", text);
    EXPECT_TRUE(Boolean("v.isVoid()"));
    EXPECT_EQ(-1, Number("v.toLong()"));
    EXPECT_EQ("undefined", Text("v.setValue(12)"));
    EXPECT_TRUE(Boolean("v.isLong()"));
    EXPECT_EQ(12, Number("v.getValue()"));
    EXPECT_EQ("undefined", Text("v.setValue(2.9)"));
    EXPECT_TRUE(Boolean("v.isDouble()"));
    EXPECT_EQ(2, Number("v.toLong()"));
    EXPECT_EQ("undefined", Text("v.setValue(true)"));
    EXPECT_TRUE(Boolean("v.isBoolean() && v.getValue() === true"));
    EXPECT_EQ("undefined", Text("v.setValue('t')"));
    EXPECT_TRUE(Boolean("v.isString() && v.toBoolean()"));
    EXPECT_EQ("undefined", Text("v.setValue(text)"));
    EXPECT_EQ("hello", Text("v.getValue()"));
    EXPECT_EQ("undefined", Text("v.setValue()"));

    // Parameters.
    EXPECT_EQ("0", Text("text.getParamCount()"));
    EXPECT_TRUE(Fails("text.getParam('a')"));
    EXPECT_FALSE(Boolean("text.hasParam('a')"));
    EXPECT_EQ("undefined", Text("text.setParam('a', 5)"));
    EXPECT_FALSE(Boolean("text.isString()")) << "setParam turns it into params";
    EXPECT_EQ("1", Text("text.getParamCount()"));
    EXPECT_EQ("5", Text("text.getParam('a').toString()"));
    EXPECT_EQ("a", Text("text.getParamName(1)"));
    EXPECT_EQ("", Text("text.getParamName(0)"));
    EXPECT_EQ("", Text("text.getParamName(2)"));
    EXPECT_TRUE(Fails("text.getParamName()"));
    EXPECT_TRUE(Boolean("text.hasParam('a')"));
    EXPECT_EQ("undefined", Text("text.setParam('a', 'six')"));
    EXPECT_EQ("six", Text("text.getParam('a').toString()"));
    EXPECT_EQ("undefined", Text("text.setParam('b', null)")) << "a refused value stores nothing";
    EXPECT_EQ("1", Text("text.getParamCount()"));
    EXPECT_EQ("undefined", Text("text.deleteParam('a')"));
    EXPECT_EQ("undefined", Text("text.deleteParam('a')"));
    EXPECT_EQ("0", Text("text.getParamCount()"));
    EXPECT_TRUE(Fails("text.getParam()"));
    EXPECT_TRUE(Fails("text.hasParam()"));
    v->Destroy();
    // Once the variable is destroyed, script calls through its exposed name fail.
    EXPECT_TRUE(Fails("v.getParam('a')"));
    text->Destroy();
}

}  // namespace
