// The control-flow and assignment elements stepped by the interpreter: if,
// then, elseif, else, while, for, switch, case, default and set.
#include "EngineHarness.h"

#include "element/XmlControlElements.h"
#include "element/XmlJumpElements.h"
#include "element/XmlSet.h"
#include "element/XmlSwitchElements.h"
#include "engine/ClassObject.h"
#include "values/DataTypeContainer.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeObject.h"
#include "values/DataTypeParams.h"
#include "values/DataTypeString.h"

namespace {

typedef std::vector<std::string> Lines;

// Writes "name=<text of the variable>" when entered.
class CShow : public CXmlElementT<CShow, XML_ELEMENT_GENERIC> {
public:
    // The default constructor leaves m_pLog null, and ExecBegin writes through it, so a CShow
    // placed in a page needs the two-argument form.
    CShow() = default;
    CShow(CStepLog* log, std::string name) : m_pLog(log), m_strName(std::move(name)) {}
    int ExecBegin(CXmlContext* context) override {
        CValueObject* value = nullptr;
        std::string text = "?";
        // A name that is not found, or that holds a value which is not a data type, is logged as
        // "name=?" instead of with its text.
        if (context->FindVariable(m_strName, &value) == AW_OK && value->IsDataType()) {
            text = static_cast<CDataTypeBase*>(value)->ToString().c_str();
        }
        m_pLog->Add(m_strName + "=" + text);
        return SetXIatBegin(context);
    }

private:
    CStepLog* m_pLog = nullptr;
    std::string m_strName;
};

// Counts the long variable n down by one and sets the boolean "more" to n > 0.
class CCountDown : public CXmlElementT<CCountDown, XML_ELEMENT_GENERIC> {
public:
    // Both lookups and both casts go unchecked, so n must already exist as a long and more as a
    // boolean in a context the element can see. The tests declare both on the root.
    int ExecBegin(CXmlContext* context) override {
        CValueObject* n = nullptr;
        CValueObject* more = nullptr;
        context->FindVariable("n", &n);
        context->FindVariable("more", &more);
        CDataTypeLong* count = static_cast<CDataTypeLong*>(n);
        count->SetLong(count->GetLong() - 1);
        // more is set from the count after the decrement. Trace from n=3: 2/true, 1/true, 0/false,
        // so a while on "more" runs its body three times.
        static_cast<CDataTypeBoolean*>(more)->SetValue(count->GetLong() > 0);
        return SetXIatBegin(context);
    }
};

// Declares a variable of a type in the running context.
class CDeclare : public CXmlElementT<CDeclare, XML_ELEMENT_GENERIC> {
public:
    CDeclare() = default;
    CDeclare(std::string name, int type) : m_strName(std::move(name)), m_nType(type) {}
    int ExecBegin(CXmlContext* context) override {
        // A new value is created from the engine each time the element runs. Each event run
        // therefore gets its own variable, which is what lets two runs of one loop keep separate
        // counters.
        context->AddVariable(m_strName, context->GetContextEngine()->CreateDataType(m_nType));
        return SetXIatBegin(context);
    }

private:
    std::string m_strName;
    // A default-constructed CDeclare declares a long.
    int m_nType = VALUE_TYPE_LONG;
};

class ControlTest : public EngineTest {
protected:
    // Every test starts with two root booleans. t is set true, and f is left as created. The tests
    // use f as the false condition for if, elseif and while.
    void SetUp() override {
        EngineTest::SetUp();
        Root("t", VALUE_TYPE_BOOLEAN);
        static_cast<CDataTypeBoolean*>(Var("t"))->SetValue(true);
        Root("f", VALUE_TYPE_BOOLEAN);
    }

    // A variable of the page's root context.
    CValueObject* Root(const std::string& name, int type) {
        CValueObject* value = m_pEngine->CreateDataType(type);
        // A name that is already declared makes AddVariable fail here, and that shows up as a test
        // failure.
        EXPECT_EQ(AW_OK, m_pSession->GetRootContext()->AddVariable(name, value));
        return value;
    }
    CValueObject* Var(const std::string& name) {
        CValueObject* value = nullptr;
        // Returns null when the name is not found, because the lookup result is ignored and value
        // starts null.
        m_pSession->GetRootContext()->FindVariable(name, &value);
        return value;
    }
    int32_t Long(const std::string& name) {
        return static_cast<CDataTypeInteger*>(Var(name))->GetLong();
    }

    template <class T>
    T* With(CXmlElement* parent, const std::string& first = std::string()) {
        T* element = Add(parent, new T());
        if (!first.empty()) {
            element->SetStringAttr1(first);
        }
        return element;
    }
    // A counting loop uses from and to. A loop over a container passes empty from and to and names
    // the container in in, which goes into string attribute 4.
    CXmlFor* For(CXmlElement* parent, const std::string& var, const std::string& from,
                 const std::string& to, const std::string& in = std::string()) {
        CXmlFor* loop = Add(parent, new CXmlFor());
        loop->SetVar(var);
        loop->SetFrom(from);
        loop->SetTo(to);
        loop->SetStringAttr4(in);
        return loop;
    }
    // String attribute 1 is the target name and string attribute 3 is the expression assigned to
    // it.
    CXmlSet* Set(CXmlElement* parent, const std::string& name, const std::string& value) {
        CXmlSet* set = Add(parent, new CXmlSet());
        set->SetStringAttr1(name);
        set->SetStringAttr3(value);
        return set;
    }
    CXmlCase* Case(CXmlElement* parent, int value) {
        CXmlCase* element = Add(parent, new CXmlCase());
        element->SetValue(value);
        return element;
    }
};

TEST_F(ControlTest, IfChoosesOneBranch) {
    const struct {
        const char* cond;
        std::vector<int> layout;  // child types: then, elseif(f), elseif(t), else, other
        Lines steps;
    } cases[] = {
        {"t", {XML_ELEMENT_THEN, XML_ELEMENT_ELSE}, {"+0", "-0", "+after", "-after"}},
        {"f", {XML_ELEMENT_THEN, XML_ELEMENT_ELSE}, {"+1", "-1", "+after", "-after"}},
        {"1 > 2",
         {XML_ELEMENT_THEN, -1, XML_ELEMENT_ELSE_IF, XML_ELEMENT_ELSE},
         {"+2", "-2", "+after", "-after"}},
        {"f", {XML_ELEMENT_THEN, -1, -1, XML_ELEMENT_ELSE}, {"+3", "-3", "+after", "-after"}},
        {"f", {XML_ELEMENT_THEN, -1, -1}, {"+after", "-after"}},
        // A true if whose first child is no then runs nothing.
        {"t", {XML_ELEMENT_GENERIC, XML_ELEMENT_THEN}, {"+after", "-after"}},
        // A false if whose first child is a then goes on with the next child.
        {"f", {XML_ELEMENT_THEN, XML_ELEMENT_GENERIC}, {"+1", "-1", "+after", "-after"}},
        {"t", {}, {"+after", "-after"}},
    };
    // n gives each case both its trace label and its own event name, so every case is posted to
    // its own handler.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        const std::string event = "if" + std::to_string(n++);
        CXmlOnEvent* handler = Handler(event);
        CXmlIf* branch = With<CXmlIf>(handler, c.cond);
        for (size_t i = 0; i < c.layout.size(); ++i) {
            CXmlElement* child = nullptr;
            // Layout codes: XML_ELEMENT_ELSE_IF builds an elseif on t and -1 builds one on f. Any
            // other value not named here builds a plain CXmlElement. Trace for "1 > 2": the then
            // is skipped, elseif f is skipped, and elseif t at index 2 is entered, giving "+2"
            // "-2".
            switch (c.layout[i]) {
                case XML_ELEMENT_THEN:
                    child = With<CXmlThen>(branch);
                    break;
                case XML_ELEMENT_ELSE:
                    child = With<CXmlElse>(branch);
                    break;
                case XML_ELEMENT_ELSE_IF:
                    child = With<CXmlElseIf>(branch, "t");
                    break;
                case -1:
                    child = With<CXmlElseIf>(branch, "f");
                    break;
                default:
                    child = Add(branch, new CXmlElement());
                    break;
            }
            // Each child is probed with its index, so "+2" in the expected steps means the third
            // child was entered.
            Probe(child, std::to_string(i));
        }
        // The "after" probe is added to the handler after the if, so its entries show that control
        // went on past the if.
        Probe(handler, "after");
        // The log is cleared so that only this event's steps are compared.
        Steps().clear();
        EXPECT_EQ(AW_OK, Post(event));
        EXPECT_EQ(c.steps, Steps());
        // No layout, including a then-less if or an empty if, ends the run.
        EXPECT_EQ(0, m_pSession->GetEndRequests());
    }
}

// Each of the three broken elements ends its run, so the end-request count climbs to 3. None of
// their bodies run.
TEST_F(ControlTest, ConditionFailuresEndTheRun) {
    CXmlOnEvent* handler = Handler("empty");
    Probe(With<CXmlThen>(With<CXmlIf>(handler)), "never");
    EXPECT_EQ(AW_OK, Post("empty"));
    EXPECT_TRUE(Traced("if no cond"));
    CXmlOnEvent* bad = Handler("bad");
    // "(" cannot be evaluated as an expression, so the if fails before it looks at its children.
    Probe(With<CXmlThen>(With<CXmlIf>(bad, "(")), "never");
    EXPECT_EQ(AW_OK, Post("bad"));
    EXPECT_TRUE(Traced("Evaluate condition error"));
    CXmlOnEvent* loop = Handler("loop");
    Probe(With<CXmlWhile>(loop), "never");
    EXPECT_EQ(AW_OK, Post("loop"));
    EXPECT_TRUE(Traced("no cond"));
    EXPECT_TRUE(Steps().empty());
    EXPECT_EQ(3, m_pSession->GetEndRequests());
    // After the failed runs the router holds nothing.
    EXPECT_EQ(0u, Router().GetPoolSize());
}

// Trace from n=3 with more=true. Pass 1 logs body, and CCountDown leaves n=2 with more still true.
// Pass 2 leaves n=1. Pass 3 leaves n=0 with more false, so the loop stops after three passes.
TEST_F(ControlTest, WhileRunsItsBodyWhileTheConditionHolds) {
    Root("n", VALUE_TYPE_LONG);
    Root("more", VALUE_TYPE_BOOLEAN);
    static_cast<CDataTypeLong*>(Var("n"))->SetLong(3);
    static_cast<CDataTypeBoolean*>(Var("more"))->SetValue(true);
    CXmlOnEvent* handler = Handler("go");
    CXmlWhile* loop = With<CXmlWhile>(handler, "more");
    Probe(loop, "body");
    Add(loop, new CCountDown());
    // A while on f never enters its body, and control goes straight on to "after".
    CXmlWhile* never = With<CXmlWhile>(handler, "f");
    Probe(never, "never");
    Probe(handler, "after");
    EXPECT_EQ(AW_OK, Post("go"));
    EXPECT_EQ((Lines{"+body", "-body", "+body", "-body", "+body", "-body", "+after", "-after"}),
              Steps());
    EXPECT_EQ(0, Long("n"));
}

// Each case gives the variable's type, from, to, the values the body shows, and the value shown
// after the loop. Trace for "0" to "3": the body shows 0, 1 and 2, and i ends at 3.
TEST_F(ControlTest, CountingForRunsFromTheStartBelowTheBound) {
    const struct {
        int type;
        const char* from;
        const char* to;
        Lines shown;
        int32_t last;
    } cases[] = {
        {VALUE_TYPE_LONG, "0", "3", {"i=0", "i=1", "i=2"}, 3},
        {VALUE_TYPE_LONG, "0", "0", {}, 0},
        {VALUE_TYPE_LONG, "-2", "0", {"i=-2", "i=-1"}, 0},
        // Past its bound at the start: nothing runs, nothing wraps round.
        {VALUE_TYPE_LONG, "5", "3", {}, 5},
        // A variable that cannot reach the bound stops at its largest value.
        {VALUE_TYPE_UINT8, "253", "300", {"i=253", "i=254", "i=255"}, 0},
        {VALUE_TYPE_UINT8, "300", "301", {}, 44},
        {VALUE_TYPE_INT32,
         "2147483645",
         "2147483647",
         {"i=2147483645", "i=2147483646"},
         2147483647},
    };
    // The uint8 case from 300 ends showing 44, which is 300 - 256. The int32 case ends exactly at
    // 2147483647, the largest int32, without going past it.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        const std::string event = "for" + std::to_string(n++);
        CXmlOnEvent* handler = Handler(event);
        // i is declared before the loop on every run of the handler, so each case starts with a
        // fresh variable of its own type.
        Add(handler, new CDeclare("i", c.type));
        CXmlFor* loop = For(handler, "i", c.from, c.to);
        Add(loop, new CShow(&m_log, "i"));
        // The CShow after the loop adds the final "i=" entry that each case appends as last.
        Add(handler, new CShow(&m_log, "i"));
        Steps().clear();
        EXPECT_EQ(AW_OK, Post(event));
        Lines expected = c.shown;
        expected.push_back("i=" + std::to_string(c.last));
        EXPECT_EQ(expected, Steps());
        EXPECT_EQ(0u, Router().GetPoolSize());
        EXPECT_EQ(0, m_pSession->GetEndRequests());
    }
}

// The list holds the longs 10, 20 and 30. The loop variable takes each one in turn and still holds
// 30 afterwards.
TEST_F(ControlTest, ForOverAContainerVisitsEveryElement) {
    CDataTypeContainer* list = static_cast<CDataTypeContainer*>(Root("items", VALUE_TYPE_LIST));
    list->SetValueType("long");
    for (int v : {10, 20, 30}) {
        CDataTypeLong* item =
            static_cast<CDataTypeLong*>(m_pEngine->CreateDataType(VALUE_TYPE_LONG));
        item->SetLong(v);
        ASSERT_EQ(AW_OK, list->AddValue(item));
    }
    Root("item", VALUE_TYPE_LONG);
    Root("nothing", VALUE_TYPE_LIST);
    CXmlOnEvent* handler = Handler("go");
    // Empty from and to with a container name in attribute 4 select the loop over a container.
    CXmlFor* loop = For(handler, "item", "", "", "items");
    Add(loop, new CShow(&m_log, "item"));
    Add(handler, new CShow(&m_log, "item"));
    EXPECT_EQ(AW_OK, Post("go"));
    EXPECT_EQ((Lines{"item=10", "item=20", "item=30", "item=30"}), Steps());

    Steps().clear();
    CXmlOnEvent* empty = Handler("empty");
    Add(For(empty, "item", "", "", "nothing"), new CShow(&m_log, "item"));
    EXPECT_EQ(AW_OK, Post("empty"));
    EXPECT_TRUE(Steps().empty());
    // A loop over an empty container runs nothing, and it also ends the run: this is the only end
    // request in the test.
    EXPECT_EQ(1, m_pSession->GetEndRequests());
}

// Three refusals end their runs: an undeclared variable, a string variable and an empty variable
// name. The count reaches 3, and no body runs.
TEST_F(ControlTest, ForRefusesWhatItCannotCount) {
    Root("text", VALUE_TYPE_STRING);
    CXmlOnEvent* missing = Handler("missing");
    Probe(For(missing, "nosuch", "0", "3"), "never");
    EXPECT_EQ(AW_OK, Post("missing"));
    EXPECT_TRUE(Traced("can not find the var=nosuch"));
    CXmlOnEvent* text = Handler("text");
    Probe(For(text, "text", "0", "3"), "never");
    EXPECT_EQ(AW_OK, Post("text"));
    EXPECT_TRUE(Traced("for not interger"));
    CXmlOnEvent* novar = Handler("novar");
    Probe(For(novar, "", "0", "3"), "never");
    EXPECT_EQ(AW_OK, Post("novar"));
    EXPECT_TRUE(Traced("no  var"));
    EXPECT_TRUE(Steps().empty());
    EXPECT_EQ(3, m_pSession->GetEndRequests());
}

TEST_F(ControlTest, TwoRunsInOneLoopKeepTheirOwnPosition) {
    // Each run declares its own i and waits inside the loop body; the wait
    // times out and the loop goes on.  Both runs must count 0, 1, 2.
    CXmlOnEvent* handler = Handler("go");
    Add(handler, new CDeclare("i", VALUE_TYPE_LONG));
    CXmlFor* loop = For(handler, "i", "0", "3");
    Add(loop, new CShow(&m_log, "i"));
    // The wait inside the body times out after 10, so each Advance moves both runs one pass on.
    Add(loop, new CWaitProbe(&m_log, {"k;0;0"}, 10, ""));
    Probe(handler, "done");
    EXPECT_EQ(AW_OK, Post("go"));
    EXPECT_EQ(AW_OK, Post("go"));
    // Advance 1 takes both runs to i=1 and Advance 2 to i=2. Advance 3 ends both loops, and each
    // run reaches "done".
    for (int pass = 0; pass < 3; ++pass) {
        m_pSession->Advance(10);
    }
    EXPECT_EQ((Lines{"i=0", "wait", "i=0", "wait", "i=1", "wait", "i=1", "wait", "i=2", "wait",
                     "i=2", "wait", "+done", "-done", "+done", "-done"}),
              Steps());
    EXPECT_EQ(0u, Router().GetPoolSize());
}

// Trace for "2" over cases 1, 2, 3: case index 1 matches and control falls through into index 2.
// With two cases of 2, only the second is entered. A default before the match is skipped, and a
// default after it is entered by fall-through.
TEST_F(ControlTest, SwitchEntersTheMatchingCaseAndFallsThrough) {
    const struct {
        const char* value;
        std::vector<int> cases;  // case values; -1 is a default
        Lines steps;
    } cases[] = {
        {"2", {1, 2, 3}, {"+1", "-1", "+2", "-2", "+after", "-after"}},
        {"7", {1, 2}, {"+after", "-after"}},
        {"1+1", {2, 2}, {"+1", "-1", "+after", "-after"}},
        {"2", {-1, 2}, {"+1", "-1", "+after", "-after"}},
        {"2", {2, -1}, {"+0", "-0", "+1", "-1", "+after", "-after"}},
        {"9", {2, -1}, {"+1", "-1", "+after", "-after"}},
        {"0", {}, {"+after", "-after"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        const std::string event = "sw" + std::to_string(n++);
        CXmlOnEvent* handler = Handler(event);
        CXmlSwitch* choice = With<CXmlSwitch>(handler, c.value);
        for (size_t i = 0; i < c.cases.size(); ++i) {
            CXmlElement* child = c.cases[i] < 0
                                     ? static_cast<CXmlElement*>(With<CXmlDefault>(choice))
                                     : Case(choice, c.cases[i]);
            Probe(child, std::to_string(i));
        }
        Probe(handler, "after");
        Steps().clear();
        EXPECT_EQ(AW_OK, Post(event));
        EXPECT_EQ(c.steps, Steps());
    }
    CXmlOnEvent* broken = Handler("broken");
    // A switch whose value cannot be evaluated ends the run, even with no cases.
    With<CXmlSwitch>(broken, "(");
    EXPECT_EQ(AW_OK, Post("broken"));
    EXPECT_TRUE(Traced("CXmlSwitch::ExecBegin no value"));
    EXPECT_EQ(1, m_pSession->GetEndRequests());
}

TEST_F(ControlTest, SetAssignsByValueOrByReference) {
    Root("x", VALUE_TYPE_LONG);
    static_cast<CDataTypeLong*>(Root("y", VALUE_TYPE_LONG))->SetLong(7);
    Root("r", VALUE_TYPE_LONG);
    CXmlOnEvent* handler = Handler("go");
    // Set by value copies 7 into x. Then "context.x" reaches the same root x and stores 5.
    Set(handler, "x", "y");
    Add(handler, new CShow(&m_log, "x"));
    Set(handler, "context.x", "2+3");
    Add(handler, new CShow(&m_log, "x"));
    CXmlSet* bind = Set(handler, "r", "y");
    // With reference "true", r shares y's value object, so the later assignment of 42 to y shows
    // through r.
    bind->SetReference("true");
    Set(handler, "y", "40+2");
    Add(handler, new CShow(&m_log, "r"));
    EXPECT_EQ(AW_OK, Post("go"));
    EXPECT_EQ((Lines{"x=7", "x=5", "r=42"}), Steps());
    EXPECT_EQ(0, m_pSession->GetEndRequests());

    const struct {
        const char* name;
        const char* value;
        const char* reference;
    } failing[] = {{"x", "y", "TRUE"},       {"", "y", ""},    {"nosuch", "1", ""},
                   {"thisclass.x", "1", ""}, {"x", "1 +", ""}, {"x", "nosuch", "true"}};
    int n = 0;
    for (const auto& c : failing) {
        SCOPED_TRACE(n);
        const std::string event = "bad" + std::to_string(n++);
        CXmlSet* set = Set(Handler(event), c.name, c.value);
        set->SetReference(c.reference);
        // The traces are cleared so that Traced only sees the message from this event.
        m_traces.clear();
        EXPECT_EQ(AW_OK, Post(event));
        EXPECT_TRUE(Traced(std::string("set xml element exec error,name=") + c.name));
        // n has already been incremented, so it equals the number of failing events so far, and
        // every failure adds one end request.
        EXPECT_EQ(n, m_pSession->GetEndRequests());
    }
}

TEST_F(ControlTest, SetStoresParametersAndClassMembers) {
    CDataTypeParams* params = static_cast<CDataTypeParams*>(Root("p", VALUE_TYPE_PARAMS));
    params->SetValueType("string");
    params->SetParam(CAWString("old"), CAWString("gone"));
    CDataTypeString* key = static_cast<CDataTypeString*>(Root("key", VALUE_TYPE_STRING));
    key->SetValue("fromvar");
    CXmlOnEvent* handler = Handler("go");
    // Attribute 4 gives a literal key. Reset "TRUE" empties p first, so the old "old" entry is
    // gone.
    CXmlSet* first = Set(handler, "p", "'v1'");
    first->SetStringAttr4("literal");
    first->SetReset("TRUE");
    CXmlSet* second = Set(handler, "p", "'v2'");
    second->SetStringAttr4("ignored");
    // Attribute 5 names a variable whose text, "fromvar", becomes the key, and in that case
    // attribute 4 is ignored. After both sets p holds exactly two entries.
    second->SetStringAttr5("key");
    EXPECT_EQ(AW_OK, Post("go"));
    EXPECT_EQ(0, m_pSession->GetEndRequests());
    EXPECT_EQ(2u, params->GetParamCount());
    EXPECT_EQ(CAWString("v1"), params->GetParamString("literal"));
    EXPECT_EQ(CAWString("v2"), params->GetParamString("fromvar"));

    // A public member of the class object an object variable holds.
    CClassObject* object = static_cast<CClassObject*>(m_pEngine->CreateDataType(VALUE_TYPE_CLASS));
    CValueObject* member = m_pEngine->CreateDataType(VALUE_TYPE_LONG);
    member->SetAccessMark(CValueObject::ACCESS_PUBLIC);
    object->AddVariable("count", member);
    CValueObject* hidden = m_pEngine->CreateDataType(VALUE_TYPE_LONG);
    hidden->SetAccessMark(CValueObject::ACCESS_PRIVATE);
    object->AddVariable("hidden", hidden);
    static_cast<CDataTypeObject*>(Root("obj", VALUE_TYPE_OBJECT))->SetValue(object);
    CXmlOnEvent* members = Handler("members");
    CXmlSet* set = Set(members, "count", "12");
    // Attribute 7 names the object variable whose member is set. The public member takes 12, while
    // the private member is refused and the run ends.
    set->SetStringAttr7("obj");
    EXPECT_EQ(AW_OK, Post("members"));
    EXPECT_EQ(12, static_cast<CDataTypeLong*>(member)->GetLong());
    CXmlSet* refused = Set(Handler("hidden"), "hidden", "1");
    refused->SetStringAttr7("obj");
    EXPECT_EQ(AW_OK, Post("hidden"));
    EXPECT_EQ(1, m_pSession->GetEndRequests());
}

}  // namespace

namespace {

class JumpTest : public ControlTest {};

// The loop counts i over 0 to 3. Pass 0 logs i and reaches "rest". Pass 1 hits continue, so "rest"
// is skipped. Pass 2 hits break, so the loop is left and i still shows 2 after it.
TEST_F(JumpTest, ContinueStartsTheNextPassAndBreakLeavesTheLoop) {
    Root("stop", VALUE_TYPE_BOOLEAN);
    CXmlOnEvent* handler = Handler("go");
    Add(handler, new CDeclare("i", VALUE_TYPE_LONG));
    CXmlFor* loop = For(handler, "i", "0", "4");
    Add(loop, new CShow(&m_log, "i"));
    CXmlIf* skip = With<CXmlIf>(loop, "context.i.toLong() == 1");
    Add(With<CXmlThen>(skip), new CXmlContinue());
    CXmlIf* leave = With<CXmlIf>(loop, "context.i.toLong() == 2");
    Add(With<CXmlThen>(leave), new CXmlBreak());
    Probe(loop, "rest");
    Add(handler, new CShow(&m_log, "i"));
    EXPECT_EQ(AW_OK, Post("go"));
    EXPECT_EQ((Lines{"i=0", "+rest", "-rest", "i=1", "i=2", "i=2"}), Steps());
    EXPECT_EQ(0, m_pSession->GetEndRequests());

    // continue in a while tests the condition again; break leaves a switch.
    Steps().clear();
    Root("n", VALUE_TYPE_LONG);
    Root("more", VALUE_TYPE_BOOLEAN);
    // Trace from n=2: each pass counts down and logs "pass", and continue skips "never" and tests
    // "more" again. After the second pass more is false, so the while ends.
    static_cast<CDataTypeLong*>(Var("n"))->SetLong(2);
    static_cast<CDataTypeBoolean*>(Var("more"))->SetValue(true);
    CXmlOnEvent* loops = Handler("while");
    CXmlWhile* again = With<CXmlWhile>(loops, "more");
    Add(again, new CCountDown());
    Probe(again, "pass");
    Add(again, new CXmlContinue());
    Probe(again, "never");
    CXmlSwitch* choice = With<CXmlSwitch>(loops, "1");
    CXmlCase* one = Case(choice, 1);
    Probe(one, "one");
    // Switch on 1 enters case 1, and break stops fall-through into case 2.
    Add(one, new CXmlBreak());
    Probe(Case(choice, 2), "two");
    Probe(loops, "after");
    EXPECT_EQ(AW_OK, Post("while"));
    EXPECT_EQ((Lines{"+pass", "-pass", "+pass", "-pass", "+one", "-one", "+after", "-after"}),
              Steps());

    // Outside any loop both fail the run.
    Add(Handler("lost"), new CXmlContinue());
    Add(Handler("lost2"), new CXmlBreak());
    EXPECT_EQ(AW_OK, Post("lost"));
    EXPECT_EQ(AW_OK, Post("lost2"));
    EXPECT_EQ(2, m_pSession->GetEndRequests());
}

}  // namespace

namespace {

class IteratorLoopTest : public ControlTest {};

TEST_F(IteratorLoopTest, ForBetweenTwoIteratorsAndOneThatCannotReachItsEnd) {
    CDataTypeContainer* vector = static_cast<CDataTypeContainer*>(Root("items", VALUE_TYPE_VECTOR));
    vector->SetValueType("long");
    for (int v : {1, 2, 3}) {
        CDataTypeLong* item =
            static_cast<CDataTypeLong*>(m_pEngine->CreateDataType(VALUE_TYPE_LONG));
        item->SetLong(v);
        ASSERT_EQ(AW_OK, vector->AddValue(item));
    }
    CXmlContext* root = m_pSession->GetRootContext();
    // b and e are root variables holding iterators at the vector's start and end. The loop steps
    // it from b until it equals e, making three passes for the three elements.
    ASSERT_EQ(AW_OK, root->AddVariable("b", vector->Begin(root)));
    ASSERT_EQ(AW_OK, root->AddVariable("e", vector->End(root)));
    Root("it", VALUE_TYPE_VECTOR_ITERATOR);
    CXmlOnEvent* handler = Handler("go");
    Probe(For(handler, "it", "b", "e"), "pass");
    EXPECT_EQ(AW_OK, Post("go"));
    EXPECT_EQ((Lines{"+pass", "-pass", "+pass", "-pass", "+pass", "-pass"}), Steps());

    // From the end towards the beginning the iterator cannot step: the loop
    // ends instead of running for ever.
    Steps().clear();
    CXmlOnEvent* backwards = Handler("back");
    // From e towards b the loop makes one pass and then stops, and the run does not end.
    Probe(For(backwards, "it", "e", "b"), "pass");
    EXPECT_EQ(AW_OK, Post("back"));
    EXPECT_EQ((Lines{"+pass", "-pass"}), Steps());
    EXPECT_EQ(0, m_pSession->GetEndRequests());
}

}  // namespace
