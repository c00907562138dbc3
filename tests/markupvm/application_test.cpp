// Application and state objects, the engine's value-type table, class
// handler copies inside their page, and Python in a started engine: pages
// run through IMarkupvm on the engine thread, under a temporary project root,
// with the process's Python set up as the host program sets it up.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "EngineOnDisk.h"
#include "engine/ApplicationObject.h"
#include "engine/ClassObject.h"
#include "engine/PythonEngine.h"
#include "engine/XmlEvent.h"
#include "values/DataTypeObject.h"
#include "values/DataTypeString.h"

namespace {

// The process's script engines, set up once as the host does (the project
// root must be known first) and shut down after every engine is gone: the
// Python interpreter ends on this thread once every sub-interpreter has.
class CProcessEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(m_root.Make("vorn-app-process", {}));
        ASSERT_EQ(0, InitMarkupvm());
        ASSERT_TRUE(CPythonEngine::IsProcessUp());
    }
    void TearDown() override {
        EXPECT_EQ(AW_OK, CPythonEngine::ShutDownProcess());
        EXPECT_FALSE(CPythonEngine::IsProcessUp());
        EXPECT_EQ(0, UnInitMarkupvm());
        m_root.Remove();
    }

private:
    CTempVornRoot m_root;
};
const ::testing::Environment* const g_process =
    ::testing::AddGlobalTestEnvironment(new CProcessEnvironment());

class ApplicationTest : public EngineOnDiskTest {
protected:
    // Waits in these tests allow ten seconds.
    ApplicationTest() : EngineOnDiskTest("vorn-app") { m_nWaitTries = 1000; }
};

// ---- state objects ----

TEST_F(ApplicationTest, StateObjectKeepsOwnsAndReplacesItsValues) {
    const size_t baseline = m_pEngine->GetObjectCount();
    {
        CApplication application(m_pEngine);
        CDataTypeParams* set = nullptr;
        EXPECT_EQ(AW_OK, application.GetOutputParams(set));
        ASSERT_NE(nullptr, set);
        EXPECT_STREQ("outputparams", set->GetName().c_str());

        CValueObject* out = reinterpret_cast<CValueObject*>(1);
        EXPECT_EQ(AW_ERROR_NOT_FOUND, application.GetParam("k", out));
        EXPECT_EQ(nullptr, out);
        EXPECT_EQ(AW_ERROR_FAILURE, application.DeleteParam("k"));

        auto text = [&](const char* value) {
            CDataTypeString* made =
                static_cast<CDataTypeString*>(m_pEngine->CreateDataType(VALUE_TYPE_STRING));
            made->SetValue(value);
            return made;
        };
        CDataTypeString* first = text("one");
        const uint64_t firstId = first->GetObjectId();
        EXPECT_EQ(AW_OK, application.SetParam("k", first));
        EXPECT_EQ(AW_OK, application.SetParam("k", text("two")));
        // The first value was destroyed when the second took its place.
        EXPECT_EQ(nullptr, m_pEngine->FindObject(firstId));
        ASSERT_EQ(AW_OK, application.GetParam("k", out));
        EXPECT_STREQ("two", static_cast<CDataTypeString*>(out)->ToString().c_str());
        EXPECT_EQ(1u, set->GetParamCount());

        // An event's parameters are copied in beside what is kept.
        CXmlEvent* event = static_cast<CXmlEvent*>(m_pEngine->CreateDataType(VALUE_TYPE_EVENT));
        event->AddParam("a", "x");
        event->AddParam("k", "from event");
        EXPECT_EQ(AW_OK, application.SetOutputParams(event));
        event->Destroy();
        ASSERT_EQ(AW_OK, application.GetParam("a", out));
        EXPECT_STREQ("x", static_cast<CDataTypeString*>(out)->ToString().c_str());

        EXPECT_EQ(AW_OK, application.DeleteParam("a"));
        EXPECT_EQ(AW_ERROR_NOT_FOUND, application.GetParam("a", out));
        EXPECT_EQ(AW_OK, application.SetParam("left", text("for the destructor")));
    }
    EXPECT_EQ(baseline, m_pEngine->GetObjectCount());
}

// ---- the value-type table ----

TEST_F(ApplicationTest, EveryIdOfTheValueTableIsMadeByIdAndByName) {
    // Ids without a class make nothing; every other id makes an object that
    // carries its id, and by its registry name the same class.
    const std::vector<int> withoutClass = {0, 28, 29, 32, 33, 34, 35, 36, 37,
                                           38, 39, 40, 41, 42, 43, 53};
    const struct {
        int id;
        const char* ownName;  // the object's type name, where it differs
    } renamed[] = {{VALUE_TYPE_TIMEOBJECT, "timerobject"}, {VALUE_TYPE_WAITERTIMER, "waittimer"}};
    const size_t baseline = m_pEngine->GetObjectCount();
    for (int id = 0; id <= VALUE_TYPE_MAX; ++id) {
        const char* name = CValueObjectManager::GetTypeName(id);
        ASSERT_NE(nullptr, name) << id;
        CValueObject* byId = m_pEngine->CreateDataType(id);
        CValueObject* byName = m_pEngine->CreateDataTypeByName(name);
        const bool none = std::find(withoutClass.begin(), withoutClass.end(), id) !=
                          withoutClass.end();
        if (none) {
            EXPECT_EQ(nullptr, byId) << id;
            EXPECT_EQ(nullptr, byName) << id;
            continue;
        }
        ASSERT_NE(nullptr, byId) << id << " " << name;
        ASSERT_NE(nullptr, byName) << id << " " << name;
        EXPECT_EQ(id, byId->GetTypeId()) << name;
        EXPECT_EQ(id, byName->GetTypeId()) << name;
        std::string own = name;
        for (const auto& r : renamed) {
            if (r.id == id) {
                own = r.ownName;
            }
        }
        EXPECT_EQ(own, byId->GetTypeName().c_str()) << id;
        EXPECT_EQ(m_pEngine, byId->GetEngine());
        EXPECT_EQ(byId, m_pEngine->FindObject(byId->GetObjectId())) << name;
        m_pEngine->DestroyDataType(byId);
        m_pEngine->DestroyDataType(byName);
    }
    EXPECT_EQ(baseline, m_pEngine->GetObjectCount());
}

// ---- application and sessions through the host ----

const char* kApplicationPage = R"PAGE(<nimblang scope="application">
  <string name="got" value="'none'"/>
  <long name="count" value="-1"/>
  <long name="after" value="0"/>
  <events>
  <onevent event="store">
    <script>application.setParam('k', 'v' + event.getParam('n').toString())</script>
  </onevent>
  <onevent event="read">
    <set name="count" value="application.getOutputParams().getParamCount()"/>
    <set name="got" value="application.getParam('k')"/>
  </onevent>
  <onevent event="size">
    <set name="count" value="application.getOutputParams().getParamCount()"/>
  </onevent>
  <onevent event="missing">
    <set name="got" value="application.getParam('absent')"/>
    <set name="after" value="1"/>
  </onevent>
  </events>
</nimblang>
)PAGE";

TEST_F(ApplicationTest, ScriptsKeepValuesInTheirSessionsApplication) {
    ASSERT_EQ(0, m_pEngine->Start(Page("app.xml", kApplicationPage).c_str(), "", &m_sink));
    ASSERT_TRUE(Eventually([&] { return Var(0, "count") == "-1"; }));
    XMLParams params;
    params.AddParam("n", "1");
    EXPECT_EQ(0, m_pEngine->SendEvent(0, 0, "store", &params, nullptr));
    params.AddParam("n", "2");
    EXPECT_EQ(0, m_pEngine->SendEvent(0, 0, "store", &params, nullptr));
    EXPECT_EQ(0, m_pEngine->SendEvent(0, 0, "read", nullptr, nullptr));
    // The second value replaced the first; the set holds one entry.
    EXPECT_EQ("v2", Var(0, "got"));
    EXPECT_EQ("1", Var(0, "count"));

    const int second = m_pEngine->CreateBundleAPP(Page("sub.xml", kApplicationPage).c_str(),
                                                  nullptr);
    ASSERT_NE(0, second);
    ASSERT_TRUE(Eventually([&] { return Var(second, "count") == "-1"; }));
    EXPECT_EQ(0u, m_sink.FailureCount());
    // Sessions are values of the registry, found under their object ids.
    OnEngine([&] {
        CXmlSession* session = m_pEngine->GetSessionContainer().FindSession(second);
        ASSERT_NE(nullptr, session);
        EXPECT_EQ(VALUE_TYPE_SESSION, session->GetTypeId());
        EXPECT_EQ(session, m_pEngine->FindObject(session->GetObjectId()));
        ASSERT_NE(nullptr, session->GetApplication());
    });
    // Another session starts with an empty set of its own, where a name
    // never stored fails the evaluation: the handler stops there.
    EXPECT_EQ(0, m_pEngine->SendEvent(second, 0, "size", nullptr, nullptr));
    EXPECT_EQ("0", Var(second, "count"));
    EXPECT_EQ(0, m_pEngine->SendEvent(second, 0, "missing", nullptr, nullptr));
    EXPECT_NE("1", Var(second, "after"));
    EXPECT_EQ("1", Var(0, "count"));
}

// ---- class handlers ----

// A handler of a class runs inside its page: it calls a function of the page,
// makes an instance of another class and jumps to a label of its own.
const char* kClassPage = R"PAGE(<nimblang scope="application">
  <object name="worker"/>
  <object name="helper"/>
  <long name="calls" value="0"/>
  <string name="state" value="'idle'"/>
  <class name="Helper"/>
  <class name="Worker">
    <public>
      <onevent event="work">
        <function name="bump"/>
        <new name="helper" class="Helper"/>
        <goto label="done"/>
        <set name="state" value="'skipped'"/>
        <label name="done"/>
        <set name="state" value="'worked'"/>
      </onevent>
    </public>
  </class>
  <function name="bump"><set name="calls" value="context.calls.toLong() + 1"/></function>
  <events>
  <onevent event="bundleapp.startup"><new name="worker" class="Worker"/></onevent>
  </events>
</nimblang>
)PAGE";

TEST_F(ApplicationTest, AClassHandlerReachesItsPage) {
    ASSERT_EQ(0, m_pEngine->Start(Page("class.xml", kClassPage).c_str(), "", &m_sink));
    uint64_t workerId = 0;
    ASSERT_TRUE(Eventually([&] {
        OnEngine([&] {
            CXmlSession* session = m_pEngine->GetSessionContainer().FindSession(0);
            CValueObject* variable = nullptr;
            if (session != nullptr &&
                session->GetRootContext()->FindVariable("worker", &variable) == AW_OK) {
                CValueObject* held = static_cast<CDataTypeObject*>(variable)->GetValue();
                workerId = held != nullptr ? held->GetObjectId() : 0;
            }
        });
        return workerId != 0;
    }));
    EXPECT_EQ(0, m_pEngine->SendEvent(0, workerId, "work", nullptr, nullptr));
    EXPECT_EQ("1", Var(0, "calls"));
    EXPECT_EQ("worked", Var(0, "state"));
    EXPECT_EQ(0, m_pEngine->SendEvent(0, workerId, "work", nullptr, nullptr));
    EXPECT_EQ("2", Var(0, "calls"));
    OnEngine([&] {
        CValueObject* variable = nullptr;
        m_pEngine->GetSessionContainer().FindSession(0)->GetRootContext()->FindVariable(
            "helper", &variable);
        ASSERT_NE(nullptr, variable);
        CValueObject* held = static_cast<CDataTypeObject*>(variable)->GetValue();
        ASSERT_NE(nullptr, held);
        EXPECT_EQ(VALUE_TYPE_CLASS, held->GetTypeId());
    });
}

// ---- Python ----

// Python runs while the page's top level runs, before the application's
// startup event, and posts an event back through the engine's module.
const char* kPythonPage = R"PAGE(<nimblang scope="application">
  <string name="data" value="'none'"/>
  <string name="early" value="'none'"/>
  <long name="started" value="0"/>
  <python>import libmarkupvm
libmarkupvm.postEvent('py.hello', 'from python')</python>
  <events>
  <onevent event="bundleapp.startup"><set name="started" value="1"/></onevent>
  <onevent event="py.hello"><set name="data" value="event.getParam('eventdata')"/></onevent>
  <onevent event="early"><set name="early" value="event.getParam('when')"/></onevent>
  <onevent event="again">
    <python>import libmarkupvm
libmarkupvm.postEvent('py.hello', 'again ' + str(6 * 7))</python>
  </onevent>
  </events>
</nimblang>
)PAGE";

TEST_F(ApplicationTest, PythonRunsAtStartupAndPostsEventsBack) {
    // An event posted before the start waits for the application.
    XMLParams params;
    params.AddParam("when", "before start");
    EXPECT_EQ(0, m_pEngine->PostEvent(0, 0, "early", &params, nullptr));
    ASSERT_EQ(0, m_pEngine->Start(Page("py.xml", kPythonPage).c_str(), "", &m_sink));
    ASSERT_NE(nullptr, m_pEngine->GetPythonEngine());
    ASSERT_TRUE(Eventually([&] { return Var(0, "data") == "from python"; })) << Var(0, "data");
    EXPECT_EQ("1", Var(0, "started"));
    EXPECT_TRUE(Eventually([&] { return Var(0, "early") == "before start"; }));
    EXPECT_EQ(0, m_pEngine->SendEvent(0, 0, "again", nullptr, nullptr));
    EXPECT_TRUE(Eventually([&] { return Var(0, "data") == "again 42"; })) << Var(0, "data");
    EXPECT_EQ(0u, m_sink.FailureCount());
}

TEST_F(ApplicationTest, EachEngineHasItsOwnSubInterpreterUntilItStops) {
    const char* page = R"PAGE(<nimblang scope="application">
  <python>import sys
marker = 'kept'</python>
  <string name="seen" value="'none'"/>
  <events>
  <onevent event="look">
    <python>import libmarkupvm
libmarkupvm.postEvent('seen', globals().get('marker', 'absent'))</python>
  </onevent>
  <onevent event="seen"><set name="seen" value="event.getParam('eventdata')"/></onevent>
  </events>
</nimblang>
)PAGE";
    ASSERT_EQ(0, m_pEngine->Start(Page("one.xml", page).c_str(), "", &m_sink));
    EXPECT_EQ(0, m_pEngine->SendEvent(0, 0, "look", nullptr, nullptr));
    EXPECT_TRUE(Eventually([&] { return Var(0, "seen") == "kept"; })) << Var(0, "seen");
    m_pEngine->StopEngine();
    EXPECT_EQ(nullptr, m_pEngine->GetPythonEngine());
    // A second engine's interpreter starts clean.
    CMarkupvm other;
    const char* plain = R"PAGE(<nimblang scope="application">
  <string name="seen" value="'none'"/>
  <events>
  <onevent event="look">
    <python>import libmarkupvm
libmarkupvm.postEvent('seen', globals().get('marker', 'absent'))</python>
  </onevent>
  <onevent event="seen"><set name="seen" value="event.getParam('eventdata')"/></onevent>
  </events>
</nimblang>
)PAGE";
    ASSERT_EQ(0, other.Start(Page("two.xml", plain).c_str(), "", &m_sink));
    EXPECT_EQ(0, other.SendEvent(0, 0, "look", nullptr, nullptr));
    CMarkupvm* saved = m_pEngine;
    m_pEngine = &other;
    EXPECT_TRUE(Eventually([&] { return Var(0, "seen") == "absent"; })) << Var(0, "seen");
    m_pEngine = saved;
}

}  // namespace
