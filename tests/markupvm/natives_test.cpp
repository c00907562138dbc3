// The script natives of integer, string, pointer and null values, run from
// real JavaScript with a full collection after every step, and the engine
// manager's conversions and evaluation.
#include "MarkupvmTestHarness.h"

#include <cmath>

#include "values/DataTypeInteger.h"
#include "values/DataTypeMessageBlock.h"
#include "values/DataTypePointer.h"
#include "values/DataTypeString.h"

namespace {

// Fixture with no members of its own; every test here relies on the helpers inherited from
// MarkupvmTest, such as Create, Expose, Text, Number, Boolean, Fails and Eval.
class NativesTest : public MarkupvmTest {};

// Each row builds an integer value of one type id, stores a 64-bit number with SetInt64 and checks
// the text that the script toString native returns. The UINT64 row stores -1 and expects
// 18446744073709551615 (2^64 - 1), which is the same 64 bits read as unsigned.
TEST_F(NativesTest, IntegerToStringAcrossTypes) {
    const struct {
        int id;
        int64_t value;
        const char* text;
    } cases[] = {{VALUE_TYPE_INT8, -128, "-128"},
                 {VALUE_TYPE_INT16, -2, "-2"},
                 {VALUE_TYPE_INT32, 123456, "123456"},
                 {VALUE_TYPE_INT64, -9000000000LL, "-9000000000"},
                 {VALUE_TYPE_UINT8, 255, "255"},
                 {VALUE_TYPE_UINT16, 65535, "65535"},
                 {VALUE_TYPE_UINT32, 4000000000LL, "4000000000"},
                 {VALUE_TYPE_UINT64, -1, "18446744073709551615"},
                 {VALUE_TYPE_LONG, -7, "-7"}};
    for (const auto& c : cases) {
        CDataTypeInteger* v = Create<CDataTypeInteger>(c.id);
        v->SetInt64(c.value);
        // Each row exposes its value under its own global, "v" followed by the type id, so the
        // rows never reuse one script name.
        std::string name = std::string("v") + std::to_string(c.id);
        Expose(name.c_str(), v);
        EXPECT_EQ(c.text, Text(name + ".toString()")) << c.id;
        v->Destroy();
    }
}

// setValue takes a number that is a 32-bit integer, or another integer value. A string, boolean,
// fractional, out-of-range or object argument throws and leaves x as it was. Passing no argument
// or null returns undefined and also leaves x unchanged.
TEST_F(NativesTest, IntegerSetValueTakesOnly32BitNumbersAndValues) {
    CDataTypeInt32* x = Create<CDataTypeInt32>(VALUE_TYPE_INT32);
    CDataTypeInt64* y = Create<CDataTypeInt64>(VALUE_TYPE_INT64);
    // y holds 4294967295 (0xFFFFFFFF), so copying it into the 32-bit x further down keeps the low
    // 32 bits and reads back as -1.
    y->SetValue(4294967295LL);
    Expose("x", x);
    Expose("y", y);

    EXPECT_EQ("undefined", Text("x.setValue(7)"));
    EXPECT_EQ(7, x->GetValue());
    // 3000000000 is above INT32_MAX (2147483647), so it counts as no 32-bit number and is refused.
    EXPECT_TRUE(Fails("x.setValue(3000000000)"));
    EXPECT_TRUE(Fails("x.setValue('5')"));
    EXPECT_TRUE(Fails("x.setValue(true)"));
    EXPECT_TRUE(Fails("x.setValue(2.5)"));
    EXPECT_TRUE(Fails("x.setValue({})"));
    // An explicit undefined throws, unlike the missing argument and null cases below, which are
    // quietly ignored.
    EXPECT_TRUE(Fails("x.setValue(undefined)"));
    EXPECT_EQ(7, x->GetValue());
    EXPECT_EQ("undefined", Text("x.setValue()"));
    EXPECT_EQ("undefined", Text("x.setValue(null)"));
    EXPECT_EQ(7, x->GetValue());
    // An integral double counts as a 32-bit integer.
    EXPECT_EQ("undefined", Text("x.setValue(Math.floor(9.5))"));
    EXPECT_EQ(9, x->GetValue());
    // An integer value as argument is accepted: 0xFFFFFFFF narrowed to int32 gives -1.
    EXPECT_EQ("undefined", Text("x.setValue(y)"));
    EXPECT_EQ(-1, x->GetValue());
    x->Destroy();
    y->Destroy();
}

// x holds -1 and y holds 4294967295. x.equal(y) holds but y.equal(x) does not, so the result
// depends on which value receives the call. A missing or null argument gives undefined, while
// undefined or a string throws.
TEST_F(NativesTest, IntegerEqualAndArgumentRule) {
    CDataTypeInt32* x = Create<CDataTypeInt32>(VALUE_TYPE_INT32);
    CDataTypeInt64* y = Create<CDataTypeInt64>(VALUE_TYPE_INT64);
    x->SetValue(-1);
    y->SetValue(4294967295LL);
    Expose("x", x);
    Expose("y", y);
    EXPECT_TRUE(Boolean("x.equal(-1)"));
    EXPECT_FALSE(Boolean("x.equal(1)"));
    EXPECT_TRUE(Boolean("x.equal(y)"));
    EXPECT_FALSE(Boolean("y.equal(x)"));
    EXPECT_EQ("undefined", Text("x.equal()"));
    EXPECT_EQ("undefined", Text("x.equal(null)"));
    EXPECT_TRUE(Fails("x.equal(undefined)"));
    EXPECT_TRUE(Fails("x.equal('-1')"));
    x->Destroy();
    y->Destroy();
}

TEST_F(NativesTest, IntegerToLongFromStringHiLoAndBigInt) {
    CDataTypeUInt32* u32 = Create<CDataTypeUInt32>(VALUE_TYPE_UINT32);
    CDataTypeInt64* i64 = Create<CDataTypeInt64>(VALUE_TYPE_INT64);
    CDataTypeUInt64* u64 = Create<CDataTypeUInt64>(VALUE_TYPE_UINT64);
    CDataTypeInt16* i16 = Create<CDataTypeInt16>(VALUE_TYPE_INT16);
    CDataTypeUInt8* u8 = Create<CDataTypeUInt8>(VALUE_TYPE_UINT8);
    u32->SetValue(4000000000u);
    i64->SetValue(-1);
    u64->SetValue(UINT64_MAX);
    i16->SetValue(-1);
    Expose("u32", u32);
    Expose("i64", i64);
    Expose("u64", u64);
    Expose("i16", i16);
    Expose("u8", u8);

    // For the 64-bit value holding -1, toLong gives 4294967295, while the 16-bit -1 stays -1.
    EXPECT_EQ(4000000000.0, Number("u32.toLong()"));
    EXPECT_EQ(4294967295.0, Number("i64.toLong()"));
    EXPECT_EQ(-1.0, Number("i16.toLong()"));

    // In fromString, a leading 0x reads as hex ("0x10" gives 16) and a leading 0 as octal ("010"
    // gives 8). Text that does not parse in full, such as "abc" or "12 " with its trailing space,
    // stores 0.
    const struct {
        const char* text;
        uint32_t expected;
    } parses[] = {{"0x10", 16}, {"010", 8}, {"abc", 0}, {"12 ", 0}, {"4294967295", 4294967295u}};
    for (const auto& p : parses) {
        // Resetting to 99 before each row shows that a row expecting 0 really overwrote the value.
        u32->SetValue(99);
        EXPECT_EQ("undefined", Text(std::string("u32.fromString('") + p.text + "')"));
        EXPECT_EQ(p.expected, u32->GetValue()) << p.text;
    }
    // '300' stored into an 8-bit unsigned value keeps 300 mod 256 = 44.
    EXPECT_EQ("undefined", Text("u8.fromString('300')"));
    EXPECT_EQ(44, u8->GetValue());
    // A number or undefined as argument throws; null or no argument returns undefined.
    EXPECT_TRUE(Fails("u8.fromString(5)"));
    EXPECT_TRUE(Fails("u8.fromString(undefined)"));
    EXPECT_EQ("undefined", Text("u8.fromString(null)"));
    EXPECT_EQ("undefined", Text("u8.fromString()"));
    // The full signed 64-bit range parses, down to INT64_MIN.
    EXPECT_EQ("undefined", Text("i64.fromString('-9223372036854775808')"));
    EXPECT_EQ(INT64_MIN, i64->GetValue());
    // Restores -1 for the Hi/Lo checks that follow.
    i64->SetValue(-1);

    // For the signed -1, Hi gives the signed top half (-1) and Lo gives the low half unsigned
    // (4294967295). For UINT64_MAX both halves are 4294967295.
    EXPECT_EQ(-1.0, Number("i64.Hi()"));
    EXPECT_EQ(4294967295.0, Number("i64.Lo()"));
    EXPECT_EQ(4294967295.0, Number("u64.Hi()"));
    EXPECT_EQ(4294967295.0, Number("u64.Lo()"));
    // toInt64 and toUInt64 return BigInts, so they are compared with === against BigInt literals.
    EXPECT_TRUE(Boolean("i64.toInt64() === -1n"));
    EXPECT_TRUE(Boolean("u64.toUInt64() === 18446744073709551615n"));
    // The 64-bit natives are not present on the 32-bit unsigned type at all.
    EXPECT_TRUE(Boolean("typeof u32.toInt64 === 'undefined' && typeof u32.Hi === 'undefined'"));
    for (CValueObject* v : {static_cast<CValueObject*>(u32), static_cast<CValueObject*>(i64),
                            static_cast<CValueObject*>(u64), static_cast<CValueObject*>(i16),
                            static_cast<CValueObject*>(u8)}) {
        v->Destroy();
    }
}

// Natives sit once on a prototype shared by every object of the class, rather than as own
// properties of each object.
TEST_F(NativesTest, FunctionsLiveOnceOnTheClassPrototype) {
    CDataTypeInt8* a = Create<CDataTypeInt8>(VALUE_TYPE_INT8);
    CDataTypeInt8* b = Create<CDataTypeInt8>(VALUE_TYPE_INT8);
    Expose("a", a);
    Expose("b", b);
    // a2 is a second script object for the same value a.
    Expose("a2", a);
    EXPECT_TRUE(Boolean("Object.getPrototypeOf(a) === Object.getPrototypeOf(b)"));
    EXPECT_TRUE(Boolean("!a.hasOwnProperty('toString') && a.toString === b.toString"));
    // Two script objects of one value are distinct and act on the same value.
    EXPECT_TRUE(Boolean("a !== a2"));
    // A change made through a2 is seen through a, since both act on one value.
    Text("a2.setValue(12)");
    EXPECT_EQ("12", Text("a.toString()"));
    // A native of one class refuses `this` of another class or a plain object.
    EXPECT_TRUE(Fails("a.toString.call({})"));
    EXPECT_TRUE(Fails("a.toString.call(Object.getPrototypeOf(a))"));
    a->Destroy();
    b->Destroy();
}

// Once a value is destroyed, every native called through its script objects throws, and the
// pointer object's ptr becomes undefined.
TEST_F(NativesTest, ObjectsOfADestroyedValueFailWithoutTouchingIt) {
    CDataTypeInt32* x = Create<CDataTypeInt32>(VALUE_TYPE_INT32);
    CDataTypeString* s = Create<CDataTypeString>(VALUE_TYPE_STRING);
    Expose("x", x);
    Expose("s", s);
    // p is the pointer value returned by GetPointer, so its ptr leads to x.
    Expose("p", x->GetPointer());
    EXPECT_EQ("0", Text("x.toString()"));
    EXPECT_EQ("0", Text("p.ptr.toString()"));
    x->Destroy();
    s->Destroy();
    // Under ASan any read of the freed values would be reported.
    for (const char* script : {"x.toString()", "x.setValue(1)", "x.toLong()", "x.getPointer()",
                               "s.toString()", "s.size()", "p.getValue()", "p.toString()"}) {
        EXPECT_TRUE(Fails(script)) << script;
    }
    EXPECT_EQ("undefined", Text("typeof p.ptr"));
    // A live value handed a dead object as argument takes nothing from it.
    CDataTypeInt32* y = Create<CDataTypeInt32>(VALUE_TYPE_INT32);
    y->SetValue(3);
    Expose("y", y);
    // The dead object is passed as an argument: the call returns undefined without throwing, and y
    // keeps 3.
    EXPECT_EQ("undefined", Text("y.setValue(x)"));
    EXPECT_EQ(3, y->GetValue());
    y->Destroy();
}

// getPointer returns a pointer object with a ptr property and a getValue native, both leading to
// x. Two pointers to one value compare equal and print the same text.
TEST_F(NativesTest, GetPointerLeadsBackToTheValue) {
    CDataTypeInt32* x = Create<CDataTypeInt32>(VALUE_TYPE_INT32);
    CDataTypeString* other = Create<CDataTypeString>(VALUE_TYPE_STRING);
    x->SetValue(5);
    other->SetValue("o");
    Expose("x", x);
    Expose("other", other);
    Text("var p = x.getPointer(); var q = x.getPointer();");
    EXPECT_TRUE(Boolean("'ptr' in p && typeof p.getValue === 'function'"));
    EXPECT_EQ("5", Text("p.ptr.toString()"));
    EXPECT_EQ("5", Text("p.getValue().toString()"));
    EXPECT_TRUE(Boolean("p.equal(q)"));
    EXPECT_TRUE(Boolean("p.toString() === p.toString() && p.toString() === q.toString()"));
    // Writing through p.ptr changes x itself.
    Text("p.ptr.setValue(6)");
    EXPECT_EQ(6, x->GetValue());
    // "ptr" cannot be replaced.
    Text("p.ptr = 1");
    EXPECT_EQ("6", Text("p.ptr.toString()"));
    // A number as argument throws; a pointer to a different value compares unequal.
    EXPECT_TRUE(Fails("p.equal(5)"));
    EXPECT_FALSE(Boolean("p.equal(other.getPointer())"));

    // A pointer takes another pointer's target; anything else changes nothing.
    CDataTypePointer* free = Create<CDataTypePointer>(VALUE_TYPE_POINTER);
    Expose("free", free);
    EXPECT_EQ("undefined", Text("typeof free.ptr"));
    EXPECT_EQ("undefined", Text("typeof free.getValue()"));
    EXPECT_EQ("undefined", Text("free.setValue('text')"));
    EXPECT_EQ(nullptr, free->GetValue());
    // setValue with another pointer copies that pointer's target, x, into free.
    Text("free.setValue(p)");
    EXPECT_EQ(x, free->GetValue());
    EXPECT_TRUE(Boolean("free.equal(p)"));
    Text("delete p; delete q;");
    free->Destroy();
    x->Destroy();
    other->Destroy();
}

// The null value's equal gives true against an integer value and against itself. A number, string
// or undefined argument throws, while null gives undefined.
TEST_F(NativesTest, NullNatives) {
    CDataTypeNull* n = Create<CDataTypeNull>(VALUE_TYPE_NULL);
    CDataTypeInt8* x = Create<CDataTypeInt8>(VALUE_TYPE_INT8);
    Expose("n", n);
    Expose("x", x);
    EXPECT_TRUE(Boolean("n.equal(x)"));
    EXPECT_TRUE(Boolean("n.equal(n)"));
    EXPECT_TRUE(Fails("n.equal(5)"));
    EXPECT_TRUE(Fails("n.equal('a')"));
    EXPECT_TRUE(Fails("n.equal(undefined)"));
    EXPECT_EQ("undefined", Text("n.equal(null)"));
    // The ptr of n's pointer leads back to n, whose equal accepts x.
    EXPECT_TRUE(Boolean("n.getPointer().ptr.equal(x)"));
    n->Destroy();
    x->Destroy();
}

TEST_F(NativesTest, StringNatives) {
    CDataTypeString* s = Create<CDataTypeString>(VALUE_TYPE_STRING);
    CDataTypeString* t = Create<CDataTypeString>(VALUE_TYPE_STRING);
    Expose("s", s);
    Expose("t", t);
    // The text is three bytes with a NUL in the middle. toString stops at the NUL and gives "a",
    // while size counts all 3 bytes.
    s->SetValue(CAWString("a\0b", 3));
    EXPECT_EQ("a", Text("s.toString()"));
    EXPECT_EQ(3.0, Number("s.size()"));

    EXPECT_EQ("undefined", Text("s.setValue('hello')"));
    EXPECT_STREQ("hello", s->GetValue());
    // setValue takes only text or a string value. Numbers, booleans and undefined throw; null or
    // no argument leaves "hello" in place.
    EXPECT_TRUE(Fails("s.setValue(5)"));
    EXPECT_TRUE(Fails("s.setValue(true)"));
    EXPECT_TRUE(Fails("s.setValue(undefined)"));
    EXPECT_EQ("undefined", Text("s.setValue(null)"));
    EXPECT_EQ("undefined", Text("s.setValue()"));
    EXPECT_STREQ("hello", s->GetValue());
    EXPECT_TRUE(Boolean("s.equal('hello')"));
    EXPECT_FALSE(Boolean("s.equal('hell')"));
    t->SetValue("hello");
    EXPECT_TRUE(Boolean("s.equal(t)"));
    EXPECT_TRUE(Fails("s.equal(1)"));
    // setValue with a string value copies that value's text.
    Text("t.setValue('other'); s.setValue(t)");
    EXPECT_STREQ("other", s->GetValue());

    // toLong reads a leading number: leading spaces and a sign are allowed and trailing text is
    // ignored, so "12abc" gives 12. Text with no digits, including empty text, gives 0.
    const struct {
        const char* text;
        double value;
    } longs[] = {{"12abc", 12}, {"  -7", -7}, {"abc", 0}, {"", 0}, {"+42", 42}};
    for (const auto& c : longs) {
        s->SetValue(c.text);
        EXPECT_EQ(c.value, Number("s.toLong()")) << c.text;
    }
    // toMessageBlock makes a registered message-block value holding its own copy
    // of the text's bytes (NUL bytes included); the caller destroys it.
    s->SetValue(CAWString("a\0b", 3));
    JS::RootedValue mb(cx());
    ASSERT_TRUE(Eval("s.toMessageBlock()", &mb));
    CValueObject* made = nullptr;
    // JsvaluetoVar maps the returned script object back to the value object behind it.
    ASSERT_TRUE(m_pManager->JsvaluetoVar(mb, &made));
    ASSERT_EQ(VALUE_TYPE_MESSAGEBLOCK, made->GetTypeId());
    CAWMessageBlock* chain = static_cast<CDataTypeMessageBlock*>(made)->GetMessageBlock();
    ASSERT_NE(nullptr, chain);
    // Joins the readable bytes of every block in the chain, following GetNext until null.
    auto bytes = [chain] {
        std::string all;
        for (CAWMessageBlock* b = chain; b != nullptr; b = b->GetNext()) {
            all.append(b->GetTopLevelReadPtr(), b->GetTopLevelLength());
        }
        return all;
    };
    EXPECT_EQ(std::string("a\0b", 3), bytes());
    // Changing s afterwards leaves the block's bytes as they were, which shows the block holds its
    // own copy.
    s->SetValue("changed");
    EXPECT_EQ(std::string("a\0b", 3), bytes());
    // The rooted script value is cleared before made is destroyed, so the root no longer refers to
    // its object.
    mb.setUndefined();
    made->Destroy();
    EXPECT_TRUE(Boolean("s.getPointer().ptr.equal(s)"));
    s->Destroy();
    t->Destroy();
}

TEST_F(NativesTest, TextPassesAsLatin1Bytes) {
    CDataTypeString* s = Create<CDataTypeString>(VALUE_TYPE_STRING);
    Expose("s", s);
    s->SetValue("caf\xE9");
    EXPECT_EQ(0xE9, Number("s.toString().charCodeAt(3)"));
    Text("s.setValue('\\u00ff\\u0001')");
    EXPECT_EQ(2u, s->GetText().size());
    EXPECT_EQ('\xFF', s->GetText()[0]);
    // Page bytes evaluate as Latin-1 too.
    const char script[] = "s.setValue('\xE8')";
    EXPECT_EQ(AW_OK, m_pManager->JS_EvaluateScript(script, sizeof(script) - 1, nullptr));
    EXPECT_STREQ("\xE8", s->GetValue());
    s->Destroy();
}

// JS_EvaluateScript stores a result into the target only when it fits the target's type: an int32
// takes an integral number, and a string takes text. Any other result fails and leaves the target
// unchanged.
TEST_F(NativesTest, EvaluateStoresResultsByTargetType) {
    CDataTypeInt32* i = Create<CDataTypeInt32>(VALUE_TYPE_INT32);
    CDataTypeString* s = Create<CDataTypeString>(VALUE_TYPE_STRING);
    i->SetValue(1);
    s->SetValue("keep");
    // Each evaluation is followed by a garbage collection.
    auto eval = [this](const char* text, CDataTypeBase* target) {
        int rv = m_pManager->JS_EvaluateScript(text, static_cast<int>(strlen(text)), target);
        m_pManager->CollectGarbage();
        return rv;
    };
    EXPECT_EQ(AW_OK, eval("3 + 4", i));
    EXPECT_EQ(7, i->GetValue());
    EXPECT_EQ(AW_ERROR_FAILURE, eval("2.5", i));
    EXPECT_EQ(AW_ERROR_FAILURE, eval("'x'", i));
    EXPECT_EQ(AW_ERROR_FAILURE, eval("null", i));
    EXPECT_EQ(AW_ERROR_FAILURE, eval("({})", i));
    EXPECT_EQ(AW_ERROR_FAILURE, eval("Symbol()", i));
    // A var statement completes with undefined; this succeeds and leaves i at 7.
    EXPECT_EQ(AW_OK, eval("var unused = 1", i));
    EXPECT_EQ(7, i->GetValue());
    // A number result into a string target fails.
    EXPECT_EQ(AW_ERROR_FAILURE, eval("3", s));
    EXPECT_EQ(AW_OK, eval("'ab' + 'c'", s));
    EXPECT_STREQ("abc", s->GetValue());

    // The last error is cleared first, so the message checked next comes from this evaluation
    // only.
    m_pManager->ClearLastError();
    EXPECT_EQ(AW_ERROR_FAILURE, eval("nosuchname + 1", i));
    EXPECT_NE(nullptr, strstr(m_pManager->GetLastError().c_str(), "nosuchname"));
    // A syntax error and unbounded recursion both fail even with no target, and i still holds 7
    // afterwards.
    EXPECT_EQ(AW_ERROR_FAILURE, eval("(", nullptr));
    EXPECT_EQ(AW_ERROR_FAILURE, eval("function f() { return f(); } f()", nullptr));
    EXPECT_EQ(7, i->GetValue());
    i->Destroy();
    s->Destroy();
}

TEST_F(NativesTest, DeclarationEvaluatesItsValueText) {
    CDataTypeInt16* declared = Create<CDataTypeInt16>(VALUE_TYPE_INT16);
    CDataTypeInt64* source = Create<CDataTypeInt64>(VALUE_TYPE_INT64);
    source->SetValue(70000);
    m_pContext->SetVariable("source", source);

    // Going by the getters checked here, the arguments after the context are the name, value text,
    // key type, value type and size. An empty name fails and stores nothing, so the key type stays
    // empty.
    EXPECT_EQ(AW_ERROR_FAILURE, declared->Evaluate(m_pContext, "", "1", "int8", "", ""));
    EXPECT_TRUE(declared->GetKeyType().empty());
    // source holds 70000; in the 16-bit value only the low 16 bits remain: 70000 - 65536 = 4464.
    EXPECT_EQ(AW_OK, declared->Evaluate(m_pContext, "d", "source", "", "", ""));
    EXPECT_EQ(4464, declared->GetValue());
    // The value text is evaluated as script (6 * 7 = 42), and the key type "k" is stored.
    EXPECT_EQ(AW_OK, declared->Evaluate(m_pContext, "d", "6 * 7", "k", "", ""));
    EXPECT_EQ(42, declared->GetValue());
    // Empty attributes leave the stored ones in place: the key type stays "k" and the value text
    // stays "6 * 7".
    EXPECT_EQ(AW_OK, declared->Evaluate(m_pContext, "d", "", "", "", ""));
    EXPECT_STREQ("k", declared->GetKeyType().c_str());
    EXPECT_STREQ("6 * 7", declared->GetValueText().c_str());
    // A text result fails to store, but the new value text is still kept and the value stays 42.
    EXPECT_EQ(AW_ERROR_FAILURE, declared->Evaluate(m_pContext, "d", "'text'", "", "", ""));
    EXPECT_STREQ("'text'", declared->GetValueText().c_str());
    EXPECT_EQ(42, declared->GetValue());
    // Without a context only the attributes are stored.
    EXPECT_EQ(AW_OK, declared->Evaluate(nullptr, "d", "1 + 1", "", "v", "4"));
    EXPECT_STREQ("4", declared->GetSize().c_str());
    EXPECT_EQ(42, declared->GetInt16());
    declared->Destroy();
    source->Destroy();
}

// Only hash maps and their iterators need both key and value types.
class CTypedValue : public CDataTypeBase {
public:
    // Built with a null engine; it only carries a type id and a name for Evaluate to check.
    CTypedValue(int typeId, const char* name) : CDataTypeBase(nullptr, typeId, name) {}
};

// A hash map fails with only a key type, and its iterator fails with only a value type. The map
// succeeds with both, while a list succeeds with a key type alone. On failure the name is not
// stored.
TEST_F(NativesTest, HashMapDeclarationsNeedKeyAndValueTypes) {
    CTypedValue map(VALUE_TYPE_HASHMAP, "hashmap");
    CTypedValue iterator(VALUE_TYPE_HASHMAP_ITERATOR, "hashmap-iterator");
    CTypedValue list(VALUE_TYPE_LIST, "list");
    EXPECT_EQ(AW_ERROR_FAILURE, map.Evaluate(nullptr, "m", "", "string", "", ""));
    EXPECT_TRUE(map.GetName().empty());
    EXPECT_EQ(AW_ERROR_FAILURE, iterator.Evaluate(nullptr, "i", "", "", "int32", ""));
    EXPECT_EQ(AW_OK, map.Evaluate(nullptr, "m", "", "string", "int32", ""));
    EXPECT_STREQ("int32", map.GetValueType().c_str());
    EXPECT_EQ(AW_OK, list.Evaluate(nullptr, "l", "", "string", "", ""));
}

// A temporary added to the context is gone once the evaluation ends, even when the script throws:
// FindObject no longer finds its id.
TEST_F(NativesTest, TemporariesGoAfterEveryEvaluation) {
    CValueObject* temp = m_pEngine->CreateDataType(VALUE_TYPE_STRING);
    uint64_t id = temp->GetObjectId();
    m_pContext->AddTempObject(temp);
    EXPECT_EQ(AW_ERROR_FAILURE, m_pManager->JS_EvaluateScript("throw 1", 7, nullptr));
    EXPECT_EQ(nullptr, m_pEngine->FindObject(id));
}

// JsvaluetoVar returns the value behind a value's script object, and false for a plain object or a
// number. VartoJsvalue gives an object for a value and undefined for null.
TEST_F(NativesTest, ValueBehindAScriptObject) {
    CDataTypeInt8* x = Create<CDataTypeInt8>(VALUE_TYPE_INT8);
    Expose("x", x);
    JS::RootedValue v(cx());
    ASSERT_TRUE(Eval("x", &v));
    CValueObject* out = nullptr;
    EXPECT_TRUE(m_pManager->JsvaluetoVar(v, &out));
    EXPECT_EQ(x, out);
    ASSERT_TRUE(Eval("({})", &v));
    EXPECT_FALSE(m_pManager->JsvaluetoVar(v, &out));
    ASSERT_TRUE(Eval("3", &v));
    EXPECT_FALSE(m_pManager->JsvaluetoVar(v, &out));

    JS::RootedValue shown(cx());
    EXPECT_TRUE(m_pManager->VartoJsvalue(x, &shown));
    EXPECT_TRUE(shown.isObject());
    EXPECT_TRUE(m_pManager->VartoJsvalue(nullptr, &shown));
    EXPECT_TRUE(shown.isUndefined());
    // A value without an engine cannot be checked later, so it gets no object.
    CDataTypeInt8 loose(nullptr);
    EXPECT_EQ(nullptr, loose.CreateJSObject(cx()));
    x->Destroy();
}

}  // namespace
