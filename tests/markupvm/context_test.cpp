// The execution context: variable lookup through the scope prefixes, the
// context chain and class objects; references, parameters, errors; and the
// evaluation of attribute texts.
#include "EngineHarness.h"

#include <functional>
#include <string>
#include <vector>

#include "engine/ClassObject.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeString.h"

namespace {

class ContextTest : public EngineTest {
protected:
    // Base setup runs first, because everything built below comes from m_pEngine, m_pSession and
    // m_pGlobal, which this class never sets.
    void SetUp() override {
        EngineTest::SetUp();
        m_pRootContext = m_pSession->GetRootContext();
        // The run context of a handler (inherit off), a resumed wait below it
        // (inherit on), a second resume below that, and a fresh run below the
        // first resume (inherit off).
        m_pRun = NewContext(m_pRootContext, false);
        // Inheriting through m_pRun makes the table's ("resumed", "a") row find run:a. It also
        // lets ("resumed2", "a") reach m_pRun across two inheriting links.
        m_pResumed = NewContext(m_pRun, true);
        m_pResumed2 = NewContext(m_pResumed, true);
        // This context sits under an inheriting one but does not inherit itself, so neither b nor
        // a is found from it. Lookups of root and global names such as r still succeed.
        m_pFresh = NewContext(m_pResumed, false);

        // "shared" is declared in both global and root so the table can show that an unprefixed
        // lookup stops at root, while "global.shared" goes straight to the global context.
        Declare(m_pGlobal, "g");
        Declare(m_pGlobal, "shared");
        Declare(m_pRootContext, "r");
        Declare(m_pRootContext, "shared");
        Declare(m_pRun, "a");
        Declare(m_pResumed, "b");

        // An instance of class B extending A: B's object holds m, A's object
        // a public, a protected and a private member.
        m_pObject = static_cast<CClassObject*>(m_pEngine->CreateDataType(VALUE_TYPE_CLASS));
        // Held as an object variable would hold it: the contexts that name it
        // count their own references.
        m_pObject->AddReference();
        // The members are split between the object and its base so the table can show how access
        // marks act through inheritance: public and protected base members are found through
        // thisclass, and the private one is not.
        CClassObject* base =
            static_cast<CClassObject*>(m_pEngine->CreateDataType(VALUE_TYPE_CLASS));
        m_pObject->SetBaseObject(base);
        Member(m_pObject, "m", CValueObject::ACCESS_PRIVATE);
        Member(base, "pub", CValueObject::ACCESS_PUBLIC);
        Member(base, "prot", CValueObject::ACCESS_PROTECTED);
        Member(base, "priv", CValueObject::ACCESS_PRIVATE);
        // This base member shares its name with m_pRun's variable "a". From m_pMember, whose own
        // table lacks "a", the member is found before the parent chain is searched.
        Member(base, "a", CValueObject::ACCESS_PUBLIC);
        // The member context does not inherit. Pushing the object makes thisclass lookups and
        // unprefixed fallbacks from here reach its members.
        m_pMember = NewContext(m_pRun, false);
        m_pMember->PushThisClass(m_pObject);
    }

    // Each context is destroyed before the context it was made under. The object's reference,
    // taken in SetUp, is released only after every context that names it is gone.
    void TearDown() override {
        for (CXmlContext* context : {m_pMember, m_pFresh, m_pResumed2, m_pResumed, m_pRun}) {
            m_pEngine->DestroyDataType(context);
        }
        m_pObject->ReleaseReference();
        EngineTest::TearDown();
    }

    // Inheritance is switched on only by handing the context an event through SetEvent(event,
    // true). Without an event, lookups and run states from this context do not reach the parent's
    // own variables.
    CXmlContext* NewContext(CXmlContext* parent, bool inherit) {
        CXmlContext* context =
            static_cast<CXmlContext*>(m_pEngine->CreateDataType(VALUE_TYPE_CONTEXT));
        context->Init(m_pEngine, m_pSession, parent, nullptr, nullptr);
        if (inherit) {
            CXmlEvent* event = static_cast<CXmlEvent*>(m_pEngine->CreateDataType(VALUE_TYPE_EVENT));
            context->SetEvent(event, true);
        }
        return context;
    }

    // A string variable whose text says where it lives.
    CValueObject* NewText(const std::string& text) {
        CDataTypeString* value =
            static_cast<CDataTypeString*>(m_pEngine->CreateDataType(VALUE_TYPE_STRING));
        value->SetValue(text.c_str());
        return value;
    }
    void Declare(CXmlContext* context, const std::string& name) {
        // Any context other than global, root or run is labelled "resumed", so Declare(m_pResumed,
        // "b") stores "resumed:b". Because of gtest's rules, a failed ASSERT_EQ here returns from
        // this helper only, not from the calling test.
        std::string where = context == m_pGlobal        ? "global"
                            : context == m_pRootContext ? "root"
                            : context == m_pRun         ? "run"
                                                        : "resumed";
        ASSERT_EQ(AW_OK, context->AddVariable(name, NewText(where + ":" + name)));
    }
    // The access mark is set before the value is added, so the object holds the member with its
    // final access from the start.
    void Member(CClassObject* object, const std::string& name, uint8_t access) {
        CValueObject* value = NewText("member:" + name);
        value->SetAccessMark(access);
        ASSERT_EQ(AW_OK, object->AddVariable(name, value));
    }

    // What a lookup finds: the variable's text, "10011" or "10001".
    std::string Find(CXmlContext* from, const std::string& name, CValueObject** owner = nullptr) {
        // On failure the result code is returned as decimal text, so the tables can compare both
        // outcomes as strings. On success the value is cast to a string, which holds because every
        // variable made in this fixture comes from NewText.
        CValueObject* value = nullptr;
        int result = from->FindVariable(name, &value, owner);
        if (result != AW_OK) {
            return std::to_string(result);
        }
        return static_cast<CDataTypeString*>(value)->GetValue();
    }

    // Taken from the session, unlike the contexts after it, which the fixture creates and destroys
    // in TearDown.
    CXmlContext* m_pRootContext = nullptr;
    CXmlContext* m_pRun = nullptr;
    CXmlContext* m_pResumed = nullptr;
    CXmlContext* m_pResumed2 = nullptr;
    CXmlContext* m_pFresh = nullptr;
    CXmlContext* m_pMember = nullptr;
    CClassObject* m_pObject = nullptr;
};

// Each row gives the starting context, the name sought, and the text or result code expected. For
// example, ("run", "shared") finds root:shared because root is searched before global. ("run",
// "Context.a") fails because prefixes match case-sensitively, so the whole string is treated as a
// plain name. ("run", "thisclass.a") still finds run:a in a context with no class pushed.
TEST_F(ContextTest, VariableLookupTable) {
    const struct {
        const char* from;
        const char* name;
        const char* found;
    } cases[] = {
        {"run", "a", "run:a"},
        {"run", "context.a", "run:a"},
        {"run", "r", "root:r"},
        {"run", "g", "global:g"},
        {"run", "shared", "root:shared"},
        {"run", "global.shared", "global:shared"},
        {"run", "global.g", "global:g"},
        {"run", "global.a", "10011"},
        {"run", "global.r", "10011"},
        {"run", "b", "10011"},
        {"run", "", "10001"},
        {"run", "Context.a", "10011"},
        {"run", "thisclass.a", "run:a"},
        {"root", "r", "root:r"},
        {"root", "g", "global:g"},
        {"root", "a", "10011"},
        {"resumed", "b", "resumed:b"},
        {"resumed", "a", "run:a"},
        {"resumed", "context.a", "run:a"},
        {"resumed", "global.a", "10011"},
        {"resumed2", "a", "run:a"},
        {"resumed2", "b", "resumed:b"},
        {"fresh", "b", "10011"},
        {"fresh", "a", "10011"},
        {"fresh", "r", "root:r"},
        {"member", "thisclass.m", "member:m"},
        {"member", "m", "member:m"},
        {"member", "thisclass.pub", "member:pub"},
        {"member", "thisclass.prot", "member:prot"},
        {"member", "thisclass.priv", "10011"},
        // A class member wins over the chain once the local tables miss.
        {"member", "a", "member:a"},
        {"member", "context.r", "root:r"},
        {"member", "thisclass.g", "global:g"},
    };
    // Maps each row's label to a fixture context.
    std::map<std::string, CXmlContext*> contexts = {
        {"run", m_pRun},           {"root", m_pRootContext}, {"resumed", m_pResumed},
        {"resumed2", m_pResumed2}, {"fresh", m_pFresh},      {"member", m_pMember}};
    for (const auto& c : cases) {
        // The starting context and name are streamed so that a failing row can be identified among
        // the others.
        EXPECT_EQ(c.found, Find(contexts[c.from], c.name)) << c.from << " " << c.name;
    }
}

// A member found in the base object is still reported with the derived object m_pObject as its
// owner, as the unprefixed "prot" shows. A variable found through the context chain reports a null
// owner.
TEST_F(ContextTest, AClassMemberReportsItsObjectAsOwner) {
    CValueObject* owner = nullptr;
    EXPECT_EQ("member:m", Find(m_pMember, "thisclass.m", &owner));
    EXPECT_EQ(m_pObject, owner);
    EXPECT_EQ("member:prot", Find(m_pMember, "prot", &owner));
    EXPECT_EQ(m_pObject, owner);
    EXPECT_EQ("run:a", Find(m_pResumed, "a", &owner));
    EXPECT_EQ(nullptr, owner);
}

TEST_F(ContextTest, ReferencesAndRemoval) {
    CValueObject* shared = NewText("elsewhere");
    EXPECT_EQ(AW_OK, m_pRun->AddReference("context.x", shared));
    // The first call already bound "x" as a reference, so a second reference under the same name,
    // even without the prefix, is refused.
    EXPECT_EQ(AW_ERROR_FAILURE, m_pRun->AddReference("x", shared));
    EXPECT_EQ("elsewhere", Find(m_pRun, "x"));
    // A variable of the same name wins over the reference.
    ASSERT_EQ(AW_OK, m_pRun->AddVariable("x", NewText("own")));
    EXPECT_EQ("own", Find(m_pRun, "x"));
    // A second variable of a taken name is refused and not taken.
    CValueObject* twice = NewText("twice");
    EXPECT_EQ(AW_ERROR_FAILURE, m_pRun->AddVariable("x", twice));
    EXPECT_TRUE(Traced("Make Data Type Error, the param x is already have"));
    // The refused value was never taken by the context, so the test destroys it itself.
    m_pEngine->DestroyDataType(twice);
    EXPECT_EQ(AW_OK, m_pRun->RemoveVariable("context.x"));
    // One removal takes away both the variable and the reference named x: neither "own" nor
    // "elsewhere" is found any longer.
    EXPECT_EQ("10011", Find(m_pRun, "x"));
    m_pEngine->DestroyDataType(shared);
}

// Lookups made in loops are remembered; each change that can alter what a
// name resolves to must be seen by the next lookup of that name.
TEST_F(ContextTest, ALookupSeesEveryBindingChangeMadeAfterIt) {
    // The root's "shared" value serves as the target of a reference bound in m_pRun in one of the
    // cases below.
    CValueObject* rootShared = nullptr;
    ASSERT_EQ(AW_OK, m_pRootContext->FindVariable("shared", &rootShared));
    // A second global context for the session to be switched to. Its "g" differs, so a lookup
    // shows which global context answered.
    CXmlContext* otherGlobal =
        static_cast<CXmlContext*>(m_pEngine->CreateDataType(VALUE_TYPE_CONTEXT));
    otherGlobal->InitRoot(m_pEngine, nullptr, nullptr, nullptr);
    ASSERT_EQ(AW_OK, otherGlobal->AddVariable("g", NewText("other:g")));
    // The cases depend on their order. "the global context back" expects other:g before its change
    // because the previous case swapped otherGlobal in. Clearing the object's members comes last
    // because it empties m_pObject for good. "a removed variable" changes m_pResumed yet checks
    // from m_pResumed2, one inheriting level below, which had already remembered b.
    const struct {
        const char* what;
        CXmlContext* from;
        const char* name;
        const char* before;
        std::function<void()> change;
        const char* after;
    } cases[] = {
        {"a nearer variable", m_pRun, "r", "root:r",
         [&] { ASSERT_EQ(AW_OK, m_pRun->AddVariable("r", NewText("run:r"))); }, "run:r"},
        {"the same, prefixed", m_pFresh, "context.shared", "root:shared",
         [&] { ASSERT_EQ(AW_OK, m_pFresh->AddVariable("shared", NewText("fresh:shared"))); },
         "fresh:shared"},
        {"a nearer reference", m_pRun, "g", "global:g",
         [&] { ASSERT_EQ(AW_OK, m_pRun->AddReference("g", rootShared)); }, "root:shared"},
        {"a removed variable", m_pResumed2, "b", "resumed:b",
         [&] { ASSERT_EQ(AW_OK, m_pResumed->RemoveVariable("b")); }, "10011"},
        {"inheritance given up", m_pResumed, "a", "run:a",
         [&] { m_pResumed->GiveUpEvent(nullptr); }, "10011"},
        {"another global context", m_pRun, "global.g", "global:g",
         [&] { m_pSession->SetGlobalContext(otherGlobal); }, "other:g"},
        {"the global context back", m_pFresh, "g", "other:g",
         [&] { m_pSession->SetGlobalContext(m_pGlobal); }, "global:g"},
        {"a class object pushed", m_pFresh, "r", "root:r",
         [&] {
             // The member is added before the object is pushed, so m_pFresh, which had remembered
             // root:r, must now find member:r ahead of the root.
             Member(m_pObject, "r", CValueObject::ACCESS_PUBLIC);
             m_pFresh->PushThisClass(m_pObject);
         },
         "member:r"},
        // Last: the object loses every member.
        {"class members cleared", m_pMember, "pub", "member:pub", [&] { m_pObject->Clear(); },
         "10011"},
    };
    // Each case is looked up once to fill the memory and once to use it. The change is then made
    // and the lookup repeated once.
    for (const auto& c : cases) {
        // Twice: the second lookup is the remembered one.
        EXPECT_EQ(c.before, Find(c.from, c.name)) << c.what;
        EXPECT_EQ(c.before, Find(c.from, c.name)) << c.what;
        c.change();
        EXPECT_EQ(c.after, Find(c.from, c.name)) << c.what;
    }
    // Destroyed only after the "the global context back" case has put m_pGlobal back into the
    // session.
    m_pEngine->DestroyDataType(otherGlobal);
}

// The context of a handler's run is recycled for the next run of its
// session and keeps the lookups that the session's root or global context
// answered.  Whatever the earlier run bound, and whatever changed between
// the runs, the next run finds what a new context would find.
TEST_F(ContextTest, ARecycledRunContextFindsWhatANewOneWould) {
    // The recycled context is initialised with this VM at the start of every run.
    CXmlVM* vm = static_cast<CXmlVM*>(m_pEngine->CreateDataType(VALUE_TYPE_VM));
    ASSERT_NE(nullptr, vm);
    // Declared only for the case that removes it from root between two runs.
    Declare(m_pRootContext, "doomed");
    CXmlContext* otherGlobal =
        static_cast<CXmlContext*>(m_pEngine->CreateDataType(VALUE_TYPE_CONTEXT));
    otherGlobal->InitRoot(m_pEngine, nullptr, nullptr, nullptr);
    ASSERT_EQ(AW_OK, otherGlobal->AddVariable("g", NewText("other:g")));
    // A second session of the same engine, whose root has its own r.
    CXmlSession other(m_pEngine);
    other.SetGlobalContext(m_pGlobal);
    ASSERT_EQ(AW_OK, other.InitRootContext(nullptr));
    ASSERT_EQ(AW_OK, other.GetRootContext()->AddVariable("r", NewText("other:r")));

    // A single context serves every run of every case, so anything a run leaves behind in it would
    // show up in later lookups.
    CXmlContext* context =
        static_cast<CXmlContext*>(m_pEngine->CreateDataType(VALUE_TYPE_CONTEXT));
    // The next run: what the session does with a spare context.
    auto run = [&](CXmlSession* session, CXmlContext* parent) {
        context->Recycle();
        context->Init(m_pEngine, session, parent, vm, nullptr);
    };
    // A plain run belongs to the main session, sits under its root, and does not inherit.
    auto plain = [&] { run(m_pSession, m_pRootContext); };
    // Each case starts from a plain run, applies first, and looks up the name twice. It then
    // applies next, which mostly starts a new run before changing something, and looks up twice
    // again. For example, "the run's own variable" binds r to run:r in the first run, and the next
    // plain run must find root:r again.
    const struct {
        const char* what;
        const char* name;
        std::function<void()> first;  // the first run (after it is set up)
        const char* before;
        std::function<void()> next;  // the next run, set up and changed
        const char* after;
    } cases[] = {
        {"the run's own variable", "r",
         [&] { ASSERT_EQ(AW_OK, context->AddVariable("r", NewText("run:r"))); }, "run:r", plain,
         "root:r"},
        {"the same, prefixed", "context.r",
         [&] { ASSERT_EQ(AW_OK, context->AddVariable("r", NewText("run:r"))); }, "run:r", plain,
         "root:r"},
        {"a root variable removed", "doomed", [] {}, "root:doomed",
         [&] {
             plain();
             ASSERT_EQ(AW_OK, m_pRootContext->RemoveVariable("doomed"));
         },
         "10011"},
        {"a root variable hiding a global one", "g", [] {}, "global:g",
         [&] {
             plain();
             Declare(m_pRootContext, "g");
         },
         "root:g"},
        {"a name found nowhere, then declared in root", "late", [] {}, "10011",
         [&] {
             plain();
             Declare(m_pRootContext, "late");
         },
         "root:late"},
        {"a name found nowhere, then declared by the run", "mine", [] {}, "10011",
         [&] {
             plain();
             ASSERT_EQ(AW_OK, context->AddVariable("mine", NewText("run:mine")));
         },
         "run:mine"},
        {"a reference of the earlier run", "x",
         [&] { ASSERT_EQ(AW_OK, context->AddReference("x", m_pRootContext->GetVariables().at("r"))); },
         "root:r", plain, "10011"},
        {"another global context", "global.g", [] {}, "global:g",
         [&] {
             plain();
             m_pSession->SetGlobalContext(otherGlobal);
         },
         "other:g"},
        {"the global context back", "g", [] {}, "root:g",
         [&] {
             plain();
             ASSERT_EQ(AW_OK, m_pRootContext->RemoveVariable("g"));
             m_pSession->SetGlobalContext(m_pGlobal);
         },
         "global:g"},
        {"the next run inherits from a context that has it", "a", [] {}, "10011",
         [&] {
             // The next run is placed under m_pRun with an inheriting event, so it finds run:a,
             // which a plain run under root cannot reach.
             run(m_pSession, m_pRun);
             context->SetEvent(
                 static_cast<CXmlEvent*>(m_pEngine->CreateDataType(VALUE_TYPE_EVENT)), true);
         },
         "run:a"},
        {"the earlier run inherited it", "b",
         [&] {
             // The earlier run inherits from m_pResumed and finds resumed:b. The plain run that
             // follows under root must lose it.
             run(m_pSession, m_pResumed);
             context->SetEvent(
                 static_cast<CXmlEvent*>(m_pEngine->CreateDataType(VALUE_TYPE_EVENT)), true);
         },
         "resumed:b", plain, "10011"},
        {"a this-class object in the next run", "r", [] {}, "root:r",
         [&] {
             plain();
             // The member goes into the same object that m_pMember has pushed, and the object is
             // then pushed into the recycled context as well.
             Member(m_pObject, "r", CValueObject::ACCESS_PUBLIC);
             context->PushThisClass(m_pObject);
         },
         "member:r"},
        {"the next run in another session", "r", [] {}, "root:r",
         [&] { run(&other, other.GetRootContext()); }, "other:r"},
        {"the earlier run in another session", "r",
         [&] { run(&other, other.GetRootContext()); }, "other:r", plain, "root:r"},
    };
    // Every case begins with a plain run, so its first step acts on a context with a known session
    // and parent whatever the previous case left.
    for (const auto& c : cases) {
        plain();
        c.first();
        // Twice: the second lookup is the remembered one.
        EXPECT_EQ(c.before, Find(context, c.name)) << c.what;
        EXPECT_EQ(c.before, Find(context, c.name)) << c.what;
        c.next();
        EXPECT_EQ(c.after, Find(context, c.name)) << c.what;
        EXPECT_EQ(c.after, Find(context, c.name)) << c.what;
    }
    // A context reset and waiting to serve again belongs to no session.
    EXPECT_EQ("root:r", Find(context, "r"));
    context->Recycle();
    // After Recycle without Init, r is no longer found through any root or global context, and the
    // lookup returns a result code.
    EXPECT_EQ("10011", Find(context, "r"));
    m_pEngine->DestroyDataType(context);
    m_pEngine->DestroyDataType(otherGlobal);
    m_pEngine->DestroyDataType(vm);
}

TEST_F(ContextTest, ManyNamesLookedUpInTurnEachFindTheirOwn) {
    // More names than a context remembers, of every length around the
    // longest it remembers, all sought in interleaved rounds.
    std::vector<std::string> names;
    // Sixty-four short names, plus the long names added below, give more than the context
    // remembers.
    for (int i = 0; i < 64; ++i) {
        names.push_back("n" + std::to_string(i));
    }
    // For each length from 20 to 25, two names are added: all q's, and q's ending in z. The pairs
    // share length and every character but the last, for 76 names in total.
    for (size_t length = 20; length <= 25; ++length) {
        names.push_back(std::string(length, 'q'));
        names.push_back(std::string(length - 1, 'q') + "z");
    }
    for (const std::string& name : names) {
        Declare(m_pRootContext, name);
    }
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < names.size(); ++i) {
            // Stepping by 7 through 76 names visits every name once per round, because 7 and 76
            // share no factor. In round 0, for example, i=11 gives 77 % 76 = 1. Adding round
            // shifts where each round starts.
            const std::string& name = names[(i * 7 + round) % names.size()];
            ASSERT_EQ("root:" + name, Find(m_pRun, name)) << round;
            // Prefixed and unprefixed forms of the same name alternate, so both are remembered
            // side by side.
            ASSERT_EQ("root:" + name, Find(m_pRun, "context." + name)) << round;
        }
    }
}

// Carries a number so a test can tell which stored run state a lookup returned.
struct SNumberedState : public CXmlRunState {
    explicit SNumberedState(int n) : number(n) {}
    int number;
};

// Returns 0 when no state is found. The cast holds because every state stored in this file is an
// SNumberedState.
int StateNumber(CXmlContext* context, const CXmlElement* element) {
    CXmlRunState* state = context->FindRunState(element);
    return state == nullptr ? 0 : static_cast<SNumberedState*>(state)->number;
}

// A run state set in m_pRun is seen through inheriting contexts below it, but not from m_pFresh.
// Setting again replaces it, and setting nullptr removes it.
TEST_F(ContextTest, RunStatesAreReplacedAndClearedWhereTheyLive) {
    CXmlElement loop;
    CXmlElement other;
    m_pRun->SetRunState(&loop, new SNumberedState(1));
    m_pRun->SetRunState(&other, new SNumberedState(9));
    EXPECT_EQ(1, StateNumber(m_pRun, &loop));
    // Found from a resumed wait below, not from a fresh run below that.
    EXPECT_EQ(1, StateNumber(m_pResumed2, &loop));
    EXPECT_EQ(0, StateNumber(m_pFresh, &loop));
    m_pRun->SetRunState(&loop, new SNumberedState(2));
    EXPECT_EQ(2, StateNumber(m_pRun, &loop));
    EXPECT_EQ(2, StateNumber(m_pResumed, &loop));
    m_pRun->SetRunState(&loop, nullptr);
    EXPECT_EQ(0, StateNumber(m_pRun, &loop));
    EXPECT_EQ(0, StateNumber(m_pResumed, &loop));
    m_pRun->SetRunState(&loop, new SNumberedState(3));
    EXPECT_EQ(3, StateNumber(m_pRun, &loop));
    // Cleared from below, in the context that holds it.
    m_pResumed2->ClearRunState(&loop);
    EXPECT_EQ(0, StateNumber(m_pRun, &loop));
    EXPECT_EQ(0, StateNumber(m_pResumed2, &loop));
    EXPECT_EQ(9, StateNumber(m_pResumed, &other));
    // Reset removes the remaining state as well.
    m_pRun->Reset();
    EXPECT_EQ(0, StateNumber(m_pRun, &other));
}

TEST_F(ContextTest, ParametersAndErrors) {
    bool byReference = true;
    CValueObject* value = nullptr;
    CValueObject* source = nullptr;
    // The failed lookup of "p" also resets byReference to false. As the next assert shows, it
    // leaves one entry in the parameter list.
    EXPECT_EQ(AW_ERROR_FAILURE, m_pRun->GetParameter("p", byReference, &value, &source));
    EXPECT_FALSE(byReference);
    EXPECT_EQ(1u, m_pRun->GetParameters().size());
    CValueObject* arg = NewText("arg");
    // The arguments are: by reference, no value, and arg as the source. The following GetParameter
    // returns arg as the source and true for byReference.
    m_pRun->SetParameter("p", true, nullptr, arg);
    EXPECT_EQ(AW_OK, m_pRun->GetParameter("p", byReference, &value, &source));
    EXPECT_TRUE(byReference);
    EXPECT_EQ(arg, source);
    m_pRun->ClearParameters();
    // The test still holds arg and destroys it after the parameters are cleared.
    m_pEngine->DestroyDataType(arg);

    // Starting from "x" shows that GetErrors empties the text even when it reports
    // AW_ERROR_NOT_FOUND.
    std::string text = "x";
    EXPECT_EQ(AW_ERROR_NOT_FOUND, m_pRun->GetErrors(text));
    EXPECT_EQ("", text);
    m_pRun->AddError(1, "a");
    m_pRun->AddError(2, "b");
    bool has = false;
    m_pRun->HasErrors(has);
    EXPECT_TRUE(has);
    EXPECT_EQ(AW_OK, m_pRun->GetErrors(text));
    // Each error's text is followed by a semicolon in the order added, so "a" and "b" give "a;b;".
    // The codes 1 and 2 do not appear in the result.
    EXPECT_EQ("a;b;", text);
    m_pRun->ClearErrors();
    m_pRun->HasErrors(has);
    EXPECT_FALSE(has);
}

// m_pRun was initialised with nullptr where the recycled-context test passes a VM, and every
// stepping call here fails.
TEST_F(ContextTest, WithoutAnInterpreterNoStepIsRecorded) {
    EXPECT_EQ(AW_ERROR_FAILURE, m_pRun->SetNextStep(CXmlElement::BeginHandler(), m_pRoot));
    EXPECT_EQ(AW_ERROR_NULL_POINTER, m_pRun->PushScope(m_pRoot));
    EXPECT_EQ(nullptr, m_pRun->PopScope());
    EXPECT_EQ(AW_ERROR_NULL_POINTER, m_pRun->PopVMContext());
    // Stepping defaults answer what recording answers.
    CXmlElement element;
    EXPECT_EQ(AW_ERROR_FAILURE, element.ExecBegin(m_pRun));
    // A null context gives AW_ERROR_INVALID_ARG, distinct from the failure returned for a context
    // without an interpreter.
    EXPECT_EQ(AW_ERROR_INVALID_ARG, element.ExecBegin(nullptr));
}

// Evaluate first tries the text as a variable name. That is why "1+1" yields the variable's 9
// rather than 2.
TEST_F(ContextTest, EvaluationPrefersVariablesAndReportsScriptErrors) {
    CDataTypeLong* target = static_cast<CDataTypeLong*>(m_pEngine->CreateDataType(VALUE_TYPE_LONG));
    CDataTypeLong* five = static_cast<CDataTypeLong*>(m_pEngine->CreateDataType(VALUE_TYPE_LONG));
    five->SetLong(5);
    ASSERT_EQ(AW_OK, m_pRun->AddVariable("five", five));
    // A variable named like a script that would give something else.
    CDataTypeLong* tricky = static_cast<CDataTypeLong*>(m_pEngine->CreateDataType(VALUE_TYPE_LONG));
    tricky->SetLong(9);
    ASSERT_EQ(AW_OK, m_pRun->AddVariable("1+1", tricky));

    EXPECT_EQ(AW_OK, m_pRun->Evaluate(std::string("five"), target));
    EXPECT_EQ(5, target->GetLong());
    EXPECT_EQ(AW_OK, m_pRun->Evaluate(std::string("1+1"), target));
    EXPECT_EQ(9, target->GetLong());
    EXPECT_EQ(AW_OK, m_pRun->Evaluate(std::string("6*7"), target));
    EXPECT_EQ(42, target->GetLong());
    // No target is given, and the declared script variable is still visible to the next Evaluate
    // on the same context.
    EXPECT_EQ(AW_OK, m_pRun->Evaluate(std::string("var sideEffect = 3;"), nullptr));
    EXPECT_EQ(AW_OK, m_pRun->Evaluate(std::string("sideEffect + 1"), target));
    EXPECT_EQ(4, target->GetLong());
    EXPECT_EQ(AW_ERROR_FAILURE, m_pRun->Evaluate(std::string(), target));

    m_traces.clear();
    // A syntax error gives AW_ERROR_NOT_FOUND and a trace line holding the script after a tab. It
    // leaves the manager's last error empty and target at its previous value, 4.
    EXPECT_EQ(AW_ERROR_NOT_FOUND, m_pRun->Evaluate(std::string("1 +* 2"), target));
    ASSERT_FALSE(m_traces.empty());
    const std::string& line = m_traces.back();
    EXPECT_EQ(0u, line.find("Evaluate script failed. JSError:")) << line;
    EXPECT_NE(std::string::npos, line.find("\tscript = 1 +* 2")) << line;
    EXPECT_TRUE(m_pManager->GetLastError().empty());
    EXPECT_EQ(4, target->GetLong());
    m_pEngine->DestroyDataType(target);
    m_pManager->SetCurrentContext(nullptr);
}

TEST_F(ContextTest, EvaluationIntoValuesAndTemplates) {
    CValueObject* value = nullptr;
    bool isNew = true;
    // A name that is a variable returns that variable itself with isNew false, so the caller must
    // not destroy it.
    EXPECT_EQ(AW_OK, m_pRun->EvaluateToValue("a", &value, isNew));
    EXPECT_FALSE(isNew);
    EXPECT_EQ("run:a", std::string(static_cast<CDataTypeString*>(value)->GetValue()));
    // A computed expression gives a new value with isNew true, which the caller destroys.
    EXPECT_EQ(AW_OK, m_pRun->EvaluateToValue("'x' + 1", &value, isNew));
    ASSERT_NE(nullptr, value);
    EXPECT_TRUE(isNew);
    m_pEngine->DestroyDataType(value);
    EXPECT_EQ(AW_ERROR_FAILURE, m_pRun->EvaluateToValue("", &value, isNew));
    // A parse failure leaves value null and traces the script text.
    EXPECT_EQ(AW_ERROR_NOT_FOUND, m_pRun->EvaluateToValue("(", &value, isNew));
    EXPECT_EQ(nullptr, value);
    EXPECT_TRUE(Traced("\tscript = ("));

    // Defines of the session's page fill the "<$=" parts.
    CXmlDefine* define = Add(m_pRoot, new CXmlDefine());
    define->SetStringAttr2("port");
    define->SetStringAttr1("8080");
    m_pRoot->AddDefine("port", define);
    std::string out;
    EXPECT_EQ(AW_OK, m_pRun->EvaluateTemplate("listen <$=port$> <%='a'+'b'%>", out));
    EXPECT_EQ("listen 8080 ab", out);
    // An unknown define fills in nothing, so only "listen " remains.
    EXPECT_EQ(AW_OK, m_pRun->EvaluateTemplate("listen <$=nope$>", out));
    EXPECT_EQ("listen ", out);
    m_pManager->SetCurrentContext(nullptr);
}

// The reported length covers the prefix with its dot: 8 for "context.", 7 for "global." and 10 for
// "thisclass.". With no prefix the length is set to 0, overwriting the 99 start value. "global."
// with nothing after it still counts as a prefix, while "context" without the dot does not.
TEST(ScopePrefix, IsMatchedCaseSensitivelyOnItsWholeLength) {
    const struct {
        const char* name;
        EXmlScopePrefix prefix;
        size_t length;
    } cases[] = {{"context.x", SCOPE_PREFIX_CONTEXT, 8},      {"global.x", SCOPE_PREFIX_GLOBAL, 7},
                 {"thisclass.x", SCOPE_PREFIX_THISCLASS, 10}, {"global.", SCOPE_PREFIX_GLOBAL, 7},
                 {"globalx", SCOPE_PREFIX_NONE, 0},           {"Global.x", SCOPE_PREFIX_NONE, 0},
                 {"context", SCOPE_PREFIX_NONE, 0},           {"", SCOPE_PREFIX_NONE, 0}};
    for (const auto& c : cases) {
        size_t length = 99;
        EXPECT_EQ(c.prefix, GetScopePrefix(c.name, length)) << c.name;
        EXPECT_EQ(c.length, length) << c.name;
    }
}

}  // namespace
