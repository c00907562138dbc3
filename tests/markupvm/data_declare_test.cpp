// Declarations where a page cannot reach them yet: call arguments and formal
// parameters (under a parameters element of kind 3 and 2), class members made
// by DeclareMember, copies merged into an including root, and how the page
// builder fills a declaration from its attributes.
#include <sstream>

#include "EngineHarness.h"
#include "builder/XmlObjectTreeBuilder.h"
#include "element/XmlDeclareElements.h"
#include "engine/ClassObject.h"
#include "values/DataTypeInteger.h"

namespace {

// A parameters element of a given kind, or a class section.
class CFakeParent : public CXmlElement {
public:
    // Reports a chosen element type and kind, so a declaration parented to it takes the path for a
    // parameters element or a class section.
    CFakeParent(int type, int kind) : m_nType(type), m_nKind(kind) {}
    int GetElementType() const override { return m_nType; }
    int GetKind() const override { return m_nKind; }

private:
    int m_nType;
    int m_nKind;
};

class DeclareTest : public EngineTest {
protected:
    CXmlContext* Context() { return m_pSession->GetRootContext(); }

    // Creates an int32 holding value and declares it under name in the root context.
    CDataTypeInteger* Int32(const std::string& name, int32_t value) {
        auto* made = static_cast<CDataTypeInteger*>(m_pEngine->CreateDataType(VALUE_TYPE_INT32));
        made->SetInt32(value);
        EXPECT_EQ(AW_OK, Context()->AddVariable(name, made));
        return made;
    }

    template <class T>
    T* Declare(CXmlElement* parent, const std::string& name) {
        T* decl = new T();
        decl->SetStringAttr1(name);
        EXPECT_EQ(AW_OK, decl->SetParent(parent));
        return decl;
    }
};

// In the arguments kind, Execute stores each declaration as a named parameter of the context. A
// by-value in yields a new object holding a copy that the test must destroy. A by-reference in
// (attribute 6 "true") hands over src itself. An out records src as the output with no value.
TEST_F(DeclareTest, CallArgumentsByValueByReferenceAndOutput) {
    CFakeParent params(XML_ELEMENT_PARAMETERS, CXmlDataTypeBase::PARAMS_KIND_ARGUMENTS);
    CDataTypeInteger* source = Int32("src", 7);
    auto* byValue = Declare<CXmlInt32>(&params, "a");
    byValue->SetIn("src");
    auto* byRef = Declare<CXmlString>(&params, "b");
    byRef->SetIn("src");
    byRef->SetStringAttr6("true");
    auto* out = Declare<CXmlInt32>(&params, "c");
    out->SetOut("src");
    auto* both = Declare<CXmlInt32>(&params, "d");
    both->SetIn("src");
    // An out that names no variable does not stop the in from producing a value.
    both->SetOut("nosuch");
    for (CXmlDataTypeBase* decl :
         {static_cast<CXmlDataTypeBase*>(byValue), static_cast<CXmlDataTypeBase*>(byRef),
          static_cast<CXmlDataTypeBase*>(out), static_cast<CXmlDataTypeBase*>(both)}) {
        EXPECT_EQ(AW_OK, decl->Execute(Context())) << decl->GetName();
    }
    bool isRef = false;
    CValueObject* value = nullptr;
    CValueObject* output = nullptr;
    ASSERT_EQ(AW_OK, Context()->GetParameter("a", isRef, &value, &output));
    EXPECT_FALSE(isRef);
    ASSERT_NE(nullptr, value);
    EXPECT_NE(source, value);
    EXPECT_EQ(7, static_cast<CDataTypeInteger*>(value)->GetInt32());
    value->Destroy();
    ASSERT_EQ(AW_OK, Context()->GetParameter("b", isRef, &value, &output));
    EXPECT_TRUE(isRef);
    EXPECT_EQ(source, value);
    ASSERT_EQ(AW_OK, Context()->GetParameter("c", isRef, &value, &output));
    EXPECT_EQ(nullptr, value);
    EXPECT_EQ(source, output);
    ASSERT_EQ(AW_OK, Context()->GetParameter("d", isRef, &value, &output));
    ASSERT_NE(nullptr, value);
    value->Destroy();
    // The parameters are cleared so that the next checks start with none.
    Context()->ClearParameters();

    // An out naming a variable of another type, a declaration with neither in nor out, and a long
    // map that cannot be built from an int32 each fail and trace their own message.
    auto* mismatch = Declare<CXmlString>(&params, "e");
    mismatch->SetOut("src");
    EXPECT_EQ(AW_ERROR_FAILURE, mismatch->Execute(Context()));
    EXPECT_TRUE(Traced("datatype execute out param type mismatch,mytype=16other is 9"));
    auto* neither = Declare<CXmlInt32>(&params, "f");
    EXPECT_EQ(AW_ERROR_FAILURE, neither->Execute(Context()));
    EXPECT_TRUE(Traced("datatype execute no in or out params"));
    auto* noMake = Declare<CXmlLongMap>(&params, "g");
    noMake->SetIn("src");
    EXPECT_EQ(AW_ERROR_FAILURE, noMake->Execute(Context()));
    EXPECT_TRUE(Traced("datatype execute can not create new params objectype=32"));
    Context()->ClearParameters();
}

// In the formal kind, Execute takes the parameter the caller set and declares it. The by-value
// object itself becomes p, while the by-reference and output forms bind r and o to the caller's
// object.
TEST_F(DeclareTest, FormalParametersTakeCheckOrDisposeWhatWasPassed) {
    CFakeParent params(XML_ELEMENT_PARAMETERS, CXmlDataTypeBase::PARAMS_KIND_FORMAL);
    CDataTypeInteger* caller = Int32("callers", 3);
    auto* passed = static_cast<CDataTypeInteger*>(m_pEngine->CreateDataType(VALUE_TYPE_INT32));
    passed->SetInt32(5);
    Context()->SetParameter("p", false, passed, nullptr);
    Context()->SetParameter("r", true, caller, nullptr);
    Context()->SetParameter("o", false, nullptr, caller);
    EXPECT_EQ(AW_OK, Declare<CXmlInt32>(&params, "p")->Execute(Context()));
    EXPECT_EQ(AW_OK, Declare<CXmlInt32>(&params, "r")->Execute(Context()));
    EXPECT_EQ(AW_OK, Declare<CXmlInt32>(&params, "o")->Execute(Context()));
    CValueObject* found = nullptr;
    ASSERT_EQ(AW_OK, Context()->FindVariable("p", &found));
    EXPECT_EQ(passed, found);
    ASSERT_EQ(AW_OK, Context()->FindVariable("r", &found));
    EXPECT_EQ(caller, found);
    ASSERT_EQ(AW_OK, Context()->FindVariable("o", &found));
    EXPECT_EQ(caller, found);

    // A string passed to an int32 parameter is disposed of, not leaked.
    CValueObject* text = m_pEngine->CreateDataType(VALUE_TYPE_STRING);
    Context()->SetParameter("s", false, text, nullptr);
    // A passed value of the wrong type makes the declaration fail, and a name with no parameter
    // fails with its own trace.
    EXPECT_EQ(AW_ERROR_FAILURE, Declare<CXmlInt32>(&params, "s")->Execute(Context()));
    EXPECT_TRUE(
        Traced("datatype execute GetParameter out param type mismatch,mytype=9other is 16"));
    EXPECT_EQ(AW_ERROR_FAILURE, Declare<CXmlInt32>(&params, "missing")->Execute(Context()));
    EXPECT_TRUE(Traced("Parameter name wrong, parameter name=missing"));
    Context()->ClearParameters();
}

TEST_F(DeclareTest, ClassMembersCarryTheirSectionsMark) {
    CFakeParent priv(XML_ELEMENT_PRIVATE, 0);
    CFakeParent pub(XML_ELEMENT_PUBLIC, 0);
    auto* a = Declare<CXmlInt32>(&priv, "a");
    a->SetStringAttr4("4");
    auto* b = Declare<CXmlString>(&pub, "b");
    auto* again = Declare<CXmlInt32>(&pub, "a");
    // A declaration under a class section declares nothing in the context when executed.
    EXPECT_EQ(AW_OK, a->Execute(Context()));
    CValueObject* none = nullptr;
    EXPECT_NE(AW_OK, Context()->FindVariable("a", &none));

    CClassObject object(m_pEngine);
    // DeclareMember adds the member to the object with its section's access mark, and attribute 4
    // "4" becomes its initial value.
    EXPECT_EQ(AW_OK, a->DeclareMember(Context(), &object));
    EXPECT_EQ(AW_OK, b->DeclareMember(Context(), &object));
    ::testing::internal::CaptureStdout();
    // A second member with an existing name fails and prints its error to standard output, which
    // is captured here.
    EXPECT_EQ(AW_ERROR_FAILURE, again->DeclareMember(Context(), &object));
    EXPECT_NE(std::string::npos, ::testing::internal::GetCapturedStdout().find(
                                     "error !!!!!!!!!!!!!datatype a is already have"));
    CValueObject* member = nullptr;
    ASSERT_EQ(AW_OK, object.FindVariable("a", &member));
    EXPECT_EQ(CValueObject::ACCESS_PRIVATE, member->GetAccessMark());
    EXPECT_EQ(4, static_cast<CDataTypeInteger*>(member)->GetInt32());
    ASSERT_EQ(AW_OK, object.FindVariable("b", &member));
    EXPECT_EQ(CValueObject::ACCESS_PUBLIC, member->GetAccessMark());
    object.Reset();
}

// Each MergeInto appends a new copy to the root, so two calls give two children that are distinct
// from decl but keep its name, key type and global flag. A null root fails.
TEST_F(DeclareTest, MergedDeclarationsAreCopiesAtTheEndOfTheRoot) {
    CXmlRoot included;
    auto* decl = Declare<CXmlHashMap>(&included, "m");
    decl->SetStringAttr2("string");
    decl->SetGlobal(true);
    CXmlRoot root;
    EXPECT_EQ(AW_OK, decl->MergeInto(&root));
    EXPECT_EQ(AW_OK, decl->MergeInto(&root));
    EXPECT_EQ(AW_ERROR_FAILURE, decl->MergeInto(nullptr));
    CXmlElement::ElementList children;
    root.GetChildren(children);
    ASSERT_EQ(2u, children.size());
    for (CXmlElement* child : children) {
        ASSERT_EQ(XML_ELEMENT_HASH_MAP, child->GetElementType());
        auto* copy = static_cast<CXmlDataTypeBase*>(child);
        EXPECT_NE(decl, copy);
        EXPECT_EQ("m", copy->GetName());
        EXPECT_EQ("string", copy->GetKeyType());
        EXPECT_TRUE(copy->IsGlobal());
    }
}

TEST_F(DeclareTest, BuilderFillsDeclarationsByTheirOrders) {
    CXmlObjectTreeBuilder builder;
    CXmlElement* page = nullptr;
    std::string error;
    // The int8 takes its name from name rather than n. global="yes" leaves it not global, and size
    // is traced and left empty. The pair reads NAME, valuet, values and g="TRUE". The hashmap's
    // val gives no value. The params element takes names as its name.
    ASSERT_EQ(AW_OK,
              builder.Build("<nimblang>"
                            "<int8 n=\"first\" name=\"a\" v=\"1\" global=\"yes\" size=\"3\"/>"
                            "<pair NAME=\"p\" v=\"x\" valuet=\"y\" values=\"z\" g=\"TRUE\"/>"
                            "<hashmap name=\"h\" val=\"q\" valuetypes=\"int32\" keytype=\"s\"/>"
                            "<variable name=\"v\" type=\"long\" in=\"i\" out=\"o\"/>"
                            "<params n=\"x\" names=\"pp\" type=\"string\"/>"
                            "</nimblang>",
                            &page, &error))
        << error;
    CXmlElement::ElementList children;
    page->GetChildren(children);
    ASSERT_EQ(5u, children.size());
    auto* i8 = static_cast<CXmlDataTypeBase*>(children[0]);
    EXPECT_EQ("a", i8->GetName());
    EXPECT_EQ("1", i8->GetValue());
    EXPECT_FALSE(i8->IsGlobal());
    EXPECT_EQ("", i8->GetSize());
    EXPECT_TRUE(Traced("size"));
    auto* pair = static_cast<CXmlDataTypeBase*>(children[1]);
    EXPECT_EQ("p", pair->GetName());
    EXPECT_EQ("y", pair->GetValueType());
    EXPECT_EQ("z", pair->GetValue());
    EXPECT_TRUE(pair->IsGlobal());
    auto* map = static_cast<CXmlDataTypeBase*>(children[2]);
    EXPECT_EQ("int32", map->GetValueType());
    EXPECT_EQ("s", map->GetKeyType());
    EXPECT_EQ("", map->GetValue());
    auto* var = static_cast<CXmlDataTypeBase*>(children[3]);
    EXPECT_EQ("long", var->GetValueType());
    EXPECT_EQ("i", var->GetIn());
    EXPECT_EQ("o", var->GetOut());
    auto* params = static_cast<CXmlDataTypeBase*>(children[4]);
    EXPECT_EQ("pp", params->GetName());
    EXPECT_EQ("string", params->GetValueType());
    delete page;
}

}  // namespace
