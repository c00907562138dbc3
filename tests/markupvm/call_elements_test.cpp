// The call elements of pages into the host: application, localcall,
// remotecall and remoteeventcall reaching a scripted host sink with their
// session id, object id, function name, string parameters and payload;
// localcall's output in the page variable; remoteeventcall on the network
// thread after the element ran; the failures that end a run; and a host that
// sends events back into the engine from inside a call.
#include "EngineHarness.h"
#include "EngineOnDisk.h"
#include "EngineTestSink.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "builder/XmlObjectTreeBuilder.h"
#include "element/XmlCallElements.h"
#include "netweave/AWNetworkThread.h"
#include "nimbbase/AWMessageBlock.h"
#include "nimbbase/AWThreadManager.h"
#include "values/DataTypeMessageBlock.h"
#include "values/DataTypeObject.h"
#include "values/DataTypeParams.h"

namespace {

// Ordered by key, so two parameter sets compare equal whatever order the engine dumped their
// entries in.
typedef std::map<std::string, std::string> Map;

// One call as the host saw it. The strings are copied out at call time, so the record never points
// into the engine's parameter sets or message blocks.
struct SCall {
    std::string kind;  // "local", "remote" or "event"
    int64_t session = -1;
    uint64_t object = 0;
    std::string name;
    Map params;
    std::string payload;
    // Kept apart from payload because a call with no block and a call with an empty block both
    // leave payload empty.
    bool hasPayload = false;
    std::thread::id thread;
    bool afterRun = false;  // event calls: the page's run had returned first
};

// A null set gives an empty map. Only what DumpParams hands out is kept, and a repeated key keeps
// its last value.
Map ToMap(const XMLParams* params) {
    Map out;
    if (params != nullptr) {
        params->DumpParams([&](const CAWString& key, const CAWString& value) {
            out[key.c_str()] = value.c_str();
        });
    }
    return out;
}

// Records every call; what a local call answers is scripted per function.
class CScriptedSink : public IMarkupvmSink {
public:
    // Runs after the call is recorded and gets the host's output set, so a test can fill it in.
    // When this is left empty, the output is not touched.
    std::function<void(const std::string&, XMLParams*, XMLParams*)> onLocal;

    // Local calls carry no object, so 0 is recorded. The call answers 0 whatever the script did.
    int OnLocalCall(int64_t session, const CAWString& function, XMLParams* in,
                    XMLParams* out) override {
        Record("local", session, 0, function, in, nullptr);
        if (onLocal) {
            onLocal(function.c_str(), in, out);
        }
        return 0;
    }
    int OnRemoteCall(int64_t session, uint64_t object, const CAWString& function,
                     XMLParams* params, CAWMessageBlock* data) override {
        Record("remote", session, object, function, params, data);
        return 0;
    }
    int OnRemoteEventCall(int64_t session, uint64_t object, const CAWString& function,
                          XMLParams* params, CAWMessageBlock* data) override {
        // Held until the test says the element's run is over: a call made
        // inside the run would wait here in vain.
        bool released = false;
        {
            std::unique_lock<std::mutex> guard(m_lock);
            // Gives up after 5 seconds. The call is still recorded, with afterRun false, so a test
            // sees a wrongly timed call instead of a missing one.
            released = m_changed.wait_for(guard, std::chrono::seconds(5),
                                          [this] { return m_bRunOver; });
        }
        Record("event", session, object, function, params, data, released);
        return 0;
    }
    int OnParseFailure(int64_t, const CAWString&) override { return 0; }

    // The flag is never reset, so every event call after this one goes straight through. TearDown
    // also calls it, so a held call cannot stall shutdown for 5 seconds.
    void RunIsOver() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_bRunOver = true;
        m_changed.notify_all();
    }
    // Returns a copy taken under the lock, in recording order, so callers can read it while the
    // network thread is still recording. An empty kind returns every call.
    std::vector<SCall> Calls(const std::string& kind = std::string()) {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<SCall> out;
        for (const SCall& call : m_calls) {
            if (kind.empty() || call.kind == kind) {
                out.push_back(call);
            }
        }
        return out;
    }
    // Waits (bounded) for count calls of the kind.
    std::vector<SCall> WaitFor(const std::string& kind, size_t count) {
        // The wait ends silently after 10 seconds, so callers check the count they got. The lock
        // is released before Calls because Calls takes the same non-recursive mutex again.
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait_for(guard, std::chrono::seconds(10), [&] {
            size_t n = 0;
            for (const SCall& call : m_calls) {
                n += call.kind == kind ? 1 : 0;
            }
            return n >= count;
        });
        guard.unlock();
        return Calls(kind);
    }

private:
    // The parameters and payload are copied before the lock is taken. notify_all wakes WaitFor and
    // is the only thing that does so.
    void Record(const char* kind, int64_t session, uint64_t object, const CAWString& function,
                const XMLParams* params, const CAWMessageBlock* data, bool afterRun = false) {
        SCall call;
        call.kind = kind;
        call.session = session;
        call.object = object;
        call.name = function.c_str();
        call.params = ToMap(params);
        call.hasPayload = data != nullptr;
        if (data != nullptr) {
            CAWString flat = data->FlattenChained();
            // Assigned by pointer and size, so bytes after a zero byte are kept.
            call.payload.assign(flat.data(), flat.size());
        }
        call.thread = std::this_thread::get_id();
        call.afterRun = afterRun;
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back(call);
        m_changed.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<SCall> m_calls;
    bool m_bRunOver = false;
};

class CallElementsTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // Comes after the base SetUp, which provides m_pEngine. Every test in this fixture starts
        // with the scripted sink installed.
        m_pEngine->SetSink(&m_sink);
    }
    void TearDown() override {
        // Releases any event call still held before the engine is torn down.
        m_sink.RunIsOver();
        EngineTest::TearDown();
    }

    void Build(const std::string& body) {
        // Every body runs inside the handler of the event "go" and is followed by a log element.
        // RanToTheEnd looks for that element's "-log" step to tell whether the run went past the
        // calls.
        const std::string text =
            "<nimblang scope=\"application\"><onevent event=\"go\">" + body +
            "<log>after</log></onevent></nimblang>";
        CXmlObjectTreeBuilder builder;
        builder.SetFileName("calls.xml");
        CXmlElement* root = nullptr;
        std::string error;
        ASSERT_EQ(AW_OK, builder.Build(text, &root, &error)) << error;
        // The variables are declared after UsePage, so they land in the root context of the
        // session that runs this page.
        UsePage(static_cast<CXmlRoot*>(root));
        RecordSteps();
        // The variables every page may use.
        CDataTypeParams* p = Declare<CDataTypeParams>("p", VALUE_TYPE_PARAMS);
        p->SetParam("a", CAWString("x"));
        // A numeric entry. The tests expect only the string entry "a" to reach the host.
        p->SetParam("n", 5u);
        CDataTypeParams* in = Declare<CDataTypeParams>("in", VALUE_TYPE_PARAMS);
        in->SetParam("k", CAWString("v"));
        in->SetParam("num", 7u);
        CDataTypeParams* out = Declare<CDataTypeParams>("out", VALUE_TYPE_PARAMS);
        // Seeded so a test can tell whether the call replaced the output or left it alone.
        out->SetParam("stale", CAWString("old"));
        Declare<CValueObject>("s", VALUE_TYPE_STRING);
        CDataTypeMessageBlock* mb = Declare<CDataTypeMessageBlock>("mb", VALUE_TYPE_MESSAGEBLOCK);
        const char blob[] = "blob-bytes";
        // The length is sizeof(blob) - 1, which is 10. This drops the terminating zero, so the
        // payload compares equal to "blob-bytes".
        CAWMessageBlock chain(sizeof(blob) - 1, blob, CAWMessageBlock::MB_FLAG_OWN_STORAGE,
                              sizeof(blob) - 1);
        EXPECT_EQ(AW_OK, mb->Append(&chain));
    }

    template <class T>
    T* Declare(const std::string& name, int type) {
        // The cast is unchecked, so T must match the registry type passed in.
        CValueObject* value = m_pEngine->CreateDataType(type);
        EXPECT_NE(nullptr, value);
        EXPECT_EQ(AW_OK, m_pSession->GetRootContext()->AddVariable(name, value));
        return static_cast<T*>(value);
    }
    Map Params(const std::string& name) {
        CValueObject* value = nullptr;
        EXPECT_EQ(AW_OK, m_pSession->GetRootContext()->FindVariable(name, &value));
        Map out;
        // Assumes the variable is a parameter set. Each entry is shown through its ToString text,
        // so the number 5 reads as its text form.
        CDataTypeParams* set = static_cast<CDataTypeParams*>(value);
        for (auto it = set->Begin(); it != set->End(); ++it) {
            out[it->first] = static_cast<CDataTypeBase*>(it->second)->ToString().c_str();
        }
        return out;
    }
    // Whether the run went on past the calls to the log line at its end.
    bool RanToTheEnd() {
        return std::find(Steps().begin(), Steps().end(), "-log") != Steps().end();
    }

    CScriptedSink m_sink;
};

// Nine sink calls are expected: four synchronous ones in page order, and two event calls delivered
// later.
TEST_F(CallElementsTest, EveryCallReachesTheHostWithItsArguments) {
    // Only "lc.fn" writes output. Other functions leave the output set untouched.
    m_sink.onLocal = [](const std::string& name, XMLParams*, XMLParams* out) {
        if (name == "lc.fn") {
            out->AddParam("r", "1");
            out->AddParam("s", "two");
        }
    };
    Build(R"(
      <application method="getParam" params="p" event="app.fn"><applicationdata>app-data</applicationdata></application>
      <localcall method="lc.fn" inparam="in" outparam="out"/>
      <remotecall method="rc.fn" params="p"><jsonbody>{"j": 1}</jsonbody></remotecall>
      <remotecall method="rc.block" params="p"><messageblocksrc src="mb"/></remotecall>
      <remoteeventcall method="rec.fn" params="p"><messageblocksrc src="mb"/></remoteeventcall>
      <remoteeventcall method="rec.msg" msgblock="mb"/>)");
    EXPECT_EQ(AW_OK, Post("go"));
    EXPECT_TRUE(RanToTheEnd());
    // Event calls are released only after Post has returned, so an afterRun of true shows they
    // were not delivered during the run.
    m_sink.RunIsOver();

    // Event calls may already have been recorded after the first four, which is why only a lower
    // bound on the size is checked.
    const std::vector<SCall> now = m_sink.Calls();
    ASSERT_GE(now.size(), 4u);
    const Map onlyA = {{"a", "x"}};  // the number entry is not sent
    EXPECT_EQ("remote", now[0].kind);
    EXPECT_EQ("app.fn", now[0].name);  // the event attribute, not the method
    EXPECT_EQ(onlyA, now[0].params);
    EXPECT_EQ("app-data", now[0].payload);
    EXPECT_EQ("local", now[1].kind);
    EXPECT_EQ("lc.fn", now[1].name);
    EXPECT_EQ((Map{{"k", "v"}}), now[1].params);
    EXPECT_EQ("rc.fn", now[2].name);
    EXPECT_EQ(onlyA, now[2].params);
    EXPECT_EQ("{\"j\": 1}", now[2].payload);
    EXPECT_EQ("rc.block", now[3].name);
    EXPECT_EQ("blob-bytes", now[3].payload);
    // Only the four synchronous calls are checked here. They ran on the posting thread, for
    // session 0, outside any class instance.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(0, now[i].session);
        EXPECT_EQ(0u, now[i].object);
        EXPECT_EQ(std::this_thread::get_id(), now[i].thread);
    }
    // The host's output replaced what the variable held.
    EXPECT_EQ((Map{{"r", "1"}, {"s", "two"}}), Params("out"));

    // Remote event calls: later, on another thread, with their own copies.
    const std::vector<SCall> events = m_sink.WaitFor("event", 2);
    ASSERT_EQ(2u, events.size());
    for (const SCall& call : events) {
        EXPECT_TRUE(call.afterRun) << call.name;
        EXPECT_NE(std::this_thread::get_id(), call.thread);
        EXPECT_EQ("blob-bytes", call.payload);
    }
    // Delivered in the order the elements appear in the page.
    EXPECT_EQ("rec.fn", events[0].name);
    EXPECT_EQ(onlyA, events[0].params);
    EXPECT_EQ("rec.msg", events[1].name);
    EXPECT_TRUE(events[1].params.empty());
}

// The host sees only the string entry of "in". Afterwards the variable holds just what the host
// wrote.
TEST_F(CallElementsTest, SameVariableInAndOutSendsItsStringsAndHoldsOnlyTheOutput) {
    Map seen;
    m_sink.onLocal = [&](const std::string&, XMLParams* in, XMLParams* out) {
        seen = ToMap(in);
        out->AddParam("answer", "42");
    };
    Build(R"(<localcall method="f" inparam="in" outparam="in"/>)");
    EXPECT_EQ(AW_OK, Post("go"));
    EXPECT_EQ((Map{{"k", "v"}}), seen);
    EXPECT_EQ((Map{{"answer", "42"}}), Params("in"));
}

TEST_F(CallElementsTest, FailuresEndTheRunAndCallNothing) {
    struct {
        const char* body;
        const char* trace;  // null: the element succeeds and the run goes on
        const char* called;  // function the host sees, or null
    } cases[] = {
        {R"(<application params="nosuch" event="e"/>)", "application element exec error", nullptr},
        // Without an event nothing is called, even for a missing variable.
        {R"(<application params="nosuch" event=""/>)", nullptr, nullptr},
        // Not a parameter set: the call carries an empty map.
        {R"(<application params="s" event="e"/>)", nullptr, "e"},
        // The payload child must come first.
        {R"(<application params="p" event="e"><log>x</log><applicationdata>d</applicationdata></application>)",
         nullptr, "e"},
        {R"(<localcall method="f" inparam="in"/>)", "localcall element exec error", nullptr},
        {R"(<localcall method="f" inparam="in" outparam="nosuch"/>)",
         "localcall element exec error", nullptr},
        {R"(<localcall method="f" inparam="s" outparam="out"/>)", "localcall element exec error",
         nullptr},
        {R"X(<remotecall method="f" params="(function(){ throw 1; })()"/>)X",
         "remotecall element exec error", nullptr},
        {R"(<remotecall method="f"/>)", nullptr, "f"},
        {R"(<remoteeventcall method="f" msgblock="nosuchblock"/>)",
         "remotecall element exec error", nullptr},
        {R"X(<remoteeventcall method="f" params="(function(){ throw 1; })()"/>)X",
         "remotecall element exec error", nullptr},
    };
    // The sink keeps calls from earlier cases, so each case is checked against the running count:
    // it must add exactly one call or none.
    size_t before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Traces and steps are per case. Calls are not cleared, hence the running count.
        m_traces.clear();
        Steps().clear();
        Build(c.body);
        // The result is ignored because several cases are meant to fail.
        Post("go");
        const std::vector<SCall> calls = m_sink.Calls("remote");
        if (c.trace != nullptr) {
            EXPECT_TRUE(Traced(c.trace));
            EXPECT_FALSE(RanToTheEnd());
            EXPECT_GE(m_pSession->GetEndRequests(), 1);
            EXPECT_EQ((Map{{"stale", "old"}}), Params("out"));
        } else {
            EXPECT_TRUE(RanToTheEnd());
        }
        if (c.called != nullptr) {
            ASSERT_EQ(before + 1, calls.size());
            EXPECT_EQ(c.called, calls.back().name);
            // A call without a usable parameter set sends an empty map. One with "p" sends only
            // its string entry.
            EXPECT_TRUE(calls.back().params.empty() || (calls.back().params == Map{{"a", "x"}}));
            EXPECT_FALSE(calls.back().hasPayload);
        } else {
            EXPECT_EQ(before, calls.size());
        }
        before = calls.size();
    }
    // No localcall case reached the host. The failing ones fail before calling.
    EXPECT_TRUE(m_sink.Calls("local").empty());
    // Nothing was queued by the failed remote event calls: the one that
    // follows is the first the network thread delivers.
    m_sink.RunIsOver();
    Build(R"(<remoteeventcall method="marker"/>)");
    Post("go");
    const std::vector<SCall> events = m_sink.WaitFor("event", 1);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("marker", events[0].name);
}

// Built directly instead of with Build, so "obj" is the only variable declared.
TEST_F(CallElementsTest, ACallInsideAClassMethodCarriesTheInstancesId) {
    CXmlObjectTreeBuilder builder;
    CXmlElement* root = nullptr;
    std::string error;
    ASSERT_EQ(AW_OK, builder.Build(R"(<nimblang scope="application">
  <class name="C"><public><function name="C"><remotecall method="in.class"/></function></public></class>
  <onevent event="go"><new name="obj" class="C"/><remotecall method="outside"/></onevent>
</nimblang>)",
                                   &root, &error))
        << error;
    UsePage(static_cast<CXmlRoot*>(root));
    // Declared before Post so that the new element has a variable to hold the instance.
    CDataTypeObject* obj = Declare<CDataTypeObject>("obj", VALUE_TYPE_OBJECT);
    EXPECT_EQ(AW_OK, Post("go"));
    const std::vector<SCall> calls = m_sink.Calls("remote");
    ASSERT_EQ(2u, calls.size());
    ASSERT_NE(nullptr, obj->GetValue());
    EXPECT_EQ("in.class", calls[0].name);
    EXPECT_NE(0u, calls[0].object);
    // The call made inside the constructor carries the id of the instance it ran for. The call in
    // the plain handler carries 0.
    EXPECT_EQ(obj->GetValue()->GetObjectId(), calls[0].object);
    EXPECT_EQ("outside", calls[1].name);
    EXPECT_EQ(0u, calls[1].object);
}

// The calls succeed with no host. The output variable loses even its stale entry.
TEST_F(CallElementsTest, WithoutASinkEveryCallIsANoOpAndOutputEndsEmpty) {
    m_pEngine->SetSink(nullptr);
    Build(R"(<localcall method="f" inparam="in" outparam="out"/><remotecall method="g"/>)");
    EXPECT_EQ(AW_OK, Post("go"));
    EXPECT_TRUE(RanToTheEnd());
    EXPECT_TRUE(Params("out").empty());
}

TEST(CallElementDetails, MethodIdsCopiesAndDumps) {
    struct {
        const char* method;
        int id;
    } cases[] = {{"getParam", 1}, {"setParam", 2}, {"LocalCallRequest", 3}, {"getparam", 0},
                 {"", 0}};
    for (const auto& c : cases) {
        CXmlApplication element;
        element.SetMethod(c.method);
        element.SetStringAttr2("p");
        // The id is read from the deep copy, which shows that it survives cloning along with the
        // method.
        std::unique_ptr<CXmlElement> copy(element.Clone(true));
        EXPECT_EQ(c.id, static_cast<CXmlApplication*>(copy.get())->GetMethodId()) << c.method;
        std::ostringstream dump;
        copy->Dump(0, dump);
        EXPECT_EQ(std::string("Begin Dump CXmlApplication:  (method = ") + c.method +
                      "  params = p)\n",
                  dump.str());
    }
}

// ---- a host that sends events back from inside a local call ----

const char* kNestedApp = R"PAGE(<nimblang scope="application">
  <params name="in"/>
  <params name="out"/>
  <long name="inner" value="0"/>
  <long name="done" value="0"/>
  <long name="depth" value="0"/>
  <events>
  <onevent event="go">
    <localcall method="send" inparam="in" outparam="out"/>
    <set name="done" value="context.inner.toLong() * 10 + 1"/>
  </onevent>
  <onevent event="inner">
    <set name="inner" value="context.inner.toLong() + 1"/>
  </onevent>
  <onevent event="fire"><remoteeventcall method="late"/></onevent>
  <onevent event="deep">
    <set name="depth" value="context.depth.toLong() + 1"/>
    <localcall method="again" inparam="in" outparam="out"/>
  </onevent>
  </events>
</nimblang>
)PAGE";

class NestedSendTest : public EngineOnDiskTest {
protected:
    // Engine-on-disk fixture: the page is written to a file and the engine is started from it.
    NestedSendTest() : EngineOnDiskTest("vorn-calls") {}
    void Start() {
        // m_host is passed as the engine's host at start, so it receives the page's calls.
        ASSERT_EQ(0, m_pEngine->Start(Page("app.xml", kNestedApp).c_str(), "", &m_host));
    }
    // A root variable of the main session as text, read on the engine thread
    // once the queue before it has run.
    std::string Var(const std::string& name) { return EngineOnDiskTest::Var(0, name); }

    // The host these tests script, in place of the fixture's recording sink.
    CScriptedSink m_host;
};

TEST_F(NestedSendTest, AnEventSentFromInsideALocalCallRunsNestedAndTheCallerGoesOn) {
    std::vector<int> results;
    m_host.onLocal = [&](const std::string& name, XMLParams*, XMLParams* out) {
        if (name == "send") {
            XMLParams params;
            results.push_back(m_pEngine->SendEvent(0, 0, "inner", &params, nullptr));
            out->AddParam("sent", "yes");
        }
    };
    Start();
    ASSERT_EQ(0, m_pEngine->SendEvent(0, 0, "go", nullptr, nullptr));
    // The inner event ran before the localcall returned.
    EXPECT_EQ("11", Var("done"));
    EXPECT_EQ((std::vector<int>{AW_OK}), results);
    EXPECT_EQ("1", Var("inner"));
}

TEST_F(NestedSendTest, AChainOfSendsFromLocalCallsIsBoundedAndRefusedWithACode) {
    std::vector<int> results;
    m_host.onLocal = [&](const std::string& name, XMLParams*, XMLParams*) {
        if (name == "again") {
            results.push_back(m_pEngine->SendEvent(0, 0, "deep", nullptr, nullptr));
        }
    };
    Start();
    // Each "deep" handler adds 1 to depth, and its localcall makes the host send "deep" again.
    ASSERT_EQ(0, m_pEngine->SendEvent(0, 0, "deep", nullptr, nullptr));
    // The first handler and eight nested ones ran; the ninth send was refused.
    EXPECT_EQ("9", Var("depth"));
    ASSERT_EQ(9u, results.size());
    // Each result is pushed only after its send returns, so the innermost send, the refused one,
    // is pushed first.
    EXPECT_EQ(AW_ERROR_WOULD_BLOCK, results.front());
    EXPECT_EQ(8, std::count(results.begin(), results.end(), AW_OK));
    EXPECT_TRUE(Traced("nest too deep"));
    // The engine goes on serving events.
    ASSERT_EQ(0, m_pEngine->SendEvent(0, 0, "inner", nullptr, nullptr));
    EXPECT_EQ("1", Var("inner"));
}

TEST_F(NestedSendTest, ARemoteEventCallStillQueuedWhenTheEngineStopsReachesNobody) {
    // Released up front, so nothing waits in the sink. The test checks only that no call arrives.
    m_host.RunIsOver();
    Start();
    CAWThread* network = AWGetOrCreateNetworkThread();
    ASSERT_NE(nullptr, network);
    // The network thread is kept busy so that the request waits behind.
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    // Holds the network thread for up to 10 seconds, so the request made by "fire" waits in the
    // queue behind it.
    network->GetEventQueue()->PostEvent(new CCall([&] {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(10), [&] { return release; });
    }));
    ASSERT_EQ(0, m_pEngine->SendEvent(0, 0, "fire", nullptr, nullptr));
    // The engine stops while the request is still queued.
    m_pEngine->StopEngine();
    {
        std::lock_guard<std::mutex> guard(lock);
        release = true;
        changed.notify_all();
    }
    // An empty call sent through the same queue behind the request, so the check below comes after
    // the request's turn on the network thread.
    network->GetEventQueue()->SendEvent(new CCall([] {}));
    EXPECT_TRUE(m_host.Calls().empty());
}

}  // namespace
