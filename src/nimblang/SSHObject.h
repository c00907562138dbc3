// SSH shell sessions of the host: a page opens an interactive shell on a
// remote SSH server ("ssh.StartClient"), writes to it ("ssh.SendData") and
// ends it ("ssh.Disconnect"); the server's output, the completion of the
// set-up and the loss of the connection reach the page as events.
//
// CSSHObjectManager is the session table (one session per server address
// text), CSSHObject one session (client endpoint, connect timer, channel
// table) and CSSHObjectChannel its shell channel.  The NETCONF sessions
// (NetConfObject.h) are built on the same classes.
//
// Threads: host functions run on the engine thread (or another host-function
// thread); the SSH library calls the session and its channels on the network
// thread.  Everything that changes a session's connection state - the
// connect, the connect timer, the channel callbacks and the tear-down - runs
// on the network thread, so the timer and the library's callbacks never race
// and a session is never torn down under a callback in flight.  A host
// function only reads the tables (under their locks) and holds counted
// references on what it found while it uses it.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "AWNimbSSH2Manager.h"
#include "nimbbase/AWAutoPtr.h"
#include "nimbbase/AWInetAddr.h"
#include "nimbbase/AWMutex.h"
#include "nimbbase/AWReferenceControl.h"
#include "nimbbase/AWString.h"
#include "nimbbase/AWTimerWrapperID.h"
#include "nimblang/NimbLangHost.h"

class CSSHObject;
class CSSHObjectManager;

// The shell channel of a session: opens a "session" channel on the
// authenticated connection, asks for a pseudo-terminal and a shell, and
// turns the channel's traffic into events.  Its callbacks and Close run on
// the network thread; SendData may be called from any thread.
class CSSHObjectChannel : public IAWSSH2ChannelSink,
                          public IAWSSH2TransportSink,
                          public CAWReferenceControlT<CAWMutexThread> {
public:
    explicit CSSHObjectChannel(INimbLangHost* aHost);

    // Keeps the transport (one reference), reports its connection to this
    // channel and opens the "session" channel.
    void Init(const CAWString& aDataEvent, const CAWString& aConnectedEvent,
              const CAWString& aDisconnectedEvent, int32_t aChannelKey, int64_t aSessionId,
              IAWSSH2Transport* aTransport, CSSHObject* aOwner, uint64_t aObjectId,
              const CAWString& aServerIp);

    // Writes the bytes to the channel as they are: 0 when handed to the
    // connection, 10001 when the channel has no connection any more.
    int SendData(const CAWString& aData);

    // Detaches from the connection and closes it; no event.  Network thread.
    virtual void Close();

    // IAWSSH2ChannelSink
    void OnOpenConfirmation(uint32_t aChannelId) override;
    void OnOpenFailure(uint32_t aReasonCode, const CAWString& aDescription) override;
    void OnData(CAWMessageBlock& aData) override;
    void OnClose(const CAWString&) override {}
    void OnRequestSuccess() override;
    void OnRequestFailure() override {}
    void OnEOF() override {}
    void OnExecRequest(const CAWString&) override {}
    void OnShellRequest() override {}
    void OnSubsystemRequest(const CAWString&) override {}
    void OnPtyRequest(const CAWString&, uint32_t, uint32_t, uint32_t, uint32_t, const char*,
                      size_t) override {}
    void OnReserved() override {}

    // IAWSSH2TransportSink
    void OnDisconnect(const CAWString& aReason) override;
    void OnPasswordAuth(const CAWString&, const CAWString&) override {}
    // A channel that the server opens towards us is no part of the shell
    // session: no sink is attached to it, so the library refuses it.
    void OnChannelOpenRequest(const CAWString&, uint32_t) override {}

    int32_t GetChannelKey() const { return m_nChannelKey; }
    uint32_t GetChannelId() const { return m_nChannelId.load(); }
    // Whether the channel still holds its connection.
    bool IsConnected();

protected:
    ~CSSHObjectChannel() override;

    // The held transport (null after a disconnect).
    CAWAutoPtr<IAWSSH2Transport> GetTransport();
    // Drops the connection as Close does; true when one was held.
    bool DropTransport();
    // Posts the named event with "serverip" and the given parameters; an
    // empty name posts nothing.
    void PostEvent(const CAWString& aEventName, XMLParams& aParams);

    CAWString m_DataEvent;
    CAWString m_ConnectedEvent;
    CAWString m_DisconnectedEvent;
    CAWString m_ServerIp;
    int32_t m_nChannelKey = 0;
    int64_t m_nSessionId = 0;
    std::atomic<uint32_t> m_nChannelId{0};
    CAWMutexThread m_Lock;  // guards m_pTransport
    CAWAutoPtr<IAWSSH2Transport> m_pTransport;
    CSSHObject* m_pOwner = nullptr;
    INimbLangHost* m_pHost;
    uint64_t m_nObjectId = 0;
};

// One session: dials and authenticates through a client endpoint of the SSH
// library, gives up when no authenticated connection came within 3 seconds,
// and makes the channel on the connection.
class CSSHObject : public IAWChannelSSH2ServerSink,
                   public CAWTimerWrapperIDSink,
                   public CAWReferenceControlT<CAWMutexThread> {
public:
    CSSHObject(INimbLangHost* aHost, CSSHObjectManager* aTable);

    // Stores the values and starts the connect on the network thread, with
    // the connect timer: 0, or 10001 when the address is no address, no
    // client endpoint could be made or the network thread is gone.
    virtual int StartClient(const CAWString& aServerIp, const CAWString& aPort,
                            const CAWString& aKeepAlive, const CAWString& aUserName,
                            const CAWString& aPassword, const CAWString& aKeyFile,
                            int64_t aSessionId, const CAWString& aDataEvent,
                            const CAWString& aConnectedEvent, const CAWString& aDisconnectedEvent,
                            uint64_t aObjectId);

    // IAWChannelSSH2ServerSink (network thread)
    void OnConnectIndication(long aResult, IAWSSH2Transport* aTransport) override;

    // Makes the channel on the connection: 0 or 10001.  Network thread.
    int AddChannel(IAWSSH2Transport* aTransport);
    // Closes and forgets the channel with that key.  Network thread.
    void RemoveChannel(int32_t aChannelKey);
    // The channel with that key, or null.  Any thread.
    CAWAutoPtr<CSSHObjectChannel> FindChannel(int32_t aChannelKey);
    // Ends the client endpoint and closes every channel.  Network thread.
    virtual void Stop();
    // Stop, and the connect timer cancelled; nothing of the session runs
    // afterwards.  Network thread.
    void Shutdown();

    // CAWTimerWrapperIDSink: no authenticated connection came in time.
    void OnTimer(CAWTimerWrapperID* aId) override;

    const CAWString& GetServerIp() const { return m_ServerIp; }

    // The port as the page's text gives it: the leading decimal digits (after
    // blanks and a sign), as atoi reads them, cut to 16 bits.
    static unsigned short PortFromText(const CAWString& aText);

protected:
    ~CSSHObject() override;

    // The channel this kind of session makes.
    virtual CSSHObjectChannel* NewChannel();
    // What StartClient does after its console lines.
    int StartSession(const CAWString& aServerIp, const CAWString& aPort,
                     const CAWString& aKeepAlive, const CAWString& aUserName,
                     const CAWString& aPassword, const CAWString& aKeyFile, int64_t aSessionId,
                     const CAWString& aDataEvent, const CAWString& aConnectedEvent,
                     const CAWString& aDisconnectedEvent, uint64_t aObjectId);
    // What OnTimer does after its console line: the session leaves the table
    // and ends.
    void ExpireConnect();

    CAWMutexThread m_Lock;  // guards the channel table and the next key
    int32_t m_nNextChannelKey = 1;
    std::unordered_map<int32_t, CAWAutoPtr<CSSHObjectChannel>> m_Channels;
    CAWAutoPtr<IAWSSH2Client> m_pClient;
    int64_t m_nSessionId = 0;
    CAWString m_DataEvent;
    CAWString m_ConnectedEvent;
    CAWString m_DisconnectedEvent;
    CAWString m_ServerIp;
    uint64_t m_nObjectId = 0;
    INimbLangHost* m_pHost;
    CSSHObjectManager* m_pTable;
    CAWTimerWrapperID m_ConnectTimer;
    std::atomic<bool> m_bShutDown{false};
};

// The SSH session table of the host object: at most one session per server
// address text.  The table owns its sessions; a session that leaves it is
// shut down on the network thread.
class CSSHObjectManager {
public:
    explicit CSSHObjectManager(INimbLangHost* aHost);
    virtual ~CSSHObjectManager();

    CSSHObjectManager(const CSSHObjectManager&) = delete;
    CSSHObjectManager& operator=(const CSSHObjectManager&) = delete;

    // Starts a session and enters it under the address, replacing (and
    // ending) a session already there: 0, or 10001 when it could not start.
    int CreateClient(const CAWString& aServerIp, const CAWString& aPort,
                     const CAWString& aKeepAlive, const CAWString& aUserName,
                     const CAWString& aPassword, const CAWString& aKeyFile, int64_t aSessionId,
                     const CAWString& aConnectedEvent, const CAWString& aDisconnectedEvent,
                     const CAWString& aDataEvent, uint64_t aObjectId);
    // Ends the session with that address: 0, or 10001 when there is none.
    int Remove(const CAWString& aServerIp);
    CAWAutoPtr<CSSHObject> Find(const CAWString& aServerIp);
    size_t GetCount();
    // Ends every session without an event; the host calls it when it stops,
    // before the engine goes.
    void StopAll() { ShutdownAll(); }

    // Takes the session out of the table only while the table still holds
    // that very session under the address; the reference the table held, or
    // null.
    CAWAutoPtr<CSSHObject> Detach(const CAWString& aServerIp, CSSHObject* aSession);

    INimbLangHost* GetHost() const { return m_pHost; }

protected:
    // The session this table makes, and the start of its console line.
    virtual CSSHObject* NewSession();
    virtual const char* GetName() const { return "CSSHObjectManager"; }
    // Ends every session of the table and waits for it (destructors).
    void ShutdownAll();

private:
    struct SNameHash {
        size_t operator()(const CAWString& aKey) const {
            return std::hash<std::string>()(aKey.GetRawData());
        }
    };
    INimbLangHost* m_pHost;
    CAWMutexThread m_Lock;  // guards m_Sessions
    std::unordered_map<CAWString, CAWAutoPtr<CSSHObject>, SNameHash> m_Sessions;
};

// A host function's parameter: its value, or the empty text when it is
// missing.
CAWString SSHHostParam(XMLParams* aParams, const char* aName);
// A private-key file named by a page is confined to the project home: true
// with aKeyFile resolved, or false with a trace line when it lies outside.
// An empty name stays empty.
bool SSHConfineKeyFile(const CAWString& aHome, CAWString& aKeyFile);
// ssh.StartClient and netconf.StartClient: reads the call's parameters,
// prints them (never the password) under the caller's name, confines the key
// file to aHome and starts the session in aManager.  0, or 10001 when the key
// file lies outside the home.
int SSHStartClientFromParams(CSSHObjectManager& aManager, const char* aCaller,
                             const CAWString& aHome, int64_t sessionId, uint64_t objectId,
                             XMLParams* params);
