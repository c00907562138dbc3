/*
 * Creates and runs four kinds of SSH-2 endpoint: a client that dials a server, a server that
 * listens, a call-home acceptor that listens for devices and runs the client role on each, and a
 * call-home connector that dials a device and runs the server role. Each endpoint keeps its live
 * transports, one pointer or a table keyed by endpoint id, under m_Lock, and transports report
 * their end through RemoveTransport. Settings are written under the lock on the application's
 * thread and read under it when the network thread reports a TCP connect. Teardown detaches the
 * owner on the network thread so that no transport reports to an endpoint that is gone.
 */
#include "SSH2Endpoints.h"

#include <new>
#include <utility>
#include <vector>

#include "SSH2HostKeyMgr.h"
#include "netweave/AWConnectionManager.h"
#include "netweave/AWNetworkThread.h"
#include "nimbbase/AWConfig.h"
#include "nimbbase/AWTrace.h"

namespace {

// Runs aFn on the network thread, which serves every transport the
// endpoints make, and waits for it; at once when called there.
template <class Fn>
void OnNetworkThread(Fn&& aFn) {
    CAWConnectionManager* manager = CAWConnectionManager::Instance();
    CAWThread* thread = manager ? manager->GetNetworkThread() : nullptr;
    // Runs inline when there is no manager or network thread, when already on that thread, or when
    // posting fails; capturing aFn by reference relies on the posted call completing before this
    // returns.
    if (!thread || AWIsThreadOf(thread) ||
        AWRunOnReactor(thread->GetReactor(), [&aFn]() { aFn(); }) != AW_OK) {
        aFn();
    }
}

template <class Endpoint, class Interface>
AwResult MakeEndpoint(CAWAutoPtr<Interface>& aOut) {
    // Allocation failure is returned as AW_ERROR_OUT_OF_MEMORY instead of throwing.
    Endpoint* endpoint = new (std::nothrow) Endpoint();
    if (!endpoint) {
        return AW_ERROR_OUT_OF_MEMORY;
    }
    aOut = endpoint;
    return AW_OK;
}

// The listen steps of the server and the call-home acceptor.
AwResult Listen(CAWAutoPtr<IAWAcceptor>& aAcceptor, IAWAcceptorConnectorSink* aSink,
                const CAWInetAddr& aAddress) {
    CAWConnectionManager* manager = CAWConnectionManager::Instance();
    // A previous acceptor stops before a new one is made, so calling StartListen again moves the
    // endpoint to the new address.
    if (aAcceptor.Get()) {
        aAcceptor->StopListen(AW_OK);
        aAcceptor = nullptr;
    }
    if (!manager || manager->CreateAcceptor(CAWConnectionManager::CTYPE_TCP, aAcceptor) != AW_OK) {
        return AW_ERROR_FAILURE;
    }
    if (aAcceptor->StartListen(aSink, aAddress) == AW_OK) {
        return AW_OK;
    }
    AW_FATAL_TRACE("SSH2 endpoint cannot listen on " << aAddress.GetIpDisplayName() << ":"
                                                     << aAddress.GetPort());
    // On failure aAcceptor is left null, so a later StopListen finds nothing to stop.
    aAcceptor->StopListen(AW_OK);
    aAcceptor = nullptr;
    return AW_ERROR_FAILURE;
}

}  // namespace

uint32_t SSH2ConnectTimeout() {
    // Read from the settings once per process; values below 1 become 1, e.g. 0 gives a one-second
    // time-out, and an absent setting gives 10.
    static uint32_t seconds = [] {
        InitProcessPaths();
        int value = CAWConfigInitFile().GetIntParam("NimbSSH2", "ConnectTimeout", 10);
        return static_cast<uint32_t>(value < 1 ? 1 : value);
    }();
    return seconds;
}

// One manager for the process, created on first use.
IAWNimbSSH2Manager* IAWNimbSSH2Manager::Instance() {
    static CAWNimbSSH2Manager manager;
    return &manager;
}

AwResult CAWNimbSSH2Manager::CreateClient(CAWAutoPtr<IAWSSH2Client>& aClient) {
    return MakeEndpoint<CAWSSH2Client>(aClient);
}

AwResult CAWNimbSSH2Manager::CreateCallHomeServerAcceptor(
    CAWAutoPtr<IAWSSH2CallHomeServerAcceptor>& aAcceptor) {
    return MakeEndpoint<CAWSSH2CallHomeServerAcceptor>(aAcceptor);
}

AwResult CAWNimbSSH2Manager::CreateServer(CAWAutoPtr<IAWSSH2Server>& aServer) {
    return MakeEndpoint<CAWSSH2Server>(aServer);
}

AwResult CAWNimbSSH2Manager::CreateCallHomeServerConnector(
    CAWAutoPtr<IAWSSH2CallHomeServerConnector>& aConnector) {
    return MakeEndpoint<CAWSSH2CallHomeServerConnector>(aConnector);
}

// ---------------------------------------------------------------------------
// Client

CAWSSH2Client::~CAWSSH2Client() {
    // Cancels a pending connect and ends the current connection, as an explicit Disconnect does.
    Disconnect();
}

AwResult CAWSSH2Client::Connect(IAWChannelSSH2ServerSink* aSink, const CAWInetAddr& aServer,
                                const CAWString& aUser, const CAWString& aPassword,
                                const CAWString& aKeyFile, bool aKeepAlive) {
    // The previous connector is taken out under the lock and cancelled after it, so a connect
    // still pending from an earlier call does not complete as this one's.
    CAWAutoPtr<IAWConnector> old;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        m_Server = aServer;
        m_User = aUser;
        m_Password = aPassword;
        m_KeyFile = aKeyFile;
        m_bKeepAlive = aKeepAlive;
        m_pSink = aSink;
        old = m_pConnector;
        m_pConnector = nullptr;
    }
    if (old.Get()) {
        old->CancelConnect(AW_OK);
    }
    CAWConnectionManager* manager = CAWConnectionManager::Instance();
    if (!manager) {
        return AW_ERROR_FAILURE;
    }
    CAWAutoPtr<IAWConnector> connector;
    AwResult rv = manager->CreateConnector(CAWConnectionManager::CTYPE_TCP, connector);
    if (rv != AW_OK) {
        return rv;
    }
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        m_pConnector = connector;
    }
    // A connect that hangs ends after the time-out, reported like any
    // other failed connect.
    CAWTimeValue timeout(static_cast<long>(SSH2ConnectTimeout()), 0);
    return connector->AsyncConnect(this, aServer, &timeout, nullptr);
}

void CAWSSH2Client::Disconnect() {
    CAWAutoPtr<IAWConnector> connector;
    CAWAutoPtr<CAWSSH2ClientTransport> transport;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        connector = m_pConnector;
        m_pConnector = nullptr;
        transport = m_pTransport;
        m_pTransport = nullptr;
    }
    if (connector.Get()) {
        connector->CancelConnect(AW_OK);
    }
    if (transport.Get()) {
        // The transport is detached first, so its own removal cannot call RemoveTransport on this
        // client; setting it null inside the call puts its last release by this client on the
        // network thread.
        OnNetworkThread([&]() {
            transport->DetachOwner();
            transport->CSSH2TCPTransport::Disconnect(AW_OK);
            transport = nullptr;
        });
    }
}

void CAWSSH2Client::OnConnectIndication(long aReason, IAWTransport* aTrpt,
                                        IAWAcceptorConnectorId* aId) {
    (void)aId;
    // OnConnectIndication may end by dropping the endpoint's other references; this hold keeps the
    // client alive until it returns.
    CAWAutoPtr<CAWSSH2Client> hold(this);
    // Connect may be writing the address, the credentials and the sink on
    // the application's thread right now: everything of one Connect is read
    // under the lock, so a connection gets one call's settings, never a mix.
    IAWChannelSSH2ServerSink* sink;
    CAWInetAddr server;
    CAWAutoPtr<CAWSSH2ClientTransport> transport;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        sink = m_pSink;
        server = m_Server;
        m_pConnector = nullptr;
        if (aReason == AW_OK && aTrpt) {
            // Created under the lock with this call's sink, keep-alive flag and credentials; the
            // client always uses endpoint id 0.
            transport = new CAWSSH2ClientTransport(0, sink, m_bKeepAlive ? 1 : 0, this);
            transport->SetCredentials(m_User, m_Password, m_KeyFile);
        }
    }
    // A failed TCP connect or a missing transport reaches the sink as a failed connect indication.
    if (!transport.Get()) {
        AW_FATAL_TRACE("CAWSSH2Client TCP connect to " << server.GetIpDisplayName() << ":"
                                                       << server.GetPort() << " failed (" << aReason
                                                       << ")");
        if (sink) {
            sink->OnConnectIndication(AW_ERROR_FAILURE, nullptr);
        }
        return;
    }
    // A transport from an earlier connect is replaced; it is detached before it is disconnected so
    // it does not report back to this client.
    CAWAutoPtr<CAWSSH2ClientTransport> old;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        old = m_pTransport;
        m_pTransport = transport;
    }
    if (old.Get()) {
        old->DetachOwner();
        old->CSSH2TCPTransport::Disconnect(AW_OK);
    }
    CAWAutoPtr<IAWTransport> tcp(aTrpt);
    // The handle is attached only after the transport is stored, so a failure reported at once
    // through RemoveTransport finds it in m_pTransport.
    transport->SetTransportHandle(tcp);
}

void CAWSSH2Client::RemoveTransport(int32_t aEndpointId, CAWSSH2TransportBase* aTransport) {
    (void)aEndpointId;
    CAWAutoPtr<CAWSSH2ClientTransport> gone;
    IAWChannelSSH2ServerSink* sink;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        // Only the current transport is removed; a call from a replaced or detached one is
        // ignored.
        if (m_pTransport.Get() != aTransport) {
            return;
        }
        gone = m_pTransport;
        m_pTransport = nullptr;
        sink = m_pSink;
    }
    // A connection that ended before it reached the application (a refused
    // host key, a failed key exchange) is reported as a failed connect.
    if (!gone->IsConnectIndicated() && sink) {
        sink->OnConnectIndication(AW_ERROR_FAILURE, nullptr);
    }
}

// ---------------------------------------------------------------------------
// Server

CAWSSH2Server::CAWSSH2Server() {
    // A table of eight buckets at load factor 1 holds eight transports before its first rehash.
    m_Transports.max_load_factor(1.0f);
    m_Transports.rehash(8);
}

CAWSSH2Server::~CAWSSH2Server() {
    StopListen(AW_OK);
    // Swaps the table out under the lock and detaches each transport on the network thread; the
    // swapped table goes out of scope there, so those releases happen on that thread too.
    OnNetworkThread([this]() {
        std::unordered_map<int32_t, CAWAutoPtr<CAWSSH2ServerTransport>> table;
        {
            CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
            table.swap(m_Transports);
        }
        for (auto& entry : table) {
            entry.second->DetachOwner();
        }
    });
}

// The key file is also handed to the process-wide host-key manager, so it affects every endpoint
// using that manager.
AwResult CAWSSH2Server::SetHostKeyFile(const CAWString& aPath) {
    m_HostKeyFile = aPath;
    CSSH2HostKeyMgr::Instance()->AddKeyFile(aPath);
    return AW_OK;
}

AwResult CAWSSH2Server::SetParam1(const CAWString& aText) {
    m_Param1 = aText;
    return AW_OK;
}

AwResult CAWSSH2Server::SetParam2(const CAWString& aText) {
    m_Param2 = aText;
    return AW_OK;
}

AwResult CAWSSH2Server::SetParam3(const CAWString& aText) {
    // Guarded because the network thread reads it through GetParam3 for each accepted connection.
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    m_Param3 = aText;
    return AW_OK;
}

CAWString CAWSSH2Server::GetParam3() {
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    return m_Param3;
}

AwResult CAWSSH2Server::StartListen(IAWChannelSSH2ServerSink* aSink, const CAWInetAddr& aAddress) {
    {
        // The network thread reads the sink for every accepted connection.
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        m_Address = aAddress;
        m_pSink = aSink;
    }
    return Listen(m_pAcceptor, this, aAddress);
}

AwResult CAWSSH2Server::StopListen(long aReason) {
    if (m_pAcceptor.Get()) {
        m_pAcceptor->StopListen(aReason);
        m_pAcceptor = nullptr;
    }
    return AW_OK;
}

void CAWSSH2Server::OnConnectIndication(long aReason, IAWTransport* aTrpt,
                                        IAWAcceptorConnectorId* aId) {
    (void)aId;
    // Failed accepts and accepts without a transport are dropped silently.
    if (aReason != AW_OK || !aTrpt) {
        return;
    }
    int handle = aTrpt->GetHandle();
    // The socket handle becomes the transport's endpoint id, the key of the transport table; -1
    // and 0 are not accepted as ids.
    if (handle == -1 || handle == 0) {
        return;
    }
    CAWAutoPtr<CAWSSH2Server> hold(this);
    IAWChannelSSH2ServerSink* sink;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        sink = m_pSink;
    }
    // The sink is read under the lock, since StartListen may rewrite it on another thread.
    CAWAutoPtr<CAWSSH2ServerTransport> transport(new CAWSSH2ServerTransport(handle, sink, this));
    transport->SetEndpointParam(GetParam3());
    // Stored before the handle is attached, so the transport is in the table when it first reports
    // to this server.
    AddTransport(transport.Get());
    CAWAutoPtr<IAWTransport> tcp(aTrpt);
    transport->SetTransportHandle(tcp);
}

void CAWSSH2Server::AddTransport(CAWSSH2ServerTransport* aTransport) {
    // Declared before the guard, so a transport displaced by a duplicate id is released after the
    // lock has been let go.
    CAWAutoPtr<CAWSSH2ServerTransport> old;
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    CAWAutoPtr<CAWSSH2ServerTransport>& slot = m_Transports[aTransport->GetEndpointId()];
    old = slot;
    slot = aTransport;
}

// The pointer comparison keeps a stale report from a displaced transport from removing its
// successor under the same id; gone is released after the lock.
void CAWSSH2Server::RemoveTransport(int32_t aEndpointId, CAWSSH2TransportBase* aTransport) {
    CAWAutoPtr<CAWSSH2ServerTransport> gone;
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    auto it = m_Transports.find(aEndpointId);
    if (it != m_Transports.end() && it->second.Get() == aTransport) {
        gone = it->second;
        m_Transports.erase(it);
    }
}

size_t CAWSSH2Server::GetTransportCount() {
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    return m_Transports.size();
}

// ---------------------------------------------------------------------------
// Call-home acceptor

CAWSSH2CallHomeServerAcceptor::CAWSSH2CallHomeServerAcceptor() {
    m_Transports.max_load_factor(1.0f);
    m_Transports.rehash(8);
}

// As the server's destructor: the transports are detached and released on the network thread after
// listening stops.
CAWSSH2CallHomeServerAcceptor::~CAWSSH2CallHomeServerAcceptor() {
    StopListen(AW_OK);
    OnNetworkThread([this]() {
        std::unordered_map<int32_t, CAWAutoPtr<CAWSSH2ClientTransport>> table;
        {
            CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
            table.swap(m_Transports);
        }
        for (auto& entry : table) {
            entry.second->DetachOwner();
        }
    });
}

AwResult CAWSSH2CallHomeServerAcceptor::StartListen(IAWChannelSSH2ServerSink* aSink,
                                                    const CAWInetAddr& aAddress,
                                                    const CAWString& aUser,
                                                    const CAWString& aPassword,
                                                    const CAWString& aKeyFile, bool aKeepAlive) {
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        m_pSink = aSink;
        m_Address = aAddress;
        m_User = aUser;
        m_Password = aPassword;
        m_KeyFile = aKeyFile;
        m_bKeepAlive = aKeepAlive;
    }
    return Listen(m_pAcceptor, this, aAddress);
}

AwResult CAWSSH2CallHomeServerAcceptor::StopListen(long aReason) {
    if (m_pAcceptor.Get()) {
        m_pAcceptor->StopListen(aReason);
        m_pAcceptor = nullptr;
    }
    return AW_OK;
}

void CAWSSH2CallHomeServerAcceptor::OnConnectIndication(long aReason, IAWTransport* aTrpt,
                                                        IAWAcceptorConnectorId* aId) {
    (void)aId;
    if (aReason != AW_OK || !aTrpt) {
        return;
    }
    int handle = aTrpt->GetHandle();
    if (handle == -1 || handle == 0) {
        return;
    }
    CAWAutoPtr<CAWSSH2CallHomeServerAcceptor> hold(this);
    CAWAutoPtr<CAWSSH2ClientTransport> transport;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        // Each dialled-in device gets a client-role transport keyed by its socket handle, with the
        // credentials of the last StartListen.
        transport = new CAWSSH2ClientTransport(handle, m_pSink, m_bKeepAlive ? 1 : 0, this);
        transport->SetCredentials(m_User, m_Password, m_KeyFile);
    }
    // Any device may dial in: its host key must be a known one, known by
    // the device's address whatever port it dialled from.
    transport->SetRequireHostKeyCheck(true);
    transport->SetCalledHome(true);
    // Stored before the handle is attached, as in the server, so the first report from the
    // transport finds it in the table.
    AddTransport(transport.Get());
    CAWAutoPtr<IAWTransport> tcp(aTrpt);
    transport->SetTransportHandle(tcp);
}

void CAWSSH2CallHomeServerAcceptor::AddTransport(CAWSSH2ClientTransport* aTransport) {
    // The same duplicate-id rule as the server's table, with the old transport released after the
    // lock.
    CAWAutoPtr<CAWSSH2ClientTransport> old;
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    CAWAutoPtr<CAWSSH2ClientTransport>& slot = m_Transports[aTransport->GetEndpointId()];
    old = slot;
    slot = aTransport;
}

// Removes the entry only when it still points at the reporting transport; gone is released after
// the lock.
void CAWSSH2CallHomeServerAcceptor::RemoveTransport(int32_t aEndpointId,
                                                    CAWSSH2TransportBase* aTransport) {
    CAWAutoPtr<CAWSSH2ClientTransport> gone;
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    auto it = m_Transports.find(aEndpointId);
    if (it != m_Transports.end() && it->second.Get() == aTransport) {
        gone = it->second;
        m_Transports.erase(it);
    }
}

size_t CAWSSH2CallHomeServerAcceptor::GetTransportCount() {
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    return m_Transports.size();
}

// ---------------------------------------------------------------------------
// Call-home connector

CAWSSH2CallHomeServerConnector::~CAWSSH2CallHomeServerConnector() {
    // Takes both out under the lock; the transport is detached and its last reference dropped on
    // the network thread.
    CAWAutoPtr<IAWConnector> connector;
    CAWAutoPtr<CAWSSH2ServerTransport> transport;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        connector = m_pConnector;
        m_pConnector = nullptr;
        transport = m_pTransport;
        m_pTransport = nullptr;
    }
    if (connector.Get()) {
        connector->CancelConnect(AW_OK);
    }
    if (transport.Get()) {
        OnNetworkThread([&]() {
            transport->DetachOwner();
            transport = nullptr;
        });
    }
}

AwResult CAWSSH2CallHomeServerConnector::SetHostKeyFile(const CAWString& aPath) {
    m_HostKeyFile = aPath;
    CSSH2HostKeyMgr::Instance()->AddKeyFile(aPath);
    return AW_OK;
}

AwResult CAWSSH2CallHomeServerConnector::SetParam1(const CAWString& aText) {
    m_Param1 = aText;
    return AW_OK;
}

AwResult CAWSSH2CallHomeServerConnector::SetParam2(const CAWString& aText) {
    m_Param2 = aText;
    return AW_OK;
}

AwResult CAWSSH2CallHomeServerConnector::SetParam3(const CAWString& aText) {
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    m_Param3 = aText;
    return AW_OK;
}

CAWString CAWSSH2CallHomeServerConnector::GetParam3() {
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    return m_Param3;
}

AwResult CAWSSH2CallHomeServerConnector::Connect(IAWChannelSSH2ServerSink* aSink,
                                                 const CAWInetAddr& aDevice) {
    // Any connect still pending is cancelled once the lock is released, so only the latest
    // device's connect produces a transport.
    CAWAutoPtr<IAWConnector> old;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        m_pSink = aSink;
        m_Device = aDevice;
        old = m_pConnector;
        m_pConnector = nullptr;
    }
    if (old.Get()) {
        old->CancelConnect(AW_OK);
    }
    CAWConnectionManager* manager = CAWConnectionManager::Instance();
    CAWAutoPtr<IAWConnector> connector;
    if (!manager || manager->CreateConnector(CAWConnectionManager::CTYPE_TCP, connector) != AW_OK) {
        return AW_ERROR_FAILURE;
    }
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        m_pConnector = connector;
    }
    // The same settings time-out as the client; the connect's own result is not passed back, and
    // the call returns AW_OK once it has been started.
    CAWTimeValue timeout(static_cast<long>(SSH2ConnectTimeout()), 0);
    connector->AsyncConnect(this, aDevice, &timeout, nullptr);
    return AW_OK;
}

AwResult CAWSSH2CallHomeServerConnector::Disconnect(long aReason) {
    CAWAutoPtr<IAWConnector> connector;
    CAWAutoPtr<CAWSSH2ServerTransport> transport;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        connector = m_pConnector;
        m_pConnector = nullptr;
        transport = m_pTransport;
        m_pTransport = nullptr;
    }
    if (connector.Get()) {
        connector->CancelConnect(aReason);
    }
    if (transport.Get()) {
        OnNetworkThread([&]() {
            transport->DetachOwner();
            transport->CSSH2TCPTransport::Disconnect(AW_OK);
            transport = nullptr;
        });
    }
    return AW_OK;
}

void CAWSSH2CallHomeServerConnector::OnConnectIndication(long aReason, IAWTransport* aTrpt,
                                                         IAWAcceptorConnectorId* aId) {
    (void)aId;
    // Connect writes the device and the sink under the lock.
    IAWChannelSSH2ServerSink* sink;
    CAWInetAddr device;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        // The connector is finished either way; it is forgotten before the result is examined.
        m_pConnector = nullptr;
        sink = m_pSink;
        device = m_Device;
    }
    if (aReason != AW_OK || !aTrpt) {
        AW_FATAL_TRACE("CAWSSH2CallHomeServerConnector TCP connect to "
                       << device.GetIpDisplayName() << ":" << device.GetPort() << " failed ("
                       << aReason << ")");
        return;
    }
    CAWAutoPtr<CAWSSH2CallHomeServerConnector> hold(this);
    // The connector runs the server role with endpoint id 0 and the sink of the last Connect.
    CAWAutoPtr<CAWSSH2ServerTransport> transport(new CAWSSH2ServerTransport(0, sink, this));
    transport->SetEndpointParam(GetParam3());
    CAWAutoPtr<IAWTransport> tcp(aTrpt);
    CAWAutoPtr<CAWSSH2ServerTransport> old;
    {
        CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
        old = m_pTransport;
        m_pTransport = transport;
    }
    // A previous transport is detached before it is disconnected so it cannot report to this
    // connector.
    if (old.Get()) {
        old->DetachOwner();
        old->CSSH2TCPTransport::Disconnect(AW_OK);
    }
    // Attached last, after m_pTransport holds the new transport, so an early RemoveTransport from
    // it matches.
    transport->SetTransportHandle(tcp);
}

void CAWSSH2CallHomeServerConnector::RemoveTransport(int32_t aEndpointId,
                                                     CAWSSH2TransportBase* aTransport) {
    (void)aEndpointId;
    CAWAutoPtr<CAWSSH2ServerTransport> gone;
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    // Only the current transport is forgotten; reports from a replaced one leave m_pTransport as
    // it is.
    if (m_pTransport.Get() == aTransport) {
        gone = m_pTransport;
        m_pTransport = nullptr;
    }
}
