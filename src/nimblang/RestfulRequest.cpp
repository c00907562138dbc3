/*
 * Runs the host's outgoing HTTP requests. CRestfulRequestManager::CreateRequest gives each request
 * an id, puts it in the table with one extra reference for its time limit, and starts it. Starting
 * schedules the limit on the calling thread's timer queue, then opens a client channel
 * asynchronously. OnConnect sends the method and body, and the first OnReceive posts the response
 * event and disconnects. However the request goes, the limit fires once after three seconds and
 * removes it from the table; removal closes the channel and ends the timer on its own thread,
 * which releases the limit's reference.
 */
#include "nimblang/RestfulRequest.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "nimbbase/AWThreadManager.h"
#include "nimbbase/AWTrace.h"
#include "nimblang/NimbLang.h"

namespace {

// The largest response body a request accepts.
constexpr uint32_t kMaxResponseBody = 0x100000;
// A request ends this long after it started, answered or not.
constexpr int kTimeLimitSeconds = 3;

bool StartsWithNoCase(const CAWString& aText, const char* aPrefix) {
    size_t n = strlen(aPrefix);
    if (aText.size() < n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (tolower(static_cast<unsigned char>(aText.data()[i])) != aPrefix[i]) {
            return false;
        }
    }
    return true;
}

// Runs on the thread whose timer queue holds a request's time limit: cancels
// it there and lets go of the request.  Disposed of unrun (that thread is
// ending and its timer queue with it), it only lets go.
class CEndTimerEvent : public IAWEvent {
public:
    explicit CEndTimerEvent(CRestfulRequest* aRequest) : m_pRequest(aRequest) {}
    long OnEventFire() override {
        // Marks the event as run so that the OnDestorySelf that follows does not release the
        // request a second time.
        m_bFired = true;
        m_pRequest->OnTimerThreadEnd(true);
        return 0;
    }
    void OnDestorySelf() override {
        if (!m_bFired) {
            m_pRequest->OnTimerThreadEnd(false);
        }
        delete this;
    }

private:
    CRestfulRequest* m_pRequest;
    bool m_bFired = false;
};

}  // namespace

// Chooses the client by the url's scheme: TLS for "https://" (and "wss://"),
// plain for "http://" (and "ws://").  Null for any other url.
CAWAutoPtr<IAWHttpClientChannel> MakeClientChannel(const CAWString& aUrl, bool aPrint) {
    // Left null when the url starts with none of the four prefixes.
    CAWAutoPtr<IAWHttpClientChannel> channel;
    if (StartsWithNoCase(aUrl, "https://") || StartsWithNoCase(aUrl, "wss://")) {
        if (aPrint) {
            printf("CRestfulRequest::StartRestfulClient start https\n");
        }
        IAWHttpManager::Instance()->CreateHttpsClient(channel, aUrl);
    } else if (StartsWithNoCase(aUrl, "http://") || StartsWithNoCase(aUrl, "ws://")) {
        if (aPrint) {
            printf("CRestfulRequest::StartRestfulClient start http\n");
        }
        IAWHttpManager::Instance()->CreateHttpClient(channel, aUrl);
    }
    return channel;
}

CRestfulRequest::CRestfulRequest(INimbLangHost* aHost, CRestfulRequestManager* aManager,
                                 int32_t aId, const CAWString& aMethod, const CAWString& aUrl,
                                 const CAWString& aData, const CAWString& aUser,
                                 const CAWString& aPassword, const CAWString& aResponseEvent,
                                 int64_t aSessionId, uint64_t aObjectId)
    : m_pHost(aHost),
      m_pManager(aManager),
      m_nId(aId),
      m_strMethod(aMethod),
      m_strUrl(aUrl),
      m_strData(aData),
      m_strUser(aUser),
      m_strPassword(aPassword),
      m_strResponseEvent(aResponseEvent),
      m_nSessionId(aSessionId),
      m_nObjectId(aObjectId) {}

CRestfulRequest::~CRestfulRequest() = default;

unsigned long CRestfulRequest::AddReference() {
    return static_cast<unsigned long>(++m_nRefs);
}

unsigned long CRestfulRequest::ReleaseReference() {
    long left = --m_nRefs;
    if (left == 0) {
        delete this;
    }
    return static_cast<unsigned long>(left);
}

int CRestfulRequest::StartRestfulClient() {
    CAWThread* thread = CAWThreadManager::Instance()->GetThread(AW_THREAD_CURRENT);
    // The limit is scheduled before any channel exists, so a failure here leaves nothing open;
    // Forget clears the timer's scheduled mark. A count of 1 makes it fire once, three seconds on.
    if (m_Timer.Schedule(this, CAWTimeValue(kTimeLimitSeconds, 0), 1) != AW_OK) {
        m_Timer.Forget();
        return AW_ERROR_FAILURE;
    }
    // The thread's id, object and type are kept so that EndTimer can tell whether it runs on that
    // thread and whether that thread still exists; m_nTimerThreadId stays 0 unless the schedule
    // succeeded.
    m_nTimerThreadId = CAWThreadManager::GetThreadSelfId();
    m_pTimerThread = thread;
    m_nTimerThreadType = thread != nullptr ? thread->GetThreadType() : 0;

    CAWAutoPtr<IAWHttpClientChannel> channel = MakeClientChannel(m_strUrl, true);
    // An unsupported scheme still returns success: no event ever comes, and the time limit removes
    // the request.
    if (channel.Get() == nullptr) {
        return AW_OK;
    }
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Channel = channel;
    }
    // Credentials are set only when both user and password are non-empty.
    if (!m_strUser.empty() && !m_strPassword.empty()) {
        channel->SetAuth(m_strUser, m_strPassword);
    }
    // The open's outcome arrives later in OnConnect, with this request as the sink.
    channel->AsyncOpen(this);
    return AW_OK;
}

void CRestfulRequest::OnConnect(AwResult aReason, IAWHttpClientChannel* aChannel) {
    if (aReason != AW_OK) {
        printf("OnConnect error\n");
        return;
    }
    {
        std::lock_guard<std::mutex> g(m_Lock);
        // A request already ended (by Close or by a taken response), or a callback from a channel
        // it no longer holds, sends nothing.
        if (m_bEnded || m_Channel.Get() != aChannel) {
            return;
        }
    }
    // Caps the response body at kMaxResponseBody (1 MiB); if the channel refuses the cap, the
    // request is closed and sends nothing.
    uint32_t limit = kMaxResponseBody;
    AwResult rv = aChannel->SetOption(AW_OPT_HTTP_MAX_RESPONSE_BODY, &limit);
    if (rv != AW_OK) {
        AW_FATAL_TRACE("CRestfulRequest::OnConnect(), SetOption() Failed, "
                       << "cmResult = " << rv);
        Close();
        return;
    }
    if (aChannel->SetMethod(m_strMethod) != AW_OK) {
        AW_FATAL_TRACE("CRestfulRequest::OnConnect http method error");
        return;
    }
    CAWTransportParameter param;
    if (!m_strData.empty()) {
        CAWMessageBlock block(m_strData.size(), m_strData.data(), 0, m_strData.size());
        rv = aChannel->SendData(block, &param);
        if (rv != AW_OK) {
            AW_FATAL_TRACE("CRestfulRequestHttpConnector::SendData() Failed, "
                           << "cmResult = " << rv);
        }
    } else {
        // With no data, a zero-length block goes in its place, so SendData is called in either
        // case.
        CAWMessageBlock block(0, "", 0, 0);
        rv = aChannel->SendData(block, &param);
        if (rv != AW_OK) {
            AW_FATAL_TRACE("CRestfulRequestHttpConnector::OnConnect() Failed, "
                           << "cmResult = " << rv);
        }
    }
}

void CRestfulRequest::OnReceive(CAWMessageBlock& aData, IAWTransport*, CAWTransportParameter*) {
    CAWAutoPtr<IAWHttpClientChannel> channel;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        if (m_bEnded || m_Channel.Get() == nullptr) {
            return;
        }
        // A channel that cannot report a status yields no event and leaves the request to its time
        // limit.
        long status = 0;
        if (m_Channel->GetResponseStatus(&status) != AW_OK) {
            return;
        }
        // The body becomes "eventdata" and the status its decimal text in "status": a 404 response
        // posts status "404". The event's data block is empty.
        CAWString text = aData.FlattenChained();
        char code[32];
        snprintf(code, sizeof(code), "%ld", status);
        XMLParams params;
        params.AddParam("eventdata", text);
        params.AddParam("status", code);
        CAWMessageBlock empty(0, "", 0, 0);
        // Posted under the lock: the time limit, which takes it to end the
        // request, either comes before (no event) or after the event.
        m_pHost->PostXmlEvent(m_nSessionId, m_nObjectId, m_strResponseEvent, &params, &empty);
        // Only the first response counts; the connection is done.  The
        // request itself leaves the table with its time limit, on the
        // thread that owns that timer.
        m_bEnded = true;
        // The channel is taken out under the lock and disconnected outside it.
        channel = m_Channel;
        m_Channel = nullptr;
    }
    channel->Disconnect(AW_OK);
}

void CRestfulRequest::OnSend(IAWTransport*, CAWTransportParameter*) {}

// Drops the request's hold on the channel. m_bEnded stays as it is, but with no channel a later
// OnReceive returns at once.
void CRestfulRequest::OnDisconnect(long, IAWTransport*) {
    CAWAutoPtr<IAWHttpClientChannel> channel;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        channel = m_Channel;
        m_Channel = nullptr;
    }
    if (channel.Get() != nullptr) {
        channel->Disconnect(AW_OK);
    }
}

// Runs on the thread that scheduled the limit. m_pManager is null once the request has left the
// table, so a late fire does nothing.
void CRestfulRequest::OnTimer(CAWTimerWrapperID*) {
    CRestfulRequestManager* manager = m_pManager.load();
    if (manager != nullptr) {
        manager->RemoveRequest(static_cast<uint32_t>(m_nId));
    }
}

// Sets m_bEnded under the same lock that OnConnect and OnReceive check it under, so neither sends
// nor posts afterwards.
void CRestfulRequest::Close() {
    CAWAutoPtr<IAWHttpClientChannel> channel;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_bEnded = true;
        channel = m_Channel;
        m_Channel = nullptr;
    }
    if (channel.Get() != nullptr) {
        channel->Disconnect(AW_OK);
    }
}

void CRestfulRequest::EndTimer() {
    // 0 means the limit was never scheduled or has already been ended, so the limit's reference is
    // released at most once.
    if (m_nTimerThreadId == 0) {
        return;
    }
    if (CAWThreadManager::GetThreadSelfId() == m_nTimerThreadId) {
        m_Timer.Cancel();
        m_nTimerThreadId = 0;
        ReleaseReference();
        return;
    }
    // The timer queue belongs to its thread: the time limit is cancelled
    // there, or forgotten when that thread has gone.
    CAWThread* thread = CAWThreadManager::Instance()->GetThread(m_nTimerThreadType);
    // The thread found by type must be the very object recorded at start. A different or missing
    // thread means the original has gone, and the timer is only forgotten.
    IAWEventQueue* queue = thread == m_pTimerThread && thread != nullptr
                               ? thread->GetEventQueue()
                               : nullptr;
    if (queue != nullptr) {
        // A disposed event lets go of the request itself.
        queue->PostEvent(new CEndTimerEvent(this));
        return;
    }
    OnTimerThreadEnd(false);
}

void CRestfulRequest::OnTimerThreadEnd(bool aOnItsThread) {
    if (aOnItsThread) {
        m_Timer.Cancel();
    } else {
        m_Timer.Forget();
    }
    m_nTimerThreadId = 0;
    ReleaseReference();
}

CRestfulRequestManager::CRestfulRequestManager(INimbLangHost* aHost) : m_pHost(aHost) {}

CRestfulRequestManager::~CRestfulRequestManager() {
    StopAll();
}

// Removes each id through the same path as a time limit, so every request is closed and its timer
// ended.
void CRestfulRequestManager::StopAll() {
    for (uint32_t id : m_Requests.Ids()) {
        RemoveRequest(id);
    }
}

int CRestfulRequestManager::CreateRequest(const CAWString& aMethod, const CAWString& aUrl,
                                          const CAWString& aData, const CAWString& aUser,
                                          const CAWString& aPassword,
                                          const CAWString& aResponseEvent, int64_t aSessionId,
                                          uint64_t aObjectId) {
    // An id of 0 means the table has none left.
    uint32_t id = m_Requests.AllocId();
    if (id == 0) {
        return AW_ERROR_FAILURE;
    }
    CRestfulRequest* request = new (std::nothrow)
        CRestfulRequest(m_pHost, this, static_cast<int32_t>(id), aMethod, aUrl, aData, aUser,
                        aPassword, aResponseEvent, aSessionId, aObjectId);
    if (request == nullptr) {
        m_Requests.FreeId(id);
        return AW_ERROR_FAILURE;
    }
    // A reference for the scheduled time limit.
    request->AddReference();
    // In the table before it starts, so that a callback or the time limit
    // always finds it.
    m_Requests.Insert(id, request);
    // On failure the limit's reference is released here, since no timer will release it.
    // RemoveRequest's EndTimer then finds m_nTimerThreadId still 0 and releases nothing more.
    if (request->StartRestfulClient() != AW_OK) {
        request->ReleaseReference();  // no time limit runs
        RemoveRequest(id);
        return AW_ERROR_FAILURE;
    }
    return AW_OK;
}

int CRestfulRequestManager::RemoveRequest(uint32_t aId) {
    // Clearing m_pManager first stops a limit that fires meanwhile from removing the request
    // again. Close then stops any event, and EndTimer gives up the limit's reference.
    const bool removed = m_Requests.Remove(aId, [](CRestfulRequest* aRequest) {
        aRequest->m_pManager.store(nullptr);
        aRequest->Close();
        aRequest->EndTimer();
    });
    return removed ? AW_OK : AW_ERROR_FAILURE;
}

size_t CRestfulRequestManager::GetRequestCount() {
    return m_Requests.Count();
}

// Maps the page's "method", "url", "requestdata", "username", "password" and "responseevent"
// params onto one new request. Null params start nothing.
int CNimbLang::HandleHttpRequest(int64_t aSessionId, uint64_t aObjectId, const CAWString&,
                                 XMLParams* aParams, CAWMessageBlock*) {
    if (aParams == nullptr) {
        return AW_ERROR_FAILURE;
    }
    return GetRequestManager().CreateRequest(
        aParams->GetParam("method"), aParams->GetParam("url"), aParams->GetParam("requestdata"),
        aParams->GetParam("username"), aParams->GetParam("password"),
        aParams->GetParam("responseevent"), aSessionId, aObjectId);
}
