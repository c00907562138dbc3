// The host's HTTP requests: "restful.HttpRequest" sends one request and the
// first response reaches the page as an event; a request that fails in any
// way produces no event.  Each request in flight is a CRestfulRequest in the
// table of the CRestfulRequestManager.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "httpweave/AWHttpManager.h"
#include "nimbbase/AWThread.h"
#include "nimbbase/AWTimerWrapperID.h"
#include "nimblang/IdTable.h"
#include "nimblang/NimbLangHost.h"

class CRestfulRequestManager;

// A client channel for the url, chosen by its scheme: TLS for "https://" and
// "wss://", plain for "http://" and "ws://" (any case); null for any other
// url.  aPrint writes the request's console line about the choice.
CAWAutoPtr<IAWHttpClientChannel> MakeClientChannel(const CAWString& aUrl, bool aPrint);

// One request.  Reference counted: the manager's table holds one reference,
// the HTTP channel holds one while it may call the request, so that the
// request outlives a callback that runs while its time limit removes it.
class CRestfulRequest : public IAWChannelSink,
                        public CAWTimerWrapperIDSink,
                        public IAWReferenceControl {
public:
    CRestfulRequest(INimbLangHost* aHost, CRestfulRequestManager* aManager, int32_t aId,
                    const CAWString& aMethod, const CAWString& aUrl, const CAWString& aData,
                    const CAWString& aUser, const CAWString& aPassword,
                    const CAWString& aResponseEvent, int64_t aSessionId, uint64_t aObjectId);

    unsigned long AddReference() override;
    unsigned long ReleaseReference() override;

    // Schedules the time limit on the calling thread's timer queue, then
    // opens the channel.  0, or 10001 when the calling thread has no timer
    // queue (the request could never end).
    int StartRestfulClient();

    // IAWChannelSink
    void OnConnect(AwResult aReason, IAWHttpClientChannel* aChannel) override;
    void OnReceive(CAWMessageBlock& aData, IAWTransport* aTrptId,
                   CAWTransportParameter* aPara = nullptr) override;
    void OnSend(IAWTransport* aTrptId, CAWTransportParameter* aPara = nullptr) override;
    void OnDisconnect(long aReason, IAWTransport* aTrptId) override;

    // CAWTimerWrapperIDSink: the time limit; removes the request.
    void OnTimer(CAWTimerWrapperID* aId) override;

    int32_t GetId() const { return m_nId; }
    // Ends the time limit on its own thread (aOnItsThread) or forgets it
    // when that thread is ending, and lets go of the time limit's reference.
    void OnTimerThreadEnd(bool aOnItsThread);

private:
    friend class CRestfulRequestManager;
    ~CRestfulRequest() override;

    // Ends the request for good: no event after this, the connection closes.
    void Close();
    // Cancels the time limit on its own thread; elsewhere it only forgets
    // it (the manager's clean-up when that thread has gone).
    void EndTimer();

    class CLimitTimer : public CAWTimerWrapperID {
    public:
        void Forget() { m_bScheduled = 0; }
    };

    INimbLangHost* m_pHost;
    // Cleared when the request leaves the table.
    std::atomic<CRestfulRequestManager*> m_pManager;
    const int32_t m_nId;
    const CAWString m_strMethod;
    const CAWString m_strUrl;
    const CAWString m_strData;
    const CAWString m_strUser;
    const CAWString m_strPassword;
    const CAWString m_strResponseEvent;
    const int64_t m_nSessionId;
    const uint64_t m_nObjectId;

    std::mutex m_Lock;  // the channel and the ended flag
    CAWAutoPtr<IAWHttpClientChannel> m_Channel;
    bool m_bEnded = false;

    CLimitTimer m_Timer;
    // The thread whose timer queue holds the time limit.
    unsigned long m_nTimerThreadId = 0;
    CAWThread* m_pTimerThread = nullptr;
    int m_nTimerThreadType = 0;

    std::atomic<long> m_nRefs{0};
};

class CRestfulRequestManager {
public:
    explicit CRestfulRequestManager(INimbLangHost* aHost);
    virtual ~CRestfulRequestManager();

    // Ends every request (the host's stop, before the engine goes): no event
    // after this.
    void StopAll();

    // 0 when the request was started; 10001 when no id, no memory or no
    // timer queue was left.
    int CreateRequest(const CAWString& aMethod, const CAWString& aUrl, const CAWString& aData,
                      const CAWString& aUser, const CAWString& aPassword,
                      const CAWString& aResponseEvent, int64_t aSessionId, uint64_t aObjectId);
    // 0, or 10001 when the id is not in the table.
    int RemoveRequest(uint32_t aId);
    size_t GetRequestCount();

private:
    INimbLangHost* m_pHost;
    CIdTable<CRestfulRequest> m_Requests;
};
