// One SSH-2 connection over one TCP connection (RFC 4253): version lines,
// binary packets with their protection, algorithm negotiation, the key
// exchange, message dispatch and keepalive.  CAWSSH2TransportBase holds
// what both roles share; CAWSSH2ClientTransport and CAWSSH2ServerTransport
// add each role's handling of the key-exchange messages.
//
// Every message is accepted only in the state that expects it: the key
// exchange walks a fixed sequence of states per role, and a message that
// arrives out of turn (NEWKEYS before the exchange, KEXDH_INIT under a group
// exchange, a user-authentication or channel message before the keys) ends
// the connection with DISCONNECT.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "AWSSH2Transport.h"
#include "SSH2Channel.h"
#include "CppsshAlgos.h"
#include "CppsshPacket.h"
#include "SSH2PacketCrypto.h"
#include "SSH2TCPTransport.h"
#include "nimbbase/AWAutoPtr.h"
#include "nimbbase/AWIDAllocator.h"
#include "nimbbase/AWMessageBlock.h"
#include "nimbbase/AWReferenceControl.h"
#include "nimbbase/AWThread.h"
#include "nimbbase/AWTimerWrapperID.h"
#include "nimbbase/AWTrace.h"

class IAWChannelSSH2ServerSink;

// SSH message numbers (RFC 4250).
enum : uint8_t {
    SSH2_MSG_DISCONNECT = 1,
    SSH2_MSG_IGNORE = 2,
    SSH2_MSG_UNIMPLEMENTED = 3,
    SSH2_MSG_DEBUG = 4,
    SSH2_MSG_SERVICE_REQUEST = 5,
    SSH2_MSG_SERVICE_ACCEPT = 6,
    SSH2_MSG_KEXINIT = 20,
    SSH2_MSG_NEWKEYS = 21,
    SSH2_MSG_KEXDH_INIT = 30,
    SSH2_MSG_KEXDH_REPLY = 31,
    SSH2_MSG_KEX_DH_GEX_GROUP = 31,
    SSH2_MSG_KEX_DH_GEX_INIT = 32,
    SSH2_MSG_KEX_DH_GEX_REPLY = 33,
    SSH2_MSG_KEX_DH_GEX_REQUEST = 34,
    SSH2_MSG_USERAUTH_REQUEST = 50,
    SSH2_MSG_USERAUTH_FAILURE = 51,
    SSH2_MSG_USERAUTH_SUCCESS = 52,
    SSH2_MSG_USERAUTH_BANNER = 53,
    SSH2_MSG_USERAUTH_PK_OK = 60,
    SSH2_MSG_GLOBAL_REQUEST = 80,
    SSH2_MSG_REQUEST_SUCCESS = 81,
    SSH2_MSG_REQUEST_FAILURE = 82,
    SSH2_MSG_CHANNEL_OPEN = 90,
    SSH2_MSG_CHANNEL_OPEN_CONFIRMATION = 91,
    SSH2_MSG_CHANNEL_OPEN_FAILURE = 92,
    SSH2_MSG_CHANNEL_WINDOW_ADJUST = 93,
    SSH2_MSG_CHANNEL_DATA = 94,
    SSH2_MSG_CHANNEL_EXTENDED_DATA = 95,
    SSH2_MSG_CHANNEL_EOF = 96,
    SSH2_MSG_CHANNEL_CLOSE = 97,
    SSH2_MSG_CHANNEL_REQUEST = 98,
    SSH2_MSG_CHANNEL_SUCCESS = 99,
    SSH2_MSG_CHANNEL_FAILURE = 100,
};

// DISCONNECT reason codes (RFC 4250).
enum : uint32_t {
    SSH2_DISCONNECT_PROTOCOL_ERROR = 2,
    SSH2_DISCONNECT_KEY_EXCHANGE_FAILED = 3,
    SSH2_DISCONNECT_MAC_ERROR = 5,
    SSH2_DISCONNECT_HOST_KEY_NOT_VERIFIABLE = 9,
    SSH2_DISCONNECT_SERVICE_NOT_AVAILABLE = 7,
    SSH2_DISCONNECT_TOO_MANY_CONNECTIONS = 12,
};

// The bytes of the packets a batch sends together.  Packets are built,
// MACed and encrypted in place at its end, so that channel data is copied
// once into its packet and goes to the TCP connection from there.  The bytes
// live in a reference-counted data block that the TCP side may keep, instead
// of copying, for as long as they wait for the socket: a block handed out is
// written again only once no one else holds it, and the batch takes another
// meanwhile.  Storage is not cleared when it grows: the bytes below the size
// are all written by the packets.
class CSSH2SendBatch {
public:
    size_t size() const { return m_nSize; }
    bool empty() const { return m_nSize == 0; }
    const uint8_t* data() const {
        return m_pBlock.Get() ? reinterpret_cast<const uint8_t*>(m_pBlock->GetBasePtr())
                              : nullptr;
    }
    // Room for aLength more bytes at the end; the size grows by aLength.
    // Null when the memory cannot be had (the batch is then unchanged).
    uint8_t* Grow(size_t aLength);
    // Drops the last aLength bytes, wiping them (a packet that could not be
    // protected).
    void Shrink(size_t aLength);
    // The data block whose first size() bytes are the batch.
    CAWDataBlock* GetBlock() const { return m_pBlock.Get(); }
    // Starts an empty batch; a data block that someone else still holds is
    // set aside until it comes back, and those that came back are let go of
    // once the batch's own block is free again.
    void clear();

    // Blocks set aside, at most; beyond them one is let go of to its holders.
    static constexpr size_t kMaxSetAside = 4;

private:
    // True when this batch holds the only reference to aBlock.
    static bool IsOnlyHolder(CAWDataBlock* aBlock);

    CAWAutoPtr<CAWDataBlock> m_pBlock;
    size_t m_nSize = 0;
    std::vector<CAWAutoPtr<CAWDataBlock>> m_SetAside;
};

// A timer of the serving thread's timer queue.  Forget lets go of it without
// touching that queue, for when the thread (and its queue with it) is gone.
class CSSH2ThreadTimer : public CAWTimerWrapperID {
public:
    void Forget() {
        m_bScheduled = 0;
        m_pTimerQueue = nullptr;
    }
};

class AW_OS_EXPORT CAWSSH2TransportBase : public CSSH2TCPTransport,
                                          public CAWReferenceControlT<CAWMutexThread>,
                                          public CAWTimerWrapperIDSink,
                                          public IAWSSH2Transport,
                                          public ISSH2PacketCryptoOwner {
public:
    // The version line this side sends, without CR LF.
    static const char* const kOwnVersion;
    // Limits of the peer's stream: the version line (RFC 4253 4.2), the
    // lines a server may send before it, and one packet.
    enum {
        MAX_VERSION_LINE = 255,
        MAX_BANNER_BYTES = 64 * 1024,
        MAX_PACKET_LENGTH = 256 * 1024,
    };
    // Where one connection stands; each state accepts only its messages.
    enum KexState {
        KEX_VERSION,       // waiting for the peer's version line
        KEX_WAIT_KEXINIT,  // waiting for the peer's KEXINIT
        KEX_WAIT_GROUP,    // client: GEX_REQUEST sent, GEX_GROUP due
        KEX_WAIT_REPLY,    // client: GEX_INIT or KEXDH_INIT sent, the reply due
        KEX_WAIT_REQUEST,  // server: GEX_REQUEST due
        KEX_WAIT_INIT,     // server: GEX_INIT or KEXDH_INIT due
        KEX_WAIT_NEWKEYS,  // the peer's NEWKEYS due
        KEX_DONE,          // keys in use
    };

    CAWSSH2TransportBase(int32_t aEndpointId, IAWChannelSSH2ServerSink* aConnectSink, int aFlag);

    // Reference counting of the connection; the last release deletes it on
    // the thread that serves it.
    unsigned long AddReference() override;
    unsigned long ReleaseReference() override;

    // IAWSSH2Transport.
    AwResult SetSink(IAWSSH2TransportSink* aSink) override;
    AwResult Disconnect(long aReason) override;
    AwResult StartKeepAlive(uint32_t aInterval, bool aWantReply) override;
    AwResult StopKeepAlive() override;
    AwResult SetKeepAliveTimeout(uint32_t aMilliseconds) override;
    uint32_t GetKeepAliveTimeout() override;
    int GetHandle() override;
    AwResult AuthSuccess() override;
    AwResult AuthFailure() override;
    AwResult OpenChannel(const CAWString& aChannelType, IAWSSH2ChannelSink* aSink) override;
    AwResult SetChannelSink(uint32_t aChannelId, IAWSSH2ChannelSink* aSink) override;
    AwResult SendData(uint32_t aChannelId, CAWMessageBlock& aData) override;
    AwResult SendEOF(uint32_t aChannelId) override;
    AwResult CloseChannel(uint32_t aChannelId) override;
    AwResult ChannelRequest(uint32_t aChannelId, const CAWString& aRequestType,
                            const CAWString& aRequestData, bool aWantReply) override;
    AwResult RequestPty(uint32_t aChannelId, const CAWString& aTerminalType, uint32_t aColumns,
                        uint32_t aRows, uint32_t aWidth, uint32_t aHeight, const char* aModes,
                        size_t aModesLength) override;
    AwResult WindowChange(uint32_t aChannelId, uint32_t aColumns, uint32_t aRows) override;
    AwResult RequestSubsystem(uint32_t aChannelId, const CAWString& aName) override;
    AwResult RequestExec(uint32_t aChannelId, const CAWString& aCommand) override;
    AwResult RequestShell(uint32_t aChannelId) override;

    // The channel table.
    CAWSSHSubChannel* FindChannel(uint32_t aChannelId);
    void FreeChannelId(uint32_t aChannelId);
    size_t GetChannelCount() const { return m_Channels.size(); }
    // The channel leaves the table once its close went out.
    void RemoveChannel(uint32_t aChannelId);
    uint32_t GetUserAuthRequests() const { return m_nUserAuthRequests; }
    // Whether the application's sink has been told of this connection.
    bool IsConnectIndicated() const { return m_bConnectIndicated; }

    // The server's authorized public keys: a file of OpenSSH
    // authorized_keys lines per user, "%u" in the path standing for the
    // user name.  Taken from the setting [NimbSSH2] AuthorizedKeysFile
    // unless set here; with none, every key is refused.
    static void SetAuthorizedKeysFile(const CAWString& aPattern);
    static CAWString GetAuthorizedKeysFile();

    // User-authentication senders; true when the TCP side took the message.
    bool SendUserAuthFailure(const std::string& aMethods, bool aPartial);
    bool SendUserAuthSuccess();

    // The TCP side: each callback holds a reference to the connection.
    void OnReceive(CAWMessageBlock& aData, IAWTransport* aTrptId,
                   CAWTransportParameter* aPara = nullptr) override;
    void OnSend(IAWTransport* aTrptId, CAWTransportParameter* aPara = nullptr) override;
    void OnDisconnect(long aReason, IAWTransport* aTrptId) override;
    AwResult SetTransportHandle(CAWAutoPtr<IAWTransport>& aTransport) override;
    size_t HandleMessage(CAWMessageBlock& aBlock) override;
    void OnPeerDisconnect(long aReason) override;

    // The keepalive tick.
    void OnTimer(CAWTimerWrapperID* aId) override;

    // What the key exchange, the crypto object and the layers above use.
    virtual void RemoveFromEndpoint() = 0;
    virtual CAWString GetEndpointParam() = 0;
    virtual void BuildKexInit();

    // Wraps and sends one payload: protected once keys are in use, plain
    // before.  True when the TCP side took it (or queued it).
    bool SendPacket(const CppsshBuffer& aPayload);
    // The same for a payload in two parts (message fields, then data), so
    // that channel data is copied once into the packet and nowhere else.
    bool SendPayload(const uint8_t* aHead, size_t aHeadLength, const uint8_t* aBody,
                     size_t aBodyLength);
    // Packets sent between these calls (which nest) leave in one write of at
    // most kMaxSendBatch bytes each, so that a run of channel data costs one
    // system call and one wake-up of the peer rather than one per packet.
    // EndSendBatch is false when the connection could not take the bytes
    // (it is then closed).
    void BeginSendBatch() { ++m_nBatchDepth; }
    bool EndSendBatch();
    static constexpr size_t kMaxSendBatch = 256 * 1024;
    // Netweave tells the connection (OnSend) when its queue for the socket
    // has gone down to this depth, so that channel data is made as the
    // socket takes it rather than in bursts into a full queue.
    static constexpr size_t kSendLowWater = 128 * 1024;
    // How long reading rests after a large read emptied the socket: a peer
    // streaming channel data then does not wake this thread for every
    // packet it writes.
    static constexpr uint32_t kReceiveRestUs = 100;
    // Bytes sent that wait for the TCP connection: the batch under way, the
    // bytes kept here and those in netweave's queue.
    size_t GetSendBacklog();
    bool SendPlainPacket(const CppsshBuffer& aPayload);
    bool WrapPacket(const CppsshBuffer& aPayload, CppsshBuffer& aPacket);
    // Writes what the batch holds; false (and closed) when it cannot.
    bool SendBatchNow();
    void FillPadding(uint8_t* aOut, size_t aLength);
    bool SendKexInit();
    bool SendVersion();
    // DISCONNECT with reason code 2 and the description, then closes.
    void SendDisconnect(const std::string& aDescription);
    void SendDisconnect(uint32_t aCode, const std::string& aDescription);
    bool SendServiceRequest(const std::string& aService);

    void SetSessionId(const CppsshBuffer& aId) { m_SessionId = aId; }

    // ISSH2PacketCryptoOwner.
    CppsshBuffer GetExchangeHash() override;
    CppsshBuffer GetSharedSecret() override;
    CppsshBuffer GetSessionId() override { return m_SessionId; }

    const std::string& GetOwnVersion() const { return m_OwnVersion; }
    const std::string& GetPeerVersion() const { return m_PeerVersion; }
    const CppsshBuffer& GetOwnKexInit() const { return m_OwnKexInit; }
    const CppsshBuffer& GetPeerKexInit() const { return m_PeerKexInit; }
    CSSH2PacketCrypto& GetCrypto() { return m_Crypto; }
    const CppsshAlgoSet& GetAlgorithms() const { return m_Algos; }
    int32_t GetEndpointId() const { return m_nEndpointId; }
    uint32_t GetSendSequence() const { return m_nSendSeq; }
    uint32_t GetReceiveSequence() const { return m_nReceiveSeq; }
    KexState GetKexState() const { return m_KexState; }
    bool IsProtected() const { return m_KexState == KEX_DONE; }
    bool IsServiceAccepted() const { return m_bServiceAccepted; }
    bool IsAuthenticated() const { return m_bAuthenticated; }
    // The user authentication succeeded: channel messages are accepted from
    // now on.
    virtual void MarkAuthenticated() { m_bAuthenticated = true; }

protected:
    ~CAWSSH2TransportBase() override;
    void OnReferenceDestory() override;

    // The role's handling of one message; false closes the connection with
    // a protocol-error DISCONNECT naming the message.
    virtual bool DispatchMessage(uint8_t aCommand, const CppsshBuffer& aPacket) = 0;
    // The peer's version line was accepted.
    virtual void OnVersionAccepted() = 0;
    // Both KEXINITs are known and negotiated: the role's first key-exchange
    // step.  False closes the connection.
    virtual bool OnKexNegotiated() = 0;
    // The key exchange objects of the agreed method.
    virtual bool GetKexHash(CppsshBuffer& aH) = 0;
    virtual bool GetKexSecret(CppsshBuffer& aK) = 0;

    // Shared handlers: KEXINIT, and the messages every state accepts.
    bool OnKexInit(const CppsshBuffer& aPacket);
    bool HandleCommonMessage(uint8_t aCommand, const CppsshBuffer& aPacket, bool& aHandled);
    bool OnServiceRequest(const CppsshBuffer& aPacket);
    void SendRequestFailure();
    // The server's handling of USERAUTH_REQUEST.
    bool OnUserAuthRequest(const CppsshBuffer& aPacket);
    // Whether a public key may log in as the user.
    virtual bool IsKeyAuthorized(const std::string& aUser, const CppsshBuffer& aKeyBlob);
    // Hands the connection to the endpoint's application sink; true when
    // the application kept it (the transport then leaves its endpoint),
    // false when it did not (the connection is closed).
    bool IndicateConnect(long aResult);
    // Routes a channel message (90 to 100); false for a malformed one.
    bool OnChannelMessage(uint8_t aCommand, const CppsshBuffer& aPacket);
    bool OnChannelOpen(CppsshPacketReader& aReader);
    // Whether the peer may open channels toward this side.
    virtual bool AcceptsPeerChannels() const { return true; }
    // Closes without DISCONNECT (a failed key-exchange step, a MAC error).
    void CloseConnection();
    void SetKexState(KexState aState) { m_KexState = aState; }
    // Whether the agreed key exchange is a group exchange (RFC 4419).
    bool IsGroupExchange() const {
        const int32_t kex = m_Crypto.GetKexMethod();
        return kex == KEX_DH_GEX_SHA1 || kex == KEX_DH_GEX_SHA256;
    }

    // Runs aFn, which returns the operation's result, on the thread that
    // serves the connection and answers that result: at once on that thread,
    // else after waiting for it there.  aNotRun when it could not run there
    // (the thread no longer takes events, or disposed of it unrun), so a
    // caller on another thread never takes a failure for a success.
    template <class Fn>
    AwResult RunOnOwnerThread(Fn&& aFn, AwResult aNotRun = AW_ERROR_FAILURE);
    bool IsOnOwnerThread() const;
    // The serving thread's event queue, or null when that thread is no
    // longer registered.
    IAWEventQueue* OwnerEventQueue() const;
    // The serving thread is gone: its timers are let go of unseen.
    virtual void ForgetThreadTimers();

    int32_t m_nEndpointId;
    IAWChannelSSH2ServerSink* m_pConnectSink;
    uint8_t m_bKeepAliveWantReply = 0;
    uint8_t m_bVersionPhase = 1;
    uint8_t m_bPlainPhase = 1;
    uint32_t m_nSendSeq = 0;
    int m_nBatchDepth = 0;
    // The packets of a batch, built and protected where they are sent from.
    CSSH2SendBatch m_SendBatch;
    // A packet sent outside a batch, built, protected and sent from one
    // buffer that every such packet reuses (wiped when the connection goes).
    CppsshBuffer m_OutPacket;
    // Random bytes for padding, drawn from the CSPRNG a block at a time
    // rather than once per packet; each byte is used once.
    CppsshBuffer m_PaddingPool;
    size_t m_nPaddingUsed = 0;
    uint32_t m_nReceiveSeq = 0;
    std::string m_PeerVersion;
    std::string m_OwnVersion;
    CppsshBuffer m_SessionId;
    CSSH2ThreadTimer m_KeepAliveTimer;
    // Whether netweave's queue depth paces the channels (it reports the
    // low-water mark through OnSend).
    bool m_bPaceByDepth = false;
    IAWSSH2TransportSink* m_pSink = nullptr;
    CppsshBuffer m_RawPacket;
    size_t m_nExpectedLength = 0;
    CppsshBuffer m_PlainPacket;
    CppsshAlgoSet m_Algos;
    CSSH2PacketCrypto m_Crypto;
    CppsshBuffer m_OwnKexInit;
    CppsshBuffer m_PeerKexInit;
    uint32_t m_nUserAuthRequests = 0;
    bool m_bConnectIndicated = false;
    // Declared before the table: channels give their ids back when the
    // table goes.
    CAWIDAllocator m_ChannelIds;
    std::unordered_map<uint32_t, CAWAutoPtr<CAWSSHSubChannel>> m_Channels;
    uint32_t m_nLastReceive = 0;
    std::atomic<uint32_t> m_nKeepAliveTimeout{10000};
    KexState m_KexState = KEX_VERSION;
    bool m_bServiceAccepted = false;
    bool m_bAuthenticated = false;
    // The end of the connection ("peer disconnect" or "timeout") is told once.
    bool m_bEndReported = false;
    size_t m_nBannerBytes = 0;
    // Set when the last reference has gone; the object is on its way out.
    std::atomic<bool> m_bDestroying{false};
    // The thread that serves the connection, when it is one of ours.  It is
    // found again by its type and id for each call that has to go there: the
    // thread may be stopped and destroyed while the transport lives on.
    bool m_bHasOwnerThread = false;
    int m_nOwnerThreadType = 0;
    unsigned long m_nOwnerThreadId = 0;

private:
    // Flushes every channel with data queued.
    void FlushChannels();
    size_t FrameVersion(CAWMessageBlock& aBlock);
    size_t FramePlain(CAWMessageBlock& aBlock);
    size_t FrameProtected(CAWMessageBlock& aBlock);
    // Checks one decrypted or plain packet and hands it to the dispatch.
    void Deliver(const CppsshBuffer& aPacket);
    bool CheckPacketLength(uint32_t aPacketLength, uint32_t aBlock);
};

// An event that runs a function object once on a thread's queue.
template <class Fn>
class CSSH2FunctorEvent : public IAWEvent {
public:
    explicit CSSH2FunctorEvent(Fn&& aFn) : m_Fn(std::move(aFn)) {}
    long OnEventFire() override {
        m_Fn();
        return AW_OK;
    }

private:
    Fn m_Fn;
};

template <class Fn>
AwResult CAWSSH2TransportBase::RunOnOwnerThread(Fn&& aFn, AwResult aNotRun) {
    if (IsOnOwnerThread()) {
        return aFn();
    }
    IAWEventQueue* queue = OwnerEventQueue();
    if (!queue) {
        return aNotRun;
    }
    // The queue's SendEvent blocks until the event has run or been disposed
    // of unrun (a stopped or closing queue releases the sender at once), so
    // aFn and the result may live on this stack.  The event holds a
    // reference for the time it waits in the queue.
    AwResult result = aNotRun;
    CAWAutoPtr<CAWSSH2TransportBase> self(this);
    auto run = [self, &aFn, &result]() { result = aFn(); };
    auto* ev = new (std::nothrow) CSSH2FunctorEvent<decltype(run)>(std::move(run));
    if (!ev) {
        return aNotRun;
    }
    AwResult rv = queue->SendEvent(ev);
    if (rv != AW_OK) {
        AW_FATAL_TRACE("CAWSSH2TransportBase the connection's thread did not run the call ("
                       << rv << ")");
        return aNotRun;
    }
    return result;
}
