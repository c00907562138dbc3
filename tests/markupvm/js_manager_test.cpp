// The JavaScript manager: evaluation into targets and into new values, error
// reports, recursion that ends in an error instead of a crash, the cache of
// compiled texts, and the thread that owns the script context.
#include "MarkupvmTestHarness.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "values/DataTypeInteger.h"
#include "values/DataTypeObject.h"
#include "values/DataTypeString.h"
#include "values/DataTypeVariable.h"

namespace {

// Wraps the two evaluation paths: one writes into a given target by the target's rules, the other
// yields a value and reports through isNew whether it is newly made.
class JSManagerTest : public MarkupvmTest {
protected:
    int Run(const std::string& text, CDataTypeBase* target) {
        return m_pManager->JS_EvaluateScript(text.data(), static_cast<int>(text.size()), target);
    }
    int RunToValue(const std::string& text, CValueObject** out, bool* isNew) {
        return m_pManager->JS_EvaluateScript(text.data(), static_cast<int>(text.size()), out,
                                             isNew);
    }
};

// One text is run into several target types. An integer result is refused by double and string
// targets, a fraction by an int32 target, and a variable target takes the result with its kind.
TEST_F(JSManagerTest, ResultsConvertByTargetType) {
    CDataTypeLong* l = Create<CDataTypeLong>(VALUE_TYPE_LONG);
    CDataTypeDouble* d = Create<CDataTypeDouble>(VALUE_TYPE_DOUBLE);
    CDataTypeString* s = Create<CDataTypeString>(VALUE_TYPE_STRING);
    CDataTypeBoolean* b = Create<CDataTypeBoolean>(VALUE_TYPE_BOOLEAN);
    CDataTypeInt32* i32 = Create<CDataTypeInt32>(VALUE_TYPE_INT32);
    CDataTypeVariable* v = Create<CDataTypeVariable>(VALUE_TYPE_VARIABLE);

    EXPECT_EQ(AW_OK, Run("1+2", l));
    EXPECT_EQ(3, l->GetLong());
    // The same "1+2" that fills the long fails into a double target and into a string target.
    EXPECT_EQ(AW_ERROR_FAILURE, Run("1+2", d));
    EXPECT_EQ(AW_ERROR_FAILURE, Run("1+2", s));
    EXPECT_EQ(AW_ERROR_FAILURE, Run("2.5", i32));
    EXPECT_EQ(AW_OK, Run("2.5", d));
    EXPECT_DOUBLE_EQ(2.5, d->GetValue());
    EXPECT_EQ(AW_OK, Run("'a'+'b'", s));
    EXPECT_STREQ("ab", s->GetValue());
    EXPECT_EQ(AW_OK, Run("3 > 2", b));
    EXPECT_TRUE(b->GetValue());
    EXPECT_EQ(AW_OK, Run("'x' + 1", v));
    // The variable target keeps the kind of the result, here a string.
    EXPECT_EQ(CDataTypeVariable::KIND_STRING, v->GetKind());
    // An integral double counts as an integer.
    EXPECT_EQ(AW_OK, Run("Math.floor(7.9)", l));
    EXPECT_EQ(7, l->GetLong());
    // Undefined assigns nothing; null fails.
    EXPECT_EQ(AW_OK, Run("var unused = 5", l));
    EXPECT_EQ(7, l->GetLong());
    EXPECT_EQ(AW_ERROR_FAILURE, Run("null", l));
    // A plain object carries no value.
    EXPECT_EQ(AW_ERROR_FAILURE, Run("({})", s));
    // Without a target the text runs for its side effects.
    EXPECT_EQ(AW_OK, Run("var sideEffect = 41; sideEffect++", nullptr));
    EXPECT_EQ(AW_OK, Run("sideEffect", l));
    EXPECT_EQ(42, l->GetLong());
    // An object that shows a value is assigned with the target's rules.
    CDataTypeString* src = Create<CDataTypeString>(VALUE_TYPE_STRING);
    src->SetValue("copied");
    Expose("src", src);
    // The exposed string is copied into s; src keeps its own value.
    EXPECT_EQ(AW_OK, Run("src", s));
    EXPECT_STREQ("copied", s->GetValue());

    // Every value made with Create is destroyed by the test itself.
    for (CValueObject* value : std::initializer_list<CValueObject*>{l, d, s, b, i32, v, src}) {
        value->Destroy();
    }
}

TEST_F(JSManagerTest, EvaluationIntoNewValues) {
    // Each result kind yields a new value of the matching type, which the caller then owns and
    // destroys.
    const struct {
        const char* text;
        int type;
    } cases[] = {{"1+2", VALUE_TYPE_LONG},
                 {"2.5", VALUE_TYPE_DOUBLE},
                 {"'ab'", VALUE_TYPE_STRING},
                 {"true", VALUE_TYPE_BOOLEAN}};
    for (const auto& c : cases) {
        CValueObject* out = nullptr;
        bool isNew = false;
        ASSERT_EQ(AW_OK, RunToValue(c.text, &out, &isNew)) << c.text;
        ASSERT_NE(nullptr, out) << c.text;
        EXPECT_TRUE(isNew) << c.text;
        EXPECT_EQ(c.type, out->GetTypeId()) << c.text;
        out->Destroy();
    }
    CValueObject* out = nullptr;
    bool isNew = false;
    // undefined, null, a plain object and a syntax error all fail, and out stays null throughout.
    EXPECT_EQ(AW_ERROR_FAILURE, RunToValue("undefined", &out, &isNew));
    EXPECT_EQ(AW_ERROR_FAILURE, RunToValue("null", &out, &isNew));
    EXPECT_EQ(AW_ERROR_FAILURE, RunToValue("({})", &out, &isNew));
    EXPECT_EQ(AW_ERROR_FAILURE, RunToValue("(", &out, &isNew));
    EXPECT_EQ(nullptr, out);
    // An object that shows a value gives that value itself.
    CDataTypeLong* held = Create<CDataTypeLong>(VALUE_TYPE_LONG);
    Expose("held", held);
    ASSERT_EQ(AW_OK, RunToValue("held", &out, &isNew));
    EXPECT_EQ(held, out);
    // isNew is false, so the caller does not own this value and must not destroy it.
    EXPECT_FALSE(isNew);
    held->Destroy();
    // Once the value is gone its object gives nothing.
    out = nullptr;
    // The stale script object still evaluates, but it hands back no value.
    EXPECT_EQ(AW_OK, RunToValue("held", &out, &isNew));
    EXPECT_EQ(nullptr, out);
    // Clears whatever last error the stale read may have left.
    m_pManager->ClearLastError();
}

TEST_F(JSManagerTest, ErrorsAreReportedAndKeptAsLastError) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(AW_ERROR_FAILURE, Run("1 +* 2", nullptr));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("ErrorReporter\n")) << out;
    // The report gives the line number, the error class and the offending source line.
    EXPECT_NE(std::string::npos, out.find("lineno=1,message=SyntaxError")) << out;
    EXPECT_NE(std::string::npos, out.find("linebuf=1 +* 2")) << out;
    EXPECT_NE(std::string::npos,
              std::string(m_pManager->GetLastError().c_str()).find("SyntaxError"));
    m_pManager->ClearLastError();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(AW_ERROR_FAILURE, Run("noSuchName + 1", nullptr));
    ::testing::internal::GetCapturedStdout();
    // Runtime errors are kept as well; the message names the unknown identifier.
    EXPECT_NE(std::string::npos,
              std::string(m_pManager->GetLastError().c_str()).find("noSuchName"));
    m_pManager->ClearLastError();
    // ClearLastError leaves it empty.
    EXPECT_TRUE(m_pManager->GetLastError().empty());
}

TEST_F(JSManagerTest, EndlessRecursionFailsTheEvaluationOnly) {
    CDataTypeLong* l = Create<CDataTypeLong>(VALUE_TYPE_LONG);
    ::testing::internal::CaptureStdout();
    // Both direct recursion and recursion through a native callback (Array.prototype.map) must end
    // with the evaluation failing, not the process crashing.
    EXPECT_EQ(AW_ERROR_FAILURE, Run("function down(n) { return down(n + 1) + 1; } down(0)", l));
    EXPECT_EQ(AW_ERROR_FAILURE,
              Run("var o = {}; o.f = function () { return [1].map(o.f); }; o.f()", l));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("too much recursion")) << out;
    m_pManager->ClearLastError();
    // The context goes on working.
    EXPECT_EQ(AW_OK, Run("function ok(n) { return n == 0 ? 0 : ok(n - 1) + 1; } ok(200)", l));
    EXPECT_EQ(200, l->GetLong());
    l->Destroy();
}

TEST_F(JSManagerTest, CompiledTextsAreCachedWithoutChangingResults) {
    CDataTypeLong* l = Create<CDataTypeLong>(VALUE_TYPE_LONG);
    // Run once first so the cache count taken next excludes this text.
    EXPECT_EQ(AW_OK, Run("var counter = 0", nullptr));
    size_t before = m_pManager->GetCachedScriptCount();
    for (int i = 1; i <= 5; ++i) {
        // The text is the same five times yet the results advance 1..5. The cache keeps compiled
        // code, and the global state still changes on every run.
        EXPECT_EQ(AW_OK, Run("++counter", l));
        EXPECT_EQ(i, l->GetLong());
    }
    // Five runs of one text add exactly one entry.
    EXPECT_EQ(before + 1, m_pManager->GetCachedScriptCount());
    // A text whose run fails stays failing and is not a different script.
    ::testing::internal::CaptureStdout();
    // Throws because counter is 5 at this point. After a reset the same text runs fine, so a
    // run-time failure does not spoil its cached entry.
    EXPECT_EQ(AW_ERROR_FAILURE, Run("if (counter >= 5) throw 'stop'; counter", l));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(AW_OK, Run("counter = 0", nullptr));
    EXPECT_EQ(AW_OK, Run("if (counter >= 5) throw 'stop'; counter", l));
    // A text that does not compile is not kept.
    size_t count = m_pManager->GetCachedScriptCount();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(AW_ERROR_FAILURE, Run("))", nullptr));
    ::testing::internal::GetCapturedStdout();
    // A text that fails to compile leaves the count unchanged.
    EXPECT_EQ(count, m_pManager->GetCachedScriptCount());
    // The cache is bounded.
    for (int i = 0; i < 5000; ++i) {
        EXPECT_EQ(AW_OK, Run(std::to_string(i), l));
    }
    EXPECT_LE(m_pManager->GetCachedScriptCount(), 4096u);
    EXPECT_EQ(4999, l->GetLong());
    m_pManager->ClearLastError();
    l->Destroy();
}

TEST_F(JSManagerTest, BytesPassThroughAsLatin1) {
    CDataTypeString* s = Create<CDataTypeString>(VALUE_TYPE_STRING);
    // Bytes 0xE9 and 0xFF are not valid UTF-8 alone. Each byte must come back unchanged, one byte
    // per character.
    std::string text = "'caf\xe9 \xff'";
    EXPECT_EQ(AW_OK, Run(text, s));
    EXPECT_EQ(std::string("caf\xe9 \xff"), std::string(s->GetValue()));
    s->Destroy();
}

// A manager whose context lives on a thread of its own: evaluation and
// shut-down from any other thread are refused without touching the context.
TEST(JSManagerThreadTest, ContextBelongsToTheEngineThread) {
    // Stack objects on the test thread; the manager's context is created by Init on the owner
    // thread below.
    CMarkupvm engine;
    CJSEngineMgr manager(&engine);
    CDataTypeLong target(&engine);
    // Before Init nothing evaluates.
    EXPECT_EQ(AW_ERROR_FAILURE, manager.JS_EvaluateScript("1", 1, &target));
    CValueObject* out = nullptr;
    bool isNew = false;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(AW_ERROR_FAILURE, manager.JS_EvaluateScript("1", 1, &out, &isNew));
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(manager.IsUsable());

    std::mutex lock;
    std::condition_variable changed;
    int stage = 0;  // 1: initialised, 2: the other thread is done
    int initResult = -1;
    int ownResult = -1;
    // The owner thread runs Init, signals stage 1 and waits for stage 2. It then evaluates and
    // shuts down, so every context call happens on this thread.
    std::thread owner([&] {
        initResult = manager.Init();
        std::unique_lock<std::mutex> guard(lock);
        stage = 1;
        changed.notify_all();
        // The waits are bounded at 30 seconds so a stalled peer cannot hang the test forever.
        changed.wait_for(guard, std::chrono::seconds(30), [&] { return stage == 2; });
        ownResult = manager.JS_EvaluateScript("6*7", 3, &target);
        manager.ShutDown();
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return stage == 1; }));
    }
    EXPECT_EQ(AW_OK, initResult);
    // Init succeeded, yet the manager reports itself unusable from a thread that is not its own.
    EXPECT_FALSE(manager.IsUsable());
    EXPECT_EQ(AW_ERROR_FAILURE, manager.JS_EvaluateScript("1", 1, &target));
    manager.ShutDown();  // refused: not the engine thread
    // The context still exists, which shows the ShutDown above was refused.
    EXPECT_NE(nullptr, manager.GetJSContext());
    {
        std::lock_guard<std::mutex> guard(lock);
        stage = 2;
        changed.notify_all();
    }
    owner.join();
    EXPECT_EQ(AW_OK, ownResult);
    EXPECT_EQ(42, target.GetLong());
    // Cleared only once the owner thread shut down.
    EXPECT_EQ(nullptr, manager.GetJSContext());
}

TEST(JSManagerThreadTest, InitEvaluateAndShutDownOnTheEngineThread) {
    // Init, evaluation and both ShutDown calls all run on one thread that also owns the manager.
    CMarkupvm engine;
    int results[4] = {-1, -1, -1, -1};
    int32_t value = 0;
    std::thread engineThread([&] {
        CJSEngineMgr manager(&engine);
        CDataTypeLong target(&engine);
        results[0] = manager.Init();
        results[1] = manager.JS_EvaluateScript("6*7", 3, &target);
        value = target.GetLong();
        manager.ShutDown();
        // A second ShutDown is tolerated.
        manager.ShutDown();
        // Shut down once: the manager does not come back.
        results[2] = manager.Init();
        results[3] = manager.JS_EvaluateScript("1", 1, &target);
    });
    engineThread.join();
    EXPECT_EQ(AW_OK, results[0]);
    EXPECT_EQ(AW_OK, results[1]);
    EXPECT_EQ(42, value);
    // Init after ShutDown reports not-initialised, and evaluation keeps failing.
    EXPECT_EQ(AW_ERROR_NOT_INITIALIZED, results[2]);
    EXPECT_EQ(AW_ERROR_FAILURE, results[3]);
}

// A context on a thread with a small stack: endless recursion still ends in
// an error of the evaluation.
TEST(JSManagerThreadTest, RecursionOnASmallStackFailsCleanly) {
    struct SRun {
        int results[3] = {-1, -1, -1};
        int32_t value = 0;
    } run;
    // The lambda captures nothing, so unary + turns it into the plain function pointer
    // pthread_create needs.
    auto body = [](void* arg) -> void* {
        SRun* r = static_cast<SRun*>(arg);
        CMarkupvm engine;
        CJSEngineMgr manager(&engine);
        CDataTypeLong target(&engine);
        r->results[0] = manager.Init();
        const char deep[] = "function f(n) { return f(n + 1) + 1; } f(0)";
        // sizeof counts the terminating NUL, so one is subtracted to pass the text length.
        r->results[1] = manager.JS_EvaluateScript(deep, sizeof(deep) - 1, &target);
        r->results[2] = manager.JS_EvaluateScript("20+22", 5, &target);
        r->value = target.GetLong();
        manager.ShutDown();
        return nullptr;
    };
    pthread_attr_t attr;
    ASSERT_EQ(0, pthread_attr_init(&attr));
    // A 1 MiB stack; the recursion must still end in a script error before the thread's stack runs
    // out.
    ASSERT_EQ(0, pthread_attr_setstacksize(&attr, 1024 * 1024));
    pthread_t thread;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(0, pthread_create(&thread, &attr, +body, &run));
    pthread_join(thread, nullptr);
    std::string out = ::testing::internal::GetCapturedStdout();
    pthread_attr_destroy(&attr);
    EXPECT_EQ(AW_OK, run.results[0]);
    EXPECT_EQ(AW_ERROR_FAILURE, run.results[1]);
    EXPECT_NE(std::string::npos, out.find("too much recursion")) << out;
    // A later evaluation on the same context still succeeds after the recursion failure.
    EXPECT_EQ(AW_OK, run.results[2]);
    EXPECT_EQ(42, run.value);
}

}  // namespace
