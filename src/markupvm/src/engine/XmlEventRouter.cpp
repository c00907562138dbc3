/*
 * Routes each event a session receives. A run waiting under the event's key is resumed with it;
 * otherwise the session's handler, or the target class's handler, for the event name starts in a
 * run from NewVM, and an event with no taker is destroyed. Waiting runs are indexed by a text key
 * built from the event name, its transportid and xid parameters and, for events aimed at an
 * object, the object's address; ReleaseVM drops a run's keys along with it. ReleaseVM keeps at
 * most one reset run as a spare for the next NewVM. GetJSEngineMgr yields null until SetUp has
 * run.
 */
#include "engine/XmlEventRouter.h"

#include <cstdio>

#include "engine/ClassObject.h"
#include "engine/Markupvm.h"
#include "engine/MarkupvmTrace.h"
#include "engine/XmlEvent.h"
#include "engine/XmlSession.h"
#include "engine/XmlVM.h"

CXmlEventRouter::CXmlEventRouter(CXmlSession* session)
    : m_pSession(session), m_pScriptManager(nullptr) {}

CXmlEventRouter::~CXmlEventRouter() {
    ReleaseAllVMs();
}

void CXmlEventRouter::SetUp() {
    // The manager is read once here, and GetJSEngineMgr hands out this copy.
    m_pScriptManager = m_pSession != nullptr ? m_pSession->GetJSEngineMgr() : nullptr;
}

int CXmlEventRouter::GetJSEngineMgr(CJSEngineMgr** out) const {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    *out = m_pScriptManager;
    return AW_OK;
}

std::string CXmlEventRouter::MakeWaitKey(const std::string& name, const std::string& transportId,
                                         const std::string& xid, const void* target) {
    // For example, name "click", transportid "7", no xid and no target give "click;7;0"; with a
    // target, its address follows another ';'.
    std::string key = name;
    key += ';';
    key += transportId.empty() ? std::string("0") : transportId;
    key += ';';
    key += xid.empty() ? std::string("0") : xid;
    if (target != nullptr) {
        char address[32];
        // The same pointer always formats the same way within one process, which is all the key
        // lookup needs.
        snprintf(address, sizeof(address), "%p", target);
        key += ';';
        key += address;
    }
    return key;
}

std::string CXmlEventRouter::MakeEventKey(CXmlEvent* event, bool withTarget) {
    std::string transportId;
    std::string xid;
    // GetParam leaves the string empty when the parameter is missing, and MakeWaitKey writes that
    // as "0".
    event->GetParam("transportid", transportId);
    event->GetParam("xid", xid);
    return MakeWaitKey(event->GetName(), transportId, xid,
                       withTarget ? event->GetTargetObject() : nullptr);
}

int CXmlEventRouter::FindWaitingVM(CXmlEvent* event, CXmlVM** out) {
    if (event == nullptr || out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    // No run waits: no key is built for an event that could match none.
    if (m_waitKeys.empty()) {
        *out = nullptr;
        return AW_ERROR_NOT_FOUND;
    }
    // This key has no address part, so a run that registered a key carrying a target address
    // cannot match here.
    auto it = m_waitKeys.find(MakeEventKey(event, false));
    *out = it != m_waitKeys.end() ? it->second : nullptr;
    return *out != nullptr ? AW_OK : AW_ERROR_NOT_FOUND;
}

int CXmlEventRouter::FindObjectWaitingVM(CXmlEvent* event, CXmlVM** out) {
    if (event == nullptr || out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    if (m_waitKeys.empty()) {
        *out = nullptr;
        return AW_ERROR_NOT_FOUND;
    }
    // The key includes the live target's address, so only a run that registered for this same
    // object matches.
    auto it = m_waitKeys.find(MakeEventKey(event, true));
    *out = it != m_waitKeys.end() ? it->second : nullptr;
    return *out != nullptr ? AW_OK : AW_ERROR_NOT_FOUND;
}

int CXmlEventRouter::RegisterWaitKey(const std::string& key, CXmlVM* vm) {
    // emplace leaves an existing entry untouched, so the first run to register a key keeps it.
    return m_waitKeys.emplace(key, vm).second ? AW_OK : AW_ERROR_FAILURE;
}

int CXmlEventRouter::UnregisterWaitKey(const std::string& key, CXmlVM* owner) {
    auto it = m_waitKeys.find(key);
    // A null owner removes the key unconditionally; a key held by another run stays.
    if (it != m_waitKeys.end() && (owner == nullptr || it->second == owner)) {
        m_waitKeys.erase(it);
    }
    // AW_OK is returned whether or not anything was removed.
    return AW_OK;
}

int CXmlEventRouter::NewVM(CXmlVM** out) {
    if (out == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    *out = nullptr;
    CMarkupvm* engine = m_pSession != nullptr ? m_pSession->GetEngine() : nullptr;
    CXmlVM* vm = nullptr;
    // The spare is reused only when its engine is the session's engine; otherwise a new run is
    // created.
    if (m_pSpareVM != nullptr && engine != nullptr && m_pSpareVM->GetEngine() == engine) {
        vm = m_pSpareVM;
        m_pSpareVM = nullptr;
        // A new id: nothing that named the run it was before finds it.
        engine->RegisterObject(vm);
    } else {
        CValueObject* made = engine != nullptr ? engine->CreateDataType(VALUE_TYPE_VM) : nullptr;
        if (made == nullptr) {
            return AW_ERROR_FAILURE;
        }
        // The value created for VALUE_TYPE_VM is treated as a CXmlVM.
        vm = static_cast<CXmlVM*>(made);
    }
    // The run is attached to this router before it enters the pool.
    vm->Attach(this);
    m_pool.push_back(vm);
    *out = vm;
    return AW_OK;
}

int CXmlEventRouter::ReleaseVM(CXmlVM* vm) {
    if (vm == nullptr) {
        return AW_OK;
    }
    // Only the first match is removed, since NewVM pushes each run once.
    for (auto it = m_pool.begin(); it != m_pool.end(); ++it) {
        if (*it == vm) {
            m_pool.erase(it);
            break;
        }
    }
    // Keys still naming the run go with it.
    if (!m_waitKeys.empty()) {
        // A run may hold several keys; erase returns the next iterator, so none is skipped.
        for (auto it = m_waitKeys.begin(); it != m_waitKeys.end();) {
            it = it->second == vm ? m_waitKeys.erase(it) : std::next(it);
        }
    }
    // The run is destroyed only when it cannot become the spare.
    if (!KeepSpareVM(vm)) {
        vm->Destroy();
    }
    return AW_OK;
}

bool CXmlEventRouter::KeepSpareVM(CXmlVM* vm) {
    CMarkupvm* engine = m_pSession != nullptr ? m_pSession->GetEngine() : nullptr;
    // Keeping is refused when it is disabled, when a spare already exists, when there is no
    // engine, or when the run belongs to another engine.
    if (!m_bKeepSpareVM || m_pSpareVM != nullptr || engine == nullptr ||
        vm->GetEngine() != engine) {
        return false;
    }
    // What destroying it would do, except for freeing the memory: it gives
    // up its contexts, its wait and its links, and leaves the object map.
    vm->Reset();
    engine->UnregisterObject(vm);
    // With id 0 and no map entry, lookups by the old id find nothing until NewVM registers the run
    // again.
    vm->SetObjectId(0);
    m_pSpareVM = vm;
    return true;
}

void CXmlEventRouter::AllowSpareVM(bool allow) {
    m_bKeepSpareVM = allow;
    if (!allow && m_pSpareVM != nullptr) {
        // The member is cleared before Destroy, so it never points to a destroyed run.
        CXmlVM* spare = m_pSpareVM;
        m_pSpareVM = nullptr;
        spare->Destroy();
    }
}

int CXmlEventRouter::ReleaseAllVMs() {
    std::vector<CXmlVM*> pool;
    // Swapped out first, so the pool is already empty while the runs are destroyed.
    pool.swap(m_pool);
    // Runs released while these go are not kept.
    const bool keep = m_bKeepSpareVM;
    // Keeping is switched off, which destroys the old spare, and the saved setting is restored
    // afterwards.
    AllowSpareVM(false);
    for (CXmlVM* vm : pool) {
        vm->Destroy();
    }
    // Every key goes, since every run the keys named has been destroyed.
    m_waitKeys.clear();
    AllowSpareVM(keep);
    return AW_OK;
}

int CXmlEventRouter::HasVM(CXmlVM* vm) const {
    if (vm == nullptr) {
        return AW_ERROR_NOT_FOUND;
    }
    for (CXmlVM* pooled : m_pool) {
        if (pooled == vm) {
            return AW_OK;
        }
    }
    return AW_ERROR_NOT_FOUND;
}

void CXmlEventRouter::AfterRun(CXmlVM* vm, int result) {
    // At end of session the run is left untouched here.
    if (result == XML_STEP_END_SESSION) {
        return;
    }
    // Only a terminated run leaves the pool; a run in any other state stays.
    if (vm->GetState() == CXmlVM::STATE_TERMINATED) {
        ReleaseVM(vm);
    }
}

int CXmlEventRouter::Dispatch(CXmlEvent* event) {
    if (event == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    CValueObject* target = event->GetTargetObject();
    // A set target id with no live object means the target was deleted.
    if (target == nullptr && event->HasTargetObject()) {
        // The class object the event was raised, forwarded or fired at was
        // deleted while the event waited: it is not handed to the session's
        // own handlers, which it was never meant for, but dropped.
        MarkupvmTrace(
            ("event " + event->GetName() + " aimed at a deleted class object dropped").c_str());
        event->Destroy();
        return AW_OK;
    }
    CXmlVM* vm = nullptr;
    // A live target selects the key with its address, and an untargeted event uses the plain key.
    int found = target != nullptr ? FindObjectWaitingVM(event, &vm) : FindWaitingVM(event, &vm);
    int result = AW_OK;
    if (found == AW_OK && vm != nullptr) {
        result = vm->ResumeWithEvent(event, target);
    } else {
        CXmlElement* handler = nullptr;
        // An event aimed at a class instance runs that instance's public or
        // protected handler (along its extend chain); one aimed at any other
        // object finds none and is dropped.
        bool found = false;
        if (target != nullptr) {
            // A target that is not a class object has no handlers, so found stays false.
            found = target->GetTypeId() == VALUE_TYPE_CLASS &&
                    static_cast<CClassObject*>(target)->FindEventHandler(event->GetName(),
                                                                         &handler) == AW_OK;
        } else if (m_pSession != nullptr) {
            found = m_pSession->FindEventHandler(event->GetName(), &handler) == AW_OK;
        }
        if (!found || handler == nullptr) {
            event->Destroy();
            return AW_OK;
        }
        // When no run can be made, the event is still destroyed before the failure is returned.
        if (NewVM(&vm) != AW_OK) {
            event->Destroy();
            return AW_ERROR_FAILURE;
        }
        vm->SetEntry(handler);
        result = vm->RunHandler(event, target);
    }
    // End of session is passed up without AfterRun.
    if (result == XML_STEP_END_SESSION) {
        return XML_STEP_END_SESSION;
    }
    AfterRun(vm, result);
    return AW_OK;
}
