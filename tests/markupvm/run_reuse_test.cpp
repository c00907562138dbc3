// Runs and events made cheaply: a router keeps the run of an ended handler
// for the next event, and an event keeps its parameters as text pairs until
// something asks for their value form.  Nothing of an earlier run may show
// in the run that reuses its interpreter, and the parameters read the same
// in either form.
#include "EngineHarness.h"

#include "values/DataTypeParams.h"

namespace {

// What a run looks like when one of its steps is entered.
struct SRunState {
    CXmlVM* vm = nullptr;
    uint64_t objectId = 0;
    size_t callDepth = 0;
    size_t contextDepth = 0;
    size_t scopeDepth = 0;
    size_t waitKeys = 0;
    int64_t waitTimerId = 0;
    uint64_t steps = 0;
    int state = -1;
    bool live = false;
};

// Records the state of the run that enters it, then steps on as a plain
// element.
class CStateProbe : public CXmlElementT<CStateProbe, XML_ELEMENT_GENERIC> {
public:
    CStateProbe() = default;
    explicit CStateProbe(SRunState* out) : m_pOut(out) {}
    int ExecBegin(CXmlContext* context) override {
        CXmlVM* vm = context->GetVM();
        if (vm != nullptr) {
            m_pOut->vm = vm;
            m_pOut->objectId = vm->GetObjectId();
            m_pOut->callDepth = vm->GetCallDepth();
            m_pOut->contextDepth = vm->GetContextDepth();
            m_pOut->scopeDepth = vm->GetScopeDepth();
            m_pOut->waitKeys = vm->GetWaitKeys().size();
            m_pOut->waitTimerId = vm->GetWaitTimerId();
            m_pOut->steps = vm->GetStepCount();
            m_pOut->state = vm->GetState();
            m_pOut->live = vm->IsLive() == AW_OK;
        }
        return SetXIatBegin(context);
    }

private:
    SRunState* m_pOut = nullptr;
};

class RunReuseTest : public EngineTest {};

// A run released while it waits inside a called function (a session ending
// releases such runs) comes back for the next event as a new run would be:
// no call site, context, scope, wait key or wait timer of the earlier run,
// a new object id, and the earlier id names nothing any more.
TEST_F(RunReuseTest, AReleasedRunServesTheNextEventAsANewRun) {
    SRunState first;
    SRunState second;
    CXmlOnEvent* waiting = Handler("first");
    CBodyProbe* body = new CBodyProbe(&m_log);
    Add(waiting, new CCallProbe(&m_log, body));
    Add(m_pRoot, body);
    Add(body, new CStateProbe(&first));
    Add(body, new CWaitProbe(&m_log, {"k;0;0"}, 1000, ""));
    Add(Handler("second"), new CStateProbe(&second));

    ASSERT_EQ(AW_OK, Post("first"));
    ASSERT_NE(nullptr, first.vm);
    EXPECT_EQ(1u, first.callDepth);
    EXPECT_EQ(3u, first.contextDepth);
    EXPECT_EQ(1u, first.scopeDepth);
    ASSERT_EQ(1u, Router().GetPoolSize());
    EXPECT_EQ(1u, Router().GetWaitKeyCount());
    EXPECT_EQ(1u, first.vm->GetWaitKeys().size());
    EXPECT_NE(-1, first.vm->GetWaitTimerId());

    EXPECT_EQ(AW_OK, Router().ReleaseVM(first.vm));
    EXPECT_EQ(0u, Router().GetPoolSize());
    EXPECT_EQ(0u, Router().GetWaitKeyCount());
    EXPECT_TRUE(Router().HasSpareVM());
    EXPECT_EQ(nullptr, m_pEngine->FindObject(first.objectId));

    Steps().clear();
    ASSERT_EQ(AW_OK, Post("second"));
    EXPECT_EQ(first.vm, second.vm) << "the released run was not reused";
    EXPECT_NE(first.objectId, second.objectId);
    EXPECT_NE(0u, second.objectId);
    EXPECT_EQ(nullptr, m_pEngine->FindObject(first.objectId));
    EXPECT_EQ(0u, second.callDepth);
    EXPECT_EQ(2u, second.contextDepth);  // the root's and the handler's
    EXPECT_EQ(1u, second.scopeDepth);    // the handler's own
    EXPECT_EQ(0u, second.waitKeys);
    EXPECT_EQ(-1, second.waitTimerId);
    EXPECT_EQ(2u, second.steps);  // entering the handler and the probe
    EXPECT_EQ(static_cast<int>(CXmlVM::STATE_RUNNING), second.state);
    EXPECT_TRUE(second.live);
    EXPECT_EQ(0u, Router().GetPoolSize());

    // The key the released run waited for resumes nothing: the event has no
    // handler and is dropped.
    ASSERT_EQ(AW_OK, Post("k"));
    EXPECT_TRUE(Steps().empty());
    EXPECT_EQ(0u, Router().GetPoolSize());
}

// One run at most is kept, and none once the session lets its runs go.
TEST_F(RunReuseTest, AtMostOneRunIsKeptAndNoneAfterReleaseAll) {
    CXmlVM* a = nullptr;
    CXmlVM* b = nullptr;
    ASSERT_EQ(AW_OK, Router().NewVM(&a));
    ASSERT_EQ(AW_OK, Router().NewVM(&b));
    const size_t objects = m_pEngine->GetObjectCount();
    Router().ReleaseVM(a);
    Router().ReleaseVM(b);
    EXPECT_TRUE(Router().HasSpareVM());
    // The kept run has left the object map, the other is destroyed.
    EXPECT_EQ(objects - 2, m_pEngine->GetObjectCount());
    CXmlVM* again = nullptr;
    ASSERT_EQ(AW_OK, Router().NewVM(&again));
    EXPECT_EQ(a, again);
    EXPECT_FALSE(Router().HasSpareVM());
    EXPECT_EQ(objects - 1, m_pEngine->GetObjectCount());
    Router().ReleaseVM(again);
    EXPECT_TRUE(Router().HasSpareVM());
    Router().ReleaseAllVMs();
    EXPECT_FALSE(Router().HasSpareVM());
}

// The parameters of an event read the same before and after their value
// form is made, and what is set later lands in the form in use.
TEST_F(RunReuseTest, EventParametersReadTheSameInTextAndValueForm) {
    auto* event = static_cast<CXmlEvent*>(m_pEngine->CreateDataType(VALUE_TYPE_EVENT));
    ASSERT_NE(nullptr, event);
    CXmlEvent::TextParams pairs = {{"transportid", "7"}, {"xid", ""}};
    event->TakeTextParams(pairs);
    EXPECT_TRUE(pairs.empty());
    event->AddParam("a", "1");
    event->AddParam("a", "2");  // replaces
    std::string text;
    const struct {
        const char* name;
        const char* expected;
    } before[] = {{"transportid", "7"}, {"xid", ""}, {"a", "2"}, {"missing", ""}};
    for (const auto& row : before) {
        event->GetParam(row.name, text);
        EXPECT_EQ(row.expected, text) << row.name;
    }

    // The value form: one string value per pair.
    IParams* params = event->GetIParams();
    ASSERT_NE(nullptr, params);
    EXPECT_EQ(3u, params->GetParamCount());
    for (const auto& row : before) {
        EXPECT_EQ(row.expected, std::string(params->GetParamString(row.name).c_str())) << row.name;
    }
    CValueObject* value = nullptr;
    ASSERT_EQ(AW_OK, event->GetParamValue("a", value));
    EXPECT_EQ(VALUE_TYPE_STRING, value->GetTypeId());
    EXPECT_NE(AW_OK, event->GetParamValue("missing", value));

    // Later changes go to the value form; an entry of another type stays.
    params->SetParam("n", static_cast<uint32_t>(5));
    event->AddParam("n", "x");
    event->AddParam("b", "3");
    event->GetParam("b", text);
    EXPECT_EQ("3", text);
    event->GetParam("n", text);
    EXPECT_EQ("5", text);
    EXPECT_EQ(5u, params->GetParamCount());

    // Pairs taken by an event that has parameters already go in one by one.
    CXmlEvent::TextParams more = {{"a", "9"}, {"c", "4"}};
    event->TakeTextParams(more);
    event->GetParam("a", text);
    EXPECT_EQ("9", text);
    event->GetParam("c", text);
    EXPECT_EQ("4", text);
    EXPECT_EQ(6u, params->GetParamCount());

    // The data blocks are made on demand and hold nothing.
    ASSERT_NE(nullptr, event->GetMessageBlock());
    EXPECT_EQ(nullptr, event->GetMessageBlock()->GetMessageBlock());
    ASSERT_NE(nullptr, event->GetPayload());
    EXPECT_EQ(nullptr, event->GetPayload()->GetMessageBlock());
    m_pEngine->DestroyDataType(event);
}

}  // namespace
