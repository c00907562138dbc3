// The process-wide host-name resolver: a bounded cache of lookups, one
// background lookup thread, and observers told on their own threads.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <vector>

#include "nimbbase/AWAutoPtr.h"
#include "nimbbase/AWDefines.h"
#include "nimbbase/AWEventQueue.h"
#include "nimbbase/AWInetAddr.h"
#include "nimbbase/AWMutex.h"
#include "nimbbase/AWReferenceControl.h"
#include "nimbbase/AWString.h"
#include "nimbbase/AWTimerQueue.h"

class CAWThread;

// The addresses one host name resolved to, in the order the lookup gave them.
class AW_OS_EXPORT CAWDnsRecord : public CAWReferenceControlT<CAWMutexThread> {
public:
    enum { RSV_IDLE = 0, RSV_PROCESSING = 1, RSV_SUCCESS = 2, RSV_FAILED = 3 };

    explicit CAWDnsRecord(const CAWString& aHostName);
    ~CAWDnsRecord() override;

    // The first address; AW_ERROR_FAILURE when the record holds none (a name
    // that exists without an IPv4 or IPv6 address).
    AwResult GetFirstIPAddr(CAWInetAddr& aAddr) const;
    void GetHostList(std::list<CAWInetAddr>& aList) const;
    const CAWString& GetHostName() const { return m_strHostName; }
    int GetState() const;
    void AddHostent(const CAWInetAddr& aAddr);
    void ClearList();
    void dump() const;

private:
    friend class CAWDnsManager;

    CAWString m_strHostName;
    int m_nState;
    // A background request waits on this record: its end is told to observers.
    bool m_bNotify;
    std::vector<CAWInetAddr> m_Addrs;
    mutable CAWMutexThread m_Mutex;
};

class AW_OS_EXPORT CAWDnsManager : public IAWEvent {
public:
    // Resolves a host name into addresses (port 0): 0, or the lookup's error
    // code.  The default is getaddrinfo with AI_ADDRCONFIG.
    typedef std::function<int(const CAWString& aHost, std::vector<CAWInetAddr>& aAddrs)>
        LookupFunction;

    // Names kept in the cache; the oldest entry makes room for a new one.
    static const size_t kMaxCacheEntries = 1024;
    // Background lookups waiting at once; beyond that a request fails.
    static const size_t kMaxPendingLookups = 1024;

    static CAWDnsManager* Instance();

    CAWDnsManager();
    ~CAWDnsManager() override;

    // AW_OK with aRecord (a reference for the caller) when the cache may be
    // used and holds a resolved record; else AW_ERROR_WOULD_BLOCK while a
    // background lookup runs, the observer being told on aThread (the
    // calling thread when null; an observer registered from a thread the
    // framework does not know is told on the lookup thread);
    // AW_ERROR_FAILURE when it cannot start.
    AwResult AsyncResolve(CAWDnsRecord*& aRecord, const CAWString& aHost,
                          IAWObserver* aObserver = nullptr, int aBypassCache = 0,
                          CAWThread* aThread = nullptr);
    // Looks the name up on the calling thread unless the cache answers.
    AwResult SyncResolve(CAWDnsRecord*& aRecord, const CAWString& aHost, int aBypassCache = 0);
    AwResult RefreshHost(const CAWString& aHost);
    AwResult CancelResolve(IAWObserver* aObserver);
    AwResult IsInObserverList(IAWObserver* aObserver);
    // Stops and joins the lookup thread (after the lookup it is running),
    // then forgets observers, pending lookups and the cache.
    AwResult Shutdown();
    // A null function restores the platform lookup.
    void SetLookupFunction(LookupFunction aLookup);

    // The lookup thread's turn: runs every pending lookup.
    long OnEventFire() override;
    // The manager is posted again and again; it is never disposed of.
    void OnDestorySelf() override;

    class AW_OS_EXPORT CObserverAndListener : public IAWEvent {
    public:
        CObserverAndListener(CAWDnsManager* aManager, IAWObserver* aObserver, CAWThread* aThread,
                             int aResult);
        bool operator==(const CObserverAndListener& aOther) const {
            return m_pObserver == aOther.m_pObserver;
        }
        long OnEventFire() override;

        CAWDnsManager* m_pManager;
        IAWObserver* m_pObserver;
        CAWThread* m_pThread;
        // The thread is found again by its type before anything is posted
        // to it, so a thread that has gone is never touched.
        int m_nThreadType;
        int m_nResult;
    };

private:
    typedef CAWAutoPtr<CAWDnsRecord> RecordPtr;
    struct CacheEntry {
        RecordPtr record;
        std::list<CAWString>::iterator age;
    };

    AwResult FindInCache_l(const CAWString& aHost, CAWDnsRecord*& aRecord);
    int BeginResolve_l(CAWDnsRecord* aRecord);
    void Resolved_l(CAWDnsRecord* aRecord, int aResult, bool aCallback);
    void DoCallback_l(int aResult);
    void CacheStore_l(CAWDnsRecord* aRecord);
    void CacheErase_l(const CAWString& aHost);
    void RemovePending_l(CAWDnsRecord* aRecord);
    int RunLookup(CAWDnsRecord* aRecord, const LookupFunction& aLookup);

    CAWMutexThread m_Mutex;
    std::map<CAWString, CacheEntry> m_Cache;
    std::list<CAWString> m_CacheAge;
    std::list<RecordPtr> m_Pending;
    std::vector<CObserverAndListener> m_Observers;
    CAWThread* m_pThreadDNS;
    CAWThread* m_pThreadNetwork;
    LookupFunction m_Lookup;
    // Set while Shutdown stops the lookup thread: queued turns do nothing.
    bool m_bStopping;
    // Held by the lookup thread for a whole turn, so that Shutdown can wait
    // for a running lookup before the thread is joined.
    CAWMutexThread m_RunMutex;
};
