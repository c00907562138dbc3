// HTTP, HTTPS, ws and wss client channels: one request and its complete
// response, or one WebSocket.  A sink that also derives from
// IAWReferenceControl is held by a counted reference while the channel may
// call it and during each callback, so that its owner may release it at any
// time, also from another thread while a callback runs.
#include "httpweave/AWHttpWebSocket.h"

namespace awhttp {

namespace {

// Result of ParseUrl. m_bTls comes from the scheme. m_strPort is always filled, with the default
// port when the URL names none. m_strHostHeader leaves out a port equal to the default.
// m_strTarget always starts with '/'.
struct CUrlParts {
    bool m_bTls = false;
    std::string m_strHost;  // without brackets
    std::string m_strPort;
    std::string m_strHostHeader;
    std::string m_strTarget;
};

// Accepts the characters allowed in an unbracketed host: letters and digits as std::isalnum sees
// them, plus '-', '.' and '_'. Any other byte, such as a space, CR, LF or '%', makes ParseUrl
// refuse the URL.
bool IsHostChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

// scheme://host[:port][/target][#fragment]; the scheme decides TLS.  Text
// that could change the request line or the headers is refused.
bool ParseUrl(const std::string& aUrl, CUrlParts& aOut) {
    // Without "://" there is no scheme, so a URL like "example.org/x" is refused here.
    size_t sep = aUrl.find("://");
    if (sep == std::string::npos) {
        return false;
    }
    std::string scheme = aUrl.substr(0, sep);
    for (auto& c : scheme) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string defPort;
    if (scheme == "http" || scheme == "ws") {
        aOut.m_bTls = false;
        defPort = "80";
    } else if (scheme == "https" || scheme == "wss") {
        aOut.m_bTls = true;
        defPort = "443";
    } else {
        return false;
    }
    std::string rest = aUrl.substr(sep + 3);
    size_t hash = rest.find('#');
    if (hash != std::string::npos) {
        rest.resize(hash);
    }
    size_t slash = rest.find_first_of("/?");
    std::string authority = rest.substr(0, slash);
    std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (target[0] == '?') {
        target.insert(0, "/");
    }
    // A space, a control byte or DEL anywhere in the target refuses the URL. A space would split
    // the request line, and CR or LF would start a new header line. Bytes above 0x7f pass.
    for (unsigned char c : target) {
        if (c <= 0x20 || c == 0x7f) {
            return false;
        }
    }
    if (authority.empty() || authority.find('@') != std::string::npos) {
        return false;
    }
    std::string host;
    std::string port;
    // A bracketed IPv6 literal. The host is the text between the brackets and may hold only hex
    // digits, ':' and '.', so a zone suffix such as "%eth0" is refused. After ']' only nothing or
    // ":port" may follow.
    if (authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) {
            return false;
        }
        host = authority.substr(1, close - 1);
        for (char c : host) {
            if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '.') {
                return false;
            }
        }
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                return false;
            }
            port = after.substr(1);
        }
    } else {
        // For a name or IPv4 address the first ':' splits off the port. A second ':' ends up in
        // the port and fails the digit check. "h:8080" gives host "h" and port "8080", while "h:"
        // gives an empty port, which counts as none and takes the default.
        size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            port = authority.substr(colon + 1);
        }
        for (char c : host) {
            if (!IsHostChar(c)) {
                return false;
            }
        }
    }
    if (host.empty()) {
        return false;
    }
    if (!port.empty()) {
        // At most five digits are checked before std::stol, so the conversion cannot throw or
        // overflow. The range test then refuses "0" and "99999".
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        long p = std::stol(port);
        if (p < 1 || p > 65535) {
            return false;
        }
    }
    aOut.m_strHost = host;
    aOut.m_strPort = port.empty() ? defPort : port;
    std::string shownHost = authority[0] == '[' ? "[" + host + "]" : host;
    aOut.m_strHostHeader = port.empty() || port == defPort ? shownHost : shownHost + ":" + port;
    aOut.m_strTarget = target;
    return true;
}

// One TLS client context is shared by every TLS channel in the process and built on the first
// call. The options leave only TLS 1.2 and newer, and the peer certificate is verified against the
// system's default trust paths.
std::shared_ptr<net::ssl::context> ClientTlsContext() {
    static std::shared_ptr<net::ssl::context> s_Ctx = [] {
        auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
        beast::error_code ec;
        ctx->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                             net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                             net::ssl::context::no_tlsv1_1,
                         ec);
        ctx->set_default_verify_paths(ec);
        ctx->set_verify_mode(net::ssl::verify_peer, ec);
        return ctx;
    }();
    return s_Ctx;
}

// Holds the state and public calls shared by plain and TLS channels. Public calls run on the
// caller's thread: they check and change state under m_Lock, then post the network work to the I/O
// strand through PostIo. Sink callbacks are posted to the separate m_CbStrand. Each posted lambda
// holds a shared_ptr to the channel, which keeps it alive until the lambda has run.
class CAWHttpClientBase : public IAWHttpClientChannel, public CAWAnchoredRefT<CAWHttpClientBase> {
public:
    // Normal flow: AsyncOpen moves IDLE to CONNECTING, Connected moves to CONNECTED, then either
    // SendData moves to REQUESTING and Deliver to DONE, or UpgradeWebSocket moves to WS_OPENING
    // and the handshake to WS_OPEN. Failures and EndExchange set CLOSED.
    enum State { IDLE, CONNECTING, CONNECTED, REQUESTING, DONE, WS_OPENING, WS_OPEN, CLOSED };

    // Callbacks get their own strand on CAWHttpIo's callback executor, apart from the I/O
    // executor. The handle number is taken once, here.
    explicit CAWHttpClientBase(CUrlParts aUrl)
        : m_Url(std::move(aUrl)),
          m_CbStrand(net::make_strand(CAWHttpIo::Get().Callbacks())),
          m_nHandle(CAWHttpIo::Get().NextHandle()) {}

    unsigned long AddReference() override { return AnchorAdd(); }
    unsigned long ReleaseReference() override { return AnchorRelease(); }
    // When the anchor count runs out, the channel is closed the way an owner would close it,
    // through Disconnect.
    void OnLastRelease() { Disconnect(AW_OK); }

    // Swaps the transport sink without starting a connection. Because m_pChannelSink is cleared, a
    // later OnConnect reaches no one. The previous counted reference moves to old and is dropped
    // only after the lock is released.
    AwResult OpenWithSink(IAWTransportSink* aSink) override {
        CAWSinkRef old;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            if (m_bOwnerClosed) {
                return AW_ERROR_NOT_AVAILABLE;
            }
            m_pSink = aSink;
            m_pChannelSink = nullptr;
            old = std::move(m_SinkRef);
            m_SinkRef = CAWSinkRef(aSink);
        }
        return AW_OK;
    }
    IAWTransportSink* GetSink() override {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_pSink;
    }
    AwResult SendData(CAWMessageBlock& aData, CAWTransportParameter* = nullptr) override;
    // Only the response body limit can be set, and only to a nonzero value. ReadResponse copies it
    // when each response starts, so a change reaches only responses read afterwards.
    AwResult SetOption(uint32_t aCommand, void* aArg) override {
        if (aArg == nullptr) {
            return AW_ERROR_NULL_POINTER;
        }
        if (aCommand != AW_OPT_HTTP_MAX_RESPONSE_BODY) {
            return AW_ERROR_INVALID_ARG;
        }
        uint32_t v = *static_cast<uint32_t*>(aArg);
        if (v == 0) {
            return AW_ERROR_INVALID_ARG;
        }
        std::lock_guard<std::mutex> g(m_Lock);
        m_nMaxBody = v;
        return AW_OK;
    }
    // The local and peer addresses are available only after OnTcpConnected has recorded them.
    // Before that the call returns AW_ERROR_NOT_AVAILABLE.
    AwResult GetOption(uint32_t aCommand, void* aArg) override {
        if (aArg == nullptr) {
            return AW_ERROR_NULL_POINTER;
        }
        std::lock_guard<std::mutex> g(m_Lock);
        if (aCommand == AW_OPT_HTTP_MAX_RESPONSE_BODY) {
            *static_cast<uint32_t*>(aArg) = m_nMaxBody;
            return AW_OK;
        }
        if (aCommand != AW_OPT_TRANSPORT_LOCAL_ADDR && aCommand != AW_OPT_TRANSPORT_PEER_ADDR) {
            return AW_ERROR_INVALID_ARG;
        }
        if (!m_bHaveAddrs) {
            return AW_ERROR_NOT_AVAILABLE;
        }
        *static_cast<CAWInetAddr*>(aArg) =
            aCommand == AW_OPT_TRANSPORT_LOCAL_ADDR ? m_LocalAddr : m_PeerAddr;
        return AW_OK;
    }
    AwResult Disconnect(AwResult aReason) override;
    // A channel in DONE still reports its handle. Only CLOSED gives -1.
    int GetHandle() override {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_State == CLOSED ? -1 : m_nHandle;
    }

    // Builds Basic credentials from "user:password", so "a" and "b" give "Basic YTpi". The
    // encoding runs before the lock is taken. Changes are accepted only until a request or upgrade
    // has begun, because SendData and DoUpgrade copy m_strAuth.
    AwResult SetAuth(const CAWString& aUser, const CAWString& aPassword) override {
        CAWString pair = aUser + CAWString(":") + aPassword;
        CAWString encoded;
        CAW_Base64Encode(reinterpret_cast<const unsigned char*>(pair.data()), pair.size(), encoded);
        std::lock_guard<std::mutex> g(m_Lock);
        if (m_State != IDLE && m_State != CONNECTING && m_State != CONNECTED) {
            return AW_ERROR_NOT_AVAILABLE;
        }
        m_strAuth = "Basic " + std::string(encoded.data(), encoded.size());
        return AW_OK;
    }
    AwResult AsyncOpen(IAWChannelSink* aSink) override;
    // The method must pass IsToken, which keeps spaces and line breaks out of the request line.
    // The default is GET.
    AwResult SetMethod(const CAWString& aMethod) override {
        std::string m(aMethod.data(), aMethod.size());
        if (!IsToken(m)) {
            return AW_ERROR_INVALID_ARG;
        }
        std::lock_guard<std::mutex> g(m_Lock);
        if (m_State != IDLE && m_State != CONNECTING && m_State != CONNECTED) {
            return AW_ERROR_NOT_AVAILABLE;
        }
        m_strMethod = std::move(m);
        return AW_OK;
    }
    // m_nStatus stays -1 until Deliver stores a final status, so this call fails before a complete
    // response has arrived.
    AwResult GetResponseStatus(long* aStatus) override {
        std::lock_guard<std::mutex> g(m_Lock);
        if (aStatus == nullptr || m_nStatus < 0) {
            return AW_ERROR_FAILURE;
        }
        *aStatus = m_nStatus;
        return AW_OK;
    }
    AwResult UpgradeWebSocket(IAWWebSocketSink* aSink) override;

protected:
    // Each of these hooks is implemented by CAWHttpClientT and run on its I/O strand through
    // PostIo.
    virtual void DoOpen() = 0;
    virtual void DoRequest(std::shared_ptr<http::request<http::string_body>> aReq) = 0;
    virtual void DoUpgrade() = 0;
    virtual void DoOwnerClose() = 0;
    virtual net::any_io_executor IoExecutor() = 0;

    void PostIo(std::function<void()> aFn) { net::post(IoExecutor(), std::move(aFn)); }

    // shared_from_this needs the channel to be owned by a shared_ptr, as MakeClient creates it
    // with make_shared.
    std::shared_ptr<CAWHttpClientBase> Self() { return shared_from_this(); }

    void NotifyConnect(AwResult aResult);
    void NotifyReceive(std::string aBody);
    void NotifyDisconnect(AwResult aReason);

    // m_Url never changes after construction, so it is read without m_Lock on every thread.
    const CUrlParts m_Url;
    CbStrand m_CbStrand;
    const int m_nHandle;

    std::mutex m_Lock;
    State m_State = IDLE;
    // Set once by Disconnect and never cleared. After that all sink pointers are null and every
    // Notify call delivers nothing.
    bool m_bOwnerClosed = false;
    // Raw pointers that the notifications read under m_Lock at delivery time. Each is paired with
    // a counted reference that keeps the sink alive.
    IAWTransportSink* m_pSink = nullptr;
    IAWChannelSink* m_pChannelSink = nullptr;
    IAWWebSocketSink* m_pWsSink = nullptr;
    // Released outside m_Lock: the last release may destroy the sink.
    CAWSinkRef m_SinkRef;
    CAWSinkRef m_WsSinkRef;
    std::string m_strMethod = "GET";
    std::string m_strAuth;
    uint32_t m_nMaxBody = kBodyLimit;
    long m_nStatus = -1;
    bool m_bHaveAddrs = false;
    CAWInetAddr m_LocalAddr;
    CAWInetAddr m_PeerAddr;
};

// Any stream type other than plain beast::tcp_stream counts as TLS. The flag selects SNI and the
// handshake in OnTcpConnected.
template <class Stream>
constexpr bool kIsTls = !std::is_same<Stream, beast::tcp_stream>::value;

// Carries out the network work for one Stream type on the strand m_IoEx. The async handlers here
// run on that strand, and so do the posted hooks, which is why m_Stream, m_Resolver, m_Buffer,
// m_Parser and m_bSocketClosed are used without m_Lock.
template <class Stream>
class CAWHttpClientT : public CAWHttpClientBase,
                       public CAWWebSocketT<CAWHttpClientT<Stream>, Stream> {
public:
    // Extra arguments go to the Stream constructor: for TLS this is the shared ssl::context. The
    // stream and the resolver use the same strand executor.
    template <class... Args>
    CAWHttpClientT(CUrlParts aUrl, net::any_io_executor aEx, Args&&... aArgs)
        : CAWHttpClientBase(std::move(aUrl)),
          m_IoEx(aEx),
          m_Stream(aEx, std::forward<Args>(aArgs)...),
          m_Resolver(aEx) {}

    AwResult SendWebSocketData(CAWMessageBlock& aData) override { return this->WsSend(aData); }

private:
    friend class CAWWebSocketT<CAWHttpClientT, Stream>;

    std::shared_ptr<CAWHttpClientT> Me() {
        return std::static_pointer_cast<CAWHttpClientT>(shared_from_this());
    }
    net::any_io_executor IoExecutor() override { return m_IoEx; }

    // The deadline is set only after resolution succeeds. One ReadTimeout then covers every
    // connect attempt and the TLS handshake, and Connected clears it.
    void DoOpen() override {
        auto self = Me();
        m_Resolver.async_resolve(m_Url.m_strHost, m_Url.m_strPort,
                                 [self](beast::error_code ec, tcp::resolver::results_type results) {
                                     if (ec || self->m_bSocketClosed) {
                                         self->Fail();
                                         return;
                                     }
                                     beast::get_lowest_layer(self->m_Stream)
                                         .expires_after(CAWHttpIo::Get().ReadTimeout());
                                     self->ConnectFrom(results, results.begin());
                                 });
    }

    // Tries the resolved addresses in order, within the one read timeout.
    // Each attempt gets a socket opened close-on-exec here, since Asio's own
    // range connect would open them without.
    void ConnectFrom(const tcp::resolver::results_type& aResults,
                     tcp::resolver::results_type::const_iterator aNext) {
        // Each pass closes the previous attempt's socket and opens a new one for the next
        // address's protocol. Addresses whose socket cannot be opened are skipped, and when none
        // is left the connect fails.
        auto& lowest = beast::get_lowest_layer(m_Stream);
        beast::error_code ec;
        for (; aNext != aResults.end(); ++aNext) {
            lowest.socket().close(ec);
            OpenCloseOnExec(lowest.socket(), aNext->endpoint().protocol(), ec);
            if (!ec) {
                break;
            }
        }
        if (aNext == aResults.end()) {
            Fail();
            return;
        }
        auto self = Me();
        auto after = std::next(aNext);
        // after is captured so that a refused address moves on to the next one. A timeout or a
        // close by the owner ends the whole attempt, because the single deadline has already
        // passed or the channel is closing.
        lowest.async_connect(aNext->endpoint(), [self, aResults, after](beast::error_code cec) {
            if (self->m_bSocketClosed || cec == beast::error::timeout) {
                self->Fail();
                return;
            }
            if (cec) {
                self->ConnectFrom(aResults, after);
                return;
            }
            self->OnTcpConnected();
        });
    }

    // The addresses are stored only if remote_endpoint succeeded. Nagle's delay is turned off for
    // small writes.
    void OnTcpConnected() {
        auto& sock = beast::get_lowest_layer(m_Stream).socket();
        beast::error_code e1, e2;
        tcp::endpoint local = sock.local_endpoint(e1);
        tcp::endpoint peer = sock.remote_endpoint(e2);
        sock.set_option(tcp::no_delay(true), e1);
        {
            std::lock_guard<std::mutex> g(m_Lock);
            if (!e2) {
                m_LocalAddr = ToInetAddr(local);
                m_PeerAddr = ToInetAddr(peer);
                m_bHaveAddrs = true;
            }
        }
        if constexpr (kIsTls<Stream>) {
            beast::error_code aec;
            auto addr = net::ip::make_address(m_Url.m_strHost, aec);
            if (aec) {
                // Server name indication for names only, never for addresses.
                SSL_set_tlsext_host_name(m_Stream.native_handle(), m_Url.m_strHost.c_str());
            }
            m_Stream.set_verify_callback(net::ssl::host_name_verification(m_Url.m_strHost));
            auto self = Me();
            m_Stream.async_handshake(net::ssl::stream_base::client, [self](beast::error_code ec) {
                if (ec || self->m_bSocketClosed) {
                    self->Fail();
                    return;
                }
                self->Connected();
            });
        } else {
            Connected();
        }
    }

    // Clearing the deadline keeps an idle connected channel from timing out before SendData. If
    // the owner closed the channel while it was connecting, the socket is closed and no OnConnect
    // is sent.
    void Connected() {
        beast::get_lowest_layer(m_Stream).expires_never();
        bool ownerClosed;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            ownerClosed = m_bOwnerClosed;
            if (!ownerClosed) {
                m_State = CONNECTED;
            }
        }
        if (ownerClosed) {
            CloseSocket();
            return;
        }
        NotifyConnect(AW_OK);
    }

    // Connecting failed: the sink hears OnConnect with a failure.
    void Fail() {
        bool wasConnecting;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            wasConnecting = m_State == CONNECTING;
            m_State = CLOSED;
        }
        CloseSocket();
        if (wasConnecting) {
            NotifyConnect(AW_ERROR_FAILURE);
        }
    }

    // m_bSocketClosed sends any resolve, connect or handshake handler that still completes down
    // the Fail path. After DoUpgrade has moved the stream into m_Ws, the socket lives there.
    void CloseSocket() {
        m_bSocketClosed = true;
        beast::error_code ignored;
        m_Resolver.cancel();
        if (this->m_Ws) {
            beast::get_lowest_layer(*this->m_Ws).socket().close(ignored);
        } else {
            beast::get_lowest_layer(m_Stream).socket().close(ignored);
        }
    }

    // The ResponseTimeout deadline covers writing the request and reading the whole response. aReq
    // is captured so the request outlives the asynchronous write.
    void DoRequest(std::shared_ptr<http::request<http::string_body>> aReq) override {
        auto self = Me();
        beast::get_lowest_layer(m_Stream).expires_after(CAWHttpIo::Get().ResponseTimeout());
        http::async_write(m_Stream, *aReq, [self, aReq](beast::error_code ec, size_t) {
            if (ec) {
                self->EndExchange(AW_ERROR_FAILURE);
                return;
            }
            self->ReadResponse(aReq->method() == http::verb::head);
        });
    }

    // Each response, including every interim 1xx, gets a fresh parser. The body limit is read once
    // and passed to the handlers.
    void ReadResponse(bool aHead) {
        uint32_t maxBody;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            maxBody = m_nMaxBody;
        }
        m_Parser.emplace();
        m_Parser->header_limit(kClientHeaderLimit);
        m_Parser->body_limit(maxBody);
        // A response to HEAD carries no body, so the parser is told to skip it.
        m_Parser->skip(aHead);
        auto self = Me();
        // The header first: Beast's parser does not refuse a Content-Length
        // above its body limit by itself, so the length is checked here
        // before any of the body is read or stored.  A response that has no
        // body (to HEAD, 204, 304) is complete with its header: its length
        // names a body that is not sent and is no reason to refuse it.
        http::async_read_header(
            m_Stream, m_Buffer, *m_Parser, [self, aHead, maxBody](beast::error_code ec, size_t) {
                if (ec) {
                    self->EndExchange(AW_ERROR_FAILURE);
                    return;
                }
                // An answer such as 100 Continue is followed by another read. m_Buffer keeps any
                // bytes already received beyond the interim header.
                unsigned code = self->m_Parser->get().result_int();
                if (code >= 100 && code < 200) {
                    // An interim answer: the final one follows.
                    self->ReadResponse(aHead);
                    return;
                }
                if (self->m_Parser->is_done()) {
                    self->Deliver(code, maxBody);
                    return;
                }
                // With a limit of 1000, a Content-Length of 5000 ends the exchange before any of
                // the body is read.
                auto length = self->m_Parser->content_length();
                if (length && *length > maxBody) {
                    self->EndExchange(AW_ERROR_FAILURE);
                    return;
                }
                http::async_read(self->m_Stream, self->m_Buffer, *self->m_Parser,
                                 [self, code, maxBody](beast::error_code rec, size_t) {
                                     if (rec) {
                                         self->EndExchange(AW_ERROR_FAILURE);
                                         return;
                                     }
                                     self->Deliver(code, maxBody);
                                 });
            });
    }

    // The complete response goes to the sink; a body above the limit that
    // arrived without a length (chunked, or up to the end of the
    // connection) ends the exchange like an announced one.
    void Deliver(unsigned aCode, uint32_t aMaxBody) {
        // The body is moved out and the parser dropped. Only a channel in REQUESTING moves to
        // DONE. The socket is closed after delivery, since the request asked for no keep-alive and
        // a channel carries one exchange.
        std::string body = std::move(m_Parser->get().body());
        m_Parser.reset();
        if (body.size() > aMaxBody) {
            EndExchange(AW_ERROR_FAILURE);
            return;
        }
        {
            std::lock_guard<std::mutex> g(m_Lock);
            m_nStatus = aCode;
            if (m_State == REQUESTING) {
                m_State = DONE;
            }
        }
        NotifyReceive(std::move(body));
        CloseSocket();
    }

    // The channel becomes CLOSED and the transport sink hears OnDisconnect with aReason.
    void EndExchange(AwResult aReason) {
        {
            std::lock_guard<std::mutex> g(m_Lock);
            m_State = CLOSED;
        }
        CloseSocket();
        NotifyDisconnect(aReason);
    }

    // Runs on the I/O strand after Disconnect. An open WebSocket closes through WsOwnerClose.
    // While WS_OPENING nothing is done here: the handshake handler reads m_bOwnerClosed instead.
    void DoOwnerClose() override {
        State s;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            s = m_State;
        }
        if (s == WS_OPEN) {
            this->WsOwnerClose();
        } else if (s != WS_OPENING) {
            CloseSocket();
        }
    }

    // The HTTP stream moves into m_Ws, so from here on m_Stream is no longer used and CloseSocket
    // closes m_Ws. Beast's suggested client timeouts replace the TCP deadline. The message limit
    // is kBodyLimit, not m_nMaxBody. The stored Authorization value is added to the upgrade
    // request, which uses the Host header value and the target.
    void DoUpgrade() override {
        beast::get_lowest_layer(m_Stream).expires_never();
        this->m_Ws.emplace(std::move(m_Stream));
        this->m_Ws->set_option(
            websocket::stream_base::timeout::suggested(beast::role_type::client));
        this->m_Ws->read_message_max(kBodyLimit);
        std::string auth;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            auth = m_strAuth;
        }
        this->m_Ws->set_option(
            websocket::stream_base::decorator([auth](websocket::request_type& req) {
                if (!auth.empty()) {
                    req.set(http::field::authorization, auth);
                }
            }));
        auto self = Me();
        this->m_Ws->async_handshake(m_Url.m_strHostHeader, m_Url.m_strTarget,
                                    [self](beast::error_code ec) { self->OnWsHandshake(ec); });
    }

    // On success the state is WS_OPEN even if the owner has closed. The open notification is
    // skipped in that case, but the read and write loops start either way. A failed handshake
    // closes the socket and sends OnDisconnect.
    void OnWsHandshake(beast::error_code ec) {
        bool ownerClosed;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            ownerClosed = m_bOwnerClosed;
            m_State = ec ? CLOSED : WS_OPEN;
        }
        if (ec) {
            CloseSocket();
            NotifyDisconnect(AW_ERROR_FAILURE);
            return;
        }
        this->WsOpened();
        if (!ownerClosed) {
            this->NotifyWsOpen();
        }
        this->WsRead();
        this->WsWrite();
    }

    net::any_io_executor m_IoEx;
    Stream m_Stream;
    tcp::resolver m_Resolver;
    // The buffer persists across ReadResponse calls, so bytes read beyond an interim header are
    // not lost.
    beast::flat_buffer m_Buffer{kClientReadBuffer};
    std::optional<http::response_parser<http::string_body>> m_Parser;
    bool m_bSocketClosed = false;
};

// Allowed once, from IDLE. The sink serves as both the transport sink and the channel sink. The
// call returns before any network activity, and OnConnect arrives later on the callback strand.
AwResult CAWHttpClientBase::AsyncOpen(IAWChannelSink* aSink) {
    if (aSink == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    CAWSinkRef old;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        if (m_State != IDLE || m_bOwnerClosed) {
            return AW_ERROR_NOT_AVAILABLE;
        }
        m_State = CONNECTING;
        m_pSink = aSink;
        m_pChannelSink = aSink;
        old = std::move(m_SinkRef);
        m_SinkRef = CAWSinkRef(aSink);
    }
    auto self = Self();
    PostIo([self] { self->DoOpen(); });
    return AW_OK;
}

// Accepted only in CONNECTED, that is, after OnConnect(AW_OK). Moving to REQUESTING allows a
// single request per channel. The whole message chain becomes the body. Content-Length is set when
// the body is nonempty or the method is POST, PUT or PATCH, so an empty POST sends
// "Content-Length: 0" while an empty GET sends none.
AwResult CAWHttpClientBase::SendData(CAWMessageBlock& aData, CAWTransportParameter*) {
    auto req = std::make_shared<http::request<http::string_body>>();
    size_t len = aData.GetChainedLength();
    {
        std::lock_guard<std::mutex> g(m_Lock);
        if (m_State != CONNECTED || m_bOwnerClosed) {
            return AW_ERROR_NOT_AVAILABLE;
        }
        m_State = REQUESTING;
        req->method_string(m_strMethod);
        if (!m_strAuth.empty()) {
            req->set(http::field::authorization, m_strAuth);
        }
    }
    req->version(11);
    req->target(m_Url.m_strTarget);
    req->set(http::field::host, m_Url.m_strHostHeader);
    req->set(http::field::user_agent, "vorn-httpweave");
    req->keep_alive(false);
    CAWString flat = aData.FlattenChained();
    req->body().assign(flat.data(), flat.size());
    if (len > 0 || req->method() == http::verb::post || req->method() == http::verb::put ||
        req->method() == http::verb::patch) {
        req->content_length(len);
    }
    // The data is marked as consumed in the caller's block.
    aData.AdvanceChainedReadPtr(len);
    auto self = Self();
    PostIo([self, req] { self->DoRequest(req); });
    return AW_OK;
}

// Only the first call has an effect. It clears every sink so no later callback is delivered, and
// takes the counted references out so they are dropped after the lock is released. It then posts
// DoOwnerClose. The reason argument is not used.
AwResult CAWHttpClientBase::Disconnect(AwResult) {
    CAWSinkRef sinkRef;
    CAWSinkRef wsSinkRef;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        if (m_bOwnerClosed) {
            return AW_OK;
        }
        m_bOwnerClosed = true;
        m_pSink = nullptr;
        m_pChannelSink = nullptr;
        m_pWsSink = nullptr;
        sinkRef = std::move(m_SinkRef);
        wsSinkRef = std::move(m_WsSinkRef);
    }
    auto self = Self();
    PostIo([self] { self->DoOwnerClose(); });
    return AW_OK;
}

// Must be called in CONNECTED, in place of SendData.
AwResult CAWHttpClientBase::UpgradeWebSocket(IAWWebSocketSink* aSink) {
    if (aSink == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    CAWSinkRef old;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        if (m_State != CONNECTED || m_bOwnerClosed) {
            return AW_ERROR_NOT_AVAILABLE;
        }
        m_State = WS_OPENING;
        m_pWsSink = aSink;
        old = std::move(m_WsSinkRef);
        m_WsSinkRef = CAWSinkRef(aSink);
    }
    auto self = Self();
    PostIo([self] { self->DoUpgrade(); });
    return AW_OK;
}

// Callbacks run on the callback strand one at a time, in the order they were posted. The sink is
// looked up under the lock when the callback runs, so a Disconnect in between suppresses it. hold
// keeps the sink alive through the call even if its owner releases it on another thread. The lock
// is not held during the call, so the sink may call back into the channel.
void CAWHttpClientBase::NotifyConnect(AwResult aResult) {
    auto self = Self();
    net::post(m_CbStrand, [self, aResult] {
        IAWChannelSink* sink;
        CAWSinkRef hold;
        {
            std::lock_guard<std::mutex> g(self->m_Lock);
            sink = self->m_bOwnerClosed ? nullptr : self->m_pChannelSink;
            hold = CAWSinkRef(sink);
        }
        if (sink != nullptr) {
            sink->OnConnect(aResult, self.get());
        }
    });
}

void CAWHttpClientBase::NotifyReceive(std::string aBody) {
    auto self = Self();
    auto body = std::make_shared<std::string>(std::move(aBody));
    net::post(m_CbStrand, [self, body] {
        IAWTransportSink* sink;
        CAWSinkRef hold;
        {
            std::lock_guard<std::mutex> g(self->m_Lock);
            sink = self->m_bOwnerClosed ? nullptr : self->m_pSink;
            hold = CAWSinkRef(sink);
        }
        if (sink != nullptr) {
            CAWMessageBlock block(body->size(), body->empty() ? "" : body->data(), 0, body->size());
            sink->OnReceive(block, self.get());
        }
    });
}

// Also detaches every sink and drops their counted references after the call, so OnDisconnect is
// the last callback. It goes to the transport sink, not the WebSocket sink.
void CAWHttpClientBase::NotifyDisconnect(AwResult aReason) {
    auto self = Self();
    net::post(m_CbStrand, [self, aReason] {
        IAWTransportSink* sink;
        CAWSinkRef hold;
        CAWSinkRef sinkRef;
        CAWSinkRef wsSinkRef;
        {
            std::lock_guard<std::mutex> g(self->m_Lock);
            sink = self->m_bOwnerClosed ? nullptr : self->m_pSink;
            hold = CAWSinkRef(sink);
            self->m_pSink = nullptr;
            self->m_pChannelSink = nullptr;
            self->m_pWsSink = nullptr;
            sinkRef = std::move(self->m_SinkRef);
            wsSinkRef = std::move(self->m_WsSinkRef);
        }
        if (sink != nullptr) {
            sink->OnDisconnect(aReason, self.get());
        }
    });
}

}  // namespace

// An invalid URL leaves aChannel null and returns AW_ERROR_INVALID_ARG. Each channel gets its own
// strand on the I/O context, and TLS channels share one context. Any std::exception thrown while
// building the channel is reported as AW_ERROR_OUT_OF_MEMORY.
AwResult MakeClient(const std::string& aUrl, CAWAutoPtr<IAWHttpClientChannel>& aChannel) {
    CUrlParts url;
    if (!ParseUrl(aUrl, url)) {
        aChannel = nullptr;
        return AW_ERROR_INVALID_ARG;
    }
    try {
        net::any_io_executor ex = net::make_strand(CAWHttpIo::Get().Io());
        if (url.m_bTls) {
            using S = beast::ssl_stream<beast::tcp_stream>;
            auto ctx = ClientTlsContext();
            auto ch = std::make_shared<CAWHttpClientT<S>>(url, ex, *ctx);
            aChannel = ch.get();
        } else {
            auto ch = std::make_shared<CAWHttpClientT<beast::tcp_stream>>(url, ex);
            aChannel = ch.get();
        }
        return AW_OK;
    } catch (const std::exception&) {
        aChannel = nullptr;
        return AW_ERROR_OUT_OF_MEMORY;
    }
}

}  // namespace awhttp
