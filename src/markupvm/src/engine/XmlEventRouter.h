// CXmlEventRouter: what an event arriving at a session does: resume the run
// that waits for its key, or start a new run of its handler, or nothing.  It
// owns the session's pool of runs.  Engine thread only.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

class CMarkupvm;
class CXmlSession;
class CXmlVM;
class CXmlEvent;
class CJSEngineMgr;

class CXmlEventRouter {
public:
    explicit CXmlEventRouter(CXmlSession* session);
    ~CXmlEventRouter();

    // Stores the engine's script manager for the runs.
    void SetUp();
    int GetJSEngineMgr(CJSEngineMgr** out) const;
    CXmlSession* GetSession() const { return m_pSession; }

    // The event is taken over by the run that receives it, or released.
    // 0, or 40005 when the run ended the session.
    int Dispatch(CXmlEvent* event);
    int FindWaitingVM(CXmlEvent* event, CXmlVM** out);
    int FindObjectWaitingVM(CXmlEvent* event, CXmlVM** out);
    // 10001 when the key belongs to a run already (it stays with that run).
    int RegisterWaitKey(const std::string& key, CXmlVM* vm);
    // Removes the key; given an owner, only when the key is that run's (a run
    // that could not take a key must not drop the holder's).
    int UnregisterWaitKey(const std::string& key, CXmlVM* owner = nullptr);
    // A run attached to this router and entered in the pool: the run kept
    // from an earlier event when there is one (under a new object id), else
    // a new one.
    int NewVM(CXmlVM** out);
    // Takes the run out of the pool; it is destroyed, or reset and kept for
    // the next event (one run at most).
    int ReleaseVM(CXmlVM* vm);
    // Destroys every run, the kept one too; none is kept from then on until
    // AllowSpareVM.
    int ReleaseAllVMs();
    // Whether a released run may be kept for the next event (the default).
    void AllowSpareVM(bool allow);
    bool HasSpareVM() const { return m_pSpareVM != nullptr; }
    // 0 when vm is in the pool, 10011 otherwise.
    int HasVM(CXmlVM* vm) const;
    size_t GetPoolSize() const { return m_pool.size(); }
    size_t GetWaitKeyCount() const { return m_waitKeys.size(); }

    // The wait key of an event: name;transportid;xid[;target], a missing or
    // empty parameter written "0", the target written with "%p".
    static std::string MakeWaitKey(const std::string& name, const std::string& transportId,
                                   const std::string& xid, const void* target);
    static std::string MakeEventKey(CXmlEvent* event, bool withTarget);

    CXmlEventRouter(const CXmlEventRouter&) = delete;
    CXmlEventRouter& operator=(const CXmlEventRouter&) = delete;

private:
    // After a run answered: a terminated run, or one that can go no further,
    // leaves the pool.
    void AfterRun(CXmlVM* vm, int result);

    // Resets vm and keeps it for the next event: false when it is not kept
    // (one is kept already, or keeping is not allowed).
    bool KeepSpareVM(CXmlVM* vm);

    CXmlSession* m_pSession;
    CJSEngineMgr* m_pScriptManager;
    // In creation order.  A vector: most sessions have a handful of runs at
    // most, and a run is made and released for every event.
    std::vector<CXmlVM*> m_pool;
    std::unordered_map<std::string, CXmlVM*> m_waitKeys;
    // A released run, reset and out of the engine's object map, kept so that
    // the next event need not make one; owned.
    CXmlVM* m_pSpareVM = nullptr;
    bool m_bKeepSpareVM = true;
};
