// CMarkupvm: the markup engine.  It owns the value-type registry and the map
// from 64-bit object ids to the live values and engine objects, through which
// scripts and pointer values find out whether a value still exists.  Every
// value it made must be gone before the engine is destroyed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/IMarkupvm.h"
#include "engine/XmlLogger.h"
#include "engine/XmlObjectTable.h"
#include "engine/XmlSessionContainer.h"
#include "nimbbase/AWIDAllocator.h"
#include "nimbbase/AWMutex.h"
#include "values/ValueObjectManager.h"

class CPythonEngine;
class CJSEngineMgr;
class CXmlElement;
class CXmlEvent;
class CXmlSinkGate;
class CXmlVM;
class CAWThread;
class IAWEventQueue;
class CXmlSession;
class IXmlTimerQueue;
class CAWMessageBlock;
class XMLParams;
struct _ts;
typedef struct _ts PyThreadState;

class CMarkupvm : public IMarkupvm {
public:
    CMarkupvm();
    ~CMarkupvm() override;

    // ---- the host's interface ----
    // Nothing counts references on the engine: it lives as long as its owner.
    unsigned long AddReference() override { return 1; }
    unsigned long ReleaseReference() override { return 1; }
    int Start(const CAWString& applicationFile, const CAWString& name,
              IMarkupvmSink* sink) override;
    int CreateBundleAPP(const CAWString& page, XMLParams* params) override;
    int DestroyBundleAPP(int sessionId) override;
    int SendEvent(int sessionId, uint64_t objectId, const CAWString& eventName, XMLParams* params,
                  CAWMessageBlock* data) override;
    int GetMainBundleId() override { return 0; }
    // The engine thread's event queue; null before Start.
    IAWEventQueue* GetEventQueue();

    // Ends every session and the script engine on the engine thread, then
    // stops and joins that thread.  Requests afterwards are refused.  Called
    // by the destructor at the latest; a second call does nothing.
    void StopEngine();

    // ---- services of the engine thread ----
    // The start of the application (from the queued start event).
    void TryStart();
    // After a failed start: every session, the script engine and the global
    // context go; later requests are refused (10009).
    void Cleanup();
    // Queues a message to the engine thread: the queue's result, 10009 when
    // the engine does not run (the message is freed).
    int PostMsg(IAWEvent* msg);
    void ReportParseFailure(int sessionId, const std::string& text);
    // The report of an assert element reached in the session: the names of
    // the functions, handlers and classes it stands in, each with its level
    // above the element, between two banner lines; then the session's end is
    // queued.  Nothing for a null element.
    void AssertDump(CXmlElement* element, int sessionId);
    int OnWaitTimeout(CXmlVM* vm, const std::string& target);
    // ---- calls of the page into the host (engine thread) ----
    // The host's OnLocalCall (session id 0) when a sink is set.
    void LocalCall(int sessionId, const CAWString& name, XMLParams* in, XMLParams* out);
    // The host's OnRemoteCall, now: the string entries of params (a "params"
    // value; null or another value gives an empty map), the registry id of
    // caller (0 for none) and data, which stays the caller's.
    void RemoteCall(int sessionId, const CAWString& name, CValueObject* params,
                    CAWMessageBlock* data, CValueObject* caller);
    // The same request, with copies of the map and of data's chain, queued to
    // the network thread, where the host's OnRemoteEventCall runs later.
    void RemoteEventCall(int sessionId, const CAWString& name, CValueObject* params,
                         CAWMessageBlock* data, CValueObject* caller);
    CXmlSessionContainer& GetSessionContainer() { return m_container; }
    IMarkupvmSink* GetSink() const { return m_pSink; }
    // The host's callbacks (Start sets them too).  Before Start or on the
    // engine thread only.
    void SetSink(IMarkupvmSink* sink);
    // Whether the calling thread is the engine thread.
    bool IsEngineThread();
    // The project home (VORN_ROOT at Start): pages are confined to it.
    const std::string& GetHome() const { return m_strHome; }
    void SetHome(const std::string& home) { m_strHome = home; }
    void SetHome(const CAWString& home) override { m_strHome = home.GetRawData(); }
    bool IsCleanedUp() const { return m_bCleanedUp.load(); }

    // A new registered value of the type id; null when none can be made.
    CValueObject* CreateDataType(int typeId);
    // Null for an empty or unknown name.
    CValueObject* CreateDataTypeByName(const CAWString& typeName);
    // Unregisters and deletes; a null value is ignored.
    void DestroyDataType(CValueObject* value);

    // Gives the value the next object id (1, 2, 3, ... over the engine's life)
    // and enters it in the object map.
    void RegisterObject(CValueObject* value);
    // Removes the value's entry; an entry that belongs to another value is kept.
    void UnregisterObject(CValueObject* value);
    // The live value registered under id, or null.
    CValueObject* FindObject(uint64_t id);
    // True when value is the live value registered under id.
    bool IsLiveObject(const CValueObject* value, uint64_t id);
    // Grows by one whenever a registered value leaves the map: while it
    // stays the same, every value seen alive before is alive still.
    uint64_t GetUnregisterCount() const { return m_nUnregistered.load(std::memory_order_acquire); }
    // How many values are registered now.
    size_t GetObjectCount();

    CValueObjectManager& GetValueObjectManager() { return m_valueManager; }

    // The engine's one script log, shared by every session.
    CXmlLogger& GetLogger() { return m_logger; }

    // The embedded Python whose sub-interpreter Python values use; not owned.
    // Its carrier names this engine from now on (and no longer the previous
    // one's), so that Python code posts its events here.
    void SetPythonEngine(CPythonEngine* python);
    CPythonEngine* GetPythonEngine() const { return m_pPython; }
    // The thread state of the engine's Python sub-interpreter; null without one.
    PyThreadState* GetPyThreadState() const;

    // The script manager of the engine thread that contexts evaluate with;
    // not owned.
    void SetJSEngineMgr(CJSEngineMgr* manager) { m_pJSEngineMgr = manager; }
    CJSEngineMgr* GetJSEngineMgr() const { return m_pJSEngineMgr; }

    // Session ids: the main session is 0; the others come from 2 to 8192
    // (AllocID answers 0 when none is free).  Scripts take ids through
    // "newBundleId".
    uint32_t AllocID() { return m_sessionIds.AllocID(); }
    bool FreeID(uint32_t id) { return m_sessionIds.FreeID(id); }
    // Hands out the resource counter's value and counts on.
    int AllocResourceId() { return m_nResourceCounter++; }
    void SetResourceCounter(int value) { m_nResourceCounter = value; }

    // The sessions of the engine by id, for the events the engine delivers
    // itself (timers).  A session enters itself when made and leaves when
    // destroyed; a later session of the same id replaces an earlier one.
    void AttachSession(CXmlSession* session);
    void DetachSession(CXmlSession* session);
    CXmlSession* FindSession(int sessionId) const;
    // Hands event (owned from here on) to the session of its id, which routes
    // it; without such a session the event is released and 10011 answered.
    // 40005 when the run it started ended the session.
    int DispatchEvent(CXmlEvent* event);

    // The queue timer objects are scheduled on in place of the engine
    // thread's timer queue (null: the thread's own); not owned.
    void SetTimerQueue(IXmlTimerQueue* queue) { m_pTimerQueue = queue; }
    IXmlTimerQueue* GetTimerQueue() const { return m_pTimerQueue; }
    // The queue engine messages (events between sessions, session ends)
    // go to while the engine has no thread of its own: a tool or test that
    // drives the engine on its own thread runs them from there; not owned.
    void SetMessageQueue(IAWEventQueue* queue) { m_pMessageQueue = queue; }
    // An event for a session (0: the main one), aimed at the class object
    // registered under objectId (0: none).  Callable from any thread: the
    // engine keeps copies of params and of data's chain (data may be null),
    // the caller keeps its own.  10001 for the reserved names
    // "bundleapp.startup" and "~bundleapp.shutdown" and for an object id that
    // names a value other than a class object; 10010 when the waiting queue
    // is full.
    struct SPostedEvent {
        int sessionId = 0;
        // The class object aimed at (0: none), found again by its id when the
        // event is delivered: the object may be gone by then.
        uint64_t targetId = 0;
        CAWString name;
        std::vector<std::pair<CAWString, CAWString>> params;
        CAWMessageBlock* data = nullptr;  // owned: freed with DestroyChained
    };
    // Once the engine has been started, the event goes to the engine thread
    // as a message instead and nothing is kept here; what was kept is
    // delivered after the main session's startup event.
    int PostEvent(int sessionId, uint64_t objectId, const CAWString& eventName, XMLParams* params,
                  CAWMessageBlock* data) override;
    // The events posted and not yet taken, oldest first; the caller owns
    // their data chains.  Engine thread.
    std::deque<SPostedEvent> TakePostedEvents();

    CMarkupvm(const CMarkupvm&) = delete;
    CMarkupvm& operator=(const CMarkupvm&) = delete;

private:
    int Deliver(int sessionId, uint64_t objectId, const CAWString& eventName, XMLParams* params,
                CAWMessageBlock* data, bool wait);
    // Engine thread: the sub-interpreter of the application, when the
    // process has Python: AW_OK (also without Python), else the failure.
    int StartPython();
    void ShutDownPython();
    // Engine thread: hands the events kept before the start to the engine
    // thread's queue, oldest first.
    void DeliverPostedEvents();
    int StartEngineThread();
    bool HasEngineThread();

    // Guards the object map (the engine thread makes and ends objects, a
    // poster looks an event's target up).  Held only around the map's own
    // operations, never while anything else runs: a plain mutex, cheaper to
    // take than a recursive one, and every event takes it several times.
    std::mutex m_objectLock;
    uint64_t m_nNextObjectId;
    CXmlObjectTable m_objects;
    std::atomic<uint64_t> m_nUnregistered{0};
    CValueObjectManager m_valueManager;
    CXmlLogger m_logger;
    CPythonEngine* m_pPython = nullptr;
    CJSEngineMgr* m_pJSEngineMgr = nullptr;
    CAWIDAllocator m_sessionIds;
    int m_nResourceCounter = 0;
    std::unordered_map<int, CXmlSession*> m_sessions;
    IXmlTimerQueue* m_pTimerQueue = nullptr;
    IAWEventQueue* m_pMessageQueue = nullptr;
    CAWMutexThread m_postLock;
    std::deque<SPostedEvent> m_posted;
    // Destroyed before the registry it releases its sessions through.
    CXmlSessionContainer m_container;
    IMarkupvmSink* m_pSink = nullptr;
    // The sink as remote event calls on the network thread reach it.
    std::shared_ptr<CXmlSinkGate> m_pSinkGate;
    // SendEvent calls on the engine thread under way (each runs its event
    // nested, at once); engine thread only.
    int m_nNestedSends = 0;
    std::string m_strApplicationFile;
    std::string m_strHome;
    std::string m_strStartName;
    // The script manager made by the start, owned; lives on the engine thread.
    std::unique_ptr<CJSEngineMgr> m_pOwnJSEngineMgr;
    // The Python sub-interpreter made by the start, owned; made and ended on
    // the engine thread.
    std::unique_ptr<CPythonEngine> m_pOwnPython;
    CAWMutexThread m_threadLock;
    CAWThread* m_pThread = nullptr;
    std::atomic<bool> m_bStarted{false};
    std::atomic<bool> m_bCleanedUp{false};
    std::atomic<bool> m_bStopped{false};
};
