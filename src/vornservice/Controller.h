// The shutdown listener: UDP on 127.0.0.1 port 33333, on a network thread of
// its own.  A datagram that starts with the guard number asks every local
// process to stop (type 60), waits until all of them have gone or a bounded
// time has passed, answers "ok" to every sender of such a datagram, closes
// the service-address memory, ends the processes that were connected and
// that this node started, and ends the service.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "netweave/AWTransport.h"
#include "nimbbase/AWAutoPtr.h"
#include "nimbbase/AWMutex.h"
#include "nimbbase/AWString.h"
#include "nimbbase/AWTimeValue.h"
#include "nimbbase/AWTimerWrapperID.h"

class CVornServer;
class CAWThread;

class CController : public IAWAcceptorConnectorSink,
                    public IAWTransportSink,
                    public CAWTimerWrapperIDSink {
public:
    // How long a shutdown waits for processes that ignore type 60.
    static constexpr int kDefaultStopWaitMs = 10000;

    explicit CController(CVornServer* aServer);
    ~CController() override;

    long Listen(const char* aIp, uint16_t aPort);
    long Close(long aReason);

    void OnConnectIndication(long aReason, IAWTransport* aTrpt,
                             IAWAcceptorConnectorId* aRequestId) override;
    void OnReceive(CAWMessageBlock& aData, IAWTransport* aTrptId,
                   CAWTransportParameter* aPara = nullptr) override;
    void OnSend(IAWTransport* aTrptId, CAWTransportParameter* aPara = nullptr) override {
        (void)aTrptId;
        (void)aPara;
    }
    void OnDisconnect(long aReason, IAWTransport* aTrptId) override {
        (void)aReason;
        (void)aTrptId;
    }
    void OnTimer(CAWTimerWrapperID* aId) override;

    void SetStopWaitMs(int aMs) { m_stopWaitMs = aMs; }
    // What the end of a shutdown does after the answer: closing the service
    // address and ending the service.  By default the service core's.
    void SetCloseShmHook(std::function<void()> aHook) { m_closeShm = std::move(aHook); }
    void SetEndHook(std::function<void()> aHook) { m_end = std::move(aHook); }

private:
    void Finish(bool aTimedOut);

    CVornServer* m_pServer;
    CAWThread* m_pThread;
    CAWAutoPtr<IAWAcceptor> m_pAcceptor;
    CAWAutoPtr<IAWTransport> m_pTransport;
    // Everything below is touched on the listener's thread only.
    std::vector<CAWAutoPtr<IAWTransport>> m_requesters;
    std::vector<std::pair<int, CAWString>> m_processes;
    CAWTimerWrapperID m_timer;
    int m_stopWaitMs;
    int64_t m_deadlineMs;
    bool m_bFinished;
    std::function<void()> m_closeShm;
    std::function<void()> m_end;
};
