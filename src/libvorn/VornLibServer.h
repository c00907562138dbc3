// The library server of an application process: a local IPC stream server
// at the process's own address (IPC id, port), one channel per connected
// client process.
//
// Channel frame: a 12-byte head, then the payload; integers big-endian.
//   +0 u16 type   +2 u16 0   +4 u32 total length (head included)   +8 u32 value
// The 32-bit length carries messages far larger than 64 KiB; a frame is at
// most CVornLibServerChannel::FRAME_MAX bytes (the stream's receive bound).
// A frame whose total length is below the head or above that bound cannot be
// the start of a message: the stream is closed, with a trace line naming the
// peer, and the channel's OnPeerDisconnect follows.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ipcweave/AWIPCStreamBase.h"
#include "ipcweave/AWShmIPCAddr.h"
#include "libvorn/VornProcess.h"
#include "nimbbase/AWAutoPtr.h"
#include "nimbbase/AWMessageBlock.h"
#include "nimbbase/AWMutex.h"

class AW_OS_EXPORT CVornLibServerChannel : public CAWIPCStreamBase {
public:
    enum { HEAD_LENGTH = 12 };
    enum { FRAME_MAX = CAWIPCStreamBase::RCV_BUFFER_MAX };
    enum { PAYLOAD_MAX = FRAME_MAX - HEAD_LENGTH };

    // A channel that connects later with Connect (a client's end).
    CVornLibServerChannel();
    // A channel bound to an accepted transport: from now on its bytes are
    // deframed into OnVornMessage.  GetBindResult tells whether that worked.
    explicit CVornLibServerChannel(IAWIPCTransport* aTransport);
    ~CVornLibServerChannel() override;

    size_t HandleMessage(const char* aData, size_t aLength) override;
    // The peer went away (or the stream was closed for a malformed frame).
    void OnPeerDisconnect(long aReason) override;
    void OnConnected(long aResult) override;
    void OnRcvBufferOverFlow(unsigned int aSize) override;
    void OnClose(long aReason) override;
    void OnConnectFailure(long aReason) override;

    // One whole received message, on the network thread.
    virtual void OnVornMessage(uint16_t aType, uint32_t aValue, const char* aPayload,
                               size_t aLength) = 0;
    // Frames and sends one message: 0, AW_ERROR_INVALID_ARG when the payload
    // is larger than PAYLOAD_MAX, or the stream's send result.
    virtual long SendVornMessage(uint16_t aType, uint32_t aValue, const char* aData,
                                 size_t aLength);
    // The same with the readable bytes of a block chain, whose read position
    // does not move.
    virtual long SendVornMessage(uint16_t aType, uint32_t aValue, CAWMessageBlock& aData);

    long GetBindResult() const { return m_nBindResult; }

private:
    long m_nBindResult;
    // Set when this side closes the stream for a fault of the peer's data,
    // so that the close is reported as a disconnection.
    std::atomic<bool> m_bFault;
};

// The server: an acceptor and a table of client channels by client id.  The
// derived class accepts (OnIPCConnectIndication) and enters its channels
// with AddClient.  The lock guards the client table; derived classes may
// guard their own tables with it (it is recursive).
template <class ClientT>
class CVornLibServerT : public IAWIPCAcceptorConnectorSink {
public:
    CVornLibServerT() : m_pProcess(nullptr) {}

    // Stops accepting first, so that no connection reaches an object that is
    // being destroyed, then closes and releases every client and the acceptor.
    ~CVornLibServerT() override {
        CAWAutoPtr<IAWIPCAcceptor> acceptor;
        std::vector<CAWAutoPtr<ClientT>> clients;
        {
            CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
            acceptor = m_pAcceptor;
            m_pAcceptor = nullptr;
        }
        if (acceptor.Get()) {
            acceptor->StopListen(0);
        }
        {
            CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
            for (auto& entry : m_Clients) {
                clients.push_back(entry.second);
            }
            m_Clients.clear();
        }
        for (auto& client : clients) {
            client->Close(0);
        }
    }

    // Opens the server at (the process's IPC id, aPort); a second call stops
    // and replaces the acceptor.  10001 when the process gives no acceptor.
    virtual long Listen(IVornProcess* aProcess, uint16_t aPort) {
        if (!aProcess) {
            return AW_ERROR_INVALID_ARG;
        }
        CAWAutoPtr<IAWIPCAcceptor> old;
        {
            CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
            old = m_pAcceptor;
            m_pAcceptor = nullptr;
            m_pProcess = aProcess;
        }
        if (old.Get()) {
            old->StopListen(0);
        }
        const CAWShmIPCAddr addr(aProcess->GetShmIPCId(), aPort);
        CAWAutoPtr<IAWIPCAcceptor> acceptor;
        aProcess->CreateIPCAcceptor(acceptor);
        if (!acceptor.Get()) {
            return AW_ERROR_FAILURE;
        }
        printf("LibServerListen address=%s\n", addr.ToString().c_str());
        {
            CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
            m_pAcceptor = acceptor;
        }
        return acceptor->StartListen(this, addr.ConvertToIPCAddr());
    }

    // Enters the client under its id: 0, or 10001 when the id is taken (the
    // table keeps the client it has).  A refused client's stream is closed:
    // its transport would otherwise keep it alive and connected, outside
    // the table.
    long AddClient(uint32_t aId, ClientT* aClient) {
        {
            CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
            printf("LibServer AddClient count=%d,id=%d\n", static_cast<int>(m_Clients.size()),
                   static_cast<int>(aId));
            if (aClient && m_Clients.find(aId) == m_Clients.end()) {
                m_Clients.emplace(aId, CAWAutoPtr<ClientT>(aClient));
                return AW_OK;
            }
        }
        if (aClient) {
            aClient->Close(0);
        }
        return AW_ERROR_FAILURE;
    }

    // Takes the client out of the table: 0, or 10011 when the id is absent.
    long RemoveClient(uint32_t aId) {
        CAWAutoPtr<ClientT> gone;
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        auto it = m_Clients.find(aId);
        if (it == m_Clients.end()) {
            return AW_ERROR_NOT_FOUND;
        }
        gone = it->second;  // released after the lock
        m_Clients.erase(it);
        return AW_OK;
    }

    CAWAutoPtr<ClientT> FindClient(uint32_t aId) {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        auto it = m_Clients.find(aId);
        return it == m_Clients.end() ? CAWAutoPtr<ClientT>() : it->second;
    }

    size_t GetClientCount() {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        return m_Clients.size();
    }

    CAWMutexThread& GetLock() { return m_Lock; }
    IVornProcess* GetProcess() { return m_pProcess; }

protected:
    CAWAutoPtr<IAWIPCAcceptor> m_pAcceptor;
    CAWMutexThread m_Lock;
    IVornProcess* m_pProcess;
    std::unordered_map<uint32_t, CAWAutoPtr<ClientT>> m_Clients;
};
