// The interpreter: runs started by the event router step their handler in
// document order; calls, returns, waits, timeouts, jumps and failures move
// the run as they should, and every run ends released with no context left.
#include "EngineHarness.h"

#include "values/DataTypeInteger.h"

namespace {

typedef std::vector<std::string> Lines;

// Records the run's context depth when entered.
class CDepthProbe : public CXmlElementT<CDepthProbe, XML_ELEMENT_GENERIC> {
public:
    CDepthProbe() = default;
    explicit CDepthProbe(CStepLog* log) : m_pLog(log) {}
    int ExecBegin(CXmlContext* context) override {
        m_pLog->Add("depth " + std::to_string(context->GetVM()->GetContextDepth()));
        return SetXIatBegin(context);
    }

private:
    CStepLog* m_pLog = nullptr;
};

// Declares a long variable in the running context, or reports whether a
// name is visible from it.
class CVarProbe : public CXmlElementT<CVarProbe, XML_ELEMENT_GENERIC> {
public:
    CVarProbe() = default;
    CVarProbe(CStepLog* log, std::string name, bool declare)
        : m_pLog(log), m_strName(std::move(name)), m_bDeclare(declare) {}
    int ExecBegin(CXmlContext* context) override {
        if (m_bDeclare) {
            context->AddVariable(m_strName,
                                 context->GetContextEngine()->CreateDataType(VALUE_TYPE_LONG));
        } else {
            CValueObject* value = nullptr;
            m_pLog->Add((context->FindVariable(m_strName, &value) == AW_OK ? "sees " : "misses ") +
                        m_strName);
        }
        return SetXIatBegin(context);
    }

private:
    CStepLog* m_pLog = nullptr;
    std::string m_strName;
    bool m_bDeclare = false;
};

// Leaves the run with no next step, as a broken element would.
class CDeadEnd : public CXmlElementT<CDeadEnd, XML_ELEMENT_GENERIC> {
public:
    int ExecBegin(CXmlContext* context) override { return context->SetNextStep(nullptr, nullptr); }
};

class VMTest : public EngineTest {};

TEST_F(VMTest, AHandlerOfContainersStepsInDocumentOrderAndIsReleased) {
    CXmlOnEvent* handler = Handler("go");
    CProbe* a = Probe(handler, "A");
    Probe(a, "B");
    CProbe* c = Probe(a, "C");
    Probe(c, "C1");
    Probe(handler, "D");
    // A plain element of an unknown tag is a container like any other.
    CXmlElement* unknown = Add(handler, new CXmlElement());
    unknown->SetTag("mystery");
    Probe(unknown, "E");
    EXPECT_EQ(AW_OK, Post("go"));
    EXPECT_EQ((Lines{"+A", "+B", "-B", "+C", "+C1", "-C1", "-C", "-A", "+D", "-D", "+E", "-E"}),
              Steps());
    EXPECT_EQ(0u, Router().GetPoolSize());
    EXPECT_EQ(0, m_pSession->GetEndRequests());
}

TEST_F(VMTest, EventsWithoutAHandlerAreDroppedAndPatternsAnswerTheRest) {
    Probe(Handler("a.*"), "pattern");
    Probe(Handler("a.x"), "exact");
    EXPECT_EQ(AW_OK, Post("c.d"));
    EXPECT_EQ(AW_OK, Post("a.b"));
    EXPECT_EQ(AW_OK, Post("a.x"));
    EXPECT_EQ((Lines{"+pattern", "-pattern", "+exact", "-exact"}), Steps());
    EXPECT_EQ(0u, Router().GetPoolSize());
}

TEST_F(VMTest, AFailingStepDumpsTheCallStackEndsTheSessionAndTerminates) {
    for (int code : {static_cast<int>(XML_STEP_BREAK_SYNC), AW_ERROR_FAILURE, 40011, -1}) {
        SCOPED_TRACE(code);
        // The failure happens inside a called body, so the dump names the
        // handler the call was made from.
        CXmlOnEvent* handler = Handler("fail" + std::to_string(code));
        CBodyProbe* body = new CBodyProbe(&m_log);
        Add(handler, new CCallProbe(&m_log, body));
        Probe(handler, "never");
        Add(m_pRoot, body);
        CProbe* outer = Probe(body, "outer");
        Add(outer, new CAnswer(&m_log, "bad", code));
        Steps().clear();
        m_traces.clear();
        const int before = m_pSession->GetEndRequests();
        EXPECT_EQ(AW_OK, Post("fail" + std::to_string(code)));
        EXPECT_EQ((Lines{"call", "+outer", "!bad"}), Steps());
        EXPECT_TRUE(Traced("callstack:"));
        EXPECT_TRUE(Traced("****************Call Stack Information***********************"));
        EXPECT_TRUE(Traced("(0) fail" + std::to_string(code)));
        EXPECT_EQ(before + 1, m_pSession->GetEndRequests());
        EXPECT_EQ(0u, Router().GetPoolSize());
    }
}

TEST_F(VMTest, EndAndSessionCodes) {
    CXmlOnEvent* handler = Handler("end");
    Add(handler, new CAnswer(&m_log, "finish", XML_STEP_END_RUN));
    Probe(handler, "after");
    EXPECT_EQ(AW_OK, Post("end"));
    EXPECT_EQ((Lines{"!finish"}), Steps());
    EXPECT_EQ(0u, Router().GetPoolSize());

    // 40005 stops at once and leaves the run to the session's owner.
    Steps().clear();
    CXmlOnEvent* quit = Handler("quit");
    Add(quit, new CAnswer(&m_log, "quit", XML_STEP_END_SESSION));
    Probe(quit, "after");
    EXPECT_EQ(XML_STEP_END_SESSION, Post("quit"));
    EXPECT_EQ((Lines{"!quit"}), Steps());
    EXPECT_EQ(1u, Router().GetPoolSize());
}

TEST_F(VMTest, ACallRunsInAFreshContextAndReturnsAfterTheCallSite) {
    CBodyProbe* body = Add(m_pRoot, new CBodyProbe(&m_log));
    Add(body, new CDepthProbe(&m_log));
    Probe(body, "inside");
    CXmlOnEvent* handler = Handler("call");
    Add(handler, new CDepthProbe(&m_log));
    CProbe* holder = Probe(handler, "holder");
    Add(holder, new CCallProbe(&m_log, body));
    Probe(handler, "after");
    Add(handler, new CDepthProbe(&m_log));
    EXPECT_EQ(AW_OK, Post("call"));
    // The call site is the holder's last child: the run goes on with the
    // holder's end, in the caller's context again.
    EXPECT_EQ((Lines{"depth 2", "+holder", "call", "depth 3", "+inside", "-inside", "return",
                     "-holder", "+after", "-after", "depth 2"}),
              Steps());
    EXPECT_EQ(0u, Router().GetPoolSize());
}

TEST_F(VMTest, AReturnWithoutACallSiteTerminates) {
    CXmlOnEvent* handler = Handler("ret");
    CBodyProbe* body = Add(handler, new CBodyProbe(&m_log));
    Probe(body, "x");
    Probe(handler, "never");
    EXPECT_EQ(AW_OK, Post("ret"));
    EXPECT_EQ((Lines{"+x", "-x", "return"}), Steps());
    EXPECT_EQ(0u, Router().GetPoolSize());
    EXPECT_EQ(0, m_pSession->GetEndRequests());
}

TEST_F(VMTest, EndlessRecursionFailsTheRunInsteadOfExhaustingMemory) {
    CBodyProbe* body = Add(m_pRoot, new CBodyProbe(&m_log));
    Add(body, new CCallProbe(&m_log, body));
    CXmlOnEvent* handler = Handler("recurse");
    Add(handler, new CCallProbe(&m_log, body));
    EXPECT_EQ(AW_OK, Post("recurse"));
    EXPECT_EQ(CXmlVM::MAX_CALL_DEPTH + 1, Steps().size());
    EXPECT_TRUE(Traced("nested too deep"));
    EXPECT_EQ(1, m_pSession->GetEndRequests());
    EXPECT_EQ(0u, Router().GetPoolSize());
}

TEST_F(VMTest, AWaitingRunResumesOnItsKeyInAContextThatSeesTheWaitingOne) {
    CXmlOnEvent* handler = Handler("start");
    Add(handler, new CVarProbe(&m_log, "before", true));
    CWaitProbe* wait = Add(handler, new CWaitProbe(&m_log, {"reply;7;0"}, 3000, ""));
    Add(wait, new CVarProbe(&m_log, "before", false));
    Probe(wait, "inner");
    Probe(handler, "after");

    EXPECT_EQ(AW_OK, Post("start"));
    EXPECT_EQ((Lines{"wait"}), Steps());
    ASSERT_EQ(1u, Router().GetPoolSize());
    EXPECT_EQ(1u, Router().GetWaitKeyCount());
    EXPECT_EQ(1u, m_pSession->GetPendingTimers());
    // Same name, other transport: no match; a new run cannot start either
    // (no handler), so the event is dropped.
    EXPECT_EQ(AW_OK, Post("reply", {{"transportid", "8"}}));
    EXPECT_EQ(1u, Steps().size());
    EXPECT_EQ(AW_OK, Post("reply", {{"transportid", "7"}, {"xid", ""}}));
    EXPECT_EQ((Lines{"wait", "sees before", "+inner", "-inner", "+after", "-after"}), Steps());
    EXPECT_EQ(0u, Router().GetPoolSize());
    EXPECT_EQ(0u, Router().GetWaitKeyCount());
    EXPECT_EQ(0u, m_pSession->GetPendingTimers());
}

TEST_F(VMTest, AKeyStaysWithTheFirstRunThatWaitsForIt) {
    CXmlOnEvent* handler = Handler("start");
    CWaitProbe* wait = Add(handler, new CWaitProbe(&m_log, {"k;0;0"}, 100, ""));
    Probe(wait, "resumed");
    EXPECT_EQ(AW_OK, Post("start"));
    EXPECT_EQ(AW_OK, Post("start"));
    EXPECT_EQ(2u, Router().GetPoolSize());
    EXPECT_EQ(1u, Router().GetWaitKeyCount());
    EXPECT_EQ(AW_OK, Post("k"));
    EXPECT_EQ((Lines{"wait", "wait", "+resumed", "-resumed"}), Steps());
    EXPECT_EQ(1u, Router().GetPoolSize());
    // The second run never held the key: the key is gone with the first run,
    // and the second times out (no label: on after the waiting element).
    EXPECT_EQ(0u, Router().GetWaitKeyCount());
    m_pSession->Advance(100);
    EXPECT_EQ(0u, Router().GetPoolSize());
}

TEST_F(VMTest, AWaitTimeoutContinuesAfterTheWaitOrAtItsLabel) {
    CXmlOnEvent* plain = Handler("plain");
    CWaitProbe* wait = Add(plain, new CWaitProbe(&m_log, {"never;0;0"}, 50, "nolabel"));
    Probe(wait, "skipped");
    Probe(plain, "next");
    EXPECT_EQ(AW_OK, Post("plain"));
    m_pSession->Advance(49);
    EXPECT_EQ((Lines{"wait"}), Steps());
    m_pSession->Advance(1);
    EXPECT_EQ((Lines{"wait", "+next", "-next"}), Steps());
    EXPECT_EQ(0u, Router().GetPoolSize());

    Steps().clear();
    CXmlOnEvent* labelled = Handler("labelled");
    CProbe* block = Probe(labelled, "block");
    CProbe* inner = Probe(block, "inner");
    Add(inner, new CWaitProbe(&m_log, {"never2;0;0"}, 10, "timeout"));
    Probe(block, "skipped");
    Add(labelled, new CLabelProbe("timeout"));
    Probe(labelled, "handled");
    m_pRoot->RegisterLabels(m_pRoot);
    EXPECT_EQ(AW_OK, Post("labelled"));
    m_pSession->Advance(10);
    EXPECT_EQ((Lines{"+block", "+inner", "wait", "+handled", "-handled"}), Steps());
    EXPECT_EQ(0u, Router().GetPoolSize());
}

TEST_F(VMTest, ATimeoutOfAReleasedRunIsNotDelivered) {
    CXmlOnEvent* handler = Handler("start");
    Add(handler, new CWaitProbe(&m_log, {"k;0;0"}, 10, ""));
    Probe(handler, "after");
    EXPECT_EQ(AW_OK, Post("start"));
    Router().ReleaseAllVMs();
    m_pSession->Advance(10);
    EXPECT_EQ((Lines{"wait"}), Steps());
}

TEST_F(VMTest, ARunWithNoNextStepIsTerminatedAndReleased) {
    CXmlOnEvent* handler = Handler("dead");
    Add(handler, new CDeadEnd());
    Probe(handler, "never");
    EXPECT_EQ(AW_OK, Post("dead"));
    EXPECT_TRUE(Steps().empty());
    EXPECT_EQ(0u, Router().GetPoolSize());
}

TEST_F(VMTest, ASteppedDefineMovesOnToItsNextSibling) {
    CXmlOnEvent* handler = Handler("go");
    CXmlDefine* define = Add(handler, new CXmlDefine());
    define->SetStringAttr2("port");
    define->SetStringAttr1("8080");
    Probe(define, "never");
    Probe(handler, "after");
    EXPECT_EQ(AW_OK, Post("go"));
    EXPECT_EQ((Lines{"+after", "-after"}), Steps());
    EXPECT_EQ(0u, Router().GetPoolSize());
}

TEST_F(VMTest, AJumpFromAWaitPopsTheContextsItLeaves) {
    // The called body waits; the timeout's label lies outside the body, so
    // the jump pops the call's context on its way up to the label's parent.
    CXmlOnEvent* handler = Handler("call");
    CBodyProbe* body = new CBodyProbe(&m_log);
    Add(handler, new CCallProbe(&m_log, body));
    Add(handler, body);
    Add(body, new CWaitProbe(&m_log, {"x;0;0"}, 5, "out"));
    Add(body, new CDepthProbe(&m_log));
    Add(handler, new CLabelProbe("out"));
    Add(handler, new CDepthProbe(&m_log));
    m_pRoot->RegisterLabels(m_pRoot);
    EXPECT_EQ(AW_OK, Post("call"));
    EXPECT_EQ((Lines{"call", "wait"}), Steps());
    m_pSession->Advance(5);
    EXPECT_EQ((Lines{"call", "wait", "depth 2"}), Steps());
    EXPECT_EQ(0u, Router().GetPoolSize());
}

TEST(VMAlone, ARunThatCannotMakeItsContextEndsAtOnce) {
    // A session without an engine can make no context: the run must not stay
    // in its router's pool as if it could go on.
    CXmlSession session(nullptr, 5);
    CXmlVM vm(nullptr);
    vm.Attach(&session.GetRouter());
    CXmlElement handler;
    vm.SetEntry(&handler);
    EXPECT_EQ(AW_ERROR_FAILURE, vm.RunHandler(nullptr, nullptr));
    EXPECT_EQ(CXmlVM::STATE_TERMINATED, vm.GetState());
    EXPECT_EQ(AW_ERROR_FAILURE, vm.ResumeWithEvent(nullptr, nullptr));
    EXPECT_EQ(CXmlVM::STATE_TERMINATED, vm.GetState());
}

TEST(VMAlone, ASessionWithoutRootContextLeavesNoContextBehind) {
    CMarkupvm engine;
    {
        CXmlSession session(&engine, 6);
        CXmlVM* vm = nullptr;
        ASSERT_EQ(AW_OK, session.GetRouter().NewVM(&vm));
        CXmlElement handler;
        vm->SetEntry(&handler);
        CXmlEvent* event = static_cast<CXmlEvent*>(engine.CreateDataType(VALUE_TYPE_EVENT));
        // The handler has no parent: its end leaves nothing to go to.
        EXPECT_EQ(AW_ERROR_FAILURE, vm->RunHandler(event, nullptr));
        EXPECT_EQ(CXmlVM::STATE_TERMINATED, vm->GetState());
        EXPECT_EQ(0u, vm->GetContextDepth());
        session.GetRouter().ReleaseVM(vm);
    }
    EXPECT_EQ(0u, engine.GetObjectCount());
}

}  // namespace
