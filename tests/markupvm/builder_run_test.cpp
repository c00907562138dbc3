// Parsed pages run: a handler built from page text by the page builder is
// stepped by the interpreter in document order, through the control-flow
// elements the builder made and through elements of unknown tags, which are
// plain containers.
#include "EngineHarness.h"

#include "builder/XmlObjectTreeBuilder.h"
#include "element/XmlRoot.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeObject.h"
#include "values/DataTypeString.h"

namespace {

class BuilderRunTest : public EngineTest {
protected:
    void TearDown() override {
        delete m_pParsed;
        m_pParsed = nullptr;
        EngineTest::TearDown();
    }

    CValueObject* Root(const std::string& name, int type) {
        CValueObject* value = m_pEngine->CreateDataType(type);
        EXPECT_EQ(AW_OK, m_pSession->GetRootContext()->AddVariable(name, value));
        return value;
    }
    std::string Text(const std::string& name) {
        CValueObject* value = nullptr;
        m_pSession->GetRootContext()->FindVariable(name, &value);
        return value != nullptr ? static_cast<CDataTypeBase*>(value)->ToString().c_str() : "?";
    }

    // Parses the page and hands its handlers to the session's page root.
    void Load(const std::string& page) {
        CXmlObjectTreeBuilder builder;
        builder.SetFileName("/p/run.xml");
        std::string error;
        ASSERT_EQ(AW_OK, builder.Build(page, &m_pParsed, &error)) << error;
        CXmlElement* handler = nullptr;
        ASSERT_EQ(AW_OK, static_cast<CXmlRoot*>(m_pParsed)->FindEventHandler("go", &handler));
        ASSERT_EQ(AW_OK, handler->SetParent(m_pRoot));
        ASSERT_EQ(AW_OK, m_pRoot->AddEventHandler("go", handler));
    }

    CXmlElement* m_pParsed = nullptr;
};

TEST_F(BuilderRunTest, AParsedHandlerStepsInDocumentOrder) {
    for (const char* name : {"x", "y", "branch", "sw"}) {
        Root(name, VALUE_TYPE_STRING);
    }
    Root("i", VALUE_TYPE_LONG);
    Root("last", VALUE_TYPE_LONG);
    static_cast<CDataTypeInteger*>(Root("k", VALUE_TYPE_LONG))->SetLong(2);
    static_cast<CDataTypeBoolean*>(Root("t", VALUE_TYPE_BOOLEAN))->SetValue(true);
    Load(
        "<nimblang>\n"
        " <events>\n"
        "  <onevent event=\"go\">\n"
        "   <set name=\"x\" value=\"'first'\"/>\n"
        "   <if cond=\"t\">\n"
        "    <then><set name=\"branch\" value=\"'then'\"/></then>\n"
        "    <else><set name=\"branch\" value=\"'else'\"/></else>\n"
        "   </if>\n"
        "   <for var=\"i\" from=\"1\" to=\"3\"><set name=\"last\" value=\"i\"/></for>\n"
        "   <switch value=\"k\">\n"
        "    <default><set name=\"sw\" value=\"'other'\"/></default>\n"
        "    <case value=\"1\"><set name=\"sw\" value=\"'one'\"/></case>\n"
        "    <case value=\" 2\"><set name=\"sw\" value=\"'two'\"/></case>\n"
        "   </switch>\n"
        "   <group><set name=\"y\" value=\"x\"/></group>\n"
        "   <set name=\"x\" value=\"'second'\"/>\n"
        "  </onevent>\n"
        " </events>\n"
        "</nimblang>\n");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(AW_OK, Post("go"));
    EXPECT_EQ(0, m_pSession->GetEndRequests());
    EXPECT_EQ("then", Text("branch"));
    // The counting loop stops short of its upper bound.
    EXPECT_EQ("2", Text("last"));
    EXPECT_EQ("3", Text("i"));
    EXPECT_EQ("two", Text("sw"));
    // y took x between the two sets of x, inside an element of an unknown tag.
    EXPECT_EQ("first", Text("y"));
    EXPECT_EQ("second", Text("x"));
}

}  // namespace
