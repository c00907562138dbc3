// Object, double and boolean values: references held by object values, exact
// double encodings, booleans whose every form agrees, and their script natives
// run from real JavaScript.
#include "MarkupvmTestHarness.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "nimbbase/AWMessageBlock.h"
#include "values/DataTypeBytes.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeObject.h"
#include "values/DataTypePointer.h"
#include "values/DataTypeString.h"
#include "values/DataTypeVariable.h"

namespace {

// Lives checks pointer and id together, so a destroyed value reads as dead. Encode streams a value
// into a 64-byte block and returns exactly the bytes StreamTo wrote; a bad stream fails the
// current test but the bytes written are still returned.
class ScalarTest : public MarkupvmTest {
protected:
    bool Lives(CValueObject* value, uint64_t id) { return m_pEngine->IsLiveObject(value, id); }

    std::vector<unsigned char> Encode(CDataTypeBase* value) {
        CAWMessageBlock block(64);
        CValueByteStream out(block);
        EXPECT_EQ(AW_OK, value->StreamTo(out));
        EXPECT_TRUE(out.IsGood());
        const unsigned char* p = reinterpret_cast<const unsigned char*>(block.GetTopLevelReadPtr());
        return std::vector<unsigned char>(p, p + block.GetTopLevelLength());
    }
};

// An object value holds a single reference to its referent, and Assign gives b its own reference
// to the same string. Destroying a therefore leaves s alive through b, and Clear on b releases the
// last reference, which destroys s and empties b.
TEST_F(ScalarTest, ObjectValueKeepsItsReferentAliveByOneReference) {
    CDataTypeString* s = Create<CDataTypeString>(VALUE_TYPE_STRING);
    uint64_t id = s->GetObjectId();
    CDataTypeObject* a = Create<CDataTypeObject>(VALUE_TYPE_OBJECT);
    CDataTypeObject* b = Create<CDataTypeObject>(VALUE_TYPE_OBJECT);
    a->SetValue(s);
    a->SetValue(s);  // the same referent again takes no second reference
    ASSERT_EQ(AW_OK, b->Assign(a));
    EXPECT_TRUE(a->Equal(b));
    EXPECT_EQ(s, b->GetValue());
    a->Destroy();
    EXPECT_TRUE(Lives(s, id)) << "b still holds it";
    b->Clear();
    EXPECT_FALSE(Lives(s, id)) << "the last reference went with b";
    EXPECT_EQ(nullptr, b->GetValue());
    b->Destroy();
}

// Destroy ignores the count, so the object value must notice that its referent is gone. After
// that, GetValue gives nullptr, the value is not equal even to itself, and a clone of it holds
// nothing.
TEST_F(ScalarTest, ObjectValueForgetsAReferentDestroyedElsewhere) {
    CDataTypeString* s = Create<CDataTypeString>(VALUE_TYPE_STRING);
    CDataTypeObject* o = Create<CDataTypeObject>(VALUE_TYPE_OBJECT);
    o->SetValue(s);
    s->Destroy();  // values are destroyed whatever their count
    EXPECT_EQ(nullptr, o->GetValue());
    EXPECT_FALSE(o->Equal(o));
    CValueObject* clone = o->Clone();
    ASSERT_NE(nullptr, clone);
    EXPECT_EQ(nullptr, static_cast<CDataTypeObject*>(clone)->GetValue());
    clone->Destroy();
    o->Destroy();  // releases nothing freed (ASan)
}

// Assign accepts null, another object value, or a variable holding an object. It refuses nullptr,
// a plain string value and a variable holding a long with AW_ERROR_FAILURE, and a refusal leaves
// the current referent in place.
TEST_F(ScalarTest, ObjectEqualityAndAssignment) {
    CDataTypeString* s = Create<CDataTypeString>(VALUE_TYPE_STRING);
    CDataTypeObject* a = Create<CDataTypeObject>(VALUE_TYPE_OBJECT);
    CDataTypeObject* empty = Create<CDataTypeObject>(VALUE_TYPE_OBJECT);
    CDataTypeObject* empty2 = Create<CDataTypeObject>(VALUE_TYPE_OBJECT);
    CDataTypeNull* null = Create<CDataTypeNull>(VALUE_TYPE_NULL);
    CDataTypeVariable* v = Create<CDataTypeVariable>(VALUE_TYPE_VARIABLE);
    EXPECT_FALSE(empty->Equal(empty2)) << "two empty object values are not equal";
    EXPECT_EQ(AW_ERROR_FAILURE, a->Assign(nullptr));
    EXPECT_EQ(AW_ERROR_FAILURE, a->Assign(s));
    EXPECT_EQ(AW_OK, a->Assign(null));
    EXPECT_EQ(AW_OK, a->Assign(empty));
    EXPECT_EQ(nullptr, a->GetValue());
    v->SetObject(s);
    EXPECT_EQ(AW_OK, a->Assign(v));
    EXPECT_EQ(s, a->GetValue());
    v->SetLong(3);
    EXPECT_EQ(AW_ERROR_FAILURE, a->Assign(v)) << "a variable of another kind is refused";
    EXPECT_EQ(s, a->GetValue());
    // The casts give the brace list a single element type.
    for (CValueObject* value : {static_cast<CValueObject*>(a), static_cast<CValueObject*>(empty),
                                static_cast<CValueObject*>(empty2),
                                static_cast<CValueObject*>(null), static_cast<CValueObject*>(v)}) {
        value->Destroy();
    }
}

// The stream form is the 8 bytes of the double's bit pattern in network order, so the first byte
// written is the pattern's top byte. The round trip is compared with memcmp, so -0.0 and the
// subnormal -2.5e-310 must come back bit for bit, which == would not check for -0.0.
TEST_F(ScalarTest, DoubleStreamFormKeepsTheExactValue) {
    const double cases[] = {2.9,
                            -1,
                            3.75,
                            -0.0,
                            1e300,
                            -2.5e-310,
                            std::numeric_limits<double>::infinity(),
                            18446744073709551616.0};
    for (double d : cases) {
        CDataTypeDouble* value = Create<CDataTypeDouble>(VALUE_TYPE_DOUBLE);
        value->SetValue(d);
        std::vector<unsigned char> wire = Encode(value);
        ASSERT_EQ(8u, wire.size());
        EXPECT_EQ(value->GetStreamSize(), wire.size());
        uint64_t bits;
        memcpy(&bits, &d, 8);
        EXPECT_EQ(static_cast<unsigned char>(bits >> 56), wire[0]) << "network order, " << d;
        CAWMessageBlock block(8, reinterpret_cast<const char*>(wire.data()), 0, 8);
        CValueByteStream in(block);
        CDataTypeDouble back(nullptr);
        ASSERT_EQ(AW_OK, back.StreamFrom(in));
        double got = back.GetValue();
        EXPECT_EQ(0, memcmp(&d, &got, 8)) << d;
        value->Destroy();
    }
    // NaN keeps its pattern too.
    CDataTypeDouble nan(nullptr);
    nan.SetValue(std::nan(""));
    std::vector<unsigned char> wire = Encode(&nan);
    CAWMessageBlock block(8, reinterpret_cast<const char*>(wire.data()), 0, 8);
    CValueByteStream in(block);
    CDataTypeDouble back(nullptr);
    ASSERT_EQ(AW_OK, back.StreamFrom(in));
    EXPECT_TRUE(std::isnan(back.GetValue()));
}

// Both text and JSON forms keep six significant digits and switch to exponent form from 1e6 up:
// 3.14159265 gives "3.14159", 1000000 gives "1e+06", 100000 stays "100000", and 1234567 gives
// "1.23457e+06". 0.0 and -0.0 hash and compare equal.
TEST_F(ScalarTest, DoubleTextHashAndByteForm) {
    const struct {
        double value;
        const char* text;
    } texts[] = {{3.14159265, "3.14159"},
                 {1000000, "1e+06"},
                 {0.5, "0.5"},
                 {100000, "100000"},
                 {1234567, "1.23457e+06"}};
    for (const auto& c : texts) {
        CDataTypeDouble d(nullptr);
        d.SetValue(c.value);
        EXPECT_EQ(c.text, std::string(d.ToString().c_str())) << c.value;
        EXPECT_EQ(c.text, std::string(d.ToJson().c_str()));
    }
    CDataTypeDouble zero(nullptr), minusZero(nullptr);
    minusZero.SetValue(-0.0);
    EXPECT_EQ(zero.Hash(), minusZero.Hash());
    EXPECT_TRUE(zero.Equal(&minusZero));

    CDataTypeBytes* bytes = Create<CDataTypeBytes>(VALUE_TYPE_BYTES);
    // The last argument "12" yields a 12-byte buffer, as the offset checks below bear out.
    ASSERT_EQ(AW_OK, bytes->Evaluate(nullptr, "b", "", "", "", "12"));
    CDataTypeDouble d(nullptr);
    d.SetValue(-6.25);
    // An 8-byte double needs offset plus 8 to fit in 12 bytes. Offset 5 would end at 13 and offset
    // 12 leaves no room, so both fail; offset 4 ends exactly at 12 and succeeds.
    EXPECT_EQ(AW_ERROR_FAILURE, d.StreamToByte(bytes, 5));
    EXPECT_EQ(AW_ERROR_FAILURE, d.StreamToByte(bytes, 12));
    ASSERT_EQ(AW_OK, d.StreamToByte(bytes, 4));
    CDataTypeDouble back(nullptr);
    ASSERT_EQ(AW_OK, back.StreamFromByte(bytes, 4));
    EXPECT_EQ(-6.25, back.GetValue());
    bytes->Destroy();
}

// Assign refuses integer values and nullptr, accepts null without changing the value (it stays
// 1.5), and parses a variable holding the text "2.5".
TEST_F(ScalarTest, DoubleAssignment) {
    CDataTypeDouble d(nullptr);
    d.SetValue(1.5);
    CDataTypeInt32 i(nullptr);
    i.SetValue(7);
    CDataTypeNull null(nullptr);
    CDataTypeVariable* v = Create<CDataTypeVariable>(VALUE_TYPE_VARIABLE);
    v->SetString("2.5");
    EXPECT_EQ(AW_ERROR_FAILURE, d.Assign(&i)) << "integers are refused";
    EXPECT_EQ(AW_ERROR_FAILURE, d.Assign(nullptr));
    EXPECT_EQ(AW_OK, d.Assign(&null));
    EXPECT_EQ(1.5, d.GetValue());
    EXPECT_EQ(AW_OK, d.Assign(v));
    EXPECT_EQ(2.5, d.GetValue());
    // d was built without an engine, and Clone then returns nullptr.
    CValueObject* clone = d.Clone();
    EXPECT_EQ(nullptr, clone) << "a value without an engine makes no clone";
    v->Destroy();
}

// A boolean read from a byte treats any nonzero byte as true: 2 from the bytes value, 0x7F from
// the stream. It then acts as true in its text, JSON, equality, hash and script forms, and writing
// it back gives the single byte 1.
TEST_F(ScalarTest, ABooleanReadAsAnyNonZeroByteIsTrueInEveryForm) {
    CDataTypeBytes* bytes = Create<CDataTypeBytes>(VALUE_TYPE_BYTES);
    ASSERT_EQ(AW_OK, bytes->Evaluate(nullptr, "b", "", "", "", "2"));
    bytes->SetIndexOf(0, 2);
    CDataTypeBoolean* b = Create<CDataTypeBoolean>(VALUE_TYPE_BOOLEAN);
    ASSERT_EQ(AW_OK, b->StreamFromByte(bytes, 0));
    CDataTypeBoolean one(nullptr);
    one.SetValue(1);
    EXPECT_EQ("true", std::string(b->ToString().c_str()));
    EXPECT_EQ("true", std::string(b->ToJson().c_str()));
    EXPECT_TRUE(b->Equal(&one));
    EXPECT_EQ(one.Hash(), b->Hash());
    Expose("b", b);
    EXPECT_TRUE(Boolean("b.toBoolean()"));
    EXPECT_EQ("true", Text("b.toString()"));
    // Offset 2 of a 2-byte buffer has no byte to read, so this fails.
    EXPECT_EQ(AW_ERROR_FAILURE, b->StreamFromByte(bytes, 2));

    // The stream form reads the same way and writes one byte.
    const char wire[] = {0x7F};
    CAWMessageBlock block(1, wire, 0, 1);
    CValueByteStream in(block);
    CDataTypeBoolean fromStream(nullptr);
    ASSERT_EQ(AW_OK, fromStream.StreamFrom(in));
    EXPECT_TRUE(fromStream.IsTrue());
    std::vector<unsigned char> written = Encode(&fromStream);
    EXPECT_EQ(std::vector<unsigned char>({1}), written);
    EXPECT_TRUE(fromStream.IsTrue());
    // A new 4-byte block holds no data, so reading a boolean from it fails.
    CAWMessageBlock emptyBlock(4);
    CValueByteStream empty(emptyBlock);
    EXPECT_NE(AW_OK, fromStream.StreamFrom(empty));
    EXPECT_TRUE(fromStream.IsTrue()) << "a short stream changes nothing";
    b->Destroy();
    bytes->Destroy();
}

// A variable holding "True" is read as true, so the text check accepts that capital letter. An
// int8 value is refused and the value stays true. Reset clears the name as well as the value.
TEST_F(ScalarTest, BooleanAssignmentAndReset) {
    CDataTypeBoolean b(nullptr);
    b.SetName("flag");
    CDataTypeVariable* v = Create<CDataTypeVariable>(VALUE_TYPE_VARIABLE);
    v->SetString("True");
    EXPECT_EQ(AW_OK, b.Assign(v));
    EXPECT_TRUE(b.IsTrue());
    CDataTypeInt8 i(nullptr);
    EXPECT_EQ(AW_ERROR_FAILURE, b.Assign(&i));
    EXPECT_TRUE(b.IsTrue());
    b.Reset();
    EXPECT_FALSE(b.IsTrue());
    EXPECT_TRUE(b.GetName().empty());
    v->Destroy();
}

// d.setValue takes a number or another double value and throws on texts, booleans and null.
// b.setValue takes exactly one boolean and silently ignores anything else. d.equal with no
// argument returns undefined, while b.equal(1) throws.
TEST_F(ScalarTest, DoubleAndBooleanNatives) {
    CDataTypeDouble* d = Create<CDataTypeDouble>(VALUE_TYPE_DOUBLE);
    CDataTypeBoolean* b = Create<CDataTypeBoolean>(VALUE_TYPE_BOOLEAN);
    CDataTypeDouble* other = Create<CDataTypeDouble>(VALUE_TYPE_DOUBLE);
    other->SetValue(0.25);
    Expose("d", d);
    Expose("b", b);
    Expose("other", other);

    EXPECT_EQ("undefined", Text("d.setValue(2.5)"));
    EXPECT_EQ(2.5, d->GetValue());
    EXPECT_TRUE(Fails("d.setValue('3')")) << "texts are refused";
    EXPECT_TRUE(Fails("d.setValue(true)"));
    EXPECT_TRUE(Fails("d.setValue(null)"));
    EXPECT_EQ(2.5, Number("d.toDouble()"));
    EXPECT_EQ("2.5", Text("d.toString()"));
    EXPECT_TRUE(Boolean("d.equal(2.5)"));
    EXPECT_FALSE(Boolean("d.equal(2.75)"));
    EXPECT_EQ("undefined", Text("d.equal()"));
    EXPECT_EQ("undefined", Text("d.setValue(other)"));
    EXPECT_EQ(0.25, d->GetValue());
    // A NaN set from C++ reaches the script as a NaN number.
    d->SetValue(std::nan(""));
    EXPECT_TRUE(std::isnan(Number("d.toDouble()")));
    EXPECT_EQ("object", Text("typeof d.getPointer()"));

    EXPECT_EQ("undefined", Text("b.setValue(true)"));
    EXPECT_TRUE(b->IsTrue());
    EXPECT_EQ("undefined", Text("b.setValue(false, true)")) << "two arguments change nothing";
    EXPECT_TRUE(b->IsTrue());
    EXPECT_EQ("undefined", Text("b.setValue('no')")) << "a refused value is not reported";
    EXPECT_TRUE(b->IsTrue());
    EXPECT_TRUE(Boolean("b.equal(true)"));
    EXPECT_TRUE(Fails("b.equal(1)"));
    EXPECT_EQ("true", Text("b.toString()"));

    // A native on a value that is gone fails without touching it.
    other->Destroy();
    EXPECT_TRUE(Fails("other.toDouble()"));
    d->Destroy();
    b->Destroy();
}

// While o holds nothing, both o.ptr and o.getValue() are undefined. setValue copies the referent
// out of another object value and silently ignores a plain string. equal is true for a value
// holding the same referent, false against that referent itself, and undefined for null; it throws
// for undefined or a plain script object.
TEST_F(ScalarTest, ObjectNatives) {
    CDataTypeString* s = Create<CDataTypeString>(VALUE_TYPE_STRING);
    s->SetValue("held");
    CDataTypeObject* o = Create<CDataTypeObject>(VALUE_TYPE_OBJECT);
    CDataTypeObject* p = Create<CDataTypeObject>(VALUE_TYPE_OBJECT);
    Expose("o", o);
    Expose("p", p);
    Expose("s", s);
    EXPECT_EQ("undefined", Text("typeof o.ptr"));
    EXPECT_EQ("undefined", Text("typeof o.getValue()"));
    p->SetValue(s);
    EXPECT_EQ("undefined", Text("o.setValue(s)")) << "only object values give a referent";
    EXPECT_EQ(nullptr, o->GetValue());
    EXPECT_EQ("undefined", Text("o.setValue(p)"));
    EXPECT_EQ(s, o->GetValue());
    EXPECT_EQ("held", Text("o.ptr.toString()"));
    EXPECT_EQ("held", Text("o.getValue().toString()"));
    EXPECT_TRUE(Boolean("o.equal(p)"));
    EXPECT_FALSE(Boolean("o.equal(s)"));
    EXPECT_EQ("undefined", Text("o.equal(null)"));
    EXPECT_TRUE(Fails("o.equal(undefined)"));
    EXPECT_TRUE(Fails("o.equal({})"));
    // Assigning to ptr does not replace the referent, so o still holds s.
    EXPECT_EQ("undefined", Text("o.ptr = 5; typeof o.ptr.x")) << "ptr has no setter";
    EXPECT_EQ(s, o->GetValue());
    o->Destroy();
    p->Destroy();  // the last reference: s goes with it
    // o and p each held a reference, so destroying both destroys s, and a native on it then fails.
    EXPECT_TRUE(Fails("s.toString()"));
}

}  // namespace
