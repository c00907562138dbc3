// The manager and the four endpoints: each makes TCP connections through
// netweave and turns every one into an SSH transport, which it keeps until
// the transport is handed to the application or ends.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "AWNimbSSH2Manager.h"
#include "SSH2ClientTransport.h"
#include "SSH2ServerTransport.h"
#include "netweave/AWTransport.h"
#include "nimbbase/AWMutex.h"

class AW_OS_EXPORT CAWNimbSSH2Manager : public IAWNimbSSH2Manager {
public:
    AwResult CreateClient(CAWAutoPtr<IAWSSH2Client>& aClient) override;
    AwResult CreateCallHomeServerAcceptor(
        CAWAutoPtr<IAWSSH2CallHomeServerAcceptor>& aAcceptor) override;
    AwResult CreateServer(CAWAutoPtr<IAWSSH2Server>& aServer) override;
    AwResult CreateCallHomeServerConnector(
        CAWAutoPtr<IAWSSH2CallHomeServerConnector>& aConnector) override;
};

// Seconds a dialling endpoint waits for its TCP connect: the setting
// [NimbSSH2] ConnectTimeout, 10 unless set (at least 1).
AW_OS_EXPORT uint32_t SSH2ConnectTimeout();

class AW_OS_EXPORT CAWSSH2Client : public IAWSSH2Client,
                                   public IAWAcceptorConnectorSink,
                                   public CAWReferenceControlT<CAWMutexThread>,
                                   public ISSH2TransportOwner {
public:
    CAWSSH2Client() = default;
    unsigned long AddReference() override {
        return CAWReferenceControlT<CAWMutexThread>::AddReference();
    }
    unsigned long ReleaseReference() override {
        return CAWReferenceControlT<CAWMutexThread>::ReleaseReference();
    }
    AwResult Connect(IAWChannelSSH2ServerSink* aSink, const CAWInetAddr& aServer,
                     const CAWString& aUser, const CAWString& aPassword, const CAWString& aKeyFile,
                     bool aKeepAlive) override;
    void Disconnect() override;
    void OnConnectIndication(long aReason, IAWTransport* aTrpt,
                             IAWAcceptorConnectorId* aId) override;
    void RemoveTransport(int32_t aEndpointId, CAWSSH2TransportBase* aTransport) override;

protected:
    ~CAWSSH2Client() override;

private:
    CAWMutexThread m_Lock;
    CAWAutoPtr<IAWConnector> m_pConnector;
    CAWAutoPtr<CAWSSH2ClientTransport> m_pTransport;
    CAWInetAddr m_Server;
    CAWString m_User;
    CAWString m_Password;
    CAWString m_KeyFile;
    bool m_bKeepAlive = false;
    IAWChannelSSH2ServerSink* m_pSink = nullptr;
};

class AW_OS_EXPORT CAWSSH2Server : public IAWSSH2Server,
                                   public IAWAcceptorConnectorSink,
                                   public CAWReferenceControlT<CAWMutexThread>,
                                   public ISSH2TransportOwner {
public:
    CAWSSH2Server();
    unsigned long AddReference() override {
        return CAWReferenceControlT<CAWMutexThread>::AddReference();
    }
    unsigned long ReleaseReference() override {
        return CAWReferenceControlT<CAWMutexThread>::ReleaseReference();
    }
    AwResult SetHostKeyFile(const CAWString& aPath) override;
    AwResult SetParam1(const CAWString& aText) override;
    AwResult SetParam2(const CAWString& aText) override;
    AwResult SetParam3(const CAWString& aText) override;
    AwResult StartListen(IAWChannelSSH2ServerSink* aSink, const CAWInetAddr& aAddress) override;
    AwResult StopListen(long aReason) override;
    void OnConnectIndication(long aReason, IAWTransport* aTrpt,
                             IAWAcceptorConnectorId* aId) override;
    void RemoveTransport(int32_t aEndpointId, CAWSSH2TransportBase* aTransport) override;
    void AddTransport(CAWSSH2ServerTransport* aTransport);
    CAWString GetParam3();
    size_t GetTransportCount();

protected:
    ~CAWSSH2Server() override;

private:
    CAWAutoPtr<IAWAcceptor> m_pAcceptor;
    std::unordered_map<int32_t, CAWAutoPtr<CAWSSH2ServerTransport>> m_Transports;
    CAWInetAddr m_Address;
    IAWChannelSSH2ServerSink* m_pSink = nullptr;
    CAWMutexThread m_Lock;
    CAWString m_HostKeyFile;
    CAWString m_Param1;
    CAWString m_Param2;
    CAWString m_Param3;
};

class AW_OS_EXPORT CAWSSH2CallHomeServerAcceptor : public IAWSSH2CallHomeServerAcceptor,
                                                   public IAWAcceptorConnectorSink,
                                                   public CAWReferenceControlT<CAWMutexThread>,
                                                   public ISSH2TransportOwner {
public:
    CAWSSH2CallHomeServerAcceptor();
    unsigned long AddReference() override {
        return CAWReferenceControlT<CAWMutexThread>::AddReference();
    }
    unsigned long ReleaseReference() override {
        return CAWReferenceControlT<CAWMutexThread>::ReleaseReference();
    }
    AwResult StartListen(IAWChannelSSH2ServerSink* aSink, const CAWInetAddr& aAddress,
                         const CAWString& aUser, const CAWString& aPassword,
                         const CAWString& aKeyFile, bool aKeepAlive) override;
    AwResult StopListen(long aReason) override;
    void OnConnectIndication(long aReason, IAWTransport* aTrpt,
                             IAWAcceptorConnectorId* aId) override;
    void RemoveTransport(int32_t aEndpointId, CAWSSH2TransportBase* aTransport) override;
    void AddTransport(CAWSSH2ClientTransport* aTransport);
    size_t GetTransportCount();

protected:
    ~CAWSSH2CallHomeServerAcceptor() override;

private:
    CAWAutoPtr<IAWAcceptor> m_pAcceptor;
    std::unordered_map<int32_t, CAWAutoPtr<CAWSSH2ClientTransport>> m_Transports;
    CAWInetAddr m_Address;
    CAWString m_User;
    CAWString m_Password;
    CAWString m_KeyFile;
    bool m_bKeepAlive = false;
    IAWChannelSSH2ServerSink* m_pSink = nullptr;
    CAWMutexThread m_Lock;
};

class AW_OS_EXPORT CAWSSH2CallHomeServerConnector : public IAWSSH2CallHomeServerConnector,
                                                    public IAWAcceptorConnectorSink,
                                                    public CAWReferenceControlT<CAWMutexThread>,
                                                    public ISSH2TransportOwner {
public:
    CAWSSH2CallHomeServerConnector() = default;
    unsigned long AddReference() override {
        return CAWReferenceControlT<CAWMutexThread>::AddReference();
    }
    unsigned long ReleaseReference() override {
        return CAWReferenceControlT<CAWMutexThread>::ReleaseReference();
    }
    AwResult SetHostKeyFile(const CAWString& aPath) override;
    AwResult SetParam1(const CAWString& aText) override;
    AwResult SetParam2(const CAWString& aText) override;
    AwResult SetParam3(const CAWString& aText) override;
    AwResult Connect(IAWChannelSSH2ServerSink* aSink, const CAWInetAddr& aDevice) override;
    AwResult Disconnect(long aReason) override;
    void OnConnectIndication(long aReason, IAWTransport* aTrpt,
                             IAWAcceptorConnectorId* aId) override;
    void RemoveTransport(int32_t aEndpointId, CAWSSH2TransportBase* aTransport) override;
    CAWString GetParam3();

protected:
    ~CAWSSH2CallHomeServerConnector() override;

private:
    CAWMutexThread m_Lock;
    CAWAutoPtr<IAWConnector> m_pConnector;
    CAWAutoPtr<CAWSSH2ServerTransport> m_pTransport;
    CAWInetAddr m_Device;
    IAWChannelSSH2ServerSink* m_pSink = nullptr;
    CAWString m_HostKeyFile;
    CAWString m_Param1;
    CAWString m_Param2;
    CAWString m_Param3;
};
