/*
 * Drives the process's markup engine, reached through IMarkupvm::Instance. It owns the value
 * registry, the session container, a reactor thread on which sessions, Python and the script
 * manager run, and a gate to the host sink. Start creates the thread, builds the Python
 * sub-interpreter on it while waiting, then posts a CTryStartEvent. TryStart sets up the script
 * manager and container and flushes events that PostEvent queued before the start. Outside events
 * go through PostEvent or SendEvent to Deliver, which queues a CXmlEventMsg on the engine thread.
 * StopEngine runs Cleanup on that thread and then stops and joins it.
 */
#include "engine/Markupvm.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <string_view>

#include "engine/JSEngineMgr.h"
#include "engine/XmlMsg.h"
#include "nimbbase/AWReactor.h"
#include "nimbbase/AWThread.h"
#include "nimbbase/AWThreadManager.h"

#include "engine/ClassObject.h"
#include "engine/PythonEngine.h"
#include "engine/TimerObject.h"
#include "engine/XMLParams.h"
#include "nimbbase/AWMessageBlock.h"
#include "engine/XmlContext.h"
#include "engine/XmlEvent.h"
#include "engine/XmlSession.h"
#include "engine/XmlVM.h"
#include "engine/MarkupvmTrace.h"
#include "netweave/AWNetworkThread.h"
#include "values/DataTypeParams.h"
#include "values/DataTypeString.h"

namespace {

// An event queue holds at most this many waiting events.
const size_t kMaxPostedEvents = 1u << 20;
// SendEvent on the engine thread (a host function the page called sending an
// event back) runs the event nested, at once; this many may be nested.
const int kMaxNestedSends = 8;

// This is the factory shape for the engine's own types: each object is built with the manager's
// engine, and nothrow makes a failed allocation return null instead of throwing.
template <class T>
CValueObject* MakeEngineObject(CValueObjectManager* manager) {
    return new (std::nothrow) T(manager->GetEngine());
}

}  // namespace

// m_nNextObjectId starts at 1, so id 0 never names a registered object; IsLiveObject and PostEvent
// read 0 as "no object".
CMarkupvm::CMarkupvm()
    : m_nNextObjectId(1),
      m_valueManager(this),
      m_container(this),
      m_pSinkGate(std::make_shared<CXmlSinkGate>(nullptr)) {
    m_valueManager.Init();
    m_sessionIds.Init(2, 8192);
    // The engine's own objects are made and destroyed through the registry
    // like every value.
    m_valueManager.RegisterFactory(VALUE_TYPE_EVENT, &MakeEngineObject<CXmlEvent>);
    m_valueManager.RegisterFactory(VALUE_TYPE_VM, &MakeEngineObject<CXmlVM>);
    m_valueManager.RegisterFactory(VALUE_TYPE_CONTEXT, &MakeEngineObject<CXmlContext>);
    m_valueManager.RegisterFactory(VALUE_TYPE_CLASS, &MakeEngineObject<CClassObject>);
    m_valueManager.RegisterFactory(VALUE_TYPE_TIMEOBJECT, &MakeEngineObject<CTimerObject>);
    m_valueManager.RegisterFactory(VALUE_TYPE_WAITERTIMER, &MakeEngineObject<CXmlWaitTimer>);
    m_valueManager.RegisterFactory(VALUE_TYPE_SESSION, &MakeEngineObject<CXmlSession>);
}

void CMarkupvm::AttachSession(CXmlSession* session) {
    if (session != nullptr) {
        // A later session with the same id replaces the earlier entry.
        m_sessions[session->GetSessionId()] = session;
    }
}

void CMarkupvm::DetachSession(CXmlSession* session) {
    if (session == nullptr) {
        return;
    }
    auto it = m_sessions.find(session->GetSessionId());
    // The entry is erased only while it still points at this session, so detaching an older
    // session whose id was reused leaves the newer one registered.
    if (it != m_sessions.end() && it->second == session) {
        m_sessions.erase(it);
    }
}

CXmlSession* CMarkupvm::FindSession(int sessionId) const {
    auto it = m_sessions.find(sessionId);
    return it != m_sessions.end() ? it->second : nullptr;
}

// The event is owned here. It is destroyed when the engine has stopped or no session matches;
// otherwise it is handed to the session. The container's sessions are searched before the attached
// ones.
int CMarkupvm::DispatchEvent(CXmlEvent* event) {
    if (event == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    if (m_bStopped.load()) {
        event->Destroy();
        return AW_OK;
    }
    CXmlSession* session = m_container.FindSession(event->GetSessionId());
    if (session == nullptr) {
        session = FindSession(event->GetSessionId());
    }
    if (session == nullptr) {
        event->Destroy();
        return AW_ERROR_NOT_FOUND;
    }
    return session->DispatchEvent(event);
}

CMarkupvm::~CMarkupvm() {
    // The order matters. The thread is stopped first, which runs Cleanup on it. Any sessions left
    // are stopped next, while the registry still exists. Queued events and the registry go last.
    StopEngine();
    m_container.SetStopFlag();
    // Sessions left by an engine that never ran a thread go here, while the
    // registry still stands.
    m_container.StopAll();
    m_pSink = nullptr;
    SetPythonEngine(nullptr);
    // Events that were queued but never delivered still own their duplicated chains, so the chains
    // are freed here.
    for (SPostedEvent& event : TakePostedEvents()) {
        if (event.data != nullptr) {
            event.data->DestroyChained();
        }
    }
    m_valueManager.UnInit();
    printf("CMarkupvm::~CMarkupvm\n");
}

void CMarkupvm::SetPythonEngine(CPythonEngine* python) {
    // The old engine is detached only when a different one replaces it; passing the current engine
    // again just re-attaches it.
    if (m_pPython != nullptr && m_pPython != python) {
        m_pPython->AttachEngine(this, false);
    }
    m_pPython = python;
    if (python != nullptr) {
        python->AttachEngine(this, true);
    }
}

int CMarkupvm::PostEvent(int sessionId, uint64_t objectId, const CAWString& eventName,
                         XMLParams* params, CAWMessageBlock* data) {
    // Start marks the engine started under the same lock: an event is either
    // kept here before that, and delivered by the start, or sent to the
    // engine thread after it.
    CAWMutexGuardT<CAWMutexThread> guard(m_postLock);
    // Once a thread exists or Start has set m_bStarted, the lock is released and the event goes to
    // Deliver. The checks below repeat Deliver's checks for the queued case.
    if (HasEngineThread() || m_bStarted.load()) {
        guard.UnLock();
        return Deliver(sessionId, objectId, eventName, params, data, false);
    }
    // A registered object that is not a class is refused. An id that is not found becomes targetId
    // 0 in the queued event.
    CValueObject* target = objectId != 0 ? FindObject(objectId) : nullptr;
    if (target != nullptr && target->GetTypeId() != VALUE_TYPE_CLASS) {
        return AW_ERROR_FAILURE;
    }
    if (eventName == "~bundleapp.shutdown" || eventName == "bundleapp.startup") {
        return AW_ERROR_FAILURE;
    }
    SPostedEvent event;
    event.sessionId = sessionId;
    event.targetId = target != nullptr ? objectId : 0;
    event.name = eventName;
    if (params != nullptr) {
        // Parameters are copied as text pairs because params stays the caller's.
        params->DumpParams([&](const CAWString& key, const CAWString& value) {
            event.params.emplace_back(key, value);
        });
    }
    // A copy of the caller's bytes: the chain given may wrap memory that is
    // gone once the caller returns.
    event.data = data != nullptr ? data->DuplicateChained() : nullptr;
    // The bound is checked after the copy, so a full queue must free the chain it has just
    // duplicated.
    if (m_posted.size() >= kMaxPostedEvents) {
        if (event.data != nullptr) {
            event.data->DestroyChained();
        }
        MarkupvmTrace("CMarkupvm::PostEvent: the event queue is full");
        return AW_ERROR_WOULD_BLOCK;
    }
    m_posted.push_back(std::move(event));
    return AW_OK;
}

std::deque<CMarkupvm::SPostedEvent> CMarkupvm::TakePostedEvents() {
    std::deque<SPostedEvent> taken;
    CAWMutexGuardT<CAWMutexThread> guard(m_postLock);
    // The swap empties the queue under the lock; the events are then handled outside it.
    taken.swap(m_posted);
    return taken;
}

CValueObject* CMarkupvm::CreateDataType(int typeId) {
    return m_valueManager.CreateDataType(typeId);
}

CValueObject* CMarkupvm::CreateDataTypeByName(const CAWString& typeName) {
    if (typeName.empty()) {
        return nullptr;
    }
    return m_valueManager.CreateDataTypeByName(typeName);
}

void CMarkupvm::DestroyDataType(CValueObject* value) {
    m_valueManager.DestroyDataType(value);
}

void CMarkupvm::RegisterObject(CValueObject* value) {
    if (value == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_objectLock);
    // The counter is read and incremented under m_objectLock, so every registration gets a new id.
    uint64_t id = m_nNextObjectId++;
    value->SetObjectId(id);
    m_objects.Insert(id, value);
}

void CMarkupvm::UnregisterObject(CValueObject* value) {
    if (value == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_objectLock);
    // Erase receives both the id and the pointer, and m_nUnregistered rises only when Erase
    // reports a removal.
    if (m_objects.Erase(value->GetObjectId(), value)) {
        m_nUnregistered.fetch_add(1, std::memory_order_release);
    }
}

CValueObject* CMarkupvm::FindObject(uint64_t id) {
    std::lock_guard<std::mutex> guard(m_objectLock);
    return m_objects.Find(id);
}

bool CMarkupvm::IsLiveObject(const CValueObject* value, uint64_t id) {
    if (value == nullptr || id == 0) {
        return false;
    }
    // The check compares the pointer stored under id, so a value whose address was reused by a
    // later object with a new id is not treated as live.
    return FindObject(id) == value;
}

size_t CMarkupvm::GetObjectCount() {
    std::lock_guard<std::mutex> guard(m_objectLock);
    return m_objects.Size();
}

PyThreadState* CMarkupvm::GetPyThreadState() const {
    return m_pPython != nullptr ? m_pPython->GetThreadState() : nullptr;
}

namespace {

// Runs a function on the engine thread.
template <class F>
class CCallEvent : public IAWEvent {
public:
    explicit CCallEvent(F f) : m_f(std::move(f)) {}
    long OnEventFire() override {
        m_f();
        return 0;
    }

private:
    F m_f;
};

template <class F>
IAWEvent* MakeCall(F f) {
    return new CCallEvent<F>(std::move(f));
}

// Asked for every event posted: the lengths are compared before the texts.
bool IsReservedEvent(const CAWString& name) {
    constexpr std::string_view kShutdown = "~bundleapp.shutdown";
    constexpr std::string_view kStartup = "bundleapp.startup";
    const std::string_view text = name.GetRawData();
    return text == kShutdown || text == kStartup;
}

}  // namespace

int CMarkupvm::StartEngineThread() {
    CAWMutexGuardT<CAWMutexThread> guard(m_threadLock);
    // A call made while a thread exists returns AW_OK without creating another thread.
    if (m_pThread != nullptr) {
        return AW_OK;
    }
    CAWThreadManager* manager = CAWThreadManager::Instance();
    IAWReactor* reactor = CAWThreadManager::CreateNetworkReactor();
    if (manager == nullptr || reactor == nullptr) {
        delete reactor;
        return AW_ERROR_FAILURE;
    }
    CAWThread* thread = nullptr;
    if (manager->CreateReactorThread(manager->GetAndIncreamUserType(), reactor, thread) != AW_OK ||
        thread == nullptr) {
        return AW_ERROR_FAILURE;
    }
    m_pThread = thread;
    return AW_OK;
}

bool CMarkupvm::HasEngineThread() {
    CAWMutexGuardT<CAWMutexThread> guard(m_threadLock);
    return m_pThread != nullptr;
}

IAWEventQueue* CMarkupvm::GetEventQueue() {
    CAWMutexGuardT<CAWMutexThread> guard(m_threadLock);
    return m_pThread != nullptr ? m_pThread->GetEventQueue() : nullptr;
}

int CMarkupvm::PostMsg(IAWEvent* msg) {
    if (msg == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    CAWMutexGuardT<CAWMutexThread> guard(m_threadLock);
    // Before a thread exists, m_pMessageQueue is used. When there is no queue or the engine has
    // stopped, msg is destroyed here, so callers never free it after this call.
    IAWEventQueue* queue = m_pThread != nullptr ? m_pThread->GetEventQueue() : m_pMessageQueue;
    if (queue == nullptr || m_bStopped.load()) {
        msg->OnDestorySelf();
        return AW_ERROR_NOT_AVAILABLE;
    }
    return queue->PostEvent(msg, IAWEventQueue::EPRIORITY_NORMAL);
}

int CMarkupvm::Start(const CAWString& applicationFile, const CAWString& name, IMarkupvmSink* sink) {
    // Start returns 0 or -1. VORN_ROOT must be non-empty, and it becomes the home directory unless
    // a home was set earlier.
    const char* root = std::getenv("VORN_ROOT");
    if (root == nullptr || *root == 0) {
        return -1;
    }
    // One application per engine: a second start is refused.  Events posted
    // meanwhile wait until the engine thread runs (see PostEvent).
    CAWMutexGuardT<CAWMutexThread> postGuard(m_postLock);
    bool expected = false;
    // Only the first caller gets past this check. m_bStarted stays true even when a later step
    // returns -1.
    if (!m_bStarted.compare_exchange_strong(expected, true)) {
        return -1;
    }
    SetSink(sink);
    m_strStartName = name.c_str();
    if (m_strHome.empty()) {
        m_strHome = root;
    }
    std::error_code ec;
    std::filesystem::path full =
        std::filesystem::absolute(std::string(applicationFile.c_str()), ec).lexically_normal();
    // The check on applicationFile comes after the path conversion, so an empty name is refused
    // even if absolute() succeeded.
    if (ec || full.empty() || applicationFile.empty()) {
        return -1;
    }
    m_strApplicationFile = full.string();
    if (StartEngineThread() != AW_OK) {
        return -1;
    }
    // The post lock is released before waiting on the engine thread. From here on, PostEvent sees
    // m_bStarted and goes to Deliver instead of queueing.
    postGuard.UnLock();
    // The sub-interpreter is made on the engine thread, which runs nothing
    // else yet; without it the application does not start.
    int python = AW_ERROR_NOT_AVAILABLE;
    IAWEventQueue* queue = GetEventQueue();
    if (queue != nullptr) {
        // SendEvent is the waiting form, the same one Deliver uses when it must wait. That is why
        // python can be captured by reference; without a queue, python keeps
        // AW_ERROR_NOT_AVAILABLE and Start returns -1.
        queue->SendEvent(MakeCall([this, &python] { python = StartPython(); }));
    }
    if (python != AW_OK) {
        return -1;
    }
    PostMsg(new CTryStartEvent(this));
    return 0;
}

int CMarkupvm::StartPython() {
    // If an own engine already exists, or the process interpreter is not up, this counts as
    // success. In the second case Start goes on without Python.
    if (m_pOwnPython || !CPythonEngine::IsProcessUp()) {
        return AW_OK;
    }
    std::unique_ptr<CPythonEngine> python(new (std::nothrow) CPythonEngine());
    if (!python) {
        return AW_ERROR_OUT_OF_MEMORY;
    }
    const int result = python->Init(this);
    if (result != AW_OK) {
        return result;
    }
    m_pOwnPython = std::move(python);
    // A Python engine a tool gave the engine before stays in use.
    if (m_pPython == nullptr) {
        // m_pOwnPython keeps ownership whether or not it becomes the engine in use.
        SetPythonEngine(m_pOwnPython.get());
    }
    return AW_OK;
}

void CMarkupvm::ShutDownPython() {
    if (!m_pOwnPython) {
        return;
    }
    // The engine is detached only if the own engine is the one in use, so a tool-given engine
    // stays attached; the own engine is always shut down and freed.
    if (m_pPython == m_pOwnPython.get()) {
        SetPythonEngine(nullptr);
    }
    printf("shutdown interpreter\n");
    m_pOwnPython->ShutDown();
    m_pOwnPython.reset();
}

void CMarkupvm::DeliverPostedEvents() {
    // Each queued event is rebuilt into a CXmlEventMsg with its text pairs as parameters and
    // posted through PostMsg, in the order it was queued.
    for (SPostedEvent& event : TakePostedEvents()) {
        CXmlEventMsg* msg = new CXmlEventMsg(this, event.name.c_str(), event.sessionId);
        XMLParams params;
        for (const auto& pair : event.params) {
            params.AddParam(pair.first, pair.second);
        }
        msg->CopyParams(&params);
        // The message takes a duplicate; the kept chain goes here.
        msg->SetMessageBlock(event.data);
        if (event.data != nullptr) {
            event.data->DestroyChained();
            event.data = nullptr;
        }
        msg->SetTargetObject(event.targetId);
        PostMsg(msg);
    }
}

void CMarkupvm::TryStart() {
    // After Cleanup, TryStart does nothing. A script manager set beforehand is kept. If the own
    // manager's Init fails, m_pJSEngineMgr stays null but start-up continues.
    if (m_bCleanedUp.load()) {
        return;
    }
    if (m_pJSEngineMgr == nullptr) {
        m_pOwnJSEngineMgr.reset(new CJSEngineMgr(this));
        if (m_pOwnJSEngineMgr->Init() == AW_OK) {
            m_pJSEngineMgr = m_pOwnJSEngineMgr.get();
        } else {
            MarkupvmTrace("the script engine could not be started");
            m_pOwnJSEngineMgr.reset();
        }
    }
    // If the container fails to set up, everything is torn down. Otherwise the queued events are
    // flushed only after the container is ready.
    if (m_container.Init(m_strApplicationFile, GetMainBundleId()) != AW_OK) {
        Cleanup();
        return;
    }
    m_nResourceCounter = 1;
    DeliverPostedEvents();
}

void CMarkupvm::Cleanup() {
    printf("clean up markupvm\n");
    // Setting m_bCleanedUp first makes TryStart, CreateBundleAPP, DestroyBundleAPP and Deliver
    // refuse from this point on.
    m_bCleanedUp.store(true);
    m_container.StopAll();
    // Python values went with the sessions and the global context.
    ShutDownPython();
    m_valueManager.UnInit();
    printf("clean up markupvm done!!!!!\n");
    // Only an owned script manager is shut down. m_pJSEngineMgr is cleared before its ShutDown
    // runs.
    if (m_pOwnJSEngineMgr) {
        m_pJSEngineMgr = nullptr;
        m_pOwnJSEngineMgr->ShutDown();
        m_pOwnJSEngineMgr.reset();
    }
}

void CMarkupvm::SetSink(IMarkupvmSink* sink) {
    // Requests queued for the sink before go nowhere.
    m_pSinkGate->Close();
    // Each sink gets a fresh gate; the old gate is closed so requests already holding it are
    // dropped.
    m_pSinkGate = std::make_shared<CXmlSinkGate>(sink);
    m_pSink = sink;
}

bool CMarkupvm::IsEngineThread() {
    CAWMutexGuardT<CAWMutexThread> guard(m_threadLock);
    // This is false before the thread exists and after StopEngine clears m_pThread.
    return m_pThread != nullptr && m_pThread->GetThreadId() == CAWThreadManager::GetThreadSelfId();
}

void CMarkupvm::StopEngine() {
    // Remote event calls still queued on the network thread no longer reach
    // the host, which may be gone once the engine has stopped.
    m_pSinkGate->Close();
    CAWThread* thread = nullptr;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_threadLock);
        thread = m_pThread;
    }
    // A second call returns here, because m_pThread has already been cleared.
    if (thread == nullptr || m_bStopped.load()) {
        return;
    }
    // The sessions and the script engine end on their own thread.
    IAWEventQueue* queue = thread->GetEventQueue();
    if (queue != nullptr) {
        // This waits while the engine thread sets the stop flag and runs Cleanup, so sessions,
        // Python and the script manager end on their own thread.
        queue->SendEvent(MakeCall([this] {
            m_container.SetStopFlag();
            Cleanup();
        }));
    }
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_threadLock);
        // m_bStopped and m_pThread change together under m_threadLock, so PostMsg destroys any
        // message posted from now on. The thread is then given two seconds to stop, joined and
        // destroyed.
        m_bStopped.store(true);
        m_pThread = nullptr;
    }
    CAWTimeValue wait(2, 0);
    thread->Stop(&wait);
    thread->Join();
    thread->Destory(0);
}

int CMarkupvm::CreateBundleAPP(const CAWString& page, XMLParams* params) {
    if (m_bCleanedUp.load() || m_bStopped.load()) {
        return 0;
    }
    // The id is taken before posting, so the caller gets it at once. The return is the new id, or
    // 0 when nothing was posted or the engine has ended.
    const int id = static_cast<int>(AllocID());
    CXmlCreateSessionMsg* msg = new CXmlCreateSessionMsg(this, id, page.c_str());
    msg->CopyParams(params);
    if (PostMsg(msg) != AW_OK && id != 0) {
        // Nothing will be created: the id goes back.
        FreeID(static_cast<uint32_t>(id));
        return 0;
    }
    return id;
}

int CMarkupvm::DestroyBundleAPP(int sessionId) {
    if (m_bCleanedUp.load()) {
        return AW_ERROR_NOT_AVAILABLE;
    }
    return PostMsg(new CXmlEndSessionMsg(this, sessionId));
}

int CMarkupvm::Deliver(int sessionId, uint64_t objectId, const CAWString& eventName,
                       XMLParams* params, CAWMessageBlock* data, bool wait) {
    if (m_bCleanedUp.load() || m_bStopped.load()) {
        return AW_ERROR_NOT_AVAILABLE;
    }
    // Only a known object that is not a class is refused. An unknown id passes and goes into the
    // message as given.
    if (objectId != 0) {
        std::lock_guard<std::mutex> guard(m_objectLock);
        CValueObject* target = m_objects.Find(objectId);
        if (target != nullptr && target->GetTypeId() != VALUE_TYPE_CLASS) {
            return AW_ERROR_FAILURE;
        }
    }
    if (IsReservedEvent(eventName)) {
        return AW_ERROR_FAILURE;
    }
    CXmlEventMsg* msg = new CXmlEventMsg(this, eventName.c_str(), sessionId);
    // The message takes its own copy of data, as in DeliverPostedEvents, and the caller keeps the
    // chain it passed in.
    msg->SetMessageBlock(data);
    msg->CopyParams(params);
    msg->SetTargetObject(objectId);
    if (!wait) {
        // PostMsg's result is not passed on: the caller gets AW_OK even when the message was
        // dropped.
        PostMsg(msg);
        return AW_OK;
    }
    IAWEventQueue* queue = GetEventQueue();
    if (queue == nullptr) {
        msg->OnDestorySelf();
        return AW_ERROR_NOT_AVAILABLE;
    }
    if (!IsEngineThread()) {
        // Off the engine thread, the caller waits until the event has run.
        queue->SendEvent(msg);
        return AW_OK;
    }
    // On the engine thread (a host function called by the page sends an
    // event back) the event runs now, nested inside the run that called the
    // host; a session it ends goes when its outermost dispatch returns.  A
    // chain of such sends is bounded.
    if (m_nNestedSends >= kMaxNestedSends) {
        msg->OnDestorySelf();
        MarkupvmTrace("CMarkupvm::SendEvent: events sent from the engine thread nest too deep, "
                      "the event is refused");
        return AW_ERROR_WOULD_BLOCK;
    }
    ++m_nNestedSends;
    queue->SendEvent(msg);
    --m_nNestedSends;
    return AW_OK;
}

int CMarkupvm::SendEvent(int sessionId, uint64_t objectId, const CAWString& eventName,
                         XMLParams* params, CAWMessageBlock* data) {
    return Deliver(sessionId, objectId, eventName, params, data, true);
}

void CMarkupvm::ReportParseFailure(int sessionId, const std::string& text) {
    // The sink hears about the failure first; then the container's stop flag is set.
    if (m_pSink != nullptr) {
        m_pSink->OnParseFailure(sessionId, text.c_str());
    }
    m_container.SetStopFlag();
    MarkupvmTrace("NimbLang Engine Parser XML failure, the Process will stop work!!!!!!!!!!!!!");
}

void CMarkupvm::AssertDump(CXmlElement* element, int sessionId) {
    if (element == nullptr) {
        return;
    }
    static const char kBanner[] =
        "******************XML Element Information*****************************";
    MarkupvmTrace(kBanner);
    // Levels count every ancestor, starting at 1 for the direct parent, but only function,
    // on-event and class elements with a name are logged. Example: a function "f" two levels up
    // prints "(2) f". The session is then ended.
    int level = 1;
    CXmlElement* at = nullptr;
    for (element->GetParent(&at); at != nullptr; ++level) {
        const int type = at->GetElementType();
        if (type == XML_ELEMENT_FUNCTION || type == XML_ELEMENT_ON_EVENT ||
            type == XML_ELEMENT_CLASS) {
            const std::string& name = at->GetStringAttr1();
            if (!name.empty()) {
                MarkupvmTrace(("(" + std::to_string(level) + ") " + name).c_str());
            }
        }
        CXmlElement* parent = nullptr;
        at->GetParent(&parent);
        at = parent;
    }
    MarkupvmTrace(kBanner);
    DestroyBundleAPP(sessionId);
}

int CMarkupvm::OnWaitTimeout(CXmlVM* vm, const std::string& target) {
    return m_container.OnWaitTimeout(vm, target);
}

void CMarkupvm::LocalCall(int sessionId, const CAWString& name, XMLParams* in, XMLParams* out) {
    (void)sessionId;
    if (m_pSink != nullptr) {
        // The sink always receives 0 as the session id.
        m_pSink->OnLocalCall(0, name, in, out);
    }
}

namespace {

// The string entries of a "params" value as a host map; anything else gives
// an empty map.
void StringEntries(CValueObject* params, XMLParams& out) {
    // Non-string entries are skipped. Example: a params value holding a as "x" and b as a number
    // gives only a=x.
    if (params == nullptr || params->GetTypeId() != VALUE_TYPE_PARAMS) {
        return;
    }
    CDataTypeParams* set = static_cast<CDataTypeParams*>(params);
    for (IParams::Position it = set->Begin(); it != set->End(); ++it) {
        CValueObject* value = it->second;
        if (value != nullptr && value->GetTypeId() == VALUE_TYPE_STRING) {
            out.AddParam(CAWString(it->first.data(), it->first.size()),
                         static_cast<CDataTypeString*>(value)->GetValue());
        }
    }
}

uint64_t CallerId(CValueObject* caller) {
    // With no caller, the sink receives object id 0.
    return caller != nullptr ? caller->GetObjectId() : 0;
}

}  // namespace

void CMarkupvm::RemoteCall(int sessionId, const CAWString& name, CValueObject* params,
                           CAWMessageBlock* data, CValueObject* caller) {
    if (m_pSink == nullptr) {
        return;
    }
    // This call runs on the current thread and waits for the sink, unlike RemoteEventCall, which
    // queues the request on the network thread.
    XMLParams map;
    StringEntries(params, map);
    m_pSink->OnRemoteCall(sessionId, CallerId(caller), name, &map, data);
}

void CMarkupvm::RemoteEventCall(int sessionId, const CAWString& name, CValueObject* params,
                                CAWMessageBlock* data, CValueObject* caller) {
    if (m_pSink == nullptr) {
        return;
    }
    XMLParams map;
    StringEntries(params, map);
    CAWThread* network = AWGetOrCreateNetworkThread();
    IAWEventQueue* queue = network != nullptr ? network->GetEventQueue() : nullptr;
    if (queue == nullptr) {
        MarkupvmTrace("CMarkupvm::RemoteEventCall: no network thread, the call is dropped");
        return;
    }
    // The request carries m_pSinkGate rather than the sink, so a later SetSink or StopEngine
    // closes the gate and the queued request is dropped.
    IAWEvent* request = new (std::nothrow) CXmlRemoteCallRequestMsg(
        m_pSinkGate, sessionId, name.c_str(), map, data, CallerId(caller));
    if (request == nullptr) {
        return;
    }
    // The queue disposes of a request it cannot take.
    if (queue->PostEvent(request, IAWEventQueue::EPRIORITY_NORMAL) != AW_OK) {
        MarkupvmTrace("CMarkupvm::RemoteEventCall: the network thread refused the call");
    }
}

// ---- the process's engine ----

namespace {
// g_instanceLock guards the two flags below; g_pInstance records the engine for UnInitMarkupvm.
std::mutex g_instanceLock;
CMarkupvm* g_pInstance = nullptr;
bool g_bInstanceGone = false;
}  // namespace

IMarkupvm& IMarkupvm::Instance() {
    // The engine is a function-local static built on the first call. It is recorded only until
    // UnInitMarkupvm marks it gone, so it is stopped at most once there.
    static CMarkupvm engine;
    std::lock_guard<std::mutex> guard(g_instanceLock);
    if (!g_bInstanceGone) {
        g_pInstance = &engine;
    }
    return engine;
}

long InitMarkupvm() {
    // The script library is set up before Python. Either failure returns AW_ERROR_FAILURE; success
    // returns 0.
    const char* root = std::getenv("VORN_ROOT");
    if (root == nullptr || *root == 0) {
        return AW_ERROR_FAILURE;
    }
    printf("nimbos home=%s\n", root);
    if (!CJSEngineMgr::InitProcess()) {
        return AW_ERROR_FAILURE;
    }
    // Python's process interpreter on this thread, which ends it again in
    // UnInitMarkupvm; without it the engine runs without Python.
    printf("pythone home :%s\n", root);
    if (CPythonEngine::InitProcess() != AW_OK) {
        return AW_ERROR_FAILURE;
    }
    printf("InitNimbLang\n");
    return 0;
}

long UnInitMarkupvm() {
    // The engine thread is stopped before Python and the script library shut down for the process,
    // which is the reverse of InitMarkupvm's order.
    CMarkupvm* engine = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_instanceLock);
        engine = g_pInstance;
        g_bInstanceGone = true;
    }
    // The engine's script context must be gone before the library shuts down.
    if (engine != nullptr) {
        engine->StopEngine();
    }
    // The engine's sub-interpreter ended on the engine thread above.
    if (CPythonEngine::ShutDownProcess() != AW_OK) {
        MarkupvmTrace("UnInitMarkupvm: Python is left running");
    }
    CJSEngineMgr::ShutDownProcess();
    printf("UnInitNimbLang\n");
    return 0;
}
