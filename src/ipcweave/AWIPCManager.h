// Local IPC streams between processes: Unix stream sockets whose connector
// first sends its own (id, port) as a 4-byte preamble, and whose acceptor
// takes only peers of the same user (or root).  Callbacks run on the network
// thread (type 1), made when the manager is first used if the program has
// not made it.
#pragma once

#include <cstdint>

#include "ipcweave/AWIPCAddr.h"
#include "netweave/AWTransport.h"
#include "nimbbase/AWAutoPtr.h"
#include "nimbbase/AWMessageBlock.h"
#include "nimbbase/AWReferenceControl.h"

class CAWThread;
class IAWIPCTransport;

// Options of IAWIPCTransport::GetOption, both CAWIPCAddr*: the local end and
// the peer's end as the preamble named it.
#define AW_OPT_IPC_LOCAL_ADDR 104
#define AW_OPT_IPC_PEER_ADDR 105
// int*: the process id of the peer's end as the kernel reports it
// (SO_PEERCRED); 10009 when the kernel named none.
#define AW_OPT_IPC_PEER_PID 106

class AW_OS_EXPORT IAWIPCAcceptorConnectorId : public IAWReferenceControl {
public:
    virtual bool IsConnector() = 0;

protected:
    ~IAWIPCAcceptorConnectorId() override = default;
};

class AW_OS_EXPORT IAWIPCAcceptorConnectorSink {
public:
    // Reason 0 and a transport for a new stream; a non-zero reason and no
    // transport for a connect that failed.
    virtual void OnIPCConnectIndication(long aReason, IAWIPCTransport* aTrpt,
                                        IAWIPCAcceptorConnectorId* aRequestId) = 0;
    virtual ~IAWIPCAcceptorConnectorSink() = default;
};

class AW_OS_EXPORT IAWIPCTransportSink : public IAWTransportSinkT<IAWIPCTransport> {};

// The same contract as IAWTransport (SendData takes the front of a chain
// when its queue is full, and OnSend follows).
class AW_OS_EXPORT IAWIPCTransport : public IAWTransportT<IAWIPCTransportSink> {
protected:
    ~IAWIPCTransport() override = default;
};

class AW_OS_EXPORT IAWIPCAcceptor : public IAWIPCAcceptorConnectorId {
public:
    // Makes the socket's folder (mode 0700) when it is missing; a stale
    // socket file that nobody listens on is replaced.
    virtual AwResult StartListen(IAWIPCAcceptorConnectorSink* aSink, const CAWIPCAddr& aAddr) = 0;
    // Stops accepting and removes the socket file.
    virtual AwResult StopListen(AwResult aReason) = 0;

protected:
    ~IAWIPCAcceptor() override = default;
};

class AW_OS_EXPORT IAWIPCConnector : public IAWIPCAcceptorConnectorId {
public:
    // Connects to aPeer and names this end aLocal in the preamble (by
    // default the process's client id with a port counted up from 0 per
    // connect).  The outcome, a failure included, arrives as one
    // OnIPCConnectIndication, never from inside this call; a non-zero result
    // means nothing was started.
    virtual AwResult AsyncConnect(IAWIPCAcceptorConnectorSink* aSink, const CAWIPCAddr& aPeer,
                                  const CAWIPCAddr* aLocal = nullptr) = 0;
    virtual AwResult CancelConnect(AwResult aReason) = 0;

protected:
    ~IAWIPCConnector() override = default;
};

class AW_OS_EXPORT CAWIPCManager {
public:
    enum { IPC_TYPE_STREAM = 1 };

    // Null only when the network thread cannot be made.
    static CAWIPCManager* Instance();

    AwResult CreateAcceptor(int aType, CAWAutoPtr<IAWIPCAcceptor>& aAcceptor);
    AwResult CreateConnector(int aType, CAWAutoPtr<IAWIPCConnector>& aConnector);

    // This process's client id: the lowest id from 2 upwards whose lock file
    // <VORN_ROOT>/system/ipc/<id>.lock no other process holds, held with
    // flock for the life of the process.  0 when none can be had.
    uint16_t GetClientId();
    // Lets this process's client id go: its lock file is removed and the
    // lock released.  Done at process exit; the next GetClientId takes an
    // id anew.
    static void ReleaseClientId();

    CAWThread* GetNetworkThread() const { return m_pNetworkThread; }

private:
    explicit CAWIPCManager(CAWThread* aThread) : m_pNetworkThread(aThread) {}

    CAWThread* m_pNetworkThread;
};
