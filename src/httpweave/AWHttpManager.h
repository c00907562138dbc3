// HTTP, HTTPS and WebSocket servers and clients over Boost.Beast.
//
// Every object handed out here is reference counted.  Its I/O runs on the
// layer's own Asio threads; its callbacks run on callback threads of the
// layer (never the caller's), one at a time per connection, and may block.
// Operations may be called from any thread.  Once Disconnect (or the last
// ReleaseReference) has returned no new callback starts; the layer never
// waits for a callback that is already running.
//
// Server connections: a connection is handed to the server's sink by
// OnServerCreation once its request is complete and well formed (malformed
// requests get 400, oversized headers 431, oversized bodies 413, a request
// that does not arrive within the read timeout 408, all inside the layer).
// Each connection carries one request: its response says "Connection: close"
// and the connection closes once the response is written.  A connection whose
// sink was not set inside OnServerCreation gets 503; a request left
// unanswered for the response timeout gets 504 and its sink OnDisconnect.
// A server's sink, a connection's transport sink or WebSocket sink that is
// also an IAWReferenceControl is held by one reference for the length of
// each callback; the reference is taken only while the server listens or the
// connection is not yet disconnected by its owner, so an owner that stops or
// disconnects before dropping its own last reference never sees a callback
// on a freed sink.
//
// Client channels: the URL's scheme decides TLS ("https", "wss") or plain
// TCP ("http", "ws").  TLS clients verify the server's certificate against
// the system CA store (OpenSSL's default paths, which SSL_CERT_FILE and
// SSL_CERT_DIR can point elsewhere) and check the host name.  A channel
// carries one request and delivers one complete response with OnReceive, or
// is turned into a WebSocket.
//
// Settings, read from the environment when the manager is first used:
// VORN_HTTP_READ_TIMEOUT_MS (default 30000) and
// VORN_HTTP_RESPONSE_TIMEOUT_MS (default 60000).
#pragma once

#include "netweave/AWTransport.h"
#include "nimbbase/AWAutoPtr.h"
#include "nimbbase/AWDefines.h"
#include "nimbbase/AWMessageBlock.h"
#include "nimbbase/AWString.h"

// Option of a client channel's SetOption: the largest response body that it
// accepts (uint32_t*, bytes); a larger response ends the channel with
// OnDisconnect.  8 MiB unless set.
#define AW_OPT_HTTP_MAX_RESPONSE_BODY 132

// What a WebSocket reports: the handshake completed, one call per received
// message (text or binary, the whole message), and the end of the WebSocket.
class AW_OS_EXPORT IAWWebSocketSink {
public:
    virtual void OnWebSocketOpen() = 0;
    virtual void OnWebSocketData(CAWMessageBlock& aData) = 0;
    virtual void OnWebSocketClose() = 0;
    virtual ~IAWWebSocketSink() = default;
};

// One accepted connection of an HTTP or HTTPS server.  OnReceive carries the
// request body; the getters describe that request.
class AW_OS_EXPORT IAWHttpServerChannel : public IAWTransport {
public:
    // AW_OK and the request's method ("GET", ...) and target (path and query).
    virtual AwResult GetMethod(CAWString& aMethod) = 0;
    virtual AwResult GetRequestPath(CAWString& aPath) = 0;
    // AW_OK and the value of the first header of that name (any case), or
    // AW_ERROR_NOT_FOUND.
    virtual AwResult GetRequestHeader(const CAWString& aName, CAWString& aValue) = 0;
    // Adds a header to the response being built.  AW_ERROR_INVALID_ARG for a
    // name that is not a token, a value with CR, LF or NUL, and the framing
    // headers the layer sets itself (Content-Length, Transfer-Encoding,
    // Connection).
    virtual AwResult SetResponseHeader(const CAWString& aName, const CAWString& aValue) = 0;
    // Status of the response (200 unless set).  A code outside 100-599 or a
    // text with CR, LF or NUL is refused with AW_ERROR_INVALID_ARG and the
    // response becomes 500, so that it never claims a success nobody meant.
    virtual AwResult SetResponseStatus(int aCode, const CAWString& aText) = 0;
    // Answers the request, which must be a WebSocket upgrade, with the
    // handshake; then aSink gets OnWebSocketOpen, OnWebSocketData and
    // OnWebSocketClose, and the transport sink OnDisconnect at the end.
    virtual AwResult UpgradeWebSocket(IAWWebSocketSink* aSink) = 0;
    // Queues one text message (sent in order once the WebSocket is open).
    // AW_ERROR_NOT_AVAILABLE when the connection is not (or no longer) a
    // WebSocket, AW_ERROR_WOULD_BLOCK when 16 MiB are already queued.
    virtual AwResult SendWebSocketData(CAWMessageBlock& aData) = 0;

protected:
    ~IAWHttpServerChannel() override = default;
};

// The sink of a listening server: one call per connection with a request.
class AW_OS_EXPORT IAWChannelServerSink {
public:
    virtual void OnServerCreation(IAWHttpServerChannel* aChannel) = 0;
    virtual ~IAWChannelServerSink() = default;
};

// A listening HTTP or HTTPS server.  Its last release stops listening;
// connections already handed out live on with their own references.
class AW_OS_EXPORT IAWHttpServer : public IAWReferenceControl {
public:
    // AW_OK when listening.  A port of 0 lets the kernel choose (the local
    // address is then in GetOption).  AW_ERROR_INVALID_ARG for a null sink or
    // an address without a literal IP; AW_ERROR_ALREADY_INITIALIZED when
    // already listening; AW_ERROR_FAILURE when the address cannot be bound.
    virtual AwResult StartListen(IAWChannelServerSink* aSink, const CAWInetAddr& aAddr) = 0;
    // AW_OPT_TRANSPORT_LOCAL_ADDR (CAWInetAddr*): the address listened on.
    virtual AwResult GetOption(uint32_t aCommand, void* aArg) = 0;

protected:
    ~IAWHttpServer() override = default;
};

class IAWHttpClientChannel;

// What a client channel reports beside the transport callbacks: the outcome
// of AsyncOpen (AW_OK when connected, and for TLS the handshake done).
class AW_OS_EXPORT IAWChannelSink : public IAWTransportSink {
public:
    virtual void OnConnect(AwResult aReason, IAWHttpClientChannel* aChannel) = 0;
};

// One client connection to the URL it was made for.
class AW_OS_EXPORT IAWHttpClientChannel : public IAWTransport {
public:
    // Basic credentials sent with the request or the WebSocket handshake.
    virtual AwResult SetAuth(const CAWString& aUser, const CAWString& aPassword) = 0;
    // Resolves, connects and (for TLS) shakes hands; the outcome arrives as
    // one OnConnect, a failure included.  AW_OK when started.
    virtual AwResult AsyncOpen(IAWChannelSink* aSink) = 0;
    // The request's method ("GET" unless set); AW_ERROR_INVALID_ARG for a
    // text that is not a token.
    virtual AwResult SetMethod(const CAWString& aMethod) = 0;
    // AW_OK and the status code once a response arrived, else AW_ERROR_FAILURE.
    virtual AwResult GetResponseStatus(long* aStatus) = 0;
    // Turns the open connection into a WebSocket (handshake on the URL's
    // path); a refused handshake ends the channel with OnDisconnect.
    virtual AwResult UpgradeWebSocket(IAWWebSocketSink* aSink) = 0;
    // Queues one text message, as the server channel's.
    virtual AwResult SendWebSocketData(CAWMessageBlock& aData) = 0;

protected:
    ~IAWHttpClientChannel() override = default;
};

class AW_OS_EXPORT IAWHttpManager {
public:
    // The process-wide manager; its threads start with the first call.
    static IAWHttpManager* Instance();

    // aServer gets a plain-HTTP server, or stays null.
    virtual AwResult CreateHttpServer(CAWAutoPtr<IAWHttpServer>& aServer) = 0;
    // aServer gets a TLS server with the PEM certificate (chain) and private
    // key files, or stays null when either cannot be used.
    virtual AwResult CreateHttpsServer(CAWAutoPtr<IAWHttpServer>& aServer,
                                       const CAWString& aCertFile, const CAWString& aKeyFile) = 0;
    // aChannel gets a client channel for the URL ("http", "https", "ws" or
    // "wss" scheme, host, optional port and target), or stays null with
    // AW_ERROR_INVALID_ARG.  Both take the scheme of the URL for TLS.
    virtual AwResult CreateHttpClient(CAWAutoPtr<IAWHttpClientChannel>& aChannel,
                                      const CAWString& aUrl) = 0;
    virtual AwResult CreateHttpsClient(CAWAutoPtr<IAWHttpClientChannel>& aChannel,
                                       const CAWString& aUrl) = 0;

protected:
    virtual ~IAWHttpManager() = default;
};
