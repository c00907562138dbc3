// The conformance harness of the engine: one session stepped on the test
// thread, wait timers on a fake clock, the engine's trace lines captured, a
// global context as the session container would hold it, and small probe
// elements that record the steps a run takes.  Every test ends with the
// engine's object registry back at its baseline (MarkupvmTest).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "MarkupvmTestHarness.h"
#include "element/XmlElement.h"
#include "element/XmlEventElements.h"
#include "element/XmlRoot.h"
#include "engine/MarkupvmTrace.h"
#include "engine/TimerObject.h"
#include "engine/XmlContext.h"
#include "engine/XmlEvent.h"
#include "engine/XmlSession.h"
#include "engine/XmlVM.h"

// The engine's timer queue on the fake clock: timer objects fire when the
// session's Advance passes their deadlines, again every interval.
class CHarnessTimerQueue : public IXmlTimerQueue {
public:
    struct SEntry {
        int64_t deadline;
        int interval;
        uint64_t order;
    };
    int Schedule(CTimerObject* timer, int intervalMs) override {
        m_entries[timer] = SEntry{m_nNow + intervalMs, intervalMs, m_nOrder++};
        return AW_OK;
    }
    int Cancel(CTimerObject* timer) override {
        m_entries.erase(timer);
        return AW_OK;
    }
    // The timer due first at or before limit (earliest scheduled on a tie).
    bool Earliest(int64_t limit, CTimerObject*& timer, int64_t& deadline) const {
        const SEntry* best = nullptr;
        for (const auto& entry : m_entries) {
            if (entry.second.deadline <= limit &&
                (best == nullptr || entry.second.deadline < best->deadline ||
                 (entry.second.deadline == best->deadline && entry.second.order < best->order))) {
                best = &entry.second;
                timer = entry.first;
            }
        }
        if (best != nullptr) {
            deadline = best->deadline;
        }
        return best != nullptr;
    }
    // One expiry of timer at its deadline; the next one is an interval on.
    void Fire(CTimerObject* timer) {
        SEntry& entry = m_entries[timer];
        m_nNow = entry.deadline;
        entry.deadline += entry.interval;
        timer->Fire();
    }
    void SetNow(int64_t now) { m_nNow = now; }
    size_t GetPending() const { return m_entries.size(); }

private:
    std::map<CTimerObject*, SEntry> m_entries;
    int64_t m_nNow = 0;
    uint64_t m_nOrder = 0;
};

// A session whose wait timers run on a fake clock the test advances, and
// which counts the requests to end it.
class CHarnessSession : public CXmlSession {
public:
    struct STimer {
        CXmlVM* vm;
        int64_t deadline;
        std::string label;
    };

    CHarnessSession(CMarkupvm* engine, int id) : CXmlSession(engine, id) {}

    int StartWaitTimer(CXmlVM* vm, int64_t timeout, int64_t& timerId,
                       const std::string& elementName) override {
        timerId = m_nNextTimer++;
        m_timers[timerId] = STimer{vm, m_nNow + timeout, elementName};
        return AW_OK;
    }
    int CancelWaitTimer(int64_t timerId) override {
        return m_timers.erase(timerId) != 0 ? AW_OK : AW_ERROR_NOT_FOUND;
    }
    void RequestEnd() override {
        ++m_nEndRequests;
        CXmlSession::RequestEnd();
    }

    void SetTimerQueue(CHarnessTimerQueue* queue) { m_pTimerQueue = queue; }

    // Moves the clock on and delivers every expired wait and timer object in
    // deadline order (waits first on a tie), the clock standing at each
    // deadline while it is delivered.  Waits go, as the engine's wait timers
    // do, only to a run still in the pool whose timer it is; a run that
    // terminates is released.
    void Advance(int64_t ms) {
        const int64_t target = m_nNow + ms;
        for (;;) {
            auto due = m_timers.end();
            for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
                if (it->second.deadline <= target &&
                    (due == m_timers.end() || it->second.deadline < due->second.deadline)) {
                    due = it;
                }
            }
            CTimerObject* object = nullptr;
            int64_t objectDeadline = 0;
            const bool objectDue =
                m_pTimerQueue != nullptr && m_pTimerQueue->Earliest(target, object, objectDeadline);
            if (objectDue && (due == m_timers.end() || objectDeadline < due->second.deadline)) {
                m_nNow = objectDeadline;
                m_pTimerQueue->Fire(object);
                continue;
            }
            if (due == m_timers.end()) {
                m_nNow = target;
                if (m_pTimerQueue != nullptr) {
                    m_pTimerQueue->SetNow(target);
                }
                return;
            }
            m_nNow = due->second.deadline;
            if (m_pTimerQueue != nullptr) {
                m_pTimerQueue->SetNow(m_nNow);
            }
            const int64_t id = due->first;
            STimer timer = due->second;
            m_timers.erase(due);
            if (timer.vm->IsLive() != AW_OK || timer.vm->GetWaitTimerId() != id) {
                continue;
            }
            const int result = timer.vm->OnWaitTimeout(timer.label);
            if (result != XML_STEP_END_SESSION &&
                timer.vm->GetState() == CXmlVM::STATE_TERMINATED) {
                GetRouter().ReleaseVM(timer.vm);
            }
        }
    }

    size_t GetPendingTimers() const { return m_timers.size(); }
    int GetEndRequests() const { return m_nEndRequests; }

private:
    std::map<int64_t, STimer> m_timers;
    CHarnessTimerQueue* m_pTimerQueue = nullptr;
    int64_t m_nNow = 0;
    int64_t m_nNextTimer = 1;
    int m_nEndRequests = 0;
};

// Where the probe elements write what happened.
class CStepLog {
public:
    void Add(const std::string& line) { m_lines.push_back(line); }
    std::vector<std::string>& Lines() { return m_lines; }

private:
    std::vector<std::string> m_lines;
};

// A container that writes "+name" when entered and "-name" when left and
// otherwise steps like a plain element.
class CProbe : public CXmlElementT<CProbe, XML_ELEMENT_GENERIC> {
public:
    CProbe() = default;
    CProbe(CStepLog* log, const std::string& name) : m_pLog(log), m_strName(name) {}
    int ExecBegin(CXmlContext* context) override {
        m_pLog->Add("+" + m_strName);
        return SetXIatBegin(context);
    }
    int ExecEnd(CXmlContext* context) override {
        m_pLog->Add("-" + m_strName);
        return SetXIatEnd(context);
    }
    const std::string& Name() const { return m_strName; }

private:
    CStepLog* m_pLog = nullptr;
    std::string m_strName;
};

// Answers a fixed code when entered (after writing "!name").
class CAnswer : public CXmlElementT<CAnswer, XML_ELEMENT_GENERIC> {
public:
    CAnswer() = default;
    CAnswer(CStepLog* log, const std::string& name, int code)
        : m_pLog(log), m_strName(name), m_nCode(code) {}
    int ExecBegin(CXmlContext* context) override {
        m_pLog->Add("!" + m_strName);
        if (m_nCode == AW_OK) {
            return SetXIatBegin(context);
        }
        return m_nCode;
    }

private:
    CStepLog* m_pLog = nullptr;
    std::string m_strName;
    int m_nCode = AW_OK;
};

// Enters the callee's body as a function call does: records the callee's
// first step and answers 40014.
class CCallProbe : public CXmlElementT<CCallProbe, XML_ELEMENT_GENERIC> {
public:
    CCallProbe() = default;
    CCallProbe(CStepLog* log, CXmlElement* callee) : m_pLog(log), m_pCallee(callee) {}
    int ExecBegin(CXmlContext* context) override {
        m_pLog->Add("call");
        context->SetNextStep(CXmlElement::BeginHandler(), m_pCallee);
        return XML_STEP_CALL;
    }

private:
    CStepLog* m_pLog = nullptr;
    CXmlElement* m_pCallee = nullptr;
};

// A function body: a scope whose leave step returns from the call.
class CBodyProbe : public CXmlElementT<CBodyProbe, XML_ELEMENT_GENERIC> {
public:
    CBodyProbe() = default;
    explicit CBodyProbe(CStepLog* log) : m_pLog(log) {}
    int ExecEnd(CXmlContext* context) override {
        (void)context;
        m_pLog->Add("return");
        return XML_STEP_RETURN;
    }

private:
    CStepLog* m_pLog = nullptr;
};

// Waits for the given keys: registers them, stays the recorded step and
// answers 40001, as the wait element does.
class CWaitProbe : public CXmlElementT<CWaitProbe, XML_ELEMENT_GENERIC> {
public:
    CWaitProbe() = default;
    CWaitProbe(CStepLog* log, std::vector<std::string> keys, int timeout, std::string label)
        : m_pLog(log), m_keys(std::move(keys)), m_nTimeout(timeout), m_strLabel(std::move(label)) {}
    int ExecBegin(CXmlContext* context) override {
        m_pLog->Add("wait");
        context->WaitEvents(m_keys, m_nTimeout, m_strLabel);
        context->SetNextStep(CXmlElement::BeginHandler(), this);
        return XML_STEP_WAIT;
    }

private:
    CStepLog* m_pLog = nullptr;
    std::vector<std::string> m_keys;
    int m_nTimeout = 0;
    std::string m_strLabel;
};

// A label element: registers itself under its name in the scope it is given.
class CLabelProbe : public CXmlElementT<CLabelProbe, XML_ELEMENT_LABEL> {
public:
    CLabelProbe() = default;
    explicit CLabelProbe(std::string name) : m_strName(std::move(name)) {}
    int RegisterLabels(CXmlElement* scope) override { return scope->AddLabel(m_strName, this); }

private:
    std::string m_strName;
};

class EngineTest : public MarkupvmTest {
protected:
    void SetUp() override {
        MarkupvmTest::SetUp();
        m_pEngine->SetJSEngineMgr(m_pManager);
        SetMarkupvmTraceObserver(&EngineTest::OnTrace, this);
        m_pGlobal = static_cast<CXmlContext*>(m_pEngine->CreateDataType(VALUE_TYPE_CONTEXT));
        ASSERT_NE(nullptr, m_pGlobal);
        m_pGlobal->InitRoot(m_pEngine, nullptr, nullptr, nullptr);
        m_pRoot = new CXmlRoot();
        m_pRoot->SetScope("application");
        m_pEngine->SetTimerQueue(&m_timerQueue);
        m_pSession = new CHarnessSession(m_pEngine, 0);
        m_pSession->SetTimerQueue(&m_timerQueue);
        m_pSession->SetGlobalContext(m_pGlobal);
        ASSERT_EQ(AW_OK, m_pSession->InitRootContext(m_pRoot));
    }

    void TearDown() override {
        delete m_pSession;
        m_pSession = nullptr;
        m_pEngine->DestroyDataType(m_pGlobal);
        m_pEngine->SetTimerQueue(nullptr);
        delete m_pRoot;
        SetMarkupvmTraceObserver(nullptr, nullptr);
        m_pEngine->SetJSEngineMgr(nullptr);
        MarkupvmTest::TearDown();
    }

    // Makes root (owned from now on) the page of a fresh session.
    void UsePage(CXmlRoot* root) {
        delete m_pSession;
        delete m_pRoot;
        m_pRoot = root;
        m_pSession = new CHarnessSession(m_pEngine, 0);
        m_pSession->SetTimerQueue(&m_timerQueue);
        m_pSession->SetGlobalContext(m_pGlobal);
        ASSERT_EQ(AW_OK, m_pSession->InitRootContext(root));
    }

    // Writes "+name" and "-name" for every step into the step log, name being
    // the element name, or the tag of a plain element.
    void RecordSteps() { m_pSession->SetStepObserver(&EngineTest::OnStep, this); }
    static void OnStep(CXmlElement* element, bool entering, void* user) {
        std::string name = element->GetElementName();
        if (name.empty()) {
            name = element->GetTag();
        }
        static_cast<EngineTest*>(user)->m_log.Add((entering ? "+" : "-") + name);
    }

    static void OnTrace(const char* text, void* user) {
        static_cast<EngineTest*>(user)->m_traces.push_back(text);
    }

    // Attaches element as the last child of parent and answers it.
    template <class T>
    T* Add(CXmlElement* parent, T* element) {
        EXPECT_EQ(AW_OK, element->SetParent(parent));
        return element;
    }
    CProbe* Probe(CXmlElement* parent, const std::string& name) {
        return Add(parent, new CProbe(&m_log, name));
    }
    // A handler for eventText directly under the page root.
    CXmlOnEvent* Handler(const std::string& eventText) {
        CXmlOnEvent* handler = Add(m_pRoot, new CXmlOnEvent());
        handler->SetEvent(eventText);
        m_pRoot->AddEventHandler(eventText, handler);
        return handler;
    }

    // Routes an event to the session as the engine does.
    int Post(const std::string& name,
             const std::vector<std::pair<std::string, std::string>>& params = {},
             CValueObject* target = nullptr) {
        CXmlEvent* event = static_cast<CXmlEvent*>(m_pEngine->CreateDataType(VALUE_TYPE_EVENT));
        EXPECT_NE(nullptr, event);
        event->SetName(name);
        event->SetSessionId(m_pSession->GetSessionId());
        event->SetTargetObject(target);
        for (const auto& param : params) {
            event->AddParam(param.first.c_str(), param.second.c_str());
        }
        return m_pSession->DispatchEvent(event);
    }

    bool Traced(const std::string& text) const {
        return std::any_of(m_traces.begin(), m_traces.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    }
    std::vector<std::string>& Steps() { return m_log.Lines(); }
    CXmlEventRouter& Router() { return m_pSession->GetRouter(); }

    CHarnessTimerQueue m_timerQueue;
    CStepLog m_log;
    CXmlRoot* m_pRoot = nullptr;
    CHarnessSession* m_pSession = nullptr;
    CXmlContext* m_pGlobal = nullptr;
    std::vector<std::string> m_traces;
};
