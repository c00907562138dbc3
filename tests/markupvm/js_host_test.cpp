// The script host objects "application", "event", "context", "global" and
// "thisclass": a table that reaches every native and property read at least
// once against a real session context, its event, the global context and a
// this-class object, plus the factories' ownership rules.
#include "EngineHarness.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/ClassObject.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeList.h"
#include "values/DataTypeString.h"

namespace {

namespace fs = std::filesystem;

// Marks rows whose result text is not compared. The leading control byte keeps it apart from any
// real expected text.
const char kAny[] = "\x01any";

struct Row {
    const char* script;  // its result is taken as String(...)
    bool ok;             // whether the evaluation succeeds
    const char* result;  // expected text when it succeeds (kAny: not checked)
};

// The session root context holds "count" (41) and "pagelist", and the global context holds
// "shared" ("g"). A class object with a public and a private member is the root's this-class, and
// an event is set on the root, which makes it current. A temporary directory holding one file
// serves the file natives.
class JSHostTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The root belongs to the session and is not destroyed by the fixture.
        m_root = m_pSession->GetRootContext();
        CDataTypeLong* count = Create<CDataTypeLong>(VALUE_TYPE_LONG);
        // 41 is what the context rows read back; "toLong() + 1" expects 42.
        count->SetLong(41);
        ASSERT_EQ(AW_OK, m_root->AddVariable("count", count));
        m_pPageList = Create<CValueObject>(VALUE_TYPE_LIST);
        // The list's element type is set through the base class before the list is added as a page
        // variable. The factory test expects the script's destroyList to refuse it.
        static_cast<CDataTypeBase*>(m_pPageList)->SetValueType("string");
        ASSERT_EQ(AW_OK, m_root->AddVariable("pagelist", m_pPageList));
        CDataTypeString* shared = Create<CDataTypeString>(VALUE_TYPE_STRING);
        shared->SetValue("g");
        // Added to the global context, not to the root. So "global.shared" resolves while
        // "global.count" does not.
        ASSERT_EQ(AW_OK, m_pGlobal->AddVariable("shared", shared));

        m_pClass = Create<CClassObject>(VALUE_TYPE_CLASS);
        // Held as an object variable would hold it; the root context counts
        // its own reference.
        m_pClass->AddReference();
        CDataTypeLong* member = Create<CDataTypeLong>(VALUE_TYPE_LONG);
        member->SetLong(5);
        // The public mark makes "member" visible through a foreign script object. The private
        // "secret" shows only through thisclass.
        member->SetAccessMark(CValueObject::ACCESS_PUBLIC);
        ASSERT_EQ(AW_OK, m_pClass->AddVariable("member", member));
        CDataTypeLong* secret = Create<CDataTypeLong>(VALUE_TYPE_LONG);
        secret->SetAccessMark(CValueObject::ACCESS_PRIVATE);
        ASSERT_EQ(AW_OK, m_pClass->AddVariable("secret", secret));
        // Makes m_pClass the object behind "thisclass" while the root context is current.
        m_root->PushThisClass(m_pClass);

        CXmlEvent* event = Create<CXmlEvent>(VALUE_TYPE_EVENT);
        event->SetName("ev.test");
        // One parameter, so getParams().getParamCount() is expected to give 1.
        event->AddParam("transportid", "7");
        // Makes the root context current.
        m_root->SetEvent(event, false);

        char pattern[] = "/tmp/vorn-jshost-XXXXXX";
        // mkdtemp rewrites the X's in the writable pattern, so the array must not be a string
        // literal; a null return means no directory was made.
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_dir = pattern;
        // A one-byte file gives isFile a real file and isDir a non-directory.
        std::ofstream(m_dir / "file.txt") << "x";
    }
    void TearDown() override {
        // The root context goes with the session; the class object is ours.
        m_pManager->SetCurrentContext(nullptr);
        // Balances the AddReference in SetUp.
        m_pClass->ReleaseReference();
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing in TearDown.
        fs::remove_all(m_dir, ec);
        EngineTest::TearDown();
    }

    // Runs String(script) through the manager.
    bool Run(const std::string& script, std::string& result) {
        CDataTypeString out(m_pEngine);
        // The inner parentheses make a comma expression one argument. "a = 1, a" is evaluated
        // whole and only its last value is passed to String.
        std::string text = "String((" + script + "))";
        ::testing::internal::CaptureStdout();
        int rc = m_pManager->JS_EvaluateScript(text.data(), static_cast<int>(text.size()), &out);
        m_stdout += ::testing::internal::GetCapturedStdout();
        result = out.GetText().c_str();
        // Cleared after every run so one row's error does not carry into the next.
        m_pManager->ClearLastError();
        return rc == AW_OK;
    }
    // Compares the text only when the row expects success, the run succeeded and the row is not
    // kAny. The "" in failing rows is never compared.
    void Check(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            std::string result;
            bool ok = Run(row.script, result);
            EXPECT_EQ(row.ok, ok) << row.script;
            if (row.ok && ok && std::string(row.result) != kAny) {
                EXPECT_EQ(row.result, result) << row.script;
            }
        }
    }
    // Destroys the value a global script variable shows.
    void DestroyGlobal(const char* name) {
        JS::RootedObject global(cx(), m_pManager->GetGlobal());
        JS::RootedValue value(cx());
        ASSERT_TRUE(JS_GetProperty(cx(), global, name, &value));
        CValueObject* made = nullptr;
        ASSERT_TRUE(m_pManager->JsvaluetoVar(value, &made)) << name;
        made->Destroy();
        JS_DeleteProperty(cx(), global, name);
    }

    CXmlContext* m_root = nullptr;
    CClassObject* m_pClass = nullptr;
    CValueObject* m_pPageList = nullptr;
    fs::path m_dir;
    // Accumulates across all Run calls of one test until a test clears it.
    std::string m_stdout;
};

TEST_F(JSHostTest, ApplicationNatives) {
    // Every row runs in order against the same script globals, so later rows can rely on what
    // earlier rows did.
    Check({
        {"application.sleep(5), 'slept'", true, "slept"},
        // No application object exists in the engine yet.
        {"application.getOutputParams()", false, ""},
        {"application.getParam('a')", false, ""},
        {"application.setParam('a', 'b')", false, ""},
        {"application.setParam(1, 'b')", false, ""},
        {"application.setParam('a')", false, ""},
        // Its set hook keeps what a script adds.
        {"application.added = 3, application.added", true, "3"},
    });
    // One of the refused setParam calls prints this exact message to stdout.
    EXPECT_NE(std::string::npos,
              m_stdout.find("Error! application.setParam(a,b); Variable A must be a string!"));
}

TEST_F(JSHostTest, EventNatives) {
    // Name and Param are listed by Object.keys yet read as undefined, and neither they nor a new
    // property can be assigned.
    Check({
        {"event.getName()", true, "ev.test"},
        {"event.getParam('transportid').toString()", true, "7"},
        {"event.getParam('missing')", false, ""},
        {"event.getParam(5)", false, ""},
        {"event.getParam()", false, ""},
        {"event.getParams().getParamCount()", true, "1"},
        {"typeof event.getMessageBlock().getChainedLength", true, "function"},
        {"typeof event.getPayload().getChainedLength", true, "function"},
        {"typeof event.Name + typeof event.Param", true, "undefinedundefined"},
        {"Object.keys(event).join()", true, "Param,Name"},
        {"event.Name = 'x'", false, ""},
        {"event.other = 1", false, ""},
    });
    // Without an event up the context chain every event native fails.
    CXmlContext* other = Create<CXmlContext>(VALUE_TYPE_CONTEXT);
    // A second root context with no event; making it current leaves no event up the chain.
    other->InitRoot(m_pEngine, m_pSession, nullptr, nullptr);
    m_pManager->SetCurrentContext(other);
    Check({{"event.getName()", false, ""},
           {"event.getParams()", false, ""},
           {"event.getMessageBlock()", false, ""},
           {"event.getPayload()", false, ""}});
    m_pManager->SetCurrentContext(m_root);
    // The root is made current again before the other context is destroyed, so the manager never
    // holds a destroyed context.
    other->Destroy();
}

TEST_F(JSHostTest, ContextVariablesAndErrors) {
    // A missing name fails the read and leaves a trace. Assignment and defineProperty on context
    // fail. addError needs both a code and a text, and the stored message ends in ';'.
    Check({
        {"context.count.toString()", true, "41"},
        {"context.count.toLong() + 1", true, "42"},
        {"context['count'].toString()", true, "41"},
        {"context.nosuch", false, ""},
        {"context.count = 5", false, ""},
        {"Object.defineProperty(context, 'x', {value: 1})", false, ""},
        {"typeof context.print", true, "function"},
        {"context.hasError()", true, "false"},
        {"context.addError(7, 'bad'), context.hasError()", true, "true"},
        {"context.getErrorMessage()", true, "bad;"},
        {"context.addError(7)", false, ""},
        {"context.clearError(), context.hasError()", true, "false"},
    });
    // The failed read of context.nosuch leaves this trace line.
    EXPECT_TRUE(Traced("can not find the data type=nosuch"));
    // Without a current context the context natives fail.
    m_pManager->SetCurrentContext(nullptr);
    Check({{"context.hasError()", false, ""},
           {"context.count", false, ""},
           {"context.clearError()", false, ""},
           {"context.getErrorMessage()", false, ""},
           {"context.newBundleId()", false, ""}});
    m_pManager->SetCurrentContext(m_root);
}

TEST_F(JSHostTest, ContextUtilities) {
    std::string marker = (m_dir / "shell-ran").string();
    std::string dir = m_dir.string();
    std::string file = (m_dir / "file.txt").string();
    // execshell answers true even for a non-zero exit and with no command. The bundle and resource
    // counters advance by one on each call. Missing-argument cases differ: some natives answer
    // undefined, others fail.
    Check({
        {"context.execshell()", true, "true"},
        {("context.execshell('touch " + marker + "')").c_str(), true, "true"},
        {"context.execshell('exit 3')", true, "true"},
        {"typeof context.currentms()", true, "number"},
        {"context.print('printed line')", true, "undefined"},
        {"context.newBundleId()", true, "2"},
        {"context.newBundleId()", true, "3"},
        {"context.allocResourceId()", true, "0"},
        {"context.allocResourceId()", true, "1"},
        {"context.getMainBundleId()", true, "0"},
        {"context.getCurrentBundleId()", true, "0"},
        {("context.isDir('" + dir + "')").c_str(), true, "true"},
        {("context.isDir('" + file + "')").c_str(), true, "false"},
        {"context.isDir('/no/such/dir')", true, "false"},
        {"context.isDir()", false, ""},
        {("context.isFile('" + file + "')").c_str(), true, "true"},
        {"context.isFile('/no/such/file')", true, "false"},
        {"context.isFile()", false, ""},
        {"context.IsValidateJson('{\"a\": [1, 2]}')", true, "true"},
        {"context.IsValidateJson('{\"a\": ')", true, "false"},
        {"context.IsValidateJson()", true, "undefined"},
        {"context.IsValidateJson(5)", false, ""},
        {"context.randjsessionid().length", true, "20"},
        {"/^[A-Za-z0-9]{20}$/.test(context.randjsessionid())", true, "true"},
        {"context.randjsessionid() != context.randjsessionid()", true, "true"},
        {"context.setEnv('VORN_JSHOST_TEST', 'v1')", true, "true"},
        {"context.getEnv('VORN_JSHOST_TEST')", true, "v1"},
        {"context.getEnv()", true, "undefined"},
        {"context.setEnv('BAD=NAME', 'v')", false, ""},
        {"context.setEnv('ONLY')", false, ""},
        {"context.getOS()", true, "Win32"},
    });
    // The marker file proves the shell command really ran.
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_NE(std::string::npos, m_stdout.find("printed line\n"));
    // One of the rows above leaves this trace.
    EXPECT_TRUE(Traced("JSTopology::convertToLink ,no from device"));
    // currentms is the low 32 bits of the epoch milliseconds.
    std::string ms;
    ASSERT_TRUE(Run("context.currentms()", ms));
    CAWTimeValue now = CAWTimeValue::GetTimeOfDay();
    // For example, 1,700,000,000,000 ms lies 3,487,918,080 past a multiple of 2^32. As an int32
    // that is 3,487,918,080 - 4,294,967,296 = -807,049,216, the value currentms should give.
    int64_t expected = static_cast<int64_t>(now.GetSec()) * 1000 + now.GetUsec() / 1000;
    int32_t low = static_cast<int32_t>(static_cast<uint32_t>(expected));
    // The 5000 ms margin covers the time between the script's read of the clock and this one.
    EXPECT_NEAR(static_cast<double>(low), std::stod(ms), 5000.0);
    // The print function writes at level 255 and respects turn-off.
    m_pEngine->GetLogger().SetLevel(256);
    m_stdout.clear();
    Check({{"context.print('hidden')", true, "undefined"}});
    EXPECT_EQ(std::string::npos, m_stdout.find("hidden"));
    m_pEngine->GetLogger().SetLevel(0);
    // With level 0 the line would pass; turn-off alone must still suppress it.
    m_pEngine->GetLogger().SetLogTurnOff(true);
    Check({{"context.print('off')", true, "undefined"}});
    EXPECT_EQ(std::string::npos, m_stdout.find("off\n"));
}

TEST_F(JSHostTest, ContainerFactoriesAndDestroy) {
    // Each destroy function accepts only its own container kind, and a destroyed container's
    // natives fail. Calls with too few arguments answer undefined and print a message. Context
    // variables such as pagelist and count are refused.
    Check({
        {"m = context.createHashMap('string', 'long'), m.size()", true, "0"},
        {"context.destroyList(m)", false, ""},
        {"context.destroyHashMap(m)", true, "undefined"},
        {"m.size()", false, ""},
        {"context.createHashMap('string')", true, "undefined"},
        {"context.createHashMap('', 'long')", false, ""},
        {"context.createHashMap(1, 'long')", false, ""},
        {"l = context.createList('string'), l.size()", true, "0"},
        {"context.destroyVector(l)", false, ""},
        {"l.size()", true, "0"},
        {"context.destroyList(l)", true, "undefined"},
        {"l.size()", false, ""},
        {"v = context.createVector('long'), v.size()", true, "0"},
        {"context.destroyVector(v)", true, "undefined"},
        {"context.createVector()", true, "undefined"},
        {"context.createList(5)", false, ""},
        {"arr = context.createArray('long', 3), arr.size()", true, "3"},
        {"context.createArray('nosuchtype', 3)", true, "undefined"},
        {"context.destroyList()", true, "undefined"},
        {"context.destroyHashMap()", true, "undefined"},
        {"context.destroyVector()", true, "undefined"},
        // A page variable is its context's, never the script's to destroy.
        {"context.destroyList(context.pagelist)", false, ""},
        {"context.pagelist.size()", true, "0"},
        {"context.destroyHashMap(context.count)", false, ""},
        {"context.destroyHashMap(5)", false, ""},
    });
    EXPECT_NE(std::string::npos,
              m_stdout.find("Error! call to createContainer has not enough number of arguments"));
    EXPECT_NE(std::string::npos, m_stdout.find("type arguments error\n"));
    EXPECT_NE(std::string::npos,
              m_stdout.find("Error! call to destroyContainer has not enough number of arguments"));
    // The page list survived the script's destroyList attempt.
    EXPECT_TRUE(m_pEngine->IsLiveObject(m_pPageList, m_pPageList->GetObjectId()));
    // arr is the only container these rows create without destroying it, so the test destroys it
    // here.
    DestroyGlobal("arr");
}

TEST_F(JSHostTest, MessageBlockFactory) {
    // Blocks the script did not create, such as the event's block, are refused. A second destroy
    // of the same block fails, since its value is already gone.
    Check({
        {"b = context.createMessageBlock(16), b.getChainedCapacity()", true, "16"},
        {"b.getChainedLength()", true, "0"},
        {"context.createMessageBlock(-1)", false, ""},
        {"context.createMessageBlock()", true, "undefined"},
        {"context.destroyMessageBlock(event.getMessageBlock())", false, ""},
        {"context.destroyList(b)", false, ""},
        {"context.destroyMessageBlock(b)", true, "undefined"},
        {"b.getChainedLength()", false, ""},
        {"context.destroyMessageBlock(b)", false, ""},
        {"context.destroyMessageBlock()", true, "undefined"},
    });
    // A negative size is refused with this trace, and the call fails.
    EXPECT_TRUE(Traced("createMessageBlock refused, size=-1"));
    EXPECT_NE(
        std::string::npos,
        m_stdout.find("Error! call to destroyMessageBlock has not enough number of arguments"));
    EXPECT_NE(std::string::npos,
              m_stdout.find("Error! call to newClass has not enough number of arguments"));
}

TEST_F(JSHostTest, GlobalAndThisClass) {
    // Only variables of the global context show through "global". Only the this-class object's
    // members show through "thisclass", and none of them can be assigned.
    Check({
        {"global.shared.toString()", true, "g"},
        {"global.count", false, ""},
        {"global.shared = 1", false, ""},
        {"thisclass.member.toString()", true, "5"},
        {"typeof thisclass.nosuch", true, "undefined"},
        {"thisclass.member = 1", false, ""},
    });
    // A missed global read does not leave the trace that a missed context read leaves.
    EXPECT_FALSE(Traced("can not find the data type=count"));
    // A context without a this-class object: nothing is shown any more.
    CXmlContext* other = Create<CXmlContext>(VALUE_TYPE_CONTEXT);
    other->InitRoot(m_pEngine, m_pSession, nullptr, nullptr);
    m_pManager->SetCurrentContext(other);
    // The other context has no this-class object, yet global variables remain readable.
    Check({{"thisclass.member", false, ""}, {"global.shared.toString()", true, "g"}});
    m_pManager->SetCurrentContext(m_root);
    Check({{"thisclass.member.toString()", true, "5"}});
    // Once the current context is gone, the context natives find none.
    m_pManager->SetCurrentContext(other);
    other->Destroy();
    Check({{"context.hasError()", false, ""}, {"global.shared", false, ""}});
    // The root is current again for TearDown.
    m_pManager->SetCurrentContext(m_root);
}

TEST_F(JSHostTest, ClassObjectScriptObjects) {
    // A second class object whose script object a script holds: its reads
    // resolve against the current this-class object.
    CClassObject* other = Create<CClassObject>(VALUE_TYPE_CLASS);
    CDataTypeLong* hidden = Create<CDataTypeLong>(VALUE_TYPE_LONG);
    hidden->SetLong(9);
    ASSERT_EQ(AW_OK, other->AddVariable("member", hidden));
    Expose("obj", other);
    CValueObject* holder = Create<CValueObject>(VALUE_TYPE_OBJECT);
    Expose("holder", holder);
    // A property a script sets on obj is kept on the script object itself. equal refuses a
    // non-class argument, a missing argument and a foreign `this`.
    Check({
        {"obj.member.toString()", true, "5"},
        {"typeof obj.nosuch", true, "undefined"},
        // From outside the class only public members show.
        {"typeof obj.secret", true, "undefined"},
        {"typeof thisclass.secret.toLong", true, "function"},
        {"obj.this.member.toString()", true, "5"},
        {"obj.kept = 3, obj.kept", true, "3"},
        {"obj.equal(holder)", true, "false"},
        {"obj.equal(context.count)", false, ""},
        {"obj.equal()", false, ""},
        {"obj.equal.call({}, holder)", false, ""},
    });
    // Without a this-class object a read of a member fails.
    CXmlContext* plain = Create<CXmlContext>(VALUE_TYPE_CONTEXT);
    plain->InitRoot(m_pEngine, m_pSession, nullptr, nullptr);
    m_pManager->SetCurrentContext(plain);
    // Member reads fail without a this-class object, but the property the script set earlier is
    // still there.
    Check({{"obj.member", false, ""}, {"obj.kept", true, "3"}});
    m_pManager->SetCurrentContext(m_root);
    plain->Destroy();
    holder->Destroy();
    other->Destroy();
}

TEST_F(JSHostTest, ConstructorsGivePlainObjects) {
    // Constructors give plain objects of their class whose natives act on the current context and
    // event.
    Check({
        {"new Context() instanceof Context", true, "true"},
        {"typeof new Event().getName", true, "function"},
        {"new Event().getName()", true, "ev.test"},
        {"context instanceof Context", true, "true"},
    });
}

TEST_F(JSHostTest, ContextValueHandedToAScript) {
    // A context value itself (as a variable holds it) shows as a "Context"
    // object whose natives act on the current context.
    JS::RootedObject obj(cx(), m_root->CreateJSObject(cx()));
    ASSERT_TRUE(obj);
    JS::RootedValue value(cx(), JS::ObjectValue(*obj));
    CValueObject* shown = nullptr;
    EXPECT_TRUE(m_pManager->JsvaluetoVar(value, &shown));
    // The script object maps back to the very context it was made from.
    EXPECT_EQ(static_cast<CValueObject*>(m_root), shown);
}

}  // namespace
