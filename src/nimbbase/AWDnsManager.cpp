/*
 * Resolves host names for the process and keeps the answers in a bounded cache keyed by name, with
 * a list of names in storage order. Background requests go into the pending list, and one lazily
 * created task thread runs them: the manager posts itself to that thread, and each turn runs every
 * pending lookup. SyncResolve runs its lookup on the caller's thread but puts the record in the
 * same pending list, so background requests for that name join it. Each result is stored in the
 * cache and told to every registered observer, either directly or by a CObserverAndListener posted
 * to the observer's thread. Methods ending in _l expect m_Mutex held, and lookups always run with
 * it released.
 */
#include "nimbbase/AWDnsManager.h"

#include <cstdio>
#include <cstring>
#include <netdb.h>

#include "nimbbase/AWCleanUp.h"
#include "nimbbase/AWThread.h"
#include "nimbbase/AWThreadManager.h"
#include "nimbbase/AWTrace.h"

namespace {

// Appends only IPv4 and IPv6 results to aAddrs and never clears it first; any other family, or an
// entry too short for its family, is skipped. A nonzero getaddrinfo code is returned as it is,
// with nothing appended.
int PlatformLookup(const CAWString& aHost, std::vector<CAWInetAddr>& aAddrs) {
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(aHost.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        return rc;
    }
    for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(sockaddr_in)) {
            aAddrs.push_back(CAWInetAddr(reinterpret_cast<const sockaddr_in*>(p->ai_addr)));
        } else if (p->ai_family == AF_INET6 && p->ai_addrlen >= sizeof(sockaddr_in6)) {
            aAddrs.push_back(CAWInetAddr(reinterpret_cast<const sockaddr_in6*>(p->ai_addr)));
        }
    }
    // Reached only when getaddrinfo succeeded, so res is a list it allocated.
    freeaddrinfo(res);
    return 0;
}

// True only when aThread is the thread running this call, compared by thread id.
bool IsCallingThread(CAWThread* aThread) {
    return aThread != nullptr && aThread->GetThreadId() == CAWThreadManager::GetThreadSelfId();
}

}  // namespace

// ---------------------------------------------------------------------------
// CAWDnsRecord

CAWDnsRecord::CAWDnsRecord(const CAWString& aHostName)
    : m_strHostName(aHostName), m_nState(RSV_IDLE), m_bNotify(false) {}

CAWDnsRecord::~CAWDnsRecord() = default;

// Reads under the record's mutex, because RunLookup swaps the list from the lookup thread.
AwResult CAWDnsRecord::GetFirstIPAddr(CAWInetAddr& aAddr) const {
    CAWMutexGuardT<CAWMutexThread> guard(m_Mutex);
    if (m_Addrs.empty()) {
        return AW_ERROR_FAILURE;
    }
    aAddr = m_Addrs.front();
    return AW_OK;
}

void CAWDnsRecord::GetHostList(std::list<CAWInetAddr>& aList) const {
    CAWMutexGuardT<CAWMutexThread> guard(m_Mutex);
    aList.insert(aList.end(), m_Addrs.begin(), m_Addrs.end());
}

// Locked because the manager writes the state from whichever thread ran the lookup.
int CAWDnsRecord::GetState() const {
    CAWMutexGuardT<CAWMutexThread> guard(m_Mutex);
    return m_nState;
}

void CAWDnsRecord::AddHostent(const CAWInetAddr& aAddr) {
    CAWMutexGuardT<CAWMutexThread> guard(m_Mutex);
    m_Addrs.push_back(aAddr);
}

void CAWDnsRecord::ClearList() {
    CAWMutexGuardT<CAWMutexThread> guard(m_Mutex);
    m_Addrs.clear();
}

void CAWDnsRecord::dump() const {
    CAWMutexGuardT<CAWMutexThread> guard(m_Mutex);
    for (const CAWInetAddr& a : m_Addrs) {
        printf("CAWDnsRecord::dump %s\n", a.GetIpDisplayName().c_str());
    }
}

// ---------------------------------------------------------------------------
// CAWDnsManager::CObserverAndListener

CAWDnsManager::CObserverAndListener::CObserverAndListener(CAWDnsManager* aManager,
                                                          IAWObserver* aObserver,
                                                          CAWThread* aThread, int aResult)
    : m_pManager(aManager),
      m_pObserver(aObserver),
      m_pThread(aThread),
      m_nThreadType(aThread != nullptr ? aThread->GetThreadType() : -1),
      m_nResult(aResult) {}

// Runs on the observer's own thread, where DoCallback_l posted it, and hands the observer a
// pointer to the copied result code.
long CAWDnsManager::CObserverAndListener::OnEventFire() {
    // The observer may have been cancelled after this event was posted.
    if (m_pManager->IsInObserverList(m_pObserver) == AW_OK) {
        m_pObserver->OnObserve("DnsManager", &m_nResult);
    }
    return AW_OK;
}

// ---------------------------------------------------------------------------
// CAWDnsManager

CAWDnsManager* CAWDnsManager::Instance() {
    return CAWSingletonT<CAWDnsManager>::Instance();
}

// Starts with no lookup thread; BeginResolve_l creates one when a request first needs it.
CAWDnsManager::CAWDnsManager()
    : m_pThreadDNS(nullptr),
      m_pThreadNetwork(CAWThreadManager::Instance()->GetThread(AW_THREAD_NETWORK)),
      m_Lookup(PlatformLookup),
      m_bStopping(false) {}

CAWDnsManager::~CAWDnsManager() {
    Shutdown();
}

void CAWDnsManager::SetLookupFunction(LookupFunction aLookup) {
    CAWMutexGuardT<CAWMutexThread> guard(m_Mutex);
    // An empty function is replaced by the platform lookup, so m_Lookup is always callable.
    m_Lookup = aLookup ? std::move(aLookup) : LookupFunction(PlatformLookup);
}

// Only a successful record is returned, and it carries a new reference that the caller must
// release. A cached failure gives AW_ERROR_FAILURE, and any other state gives AW_ERROR_UNEXPECTED.
AwResult CAWDnsManager::FindInCache_l(const CAWString& aHost, CAWDnsRecord*& aRecord) {
    auto it = m_Cache.find(aHost);
    if (it == m_Cache.end()) {
        return AW_ERROR_NOT_FOUND;
    }
    switch (it->second.record->GetState()) {
        case CAWDnsRecord::RSV_SUCCESS:
            aRecord = it->second.record.Get();
            aRecord->AddReference();
            return AW_OK;
        case CAWDnsRecord::RSV_FAILED:
            return AW_ERROR_FAILURE;
        default:
            return AW_ERROR_UNEXPECTED;
    }
}

// Removes the name from both the map and the age list, so the two always hold the same names.
void CAWDnsManager::CacheErase_l(const CAWString& aHost) {
    auto it = m_Cache.find(aHost);
    if (it != m_Cache.end()) {
        m_CacheAge.erase(it->second.age);
        m_Cache.erase(it);
    }
}

// Storing a name again first drops its old entry, so the name moves to the newest end of the age
// list. With 1024 names held, storing a 1025th evicts the name at the front, which is the oldest
// stored.
void CAWDnsManager::CacheStore_l(CAWDnsRecord* aRecord) {
    CacheErase_l(aRecord->GetHostName());
    while (m_Cache.size() >= kMaxCacheEntries && !m_CacheAge.empty()) {
        // Passes a copy, so the argument does not refer into the list element that the call
        // erases.
        CacheErase_l(CAWString(m_CacheAge.front()));
    }
    m_CacheAge.push_back(aRecord->GetHostName());
    CacheEntry entry;
    entry.record = aRecord;
    entry.age = std::prev(m_CacheAge.end());
    m_Cache[aRecord->GetHostName()] = entry;
}

void CAWDnsManager::RemovePending_l(CAWDnsRecord* aRecord) {
    for (auto it = m_Pending.begin(); it != m_Pending.end(); ++it) {
        if (it->Get() == aRecord) {
            m_Pending.erase(it);
            return;
        }
    }
}

// Returns 0 when the request is queued or joins a pending lookup for the same name; in that case
// aRecord itself is not queued. Returns -1 when 1024 lookups are already pending, or when the
// thread cannot be created or the post is refused. On -1 the record is not left in the pending
// list.
int CAWDnsManager::BeginResolve_l(CAWDnsRecord* aRecord) {
    for (const RecordPtr& p : m_Pending) {
        if (p->GetHostName() == aRecord->GetHostName()) {
            // The lookup under way serves this request too, also when it
            // runs on a SyncResolve caller's thread.
            p->m_bNotify = true;
            return 0;
        }
    }
    if (m_Pending.size() >= kMaxPendingLookups) {
        AW_ERROR_TRACE("CAWDnsManager::BeginResolve_l, "
                       << static_cast<unsigned long>(m_Pending.size())
                       << " lookups pending, refusing " << aRecord->GetHostName());
        return -1;
    }
    aRecord->m_bNotify = true;
    m_Pending.push_back(RecordPtr(aRecord));
    if (m_pThreadDNS == nullptr) {
        CAWThread* thread = nullptr;
        if (CAWThreadManager::Instance()->CreateUserTaskThread(
                thread, CAWThreadManager::TF_JOINABLE, 0) != AW_OK ||
            thread == nullptr) {
            RemovePending_l(aRecord);
            return -1;
        }
        m_pThreadDNS = thread;
    }
    IAWEventQueue* queue = m_pThreadDNS->GetEventQueue();
    // Each successful post gives the thread one more turn. A refused post disposes of the manager
    // through its OnDestorySelf, which does nothing.
    if (queue == nullptr || queue->PostEvent(this, IAWEventQueue::EPRIORITY_NORMAL) != AW_OK) {
        RemovePending_l(aRecord);
        return -1;
    }
    return 0;
}

// The local reference keeps the record alive while it moves from the pending list into the cache.
// The state is set before the record is cached, so FindInCache_l sees the final state. A failure
// is cached too, and until the name is resolved again FindInCache_l answers AW_ERROR_FAILURE for
// it.
void CAWDnsManager::Resolved_l(CAWDnsRecord* aRecord, int aResult, bool aCallback) {
    RecordPtr hold(aRecord);
    {
        CAWMutexGuardT<CAWMutexThread> guard(aRecord->m_Mutex);
        aRecord->m_nState = aResult != 0 ? CAWDnsRecord::RSV_FAILED : CAWDnsRecord::RSV_SUCCESS;
    }
    CacheStore_l(aRecord);
    RemovePending_l(aRecord);
    if (aCallback) {
        DoCallback_l(aResult);
    }
}

// Works from a copy of the observers, because m_Mutex is released during the callbacks and the
// list may change meanwhile. The lock is retaken before returning, so the caller's guard still
// finds it held.
void CAWDnsManager::DoCallback_l(int aResult) {
    if (m_Observers.empty()) {
        return;
    }
    std::vector<CObserverAndListener> observers(m_Observers);
    m_Mutex.UnLock();
    for (const CObserverAndListener& entry : observers) {
        CAWThread* thread = entry.m_pThread;
        // A thread with no live match for its type, or one replaced by another thread of that
        // type, is skipped without being touched.
        if (thread != nullptr &&
            CAWThreadManager::Instance()->GetThread(entry.m_nThreadType) != thread) {
            continue;  // the observer's thread has ended
        }
        if (thread == nullptr || IsCallingThread(thread)) {
            // An earlier callback may have cancelled this observer.
            if (IsInObserverList(entry.m_pObserver) == AW_OK) {
                int result = aResult;
                entry.m_pObserver->OnObserve("DnsManager", &result);
            }
            continue;
        }
        IAWEventQueue* queue = thread->GetEventQueue();
        if (queue != nullptr) {
            // A failed allocation silently skips this observer, and a refused post disposes of the
            // event.
            CObserverAndListener* ev =
                new (std::nothrow) CObserverAndListener(this, entry.m_pObserver, thread, aResult);
            if (ev != nullptr) {
                queue->PostEvent(ev, IAWEventQueue::EPRIORITY_NORMAL);
            }
        }
    }
    m_Mutex.Lock();
}

// The record's list is replaced in one step, so that a holder of the record
// never sees it half filled while it is looked up again.
int CAWDnsManager::RunLookup(CAWDnsRecord* aRecord, const LookupFunction& aLookup) {
    std::vector<CAWInetAddr> addrs;
    int rc = aLookup(aRecord->GetHostName(), addrs);
    // Only IPv4 and IPv6 addresses are kept, each with port 0. A failed lookup swaps in an empty
    // list, so the record then holds no addresses.
    std::vector<CAWInetAddr> usable;
    if (rc == 0) {
        for (CAWInetAddr& a : addrs) {
            if (a.GetType() == AF_INET || a.GetType() == AF_INET6) {
                a.SetPort(0);
                usable.push_back(a);
            }
        }
    }
    {
        CAWMutexGuardT<CAWMutexThread> guard(aRecord->m_Mutex);
        aRecord->m_Addrs.swap(usable);
    }
    if (rc == 0) {
        aRecord->dump();
    }
    return rc;
}

// A cache hit returns AW_OK at once, and no observer is registered. Observers are not tied to a
// name: each registered one hears every completed background lookup until CancelResolve or
// Shutdown removes it. Registration happens while m_Mutex is still held, so the lookup thread
// cannot report this lookup before the observer is in the list.
AwResult CAWDnsManager::AsyncResolve(CAWDnsRecord*& aRecord, const CAWString& aHost,
                                     IAWObserver* aObserver, int aBypassCache, CAWThread* aThread) {
    CAWMutexGuardT<CAWMutexThread> guard(m_Mutex);
    if (aBypassCache == 0) {
        CAWDnsRecord* found = nullptr;
        if (FindInCache_l(aHost, found) == AW_OK) {
            aRecord = found;
            return AW_OK;
        }
    }
    RecordPtr record(new CAWDnsRecord(aHost));
    if (BeginResolve_l(record.Get()) != 0) {
        // Caches a failed record so the name's state is recorded, and tells no observer.
        Resolved_l(record.Get(), -1, false);
        return AW_ERROR_FAILURE;
    }
    if (aObserver != nullptr) {
        bool known = false;
        for (const CObserverAndListener& o : m_Observers) {
            if (o.m_pObserver == aObserver) {
                known = true;
                break;
            }
        }
        // Each observer is held once, and its first registration decides the thread it is told on.
        if (!known) {
            CAWThread* thread =
                aThread ? aThread : CAWThreadManager::Instance()->GetThread(AW_THREAD_CURRENT);
            m_Observers.push_back(CObserverAndListener(this, aObserver, thread, 0));
        }
    }
    return AW_ERROR_WOULD_BLOCK;
}

// On failure no record is handed out, and the failure stays cached. On success the caller receives
// a reference.
AwResult CAWDnsManager::SyncResolve(CAWDnsRecord*& aRecord, const CAWString& aHost,
                                    int aBypassCache) {
    CAWMutexGuardT<CAWMutexThread> guard(m_Mutex);
    if (aBypassCache == 0) {
        CAWDnsRecord* found = nullptr;
        if (FindInCache_l(aHost, found) == AW_OK) {
            aRecord = found;
            return AW_OK;
        }
    }
    RecordPtr record;
    for (auto it = m_Pending.begin(); it != m_Pending.end(); ++it) {
        // A record whose lookup already runs elsewhere is left to it: two
        // lookups must not fill one record.
        if ((*it)->GetHostName() == aHost && (*it)->GetState() != CAWDnsRecord::RSV_PROCESSING) {
            record = *it;
            m_Pending.erase(it);
            break;
        }
    }
    if (record.Get() == nullptr) {
        // A record already being looked up by another caller or by the lookup thread is not
        // reused; this call then runs a second lookup for the name in a fresh record.
        record = new CAWDnsRecord(aHost);
    }
    // At the front, so that background requests for the name join this lookup.
    m_Pending.push_front(record);
    {
        CAWMutexGuardT<CAWMutexThread> rguard(record->m_Mutex);
        // PROCESSING makes the lookup thread's OnEventFire skip this record while its mutex is
        // released.
        record->m_nState = CAWDnsRecord::RSV_PROCESSING;
    }
    // Copied under the lock, so a SetLookupFunction call during the lookup does not change the
    // function in use.
    LookupFunction lookup = m_Lookup;
    m_Mutex.UnLock();
    int rc = RunLookup(record.Get(), lookup);
    m_Mutex.Lock();
    // Observers hear of it when a background request joined this lookup.
    Resolved_l(record.Get(), rc, record->m_bNotify);
    if (rc != 0) {
        return AW_ERROR_FAILURE;
    }
    aRecord = record.Get();
    aRecord->AddReference();
    return AW_OK;
}

// Reuses a cached record, so holders of it see the new addresses when RunLookup swaps them in. It
// is erased from the cache first, so FindInCache_l misses the name until the new result is stored.
// IDLE lets the lookup thread pick it up. If a lookup for the name is already pending, the request
// joins that one instead.
AwResult CAWDnsManager::RefreshHost(const CAWString& aHost) {
    CAWMutexGuardT<CAWMutexThread> guard(m_Mutex);
    RecordPtr record;
    auto it = m_Cache.find(aHost);
    if (it != m_Cache.end()) {
        record = it->second.record;
        CacheErase_l(aHost);
        CAWMutexGuardT<CAWMutexThread> rguard(record->m_Mutex);
        record->m_nState = CAWDnsRecord::RSV_IDLE;
    } else {
        record = new CAWDnsRecord(aHost);
    }
    if (BeginResolve_l(record.Get()) != 0) {
        Resolved_l(record.Get(), -1, false);
        return AW_ERROR_FAILURE;
    }
    return AW_ERROR_WOULD_BLOCK;
}

// Removes only the registration itself. Events already posted for this observer check
// IsInObserverList when they fire, and so do nothing.
AwResult CAWDnsManager::CancelResolve(IAWObserver* aObserver) {
    CAWMutexGuardT<CAWMutexThread> guard(m_Mutex);
    for (auto it = m_Observers.begin(); it != m_Observers.end(); ++it) {
        if (it->m_pObserver == aObserver) {
            m_Observers.erase(it);
            return AW_OK;
        }
    }
    return AW_ERROR_NOT_FOUND;
}

AwResult CAWDnsManager::IsInObserverList(IAWObserver* aObserver) {
    CAWMutexGuardT<CAWMutexThread> guard(m_Mutex);
    for (const CObserverAndListener& o : m_Observers) {
        if (o.m_pObserver == aObserver) {
            return AW_OK;
        }
    }
    return AW_ERROR_NOT_FOUND;
}

// Every queued turn drains the whole pending list, so later turns usually find nothing to do.
// m_RunMutex stays held for the whole turn; holding it is how Shutdown waits for the end of a
// running lookup. m_bStopping is checked before each lookup, so a stopping manager ends the turn
// early.
long CAWDnsManager::OnEventFire() {
    CAWMutexGuardT<CAWMutexThread> run(m_RunMutex);
    CAWMutexGuardT<CAWMutexThread> guard(m_Mutex);
    while (!m_bStopping) {
        RecordPtr record;
        for (const RecordPtr& p : m_Pending) {
            // Takes the first record not already being looked up, skipping ones SyncResolve is
            // running on another thread.
            if (p->GetState() != CAWDnsRecord::RSV_PROCESSING) {
                record = p;
                break;
            }
        }
        if (record.Get() == nullptr) {
            break;
        }
        {
            CAWMutexGuardT<CAWMutexThread> rguard(record->m_Mutex);
            record->m_nState = CAWDnsRecord::RSV_PROCESSING;
        }
        LookupFunction lookup = m_Lookup;
        m_Mutex.UnLock();
        int rc = RunLookup(record.Get(), lookup);
        m_Mutex.Lock();
        Resolved_l(record.Get(), rc, true);
    }
    return AW_OK;
}

void CAWDnsManager::OnDestorySelf() {}

// The thread pointer is taken out under the lock, so no new request can post to it. m_bStopping
// makes every later turn return at once. Clearing it at the end lets the manager be used again,
// and a later request then creates a new lookup thread.
AwResult CAWDnsManager::Shutdown() {
    CAWThread* thread = nullptr;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Mutex);
        thread = m_pThreadDNS;
        m_pThreadDNS = nullptr;
        m_bStopping = true;
    }
    if (thread != nullptr) {
        thread->Stop();
        // Wait for a lookup in progress; the turns still queued end at once.
        { CAWMutexGuardT<CAWMutexThread> run(m_RunMutex); }
        // A thread still running after the join deletes itself when it ends.
        thread->Join();
        thread->Destory(0);
    }
    CAWMutexGuardT<CAWMutexThread> guard(m_Mutex);
    m_Observers.clear();
    m_Pending.clear();
    m_Cache.clear();
    m_CacheAge.clear();
    m_bStopping = false;
    return AW_OK;
}
