// The service's end of one local process's IPC stream: registration of the
// process, process control, the ready report that drives the start chain,
// peer management, forwarding, publish and subscribe, and what happens when
// the process goes away.  The frames are those of VornProtocol.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "ipcweave/AWIPCStreamBase.h"
#include "ipcweave/AWShmIPCAddr.h"
#include "nimbbase/AWEventQueue.h"
#include "nimbbase/AWMutex.h"
#include "nimbbase/AWString.h"

class CVornServer;
class CVornServerEndpoint;
class CProcessInfo;

// Restarts a process on thread 0 after it went away.
class CStartProcessEvent : public IAWEvent {
public:
    explicit CStartProcessEvent(const CAWString& aName) : m_name(aName) {}
    long OnEventFire() override;

private:
    CAWString m_name;
};

// Removes the endpoint with that address from the server's table (thread 1).
class CRemoveEvent : public IAWEvent {
public:
    CRemoveEvent(CVornServer* aServer, const CAWShmIPCAddr& aAddr, CVornServerEndpoint* aOnly);
    ~CRemoveEvent() override;
    long OnEventFire() override;

private:
    CVornServer* m_pServer;
    CAWShmIPCAddr m_addr;
    CVornServerEndpoint* m_pOnly;  // a counted reference
};

class CVornServerEndpoint final : public CAWIPCStreamBase {
public:
    static constexpr size_t kMaxSubscriptions = 1024;
    static constexpr size_t kMaxSubscriptionBytes = 1024 * 1024;

    explicit CVornServerEndpoint(CVornServer* aServer);
    ~CVornServerEndpoint() override;

    size_t HandleMessage(const char* aData, size_t aLength) override;
    void OnPeerDisconnect(long aReason) override;
    void OnConnected(long aResult) override { (void)aResult; }
    void OnRcvBufferOverFlow(unsigned int aSize) override;
    void OnClose(long aReason) override { (void)aReason; }
    void OnConnectFailure(long aReason) override { (void)aReason; }

    long SendPacket(const void* aData, size_t aLength);
    void GetAnnouncedAddress(uint32_t& aGroupId, uint32_t& aIpv4, uint16_t& aPort);
    // A snapshot of the endpoint's record, or false when it has none.
    bool GetRecordPid(int32_t& aPid);
    CAWString GetProcessName();
    uint16_t GetEndpointId();
    bool IsRegistered();
    void BootEndSelf();
    void SendRecordChanged(const CAWString& aJson);
    void DeliverPublished(const CAWString& aName);

    void SetFirstConnection(bool aFirst) { m_bFirstConnection = aFirst; }
    bool IsFirstConnection() const { return m_bFirstConnection; }
    // The table key's address, fixed when the endpoint is entered.
    void SetAddress(const CAWShmIPCAddr& aAddr) { m_addr = aAddr; }
    const CAWShmIPCAddr& GetAddress() const { return m_addr; }
    // The pid the kernel reported for the stream's peer; 0 when unknown.
    void SetPeerPid(int32_t aPid) { m_peerPid = aPid; }

protected:
    // Deleted as the class it is, not through a base at an offset.
    void OnReferenceDestory() override { delete this; }

private:
    void Dispatch(const char* aFrame, size_t aLength);
    void HandleRegister(const char* aFrame, size_t aLength);
    void HandleAnnounce(const char* aFrame, size_t aLength);
    void HandleProcessControl(uint16_t aType, const char* aFrame, size_t aLength);
    void HandleProcessReport(const char* aFrame, size_t aLength);
    void HandleSubscribe(const char* aFrame, size_t aLength);
    // Closes the stream and takes the endpoint out of the table from thread 1.
    void Drop(const char* aWhy);
    void SendRegisterReply(uint32_t aValue, const CAWString& aJson);
    void SendRepeatReply(uint32_t aValue);
    void SendPeerListenerState();
    void SendShort(uint16_t aType);
    // A type with a u32 length and that many bytes of text after the head.
    void SendText(uint16_t aType, const CAWString& aText);
    CProcessInfo* Record_l();

    CVornServer* m_pServer;
    CAWMutexThread m_lock;
    bool m_bFirstConnection;
    CAWShmIPCAddr m_addr;
    int32_t m_peerPid;
    CAWString m_processName;
    CProcessInfo* m_pListed;
    CProcessInfo* m_pOwn;
    bool m_bRegistered;
    uint32_t m_groupId;
    uint32_t m_ipv4;
    uint16_t m_port;
    uint16_t m_endpointId;
    // Names are looked up by hash; a connection holds at most
    // kMaxSubscriptions of them, kMaxSubscriptionBytes together.
    std::unordered_set<std::string> m_subscriptions;
    size_t m_subscriptionBytes;
    std::atomic<bool> m_bSlowDropped{false};
};
