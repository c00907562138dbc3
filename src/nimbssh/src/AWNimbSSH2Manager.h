// The SSH-2 library's exported entry points: the process-wide manager and
// the endpoints it makes.
#pragma once

#include <cstddef>

#include "AWSSH2Transport.h"
#include "nimbbase/AWAutoPtr.h"
#include "nimbbase/AWDefines.h"
#include "nimbbase/AWInetAddr.h"
#include "nimbbase/AWReferenceControl.h"
#include "nimbbase/AWString.h"

// Dials one SSH server and authenticates as the client.  The outcome comes
// to the sink: AW_OK with the transport once authenticated, AW_ERROR_FAILURE
// with null when the TCP connect, the key exchange or the authentication
// failed.
class AW_OS_EXPORT IAWSSH2Client : public IAWReferenceControl {
public:
    virtual AwResult Connect(IAWChannelSSH2ServerSink* aSink, const CAWInetAddr& aServer,
                             const CAWString& aUser, const CAWString& aPassword,
                             const CAWString& aKeyFile, bool aKeepAlive) = 0;
    virtual void Disconnect() = 0;

protected:
    virtual ~IAWSSH2Client() {}
};

// Listens and serves SSH clients.
class AW_OS_EXPORT IAWSSH2Server : public IAWReferenceControl {
public:
    virtual AwResult SetHostKeyFile(const CAWString& aPath) = 0;
    virtual AwResult SetParam1(const CAWString& aText) = 0;
    virtual AwResult SetParam2(const CAWString& aText) = 0;
    virtual AwResult SetParam3(const CAWString& aText) = 0;
    virtual AwResult StartListen(IAWChannelSSH2ServerSink* aSink, const CAWInetAddr& aAddress) = 0;
    virtual AwResult StopListen(long aReason) = 0;

protected:
    virtual ~IAWSSH2Server() {}
};

// Call home: listens for devices that dial in and acts as the SSH client on
// each of their connections, with one set of credentials.
class AW_OS_EXPORT IAWSSH2CallHomeServerAcceptor : public IAWReferenceControl {
public:
    virtual AwResult StartListen(IAWChannelSSH2ServerSink* aSink, const CAWInetAddr& aAddress,
                                 const CAWString& aUser, const CAWString& aPassword,
                                 const CAWString& aKeyFile, bool aKeepAlive) = 0;
    virtual AwResult StopListen(long aReason) = 0;

protected:
    virtual ~IAWSSH2CallHomeServerAcceptor() {}
};

// Call home: the device side, which dials the manager and serves it as the
// SSH server.
class AW_OS_EXPORT IAWSSH2CallHomeServerConnector : public IAWReferenceControl {
public:
    virtual AwResult SetHostKeyFile(const CAWString& aPath) = 0;
    virtual AwResult SetParam1(const CAWString& aText) = 0;
    virtual AwResult SetParam2(const CAWString& aText) = 0;
    virtual AwResult SetParam3(const CAWString& aText) = 0;
    virtual AwResult Connect(IAWChannelSSH2ServerSink* aSink, const CAWInetAddr& aDevice) = 0;
    virtual AwResult Disconnect(long aReason) = 0;

protected:
    virtual ~IAWSSH2CallHomeServerConnector() {}
};

class AW_OS_EXPORT IAWNimbSSH2Manager {
public:
    // The process-wide manager.
    static IAWNimbSSH2Manager* Instance();

    virtual ~IAWNimbSSH2Manager() {}
    // Each makes a new endpoint into the caller's pointer (releasing what it
    // held): AW_OK, or AW_ERROR_OUT_OF_MEMORY with the pointer unchanged.
    virtual AwResult CreateClient(CAWAutoPtr<IAWSSH2Client>& aClient) = 0;
    virtual AwResult CreateCallHomeServerAcceptor(
        CAWAutoPtr<IAWSSH2CallHomeServerAcceptor>& aAcceptor) = 0;
    virtual AwResult CreateServer(CAWAutoPtr<IAWSSH2Server>& aServer) = 0;
    virtual AwResult CreateCallHomeServerConnector(
        CAWAutoPtr<IAWSSH2CallHomeServerConnector>& aConnector) = 0;

    // The cipher and MAC names in their current preference order, joined by
    // ",".  With a buffer (at least the length + 1 bytes: call first with
    // null to learn the length) the names and a NUL are written to it.  The
    // result is the length without the NUL.
    static size_t getSupportedCiphers(char* buffer);
    static size_t getSupportedHmacs(char* buffer);
    // Moves the named cipher or MAC to the front of its table by swapping it
    // with the first row; false, nothing changed, when the name has no row.
    // Takes effect for transports built afterwards.
    static bool setPreferredCipher(const char* name);
    static bool setPreferredHmac(const char* name);
};
