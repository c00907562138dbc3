// Parameter sets and pairs: ownership of entries, copies built before their
// source can go, JSON text read back with JsonCpp, and the script natives.
#include "MarkupvmTestHarness.h"

#include <memory>
#include <set>
#include <string>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/json.h>
#pragma GCC diagnostic pop

#include "values/DataTypeInteger.h"
#include "values/DataTypeObject.h"
#include "values/DataTypePair.h"
#include "values/DataTypePointer.h"
#include "values/DataTypeParams.h"
#include "values/DataTypeString.h"
#include "values/DataTypeVariable.h"

namespace {

// Fixture adding small helpers for string values, liveness checks and JSON parsing.
class ParamsTest : public MarkupvmTest {
protected:
    CDataTypeString* Str(const char* text) {
        CDataTypeString* s = Create<CDataTypeString>(VALUE_TYPE_STRING);
        s->SetValue(text);
        return s;
    }
    // Asks the engine whether the value with this id still lives, so tests can check destruction
    // without reading freed memory.
    bool Lives(CValueObject* value, uint64_t id) { return m_pEngine->IsLiveObject(value, id); }

    // Parses text with JsonCpp; a parse failure is reported together with the errors and the whole
    // text.
    static Json::Value Parse(const CAWString& text) {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value root;
        std::string errors;
        EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors))
            << errors << "\n"
            << text.c_str();
        return root;
    }
};

TEST_F(ParamsTest, EntriesAreOwnedReplacedAndMovedNeverShared) {
    CDataTypeParams* p = Create<CDataTypeParams>(VALUE_TYPE_PARAMS);
    CDataTypeString* upper = Str("1");
    CDataTypeString* lower = Str("2");
    // Names are case-sensitive, so "Key" and "key" are two entries.
    EXPECT_EQ(AW_OK, p->SetParam("Key", upper));
    EXPECT_EQ(AW_OK, p->SetParam("key", static_cast<CValueObject*>(lower)));
    EXPECT_EQ(2u, p->GetParamCount()) << "names differ by case";

    // Replacing destroys the old value; storing the same value keeps it.
    uint64_t upperId = upper->GetObjectId();
    CDataTypeString* third = Str("3");
    // Replacing the value under "Key" destroys upper.
    EXPECT_EQ(AW_OK, p->SetParam("Key", third));
    EXPECT_FALSE(Lives(upper, upperId));
    // Storing the value already held under that name again keeps it alive.
    EXPECT_EQ(AW_OK, p->SetParam("Key", third));
    EXPECT_EQ(third, p->GetParam("Key"));

    // One value lives under one name: storing it elsewhere moves it, so it is
    // destroyed once (ASan would see a second time).
    EXPECT_EQ(AW_OK, p->SetParam("moved", third));
    EXPECT_EQ(2u, p->GetParamCount());
    EXPECT_EQ(nullptr, p->GetParam("Key"));
    // A set cannot be stored inside itself.
    EXPECT_EQ(AW_ERROR_FAILURE, p->SetParam("self", static_cast<CValueObject*>(p)));

    CValueObject* out = nullptr;
    // A missing name fails for both get and delete.
    EXPECT_EQ(AW_ERROR_FAILURE, p->GetParam("missing", out));
    EXPECT_EQ(AW_ERROR_FAILURE, p->DeleteParam("missing"));
    uint64_t lowerId = lower->GetObjectId();
    // Deleting an entry destroys its value.
    EXPECT_EQ(AW_OK, p->DeleteParam("key"));
    EXPECT_FALSE(Lives(lower, lowerId));
    p->Destroy();  // destroys "moved"
}

TEST_F(ParamsTest, TypedSettersNestedSetsAndTheWalk) {
    CDataTypeParams* p = Create<CDataTypeParams>(VALUE_TYPE_PARAMS);
    IParams* ip = p->GetIParams();
    // 4000000000 is stored as a long value.
    ip->SetParam("n", static_cast<uint32_t>(4000000000u));
    ip->SetParam("t", CAWString("text"));
    // A setter of a different type does not replace an existing entry: "n" stays a long holding
    // 4000000000, and "t" stays "text".
    ip->SetParam("n", CAWString("ignored"));  // a long stays a long
    ip->SetParam("t", static_cast<uint32_t>(5));
    CDataTypeLong* n = static_cast<CDataTypeLong*>(ip->GetParam("n"));
    ASSERT_EQ(VALUE_TYPE_LONG, n->GetTypeId());
    EXPECT_EQ(static_cast<uint32_t>(4000000000u), n->GetUInt32());
    EXPECT_EQ("text", std::string(ip->GetParamString("t").c_str()));
    // A missing name gives empty text.
    EXPECT_EQ("", std::string(ip->GetParamString("none").c_str()));

    IParams* nested = nullptr;
    // GetParams creates a nested set under a new name and returns the same set on later calls.
    EXPECT_EQ(AW_OK, ip->GetParams("inner", nested));
    ASSERT_NE(nullptr, nested);
    nested->SetParam("x", CAWString("1"));
    IParams* again = nullptr;
    ip->GetParams("inner", again);
    EXPECT_EQ(nested, again);
    // A non-null sentinel shows that GetParams writes nullptr when the entry is not a set.
    IParams* wrong = reinterpret_cast<IParams*>(1);
    ip->GetParams("t", wrong);
    EXPECT_EQ(nullptr, wrong) << "an entry of another type";

    // Storing an IParams stores a copy: its "x" is a separate value object holding the same text.
    ip->SetParam("copy", nested);
    IParams* copy = nullptr;
    ip->GetParams("copy", copy);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ("1", std::string(copy->GetParamString("x").c_str()));
    EXPECT_NE(nested->GetParam("x"), copy->GetParam("x"));

    // The walk visits every name once, in one order between changes.
    uint32_t count = ip->GetParamCount();
    ASSERT_EQ(4u, count);
    std::set<std::string> names;
    auto it = ip->Begin();
    for (uint32_t i = 0; i < count; ++i, ++it) {
        EXPECT_EQ(it->first, std::string(ip->GetParamName(static_cast<int>(i)).c_str()));
        names.insert(it->first);
    }
    EXPECT_TRUE(it == ip->End());
    EXPECT_EQ(4u, names.size());
    EXPECT_EQ("", std::string(ip->GetParamName(static_cast<int>(count)).c_str()));
    EXPECT_EQ("", std::string(ip->GetParamName(-1).c_str()));
    // ResetParam removes every entry.
    EXPECT_EQ(AW_OK, ip->ResetParam());
    EXPECT_EQ(0u, ip->GetParamCount());
    p->Destroy();
}

TEST_F(ParamsTest, AssignmentFromASourceNestedInsideTheTarget) {
    // p holds q under "inner"; assigning q to p replaces p's entries, which
    // destroys q, so the copy must be complete before that.
    CDataTypeParams* p = Create<CDataTypeParams>(VALUE_TYPE_PARAMS);
    CDataTypeParams* q = Create<CDataTypeParams>(VALUE_TYPE_PARAMS);
    q->SetParam("a", Str("alpha"));
    q->SetParam("b", Str("beta"));
    q->SetValueType("long");
    p->SetParam("inner", static_cast<CValueObject*>(q));
    p->SetParam("old", Str("gone"));
    uint64_t qId = q->GetObjectId();
    // Assign copies q's entries and valuetype into p. Dropping p's old entries, "inner" and "old",
    // then destroys q.
    ASSERT_EQ(AW_OK, p->Assign(q));
    EXPECT_FALSE(Lives(q, qId));
    EXPECT_EQ(2u, p->GetParamCount());
    EXPECT_EQ("alpha", std::string(p->GetParamString("a").c_str()));
    EXPECT_EQ("beta", std::string(p->GetParamString("b").c_str()));
    EXPECT_EQ("long", std::string(p->GetValueType().c_str()));

    // The same through a variable stored inside the set.
    CDataTypeVariable* v = Create<CDataTypeVariable>(VALUE_TYPE_VARIABLE);
    v->BecomeParams();
    v->GetEmbeddedParams().SetParam("c", Str("gamma"));
    p->SetParam("var", v);
    ASSERT_EQ(AW_OK, p->Assign(v));
    EXPECT_EQ(1u, p->GetParamCount());
    EXPECT_EQ("gamma", std::string(p->GetParamString("c").c_str()));

    // Assigning a set to itself keeps it. A plain string source fails and leaves the count
    // unchanged.
    EXPECT_EQ(AW_OK, p->Assign(p)) << "assigning a set to itself keeps it";
    EXPECT_EQ(1u, p->GetParamCount());
    CDataTypeString s(nullptr);
    EXPECT_EQ(AW_ERROR_FAILURE, p->Assign(&s));
    EXPECT_EQ(1u, p->GetParamCount());

    // A source entry that cannot be cloned stops the copy; nothing changes.
    CDataTypeParams* bad = Create<CDataTypeParams>(VALUE_TYPE_PARAMS);
    bad->SetParam("ok", Str("x"));
    bad->SetParam("loose", new CDataTypeString(nullptr));  // no engine: no clone
    EXPECT_EQ(AW_ERROR_FAILURE, p->Assign(bad));
    EXPECT_EQ(1u, p->GetParamCount());
    EXPECT_EQ("gamma", std::string(p->GetParamString("c").c_str()));
    // Clone gives a separate set with p's single entry.
    CValueObject* clone = p->Clone();
    ASSERT_NE(nullptr, clone);
    EXPECT_EQ(1u, static_cast<CDataTypeParams*>(clone)->GetParamCount());
    clone->Destroy();
    bad->Destroy();
    p->Destroy();
}

TEST_F(ParamsTest, AssignAllTakesAttributesAndEveryEntry) {
    CDataTypeParams* source = Create<CDataTypeParams>(VALUE_TYPE_PARAMS);
    // Stores the name "in", key type "kt", value type "long" and size "4" as attributes on the
    // source.
    ASSERT_EQ(AW_OK, source->Evaluate(nullptr, "in", "", "kt", "long", "4"));
    source->SetParam(CAWString("a"), CAWString("1"));
    source->SetParam(CAWString("b"), 2u);
    CDataTypeParams* target = Create<CDataTypeParams>(VALUE_TYPE_PARAMS);
    target->SetParam(CAWString("old"), CAWString("gone"));

    // AssignAll copies those attributes as well as every entry, and drops the target's own "old"
    // entry.
    ASSERT_EQ(AW_OK, target->AssignAll(source));
    EXPECT_EQ("in", std::string(target->GetName().c_str()));
    EXPECT_EQ("kt", std::string(target->GetKeyType().c_str()));
    EXPECT_EQ("long", std::string(target->GetValueType().c_str()));
    EXPECT_EQ("4", std::string(target->GetSize().c_str()));
    EXPECT_EQ(2u, target->GetParamCount());
    EXPECT_EQ("1", std::string(target->GetParamString("a").c_str()));
    EXPECT_EQ("2", std::string(target->GetParamString("b").c_str()));
    EXPECT_EQ(nullptr, target->GetParam(CAWString("old")));
    // Copies, not shared values: the source keeps its own entries.
    EXPECT_NE(source->GetParam(CAWString("a")), target->GetParam(CAWString("a")));

    // A source that cannot be assigned leaves the target as it was,
    // attributes included; a missing source is refused.
    CDataTypeString* text = Str("x");
    text->SetName("other");
    EXPECT_EQ(AW_ERROR_FAILURE, target->AssignAll(text));
    EXPECT_EQ(AW_ERROR_FAILURE, target->AssignAll(nullptr));
    EXPECT_EQ("in", std::string(target->GetName().c_str()));
    EXPECT_EQ(2u, target->GetParamCount());

    // Any value type: a string takes the text and the attributes.
    CDataTypeString* copy = Str("");
    ASSERT_EQ(AW_OK, copy->AssignAll(text));
    EXPECT_EQ("x", std::string(copy->GetValue()));
    EXPECT_EQ("other", std::string(copy->GetName().c_str()));

    // These values are released through the engine's DestroyDataType instead of Destroy.
    m_pEngine->DestroyDataType(copy);
    m_pEngine->DestroyDataType(text);
    m_pEngine->DestroyDataType(target);
    m_pEngine->DestroyDataType(source);
}

TEST_F(ParamsTest, JsonTextReadsBackWithJsonCpp) {
    CDataTypeParams* p = Create<CDataTypeParams>(VALUE_TYPE_PARAMS);
    // A set with no entries writes JSON null followed by a newline.
    EXPECT_EQ("null\n", std::string(p->ToJson().c_str()));
    CDataTypeLong* five = Create<CDataTypeLong>(VALUE_TYPE_LONG);
    five->SetValue(5);
    p->SetParam("b", five);
    p->SetParam("a", Str("x"));
    // The quote, backslash, tab, newline and control byte must come back unchanged after JsonCpp
    // parses the output, so ToJson escapes each of them.
    const std::string tricky("quote\" back\\ tab\t nl\n bell\x07 end");
    p->GetIParams()->SetParam("c", CAWString(tricky.c_str()));
    p->SetParam("d", Create<CValueObject>(VALUE_TYPE_PARAMS));
    CAWString json = p->ToJson();
    Json::Value root = Parse(json);
    ASSERT_TRUE(root.isObject());
    EXPECT_EQ(4u, root.size());
    EXPECT_EQ("x", root["a"].asString());
    // A long entry is written as a JSON string, "5", not as a number.
    EXPECT_TRUE(root["b"].isString()) << "numbers appear as strings";
    EXPECT_EQ("5", root["b"].asString());
    EXPECT_EQ(tricky, root["c"].asString());
    // The nested empty set "d" reads back as empty text through asString.
    EXPECT_EQ("", root["d"].asString());
    // Members come ordered by name.
    EXPECT_LT(json.GetRawData().find("\"a\""), json.GetRawData().find("\"b\""));
    p->Destroy();
}

TEST_F(ParamsTest, PairDeclarationEqualityAndAssignment) {
    CDataTypePair* a = Create<CDataTypePair>(VALUE_TYPE_PAIR);
    CDataTypePair* b = Create<CDataTypePair>(VALUE_TYPE_PAIR);
    CDataTypePair* empty = Create<CDataTypePair>(VALUE_TYPE_PAIR);
    // Pair declaration needs a name and a value type that names a known type; on failure first
    // stays null. On success both members exist, typed by the key type and the value type.
    EXPECT_EQ(AW_ERROR_FAILURE, a->Evaluate(nullptr, "", "", "string", "long", ""));
    EXPECT_EQ(AW_ERROR_FAILURE, a->Evaluate(nullptr, "p", "", "string", "", ""));
    EXPECT_EQ(AW_ERROR_FAILURE, a->Evaluate(nullptr, "p", "", "string", "nosuchtype", ""));
    EXPECT_EQ(nullptr, a->GetPairFirst());
    ASSERT_EQ(AW_OK, a->Evaluate(nullptr, "p", "", "string", "long", ""));
    ASSERT_EQ(AW_OK, b->Evaluate(nullptr, "q", "", "string", "long", ""));
    static_cast<CDataTypeString*>(a->GetPairFirst())->SetValue("a");
    static_cast<CDataTypeLong*>(a->GetPairSecond())->SetValue(1);
    EXPECT_FALSE(a->Equal(b));
    // Assign copies a's member values into b's own members: the pairs compare equal, yet their
    // members are different objects.
    ASSERT_EQ(AW_OK, b->Assign(a));
    EXPECT_TRUE(a->Equal(b));
    EXPECT_NE(a->GetPairFirst(), b->GetPairFirst());

    // A pair with no members takes nothing from the source and still returns AW_OK.
    EXPECT_EQ(AW_OK, empty->Assign(a)) << "a pair without members takes nothing";
    EXPECT_EQ(nullptr, empty->GetPairFirst());
    CDataTypePair* other = Create<CDataTypePair>(VALUE_TYPE_PAIR);
    ASSERT_EQ(AW_OK, other->Evaluate(nullptr, "r", "", "string", "string", ""));
    // Pairs whose value types differ cannot be assigned. A null source fails, while a null value
    // assigns with AW_OK.
    EXPECT_EQ(AW_ERROR_FAILURE, other->Assign(a)) << "valuetypes differ";
    EXPECT_EQ(AW_ERROR_FAILURE, a->Assign(nullptr));
    CDataTypeNull null(nullptr);
    EXPECT_EQ(AW_OK, a->Assign(&null));

    // A clone compares equal to its source.
    CValueObject* clone = a->Clone();
    ASSERT_NE(nullptr, clone);
    EXPECT_TRUE(a->Equal(clone));
    clone->Destroy();
    for (CValueObject* v : {static_cast<CValueObject*>(a), static_cast<CValueObject*>(b),
                            static_cast<CValueObject*>(empty), static_cast<CValueObject*>(other)}) {
        v->Destroy();
    }
}

TEST_F(ParamsTest, ParamsNatives) {
    CDataTypeParams* p = Create<CDataTypeParams>(VALUE_TYPE_PARAMS);
    CDataTypeParams* odd = Create<CDataTypeParams>(VALUE_TYPE_PARAMS);
    // odd's valuetype names no type, so setParam on it throws and stores nothing.
    odd->SetValueType("nosuchtype");
    Expose("p", p);
    Expose("odd", odd);
    // setParam with text stores a string value under "k". hasParam is case-sensitive.
    EXPECT_EQ("undefined", Text("p.setParam('k', 'v')"));
    EXPECT_EQ(1, Number("p.getParamCount()"));
    EXPECT_EQ(VALUE_TYPE_STRING, p->GetParam("k")->GetTypeId());
    EXPECT_EQ("v", Text("p.getParam('k').toString()"));
    EXPECT_TRUE(Boolean("p.hasParam('k')"));
    EXPECT_FALSE(Boolean("p.hasParam('K')"));
    // A number argument returns undefined and stores nothing.
    EXPECT_EQ("undefined", Text("p.setParam('n', 5)")) << "a string refuses a number";
    EXPECT_FALSE(Boolean("p.hasParam('n')"));
    EXPECT_TRUE(Fails("odd.setParam('k', 'v')")) << "its valuetype names no type";
    EXPECT_EQ(0, Number("odd.getParamCount()"));
    // getParam throws for a missing name, null or undefined; with no argument it gives undefined.
    EXPECT_TRUE(Fails("p.getParam('missing')"));
    EXPECT_TRUE(Fails("p.getParam(null)"));
    EXPECT_TRUE(Fails("p.getParam(undefined)"));
    EXPECT_EQ("undefined", Text("p.getParam()"));
    // deleteParam of a missing name or null returns undefined; with no argument it throws.
    EXPECT_EQ("undefined", Text("p.deleteParam('missing')"));
    EXPECT_EQ("undefined", Text("p.deleteParam(null)"));
    EXPECT_TRUE(Fails("p.deleteParam()"));
    // toJson returns JSON text that Parse reads, and the new entry "j" is in it.
    EXPECT_EQ("x", Parse(Text("p.setParam('j', 'x'); p.toJson()").c_str())["j"].asString());
    EXPECT_EQ("undefined", Text("p.deleteParam('j')"));
    // equal gives false even when a set is compared with itself.
    EXPECT_FALSE(Boolean("p.equal(p)"));
    // setValue with null or a number throws. odd.setValue(p) copies p's one entry, "k", even
    // though odd's valuetype names no type.
    EXPECT_TRUE(Fails("p.setValue(null)"));
    EXPECT_TRUE(Fails("p.setValue(5)"));
    EXPECT_EQ("undefined", Text("odd.setValue(p)"));
    EXPECT_EQ(1, Number("odd.getParamCount()"));
    // resetParam empties the set; getPointer still returns an object.
    EXPECT_EQ("undefined", Text("p.resetParam()"));
    EXPECT_EQ(0, Number("p.getParamCount()"));
    EXPECT_EQ("object", Text("typeof p.getPointer()"));
    p->Destroy();
    odd->Destroy();
}

TEST_F(ParamsTest, PairNatives) {
    CDataTypePair* pair = Create<CDataTypePair>(VALUE_TYPE_PAIR);
    CDataTypePair* empty = Create<CDataTypePair>(VALUE_TYPE_PAIR);
    ASSERT_EQ(AW_OK, pair->Evaluate(nullptr, "p", "", "string", "long", ""));
    static_cast<CDataTypeString*>(pair->GetPairFirst())->SetValue("key");
    static_cast<CDataTypeLong*>(pair->GetPairSecond())->SetValue(9);
    Expose("pair", pair);
    Expose("empty", empty);
    // first and second return script objects for the members; on a pair without members they give
    // undefined.
    EXPECT_EQ("key", Text("pair.first().toString()"));
    EXPECT_EQ("9", Text("pair.second().toString()"));
    EXPECT_EQ("undefined", Text("typeof empty.first()"));
    EXPECT_EQ("undefined", Text("typeof empty.second()"));
    // equal is true for the pair itself and false against the empty pair. A number throws, and no
    // argument gives undefined.
    EXPECT_TRUE(Boolean("pair.equal(pair)"));
    EXPECT_FALSE(Boolean("pair.equal(empty)"));
    EXPECT_TRUE(Fails("pair.equal(3)"));
    EXPECT_EQ("undefined", Text("pair.equal()"));
    empty->Destroy();
    // After Destroy, a native on the pair's script object throws.
    EXPECT_TRUE(Fails("empty.first()"));
    pair->Destroy();
}

}  // namespace
