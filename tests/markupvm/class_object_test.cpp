// Lookups along the chain of a class instance: what a class sees of its own
// members and of its bases' from inside, what others see from outside, the
// scope prefixes, and handlers; and payload blocks made from text.
#include "EngineHarness.h"

#include <algorithm>

#include "builder/XmlObjectTreeBuilder.h"
#include "element/XmlFunctionElements.h"
#include "element/XmlPayloadElements.h"
#include "engine/ClassObject.h"
#include "nimbbase/AWMessageBlock.h"

namespace {

// Fixture with A's instance as the parent of B's, so every lookup on m_pObject can fall back along
// a two-level chain. Variables carry access marks, and "hidden" is private in B but public in A.
class ClassObjectTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // B overrides A's public f, hides A's public shadow behind a private one and declares e3
        // twice. A keeps prot protected, and priv and the e2 handler private.
        const char* page = R"(<nimblang scope="application">
  <class name="A">
    <public><function name="f"/><function name="shadow"/>
      <onevent event="e1"><log>A e1</log></onevent></public>
    <protected><function name="prot"/></protected>
    <private><function name="priv"/><onevent event="e2"><log>A e2</log></onevent></private>
  </class>
  <class name="B" extend="A">
    <public><function name="f"/>
      <onevent event="e3"><log>first</log></onevent>
      <onevent event="e3"><log>second</log></onevent></public>
    <private><function name="shadow"/><function name="own"/></private>
  </class>
</nimblang>)";
        CXmlObjectTreeBuilder builder;
        builder.SetFileName("class.xml");
        CXmlElement* root = nullptr;
        std::string error;
        // On failure the builder's message is printed and SetUp returns here, so no instance is
        // made.
        ASSERT_EQ(AW_OK, builder.Build(page, &root, &error)) << error;
        UsePage(static_cast<CXmlRoot*>(root));
        CXmlElement* a = nullptr;
        CXmlElement* b = nullptr;
        ASSERT_EQ(AW_OK, m_pRoot->FindClass("A", &a));
        ASSERT_EQ(AW_OK, m_pRoot->FindClass("B", &b));
        CXmlContext* context = m_pSession->GetRootContext();
        // BuildMembers fills each instance from its class element. SetParent then makes A's
        // instance the base that B's lookups continue into.
        m_pBase = Create<CClassObject>(VALUE_TYPE_CLASS);
        CClassObject::BuildMembers(m_pBase, context, a);
        m_pObject = Create<CClassObject>(VALUE_TYPE_CLASS);
        CClassObject::BuildMembers(m_pObject, context, b);
        m_pObject->SetParent(m_pBase);
        // Only the derived instance takes a reference here, and TearDown releases it.
        m_pObject->AddReference();
        Member(m_pBase, "v", CValueObject::ACCESS_PRIVATE);
        Member(m_pBase, "pv", CValueObject::ACCESS_PROTECTED);
        Member(m_pBase, "pub", CValueObject::ACCESS_PUBLIC);
        Member(m_pObject, "own", CValueObject::ACCESS_PRIVATE);
        Member(m_pObject, "hidden", CValueObject::ACCESS_PRIVATE);
        // Added last and public in the base, so any outside lookup that stops at B's private
        // "hidden" cannot reach it.
        Member(m_pBase, "hidden", CValueObject::ACCESS_PUBLIC);
    }
    void TearDown() override {
        m_pObject->ReleaseReference();
        EngineTest::TearDown();
    }
    // The ASSERT in this void helper returns from the helper only; the calling SetUp goes on.
    void Member(CClassObject* object, const std::string& name, int mark) {
        CValueObject* value = Create<CValueObject>(VALUE_TYPE_LONG);
        value->SetAccessMark(static_cast<uint8_t>(mark));
        ASSERT_EQ(AW_OK, object->AddVariable(name, value));
    }
    // Gives an empty string for a null element, so a failed lookup compares unequal to a name
    // instead of being dereferenced.
    static std::string Function(CXmlElement* element) {
        return element != nullptr ? static_cast<CXmlFunction*>(element)->GetName() : "";
    }

    CClassObject* m_pBase = nullptr;
    CClassObject* m_pObject = nullptr;
};

TEST_F(ClassObjectTest, VariablesFromInsideAndOutside) {
    struct {
        const char* name;
        int inside;   // FindVariable (this-class lookups)
        int outside;  // FindPublicVariable
    } cases[] = {
        {"own", AW_OK, AW_ERROR_FAILURE},
        {"v", AW_ERROR_FAILURE, AW_ERROR_FAILURE},
        {"pv", AW_OK, AW_ERROR_FAILURE},
        {"pub", AW_OK, AW_OK},
        // B's private member hides A's public one from outside.
        {"hidden", AW_OK, AW_ERROR_FAILURE},
        // The prefix comes off from the base objects on: A's protected
        // member is found, B's own member is not.
        {"thisclass.pv", AW_OK, AW_ERROR_FAILURE},
        {"thisclass.own", AW_ERROR_FAILURE, AW_ERROR_FAILURE},
        {"nosuch", AW_ERROR_FAILURE, AW_ERROR_FAILURE},
    };
    // Each name is looked up on B's instance twice: as code inside the class sees it and as an
    // outside caller sees it. "v" is A's private, so neither lookup finds it.
    for (const auto& c : cases) {
        CValueObject* value = nullptr;
        EXPECT_EQ(c.inside, m_pObject->FindVariable(c.name, &value)) << c.name;
        EXPECT_EQ(c.outside, m_pObject->FindPublicVariable(c.name, &value)) << c.name;
    }
    // B's instance already holds "own", so adding a data type under that name fails with
    // AW_ERROR_FOUND and prints to stdout, which is captured for the check.
    CValueObject* duplicate = Create<CValueObject>(VALUE_TYPE_LONG);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(AW_ERROR_FOUND, m_pObject->AddDataType(nullptr, "own", duplicate));
    EXPECT_NE(std::string::npos, ::testing::internal::GetCapturedStdout().find(
                                     "error !!!!!!!!!!!!!datatype own is already have"));
    // The test frees the refused value itself.
    m_pEngine->DestroyDataType(duplicate);
}

TEST_F(ClassObjectTest, FunctionsAndHandlersAlongTheChain) {
    CXmlElement* found = nullptr;
    // B's f wins over A's.
    ASSERT_EQ(AW_OK, m_pObject->FindMemberFunction("f", &found));
    EXPECT_EQ(static_cast<CXmlFunction*>(found)->GetAccess(), CValueObject::ACCESS_PUBLIC);
    // FindFunction gives the same element, and A's instance has its own f, so the element found is
    // B's.
    CXmlElement* viaFind = m_pObject->FindFunction("f");
    EXPECT_EQ(found, viaFind);
    EXPECT_NE(m_pBase->FindFunction("f"), found);

    // Inside lookups reach B's private own and A's protected prot but not A's private priv.
    // FindFunction, which does not check access, still finds priv.
    EXPECT_EQ(AW_OK, m_pObject->FindMemberFunction("own", &found));
    EXPECT_EQ(AW_OK, m_pObject->FindMemberFunction("prot", &found));
    EXPECT_EQ(AW_ERROR_FAILURE, m_pObject->FindMemberFunction("priv", &found));
    EXPECT_NE(nullptr, m_pObject->FindFunction("priv"));
    EXPECT_EQ(AW_OK, m_pObject->FindPublicFunction("f", &found));
    EXPECT_EQ(AW_ERROR_FAILURE, m_pObject->FindPublicFunction("prot", &found));
    EXPECT_EQ(AW_ERROR_FAILURE, m_pObject->FindPublicFunction("own", &found));
    // B's private shadow decides for callers outside.
    EXPECT_EQ(AW_ERROR_FAILURE, m_pObject->FindPublicFunction("shadow", &found));
    EXPECT_EQ(AW_OK, m_pBase->FindPublicFunction("shadow", &found));
    EXPECT_EQ("shadow", Function(found));

    // e1 is A's public handler and is found through the parent; e2 is private to A and is not.
    EXPECT_EQ(AW_OK, m_pObject->FindEventHandler("e1", &found));
    EXPECT_EQ(AW_ERROR_FAILURE, m_pObject->FindEventHandler("e2", &found));
    EXPECT_EQ(AW_ERROR_FAILURE, m_pObject->FindEventHandler("nosuch", &found));
    // Of two handlers for one event the later stays; it is a copy.
    ASSERT_EQ(AW_OK, m_pObject->FindEventHandler("e3", &found));
    CXmlElement* body = nullptr;
    ASSERT_EQ(AW_OK, found->GetFirstChild(&body));
    EXPECT_EQ("second", body->GetContent());
    // The copy stands where its handler stands in the page (walks upwards
    // from its body reach the page root) without being listed there.
    CXmlElement* parent = nullptr;
    // The copy's parent is B's public section, yet the copy is absent from that section's
    // children, and GetRoot still reaches a root.
    found->GetParent(&parent);
    ASSERT_NE(nullptr, parent);
    EXPECT_EQ(XML_ELEMENT_PUBLIC, parent->GetElementType());
    CXmlElement::ElementList siblings;
    parent->GetChildren(siblings);
    EXPECT_EQ(siblings.end(), std::find(siblings.begin(), siblings.end(), found));
    CXmlElement* root = nullptr;
    found->GetRoot(&root);
    EXPECT_NE(nullptr, root);
}

TEST_F(ClassObjectTest, AnEventAimedAtTheInstanceRunsItsHandler) {
    ::testing::internal::CaptureStdout();
    // Log output of the handlers is captured. Posting e2 still answers AW_OK, but its private
    // handler must not print.
    EXPECT_EQ(AW_OK, Post("e1", {}, m_pObject));
    // A private handler is not for events from outside.
    EXPECT_EQ(AW_OK, Post("e2", {}, m_pObject));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("A e1"));
    EXPECT_EQ(std::string::npos, out.find("A e2"));
    // After both posts nothing asked the session to end and the router holds no pooled entries.
    EXPECT_EQ(0, m_pSession->GetEndRequests());
    EXPECT_EQ(0u, Router().GetPoolSize());
}

TEST(PayloadBlockTest, ABlockMadeFromTextOwnsItsBytes) {
    std::string text = "payload text";
    // The text is overwritten and shrunk after the block is made. Reading its 12 bytes (the length
    // of "payload text") still gives the original, so the block holds its own copy.
    CAWMessageBlock* block = CXmlPayload::MakeTextBlock(text);
    ASSERT_NE(nullptr, block);
    text.assign(text.size(), 'x');
    text.shrink_to_fit();
    char out[32] = {};
    size_t done = 0;
    EXPECT_EQ(AW_OK, block->Read(out, 12, &done));
    EXPECT_EQ(std::string("payload text"), std::string(out, done));
    CXmlPayload::FreeTextBlock(block);
    // Empty text makes no block.
    EXPECT_EQ(nullptr, CXmlPayload::MakeTextBlock(""));
}

}  // namespace
