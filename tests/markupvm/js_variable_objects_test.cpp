// The script objects of page variables read through "context" and "global",
// and the compiled texts run again: what a script sees must follow the
// variable a name holds now, never a value the page has removed or replaced,
// and nothing a script adds to such an object may outlive the read.
#include "EngineHarness.h"

#include <string>

#include "values/DataTypeInteger.h"
#include "values/DataTypeString.h"

namespace {

class JSVariableObjectsTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        m_root = m_pSession->GetRootContext();
        m_pManager->SetCurrentContext(m_root);
    }
    void TearDown() override {
        JS::RootedObject global(cx(), m_pManager->GetGlobal());
        JS_DeleteProperty(cx(), global, "kept");
        m_pManager->SetCurrentContext(nullptr);
        EngineTest::TearDown();
    }

    CDataTypeLong* AddLong(CXmlContext* context, const std::string& name, int64_t value) {
        CDataTypeLong* made = Create<CDataTypeLong>(VALUE_TYPE_LONG);
        made->SetLong(value);
        EXPECT_EQ(AW_OK, context->AddVariable(name, made)) << name;
        return made;
    }

    // String(script) as the page would run it; "!failed" when it fails.
    std::string Run(const std::string& script) {
        CDataTypeString out(m_pEngine);
        const std::string text = "String((" + script + "))";
        ::testing::internal::CaptureStdout();
        const int rc =
            m_pManager->JS_EvaluateScript(text.data(), static_cast<int>(text.size()), &out);
        ::testing::internal::GetCapturedStdout();
        m_pManager->ClearLastError();
        return rc == AW_OK ? std::string(out.GetText().c_str()) : "!failed";
    }

    CXmlContext* m_root = nullptr;
};

TEST_F(JSVariableObjectsTest, ReadsFollowTheVariableANameHoldsNow) {
    AddLong(m_root, "n", 41);
    EXPECT_EQ("41", Run("context.n.toLong()"));
    EXPECT_EQ("42", Run("context.n.toLong() + 1"));
    // A value set from outside the script shows at the next read.
    CValueObject* held = nullptr;
    ASSERT_EQ(AW_OK, m_root->FindVariable("n", &held));
    static_cast<CDataTypeLong*>(held)->SetLong(7);
    EXPECT_EQ("7", Run("context.n.toLong()"));
    EXPECT_EQ("true", Run("context.n.setValue(8), context.n.toLong() == 8"));

    // What a script adds to the object is gone at the next read: every read
    // makes a new object.
    EXPECT_EQ("undefined", Run("context.n.extra = 5, typeof context.n.extra"));
    EXPECT_EQ("undefined", Run("typeof context.n.extra"));

    // The name rebound, again and again, to new values (which the engine's
    // pool may place where the old ones were): every read shows the value
    // the name holds now; an object a script kept from an earlier read shows
    // nothing any more.
    EXPECT_EQ("8", Run("kept = context.n, kept.toLong()"));
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(AW_OK, m_root->RemoveVariable("n"));
        AddLong(m_root, "n", 100 + i);
        m_pManager->CollectGarbage();
        EXPECT_EQ(std::to_string(100 + i), Run("context.n.toLong()")) << i;
        EXPECT_EQ("!failed", Run("kept.toLong()")) << i;
    }
    // The name bound to a value of another type.
    ASSERT_EQ(AW_OK, m_root->RemoveVariable("n"));
    CDataTypeString* text = Create<CDataTypeString>(VALUE_TYPE_STRING);
    text->SetValue("abc");
    ASSERT_EQ(AW_OK, m_root->AddVariable("n", text));
    EXPECT_EQ("abc", Run("context.n.toString()"));
    // Once no variable has the name, the read fails.
    ASSERT_EQ(AW_OK, m_root->RemoveVariable("n"));
    EXPECT_EQ("!failed", Run("context.n"));
}

TEST_F(JSVariableObjectsTest, ManyVariablesAndTheGlobalContext) {
    // Many variables: every read gives its own variable's value, in any
    // order, before and after a collection.
    const int count = 300;
    for (int i = 0; i < count; ++i) {
        AddLong(m_root, "v" + std::to_string(i), i * 3);
    }
    const std::string sum =
        "(function () { var s = 0; for (var i = 0; i < 300; ++i) s += context['v' + i].toLong();"
        " for (var j = 299; j >= 0; j -= 7) s -= context['v' + j].toLong(); return s; })()";
    int expected = 0;
    for (int i = 0; i < count; ++i) {
        expected += i * 3;
    }
    for (int j = count - 1; j >= 0; j -= 7) {
        expected -= j * 3;
    }
    EXPECT_EQ(std::to_string(expected), Run(sum));
    m_pManager->CollectGarbage();
    EXPECT_EQ(std::to_string(expected), Run(sum));

    // The global context's variables, replaced as the page replaces them.
    AddLong(m_pGlobal, "shared", 5);
    EXPECT_EQ("5", Run("global.shared.toLong()"));
    ASSERT_EQ(AW_OK, m_pGlobal->RemoveVariable("shared"));
    EXPECT_EQ("!failed", Run("global.shared"));
    AddLong(m_pGlobal, "shared", 6);
    EXPECT_EQ("6", Run("global.shared.toLong()"));
    // The same value read as a variable of the session and of the global
    // context is one value.
    EXPECT_EQ("true", Run("global.shared.equal(6) && context.shared.equal(6)"));
}

TEST_F(JSVariableObjectsTest, CompiledTextsRunAgainAcrossTheCacheBeingEmptied) {
    AddLong(m_root, "n", 0);
    const std::string step = "context.n.setValue(context.n.toLong() + 1), context.n.toLong()";
    EXPECT_EQ("1", Run(step));
    EXPECT_EQ("2", Run(step));
    // Texts alternating with it, and so many others that the cache of
    // compiled texts is emptied on the way: the step still runs as itself.
    EXPECT_EQ("-2", Run("-context.n.toLong()"));
    EXPECT_EQ("3", Run(step));
    for (int i = 0; i < 4200; ++i) {
        ASSERT_EQ(std::to_string(i), Run(std::to_string(i))) << i;
    }
    EXPECT_EQ("4", Run(step));
    EXPECT_EQ("-4", Run("-context.n.toLong()"));
    EXPECT_EQ("5", Run(step));
    m_pManager->CollectGarbage();
    EXPECT_EQ("6", Run(step));
}

}  // namespace
