// The HTTP and HTTPS listener and its connections (which may turn into
// WebSockets).
#include <array>

#include "httpweave/AWHttpWebSocket.h"

namespace awhttp {

namespace {

// Declared ahead because each connection keeps a shared pointer to its listener and asks it for
// the server sink in Deliver.
class CAWHttpListener;

// A sink that is also reference counted (IAWReferenceControl) is held by one
// reference (CAWSinkRef) from the moment the layer reads it, under the lock
// that Disconnect and the server's last release take, until its callback has
// returned.  So an owner that closes before it lets go of its own last
// reference never has a callback run on a sink that is gone, and the layer
// still never waits for a callback.
//
// What every server connection shares whatever its stream: the state that
// the host's calls change (under m_Lock) and the delivery of callbacks on the
// connection's callback strand.
class CAWHttpServerConnBase : public IAWHttpServerChannel,
                              public CAWAnchoredRefT<CAWHttpServerConnBase> {
public:
    // READING until the request is parsed; DELIVERED while the owner may set the status and
    // headers; RESPONDING once a response is queued; WS_OPENING and WS_OPEN for an upgrade; CLOSED
    // after Finish. Every transition moves to a later value, so only one response is ever written.
    enum State { READING, DELIVERED, RESPONDING, WS_OPENING, WS_OPEN, CLOSED };

    // Each connection gets its own strand on the callback pool, so its callbacks run one at a time
    // and in order. Its handle comes from the layer's counter, not from the socket's descriptor.
    CAWHttpServerConnBase(net::any_io_executor aIoEx, std::shared_ptr<CAWHttpListener> aListener,
                          const tcp::endpoint& aLocal, const tcp::endpoint& aPeer)
        : m_IoEx(aIoEx),
          m_CbStrand(net::make_strand(CAWHttpIo::Get().Callbacks())),
          m_pListener(std::move(aListener)),
          m_nHandle(CAWHttpIo::Get().NextHandle()),
          m_LocalAddr(ToInetAddr(aLocal)),
          m_PeerAddr(ToInetAddr(aPeer)) {}

    unsigned long AddReference() override { return AnchorAdd(); }
    unsigned long ReleaseReference() override { return AnchorRelease(); }
    // The host's last release acts as Disconnect(AW_OK). Handlers queued on Asio keep their own
    // shared pointers, so the object lives until they end.
    void OnLastRelease() { Disconnect(AW_OK); }

    // The owner sets the sink, normally inside OnServerCreation. Deliver reads m_pSink as soon as
    // that call returns, and a connection still without a sink then gets 503.
    AwResult OpenWithSink(IAWTransportSink* aSink) override {
        std::lock_guard<std::mutex> g(m_Lock);
        if (m_bOwnerClosed || m_State == CLOSED) {
            return AW_ERROR_NOT_AVAILABLE;
        }
        m_pSink = aSink;
        return AW_OK;
    }
    IAWTransportSink* GetSink() override {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_pSink;
    }

    AwResult SendData(CAWMessageBlock& aData, CAWTransportParameter* = nullptr) override;

    // Server connections take no options.
    AwResult SetOption(uint32_t, void*) override { return AW_ERROR_INVALID_ARG; }
    // The addresses are const after construction, so they are read without the lock.
    AwResult GetOption(uint32_t aCommand, void* aArg) override {
        if (aArg == nullptr) {
            return AW_ERROR_NULL_POINTER;
        }
        if (aCommand == AW_OPT_TRANSPORT_LOCAL_ADDR) {
            *static_cast<CAWInetAddr*>(aArg) = m_LocalAddr;
            return AW_OK;
        }
        if (aCommand == AW_OPT_TRANSPORT_PEER_ADDR) {
            *static_cast<CAWInetAddr*>(aArg) = m_PeerAddr;
            return AW_OK;
        }
        return AW_ERROR_INVALID_ARG;
    }

    AwResult Disconnect(AwResult aReason) override;

    int GetHandle() override {
        std::lock_guard<std::mutex> g(m_Lock);
        // Once closed, the handle reads -1.
        return m_State == CLOSED ? -1 : m_nHandle;
    }

    AwResult GetMethod(CAWString& aMethod) override {
        std::lock_guard<std::mutex> g(m_Lock);
        // m_bHaveRequest is set under the lock in OnRead, before Deliver, so a caller sees either
        // no request or the complete one.
        if (!m_bHaveRequest) {
            return AW_ERROR_NOT_AVAILABLE;
        }
        std::string m(m_Req.method_string());
        aMethod = CAWString(m.data(), m.size());
        return AW_OK;
    }
    AwResult GetRequestPath(CAWString& aPath) override {
        std::lock_guard<std::mutex> g(m_Lock);
        if (!m_bHaveRequest) {
            return AW_ERROR_NOT_AVAILABLE;
        }
        std::string t(m_Req.target());
        aPath = CAWString(t.data(), t.size());
        return AW_OK;
    }
    AwResult GetRequestHeader(const CAWString& aName, CAWString& aValue) override {
        std::lock_guard<std::mutex> g(m_Lock);
        if (!m_bHaveRequest) {
            return AW_ERROR_NOT_AVAILABLE;
        }
        // Beast's field lookup ignores case and returns the first header of that name.
        auto it = m_Req.find(beast::string_view(aName.data(), aName.size()));
        if (it == m_Req.end()) {
            return AW_ERROR_NOT_FOUND;
        }
        aValue = CAWString(it->value().data(), it->value().size());
        return AW_OK;
    }
    AwResult SetResponseHeader(const CAWString& aName, const CAWString& aValue) override {
        std::string name(aName.data(), aName.size());
        std::string value(aValue.data(), aValue.size());
        // Validation touches no state, so it runs before the lock is taken.
        if (!IsToken(name) || !IsSafeFieldValue(value) || IsFramingHeader(name)) {
            return AW_ERROR_INVALID_ARG;
        }
        std::lock_guard<std::mutex> g(m_Lock);
        // Only while DELIVERED: headers added after SendData, during an upgrade or after close
        // would never be written.
        if (m_State != DELIVERED) {
            return AW_ERROR_NOT_AVAILABLE;
        }
        m_Headers.emplace_back(std::move(name), std::move(value));
        return AW_OK;
    }
    AwResult SetResponseStatus(int aCode, const CAWString& aText) override {
        std::string text(aText.data(), aText.size());
        std::lock_guard<std::mutex> g(m_Lock);
        if (m_State != DELIVERED) {
            return AW_ERROR_NOT_AVAILABLE;
        }
        // A bad code still replaces an earlier status. For example, SetResponseStatus(201,
        // "Created") followed by SetResponseStatus(700, "") leaves 500 with the default reason.
        if (aCode < 100 || aCode > 599 || !IsSafeFieldValue(text)) {
            m_nStatus = 500;
            m_strReason.clear();
            return AW_ERROR_INVALID_ARG;
        }
        m_nStatus = aCode;
        m_strReason = std::move(text);
        return AW_OK;
    }
    AwResult UpgradeWebSocket(IAWWebSocketSink* aSink) override;

protected:
    // Run on the connection's I/O strand.
    virtual void DoRespond(std::shared_ptr<http::response<http::string_body>> aRes) = 0;
    virtual void DoOwnerClose() = 0;
    virtual void DoUpgrade() = 0;

    // Moves work from a host thread or the callback strand onto m_IoEx. That is the strand that
    // DoAccept gave the socket, so stream operations never run at the same time.
    void PostIo(std::function<void()> aFn) { net::post(m_IoEx, std::move(aFn)); }
    std::shared_ptr<CAWHttpServerConnBase> Self() { return shared_from_this(); }

    // The request is complete: the server's sink gets the connection, then
    // (once it opened it) the body.
    void Deliver();
    void NotifyDisconnect(AwResult aReason);

    std::shared_ptr<http::response<http::string_body>> MakeSimpleResponse(unsigned aCode);
    // A response the layer answers itself (errors, 503, 504).
    virtual void RespondSelf(unsigned aCode) = 0;

    // The accepted socket's strand; the response timer and every posted I/O step run on it.
    net::any_io_executor m_IoEx;
    CbStrand m_CbStrand;
    // Keeps the listener alive for GetServerSink even after the host released the server.
    std::shared_ptr<CAWHttpListener> m_pListener;
    const int m_nHandle;
    const CAWInetAddr m_LocalAddr;
    const CAWInetAddr m_PeerAddr;

    // Guards the state, the sinks, the request and the response settings between host threads, the
    // callback strand and the I/O strand.
    std::mutex m_Lock;
    State m_State = READING;
    // Set once by Disconnect; from then on no sink is read and no callback is made.
    bool m_bOwnerClosed = false;
    bool m_bHaveRequest = false;
    IAWTransportSink* m_pSink = nullptr;
    IAWWebSocketSink* m_pWsSink = nullptr;
    // Written once in OnRead under the lock and not changed afterwards.
    http::request<http::string_body> m_Req;
    int m_nStatus = 200;
    std::string m_strReason;
    std::vector<std::pair<std::string, std::string>> m_Headers;
};

// The listener's I/O runs on one acceptor strand, and the host keeps it through the anchored
// counted references.
class CAWHttpListener : public IAWHttpServer, public CAWAnchoredRefT<CAWHttpListener> {
public:
    explicit CAWHttpListener(std::shared_ptr<net::ssl::context> aSsl)
        : m_pSsl(std::move(aSsl)),
          m_Acceptor(net::make_strand(CAWHttpIo::Get().Io())),
          m_RetryTimer(m_Acceptor.get_executor()) {}

    unsigned long AddReference() override { return AnchorAdd(); }
    unsigned long ReleaseReference() override { return AnchorRelease(); }

    // The sink is cleared under the lock first, so a Deliver already on its way finds none and
    // answers 503. Closing the acceptor on its own strand ends the pending wait, and the is_open
    // checks stop the loop.
    void OnLastRelease() {
        {
            std::lock_guard<std::mutex> g(m_Lock);
            m_pSink = nullptr;
        }
        auto self = shared_from_this();
        net::post(m_Acceptor.get_executor(), [self] {
            beast::error_code ec;
            self->m_Acceptor.close(ec);
            self->m_RetryTimer.cancel();
        });
    }

    AwResult StartListen(IAWChannelServerSink* aSink, const CAWInetAddr& aAddr) override {
        // Only a literal, resolved address is accepted; no name lookup happens here.
        if (aSink == nullptr || !aAddr.IsResolved() || aAddr.GetPtr() == nullptr) {
            return AW_ERROR_INVALID_ARG;
        }
        tcp::endpoint ep;
        // The sockaddr is copied by family; any family other than AF_INET6 is taken as IPv4.
        if (aAddr.GetType() == AF_INET6) {
            std::memcpy(ep.data(), aAddr.GetPtr(), sizeof(sockaddr_in6));
        } else {
            std::memcpy(ep.data(), aAddr.GetPtr(), sizeof(sockaddr_in));
        }
        std::lock_guard<std::mutex> g(m_Lock);
        if (m_bListening) {
            return AW_ERROR_ALREADY_INITIALIZED;
        }
        beast::error_code ec;
        // The order is open, reuse_address, non-blocking, bind, listen. Any failure closes the
        // acceptor and leaves m_bListening false, so StartListen may be called again.
        OpenCloseOnExec(m_Acceptor, ep.protocol(), ec);
        if (!ec) {
            m_Acceptor.set_option(net::socket_base::reuse_address(true), ec);
        }
        if (!ec) {
            // Accepts are tried after readiness; one that would block (the
            // client gave up in between) must not hold up the thread.
            m_Acceptor.non_blocking(true, ec);
        }
        if (!ec) {
            m_Acceptor.bind(ep, ec);
        }
        if (!ec) {
            m_Acceptor.listen(net::socket_base::max_listen_connections, ec);
        }
        if (ec) {
            beast::error_code ignored;
            m_Acceptor.close(ignored);
            return AW_ERROR_FAILURE;
        }
        // Read after bind, so a requested port 0 shows up here as the port the kernel chose.
        m_LocalAddr = ToInetAddr(m_Acceptor.local_endpoint(ec));
        m_Protocol = ep.protocol();
        m_pSink = aSink;
        m_bListening = true;
        auto self = shared_from_this();
        // The first wait runs on the acceptor's strand. The captured self keeps the listener alive
        // while it accepts, until its acceptor is closed.
        net::post(m_Acceptor.get_executor(), [self] { self->DoAccept(); });
        return AW_OK;
    }

    AwResult GetOption(uint32_t aCommand, void* aArg) override {
        if (aArg == nullptr) {
            return AW_ERROR_NULL_POINTER;
        }
        if (aCommand != AW_OPT_TRANSPORT_LOCAL_ADDR) {
            return AW_ERROR_INVALID_ARG;
        }
        std::lock_guard<std::mutex> g(m_Lock);
        if (!m_bListening) {
            return AW_ERROR_NOT_AVAILABLE;
        }
        *static_cast<CAWInetAddr*>(aArg) = m_LocalAddr;
        return AW_OK;
    }

    // The sink, held (see CAWSinkRef) while aHold lives.
    IAWChannelServerSink* GetServerSink(CAWSinkRef& aHold) {
        // The sink is read and held under the same lock that OnLastRelease takes to clear it, so
        // it cannot be released between the read and the hold.
        std::lock_guard<std::mutex> g(m_Lock);
        aHold = CAWSinkRef(m_pSink);
        return m_pSink;
    }

private:
    void DoAccept();

    std::shared_ptr<net::ssl::context> m_pSsl;
    tcp::acceptor m_Acceptor;
    // The protocol that the listening socket was opened with; accepted descriptors are assigned
    // with it.
    tcp m_Protocol = tcp::v4();
    net::steady_timer m_RetryTimer;
    std::mutex m_Lock;
    IAWChannelServerSink* m_pSink = nullptr;
    bool m_bListening = false;
    CAWInetAddr m_LocalAddr;
};

// Any stream other than a plain tcp_stream counts as TLS here.
template <class Stream>
constexpr bool kIsTls = !std::is_same<Stream, beast::tcp_stream>::value;

// A server connection's stream once it is a WebSocket: the bytes that were
// read past the upgrade request come first, then the connection's own.
template <class Stream>
class CAWReadAhead {
public:
    using next_layer_type = Stream;
    using executor_type = typename Stream::executor_type;

    CAWReadAhead(Stream&& aStream, std::string aAhead)
        : m_Next(std::move(aStream)), m_strAhead(std::move(aAhead)) {}

    Stream& next_layer() { return m_Next; }
    const Stream& next_layer() const { return m_Next; }
    executor_type get_executor() { return m_Next.get_executor(); }

    template <class MutableBuffers, class ReadHandler>
    BOOST_ASIO_INITFN_RESULT_TYPE(ReadHandler, void(beast::error_code, std::size_t))
    async_read_some(const MutableBuffers& aBuffers, ReadHandler&& aHandler) {
        // Serves the saved bytes before the socket. For example, with 10 bytes saved, a 4-byte
        // read takes 4; the next read of 100 takes the other 6 and frees the string; later reads
        // go to the stream.
        if (m_nTaken == m_strAhead.size() || net::buffer_size(aBuffers) == 0) {
            return m_Next.async_read_some(aBuffers, std::forward<ReadHandler>(aHandler));
        }
        // Adding m_nTaken to the buffer skips the bytes already handed out.
        size_t n = net::buffer_copy(aBuffers, net::buffer(m_strAhead) + m_nTaken);
        m_nTaken += n;
        if (m_nTaken == m_strAhead.size()) {
            std::string().swap(m_strAhead);
            m_nTaken = 0;
        }
        // Completes as a read would: never inside the call.
        return net::async_initiate<ReadHandler, void(beast::error_code, std::size_t)>(
            [](auto aHandler, executor_type aEx, size_t aN) {
                // Posted on the stream's executor, the connection's I/O strand, as a real
                // completion would be.
                net::post(aEx,
                          beast::bind_front_handler(std::move(aHandler), beast::error_code{}, aN));
            },
            aHandler, m_Next.get_executor(), n);
    }

    template <class ConstBuffers, class WriteHandler>
    BOOST_ASIO_INITFN_RESULT_TYPE(WriteHandler, void(beast::error_code, std::size_t))
    async_write_some(const ConstBuffers& aBuffers, WriteHandler&& aHandler) {
        // Writes go straight to the stream.
        return m_Next.async_write_some(aBuffers, std::forward<WriteHandler>(aHandler));
    }

private:
    Stream m_Next;
    std::string m_strAhead;
    size_t m_nTaken = 0;
};

// The WebSocket's close ends the connection as it would without the bytes
// read ahead.
template <class Stream, class TeardownHandler>
void async_teardown(beast::role_type aRole, CAWReadAhead<Stream>& aStream,
                    TeardownHandler&& aHandler) {
    using beast::websocket::async_teardown;
    // Found by argument-dependent lookup, so the WebSocket's close reaches the real stream
    // underneath.
    async_teardown(aRole, aStream.next_layer(), std::forward<TeardownHandler>(aHandler));
}
template <class Stream>
void teardown(beast::role_type aRole, CAWReadAhead<Stream>& aStream, beast::error_code& aEc) {
    using beast::websocket::teardown;
    teardown(aRole, aStream.next_layer(), aEc);
}

// Adds to the shared base the concrete stream, the request parsing and the response writing. After
// an upgrade it also uses the WebSocket base over CAWReadAhead, whose m_Ws takes over the moved
// stream.
template <class Stream>
class CAWHttpServerConnT : public CAWHttpServerConnBase,
                           public CAWWebSocketT<CAWHttpServerConnT<Stream>, CAWReadAhead<Stream>> {
public:
    CAWHttpServerConnT(Stream&& aStream, std::shared_ptr<CAWHttpListener> aListener,
                       const tcp::endpoint& aLocal, const tcp::endpoint& aPeer)
        : CAWHttpServerConnBase(aStream.get_executor(), std::move(aListener), aLocal, aPeer),
          m_Stream(std::move(aStream)),
          m_RespTimer(m_IoEx) {}

    // A TLS handshake has to finish within the read timeout. A failed one closes quietly: with no
    // request, Finish sends no OnDisconnect.
    void Run() {
        auto self = Me();
        if constexpr (kIsTls<Stream>) {
            beast::get_lowest_layer(m_Stream).expires_after(CAWHttpIo::Get().ReadTimeout());
            m_Stream.async_handshake(net::ssl::stream_base::server, [self](beast::error_code ec) {
                if (ec) {
                    self->CloseSocket(false);
                    return;
                }
                self->ReadRequest();
            });
        } else {
            ReadRequest();
        }
    }

    AwResult SendWebSocketData(CAWMessageBlock& aData) override { return this->WsSend(aData); }

private:
    friend class CAWWebSocketT<CAWHttpServerConnT, CAWReadAhead<Stream>>;

    std::shared_ptr<CAWHttpServerConnT> Me() {
        return std::static_pointer_cast<CAWHttpServerConnT>(shared_from_this());
    }

    void ReadRequest() {
        // A fresh parser for each request, with the header and body limits set on it before
        // reading.
        m_Parser.emplace();
        m_Parser->header_limit(kHeaderLimit);
        m_Parser->body_limit(kBodyLimit);
        // One deadline covers the whole header, however it is split across reads.
        beast::get_lowest_layer(m_Stream).expires_after(CAWHttpIo::Get().ReadTimeout());
        auto self = Me();
        http::async_read_header(m_Stream, m_Buffer, *m_Parser,
                                [self](beast::error_code ec, size_t) { self->OnHeader(ec); });
    }

    // A client that asks to hear "100 Continue" before it sends its body
    // hears it once the header is known to be acceptable.
    void OnHeader(beast::error_code ec) {
        // The parser is already done after the header when the request has no body.
        if (ec || m_Parser->is_done()) {
            OnRead(ec);
            return;
        }
        auto self = Me();
        auto expect = m_Parser->get().find(http::field::expect);
        if (expect != m_Parser->get().end() && beast::iequals(expect->value(), "100-continue")) {
            // An empty 100 response in HTTP/1.1, written only when the client asked for it; the
            // body read follows.
            auto cont =
                std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
            http::async_write(m_Stream, *cont, [self, cont](beast::error_code wec, size_t) {
                if (wec) {
                    self->CloseSocket(false);
                    return;
                }
                self->ReadBody();
            });
            return;
        }
        ReadBody();
    }

    // The header has to arrive whole within the read timeout; the body may
    // take longer while it keeps coming (the timeout counts from each read).
    void ReadBody() {
        if (m_Parser->is_done()) {
            OnRead({});
            return;
        }
        auto self = Me();
        // The timeout starts again on each read, so a slow but steady body passes.
        beast::get_lowest_layer(m_Stream).expires_after(CAWHttpIo::Get().ReadTimeout());
        http::async_read_some(m_Stream, m_Buffer, *m_Parser, [self](beast::error_code ec, size_t) {
            if (ec) {
                self->OnRead(ec);
                return;
            }
            self->ReadBody();
        });
    }

    void OnRead(beast::error_code ec) {
        if (ec) {
            // Parse errors map to answers: header_limit gives 431, body_limit 413, other HTTP
            // parser errors 400. End of stream, a partial message, timeouts and socket errors
            // close without an answer.
            if (ec == http::error::header_limit) {
                RespondSelf(431);
            } else if (ec == http::error::body_limit) {
                RespondSelf(413);
            } else if (ec.category() == beast::error_code(http::error::bad_method).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message) {
                RespondSelf(400);
            } else {
                // The client left or was too slow: nothing to answer.
                CloseSocket(false);
            }
            return;
        }
        {
            std::lock_guard<std::mutex> g(m_Lock);
            // The parsed message moves out of the parser. Request and state change under one lock,
            // so the getters see them together.
            m_Req = m_Parser->release();
            m_bHaveRequest = true;
            m_State = DELIVERED;
        }
        m_Parser.reset();
        // The socket deadline is cleared while the owner prepares its answer; m_RespTimer bounds
        // that time instead.
        beast::get_lowest_layer(m_Stream).expires_never();
        auto self = Me();
        m_RespTimer.expires_after(CAWHttpIo::Get().ResponseTimeout());
        // A cancelled wait returns at once. So does a request whose state has already moved past
        // DELIVERED; otherwise the client gets 504, and Finish later tells the sink.
        m_RespTimer.async_wait([self](beast::error_code tec) {
            if (tec) {
                return;
            }
            {
                std::lock_guard<std::mutex> g(self->m_Lock);
                if (self->m_State != DELIVERED) {
                    return;
                }
            }
            self->RespondSelf(504);
        });
        Deliver();
    }

    // Used for parse errors (from READING) and for 503 and 504 (from DELIVERED). The state check
    // lets only one response through.
    void RespondSelf(unsigned aCode) override {
        {
            std::lock_guard<std::mutex> g(m_Lock);
            if (m_State == CLOSED || m_State == RESPONDING || m_State == WS_OPENING ||
                m_State == WS_OPEN) {
                return;
            }
            m_State = RESPONDING;
        }
        WriteResponse(MakeSimpleResponse(aCode));
    }

    void DoRespond(std::shared_ptr<http::response<http::string_body>> aRes) override {
        WriteResponse(std::move(aRes));
    }

    void WriteResponse(std::shared_ptr<http::response<http::string_body>> aRes) {
        // No 504 may start once a response is on its way; the write has the read timeout as its
        // deadline.
        m_RespTimer.cancel();
        beast::get_lowest_layer(m_Stream).expires_after(CAWHttpIo::Get().ReadTimeout());
        auto self = Me();
        http::async_write(m_Stream, *aRes,
                          [self, aRes](beast::error_code ec, size_t) { self->CloseSocket(!ec); });
    }

    // Ends the connection (after a TLS close_notify when the write went well)
    // and tells the sink.
    void CloseSocket(bool aGraceful) {
        // Touched only on the I/O strand, so it needs no lock. It keeps a second path, such as a
        // failed handshake after a failed write, from closing twice.
        if (m_bSocketClosed) {
            return;
        }
        m_bSocketClosed = true;
        m_RespTimer.cancel();
        auto self = Me();
        if constexpr (kIsTls<Stream>) {
            // A close_notify with a 5-second limit; Finish follows whatever its outcome.
            if (aGraceful && !this->m_Ws) {
                beast::get_lowest_layer(m_Stream).expires_after(std::chrono::seconds(5));
                m_Stream.async_shutdown([self](beast::error_code) { self->Finish(); });
                return;
            }
        } else if (aGraceful && !this->m_Ws) {
            // Reads what the client still sends until it closes (at most a few
            // seconds), so that unread bytes never reset the connection before
            // the client has read the response.
            beast::error_code ignored;
            // Half-closes, then reads and throws away for up to 3 seconds before the full close.
            m_Stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            m_Stream.expires_after(std::chrono::seconds(3));
            Drain();
            return;
        }
        Finish();
    }

    // Loops until the client's end of stream or the 3-second deadline gives an error, then
    // finishes.
    void Drain() {
        if constexpr (!kIsTls<Stream>) {
            auto self = Me();
            auto scratch = std::make_shared<std::array<char, 4096>>();
            m_Stream.async_read_some(net::buffer(*scratch),
                                     [self, scratch](beast::error_code ec, size_t) {
                                         if (ec) {
                                             self->Finish();
                                             return;
                                         }
                                         self->Drain();
                                     });
        }
    }

    // Closes whichever object holds the socket now: the stream, or the WebSocket it was moved
    // into. Only a connection whose request was delivered ever reached the host, so only that one
    // reports OnDisconnect.
    void Finish() {
        if (!this->m_Ws) {
            beast::get_lowest_layer(m_Stream).close();
        } else {
            beast::get_lowest_layer(*this->m_Ws).close();
        }
        bool wasDelivered = false;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            wasDelivered = m_bHaveRequest;
            m_State = CLOSED;
        }
        if (wasDelivered) {
            NotifyDisconnect(AW_OK);
        }
    }

    // The state is read under the lock and acted on outside it, since closing calls back into code
    // that takes the lock.
    void DoOwnerClose() override {
        State s;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            s = m_State;
        }
        if (s == DELIVERED || s == READING) {
            CloseSocket(false);
        } else if (s == WS_OPEN) {
            this->WsOwnerClose();
        }
        // RESPONDING closes once written; WS_OPENING closes when the
        // handshake ends.
    }

    // The stream moves into m_Ws, so m_Stream must not be used afterwards. Each message is limited
    // to kBodyLimit, 8 MiB, like a request body.
    void DoUpgrade() override {
        m_RespTimer.cancel();
        beast::get_lowest_layer(m_Stream).expires_never();
        // What the client sent behind its request without waiting for the
        // 101 (its first frames) is already in m_Buffer: the WebSocket reads
        // it before the socket.
        this->m_Ws.emplace(std::move(m_Stream), beast::buffers_to_string(m_Buffer.data()));
        m_Buffer.consume(m_Buffer.size());
        this->m_Ws->set_option(
            websocket::stream_base::timeout::suggested(beast::role_type::server));
        this->m_Ws->read_message_max(kBodyLimit);
        auto self = Me();
        this->m_Ws->async_accept(m_Req, [self](beast::error_code ec) { self->OnWsAccept(ec); });
    }

    // The WebSocket opens even when the owner closed during the handshake, but then no open
    // callback is sent. After that, control passes to the WebSocket base's WsRead and WsWrite.
    void OnWsAccept(beast::error_code ec) {
        if (ec) {
            CloseSocket(false);
            return;
        }
        bool ownerClosed;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            m_State = WS_OPEN;
            ownerClosed = m_bOwnerClosed;
        }
        this->WsOpened();
        if (!ownerClosed) {
            this->NotifyWsOpen();
        }
        this->WsRead();
        this->WsWrite();
    }

    Stream m_Stream;
    net::steady_timer m_RespTimer;
    // Limited to kServerReadBuffer, which bounds the size lines and trailers that the parser
    // keeps.
    beast::flat_buffer m_Buffer{kServerReadBuffer};
    // Empty between requests; ReadRequest makes a new one.
    std::optional<http::request_parser<http::string_body>> m_Parser;
    bool m_bSocketClosed = false;
};

// Loops one connection at a time: wait for readiness, accept4, hand the socket to a new
// connection, wait again. Each pass keeps the listener alive through the captured self.
void CAWHttpListener::DoAccept() {
    auto self = std::static_pointer_cast<CAWHttpListener>(shared_from_this());
    // Asio accepts without SOCK_CLOEXEC, so the layer waits for the listener
    // to be readable and accepts with accept4 itself: a process started
    // meanwhile never inherits a connection.
    m_Acceptor.async_wait(tcp::acceptor::wait_read, [self](beast::error_code ec) {
        // A closed acceptor means the last release happened; the loop ends here.
        if (!self->m_Acceptor.is_open()) {
            return;
        }
        int fd = -1;
        if (!ec) {
            fd = ::accept4(self->m_Acceptor.native_handle(), nullptr, nullptr,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
            // Transient failures: the listener is waited on again at once.
            if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                           errno == ECONNABORTED || errno == EPROTO)) {
                // Nobody left to accept after all (or that one gave up).
                self->DoAccept();
                return;
            }
        }
        // Each connection gets its own strand on the I/O pool.
        tcp::socket sock(net::make_strand(CAWHttpIo::Get().Io()));
        if (fd >= 0) {
            sock.assign(self->m_Protocol, fd, ec);
            if (ec) {
                ::close(fd);
            }
        }
        // Other failures, such as running out of descriptors, wait 100 ms, so the loop does not
        // spin.
        if (ec || fd < 0) {
            // Out of descriptors and the like: try again a little later
            // rather than spin.
            self->m_RetryTimer.expires_after(std::chrono::milliseconds(100));
            self->m_RetryTimer.async_wait([self](beast::error_code tec) {
                if (!tec && self->m_Acceptor.is_open()) {
                    self->DoAccept();
                }
            });
            return;
        }
        beast::error_code e1, e2;
        tcp::endpoint local = sock.local_endpoint(e1);
        tcp::endpoint peer = sock.remote_endpoint(e2);
        // A peer already gone: the socket closes as it goes out of scope, and the loop goes on.
        if (e1 || e2) {
            self->DoAccept();
            return;
        }
        sock.set_option(tcp::no_delay(true), e1);
        if (self->m_pSsl) {
            using S = beast::ssl_stream<beast::tcp_stream>;
            // Each TLS connection shares the listener's SSL context. The connection keeps itself
            // alive through the handlers that Run starts.
            auto conn = std::make_shared<CAWHttpServerConnT<S>>(
                S(beast::tcp_stream(std::move(sock)), *self->m_pSsl), self, local, peer);
            conn->Run();
        } else {
            auto conn = std::make_shared<CAWHttpServerConnT<beast::tcp_stream>>(
                beast::tcp_stream(std::move(sock)), self, local, peer);
            conn->Run();
        }
        self->DoAccept();
    });
}

// The body is the standard reason phrase and a newline. For 503, "Service Unavailable\n" gives a
// Content-Length of 20. keep_alive(false) sets Connection: close.
std::shared_ptr<http::response<http::string_body>> CAWHttpServerConnBase::MakeSimpleResponse(
    unsigned aCode) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(aCode);
    res->set(http::field::content_type, "text/plain");
    res->keep_alive(false);
    res->body() = std::string(http::obsolete_reason(res->result())) + "\n";
    res->content_length(res->body().size());
    return res;
}

// Runs on the callback strand. The server sink's hold ends with its block, before the body goes
// out. Answers of 503 are posted back to the I/O strand, because only that strand touches the
// stream.
void CAWHttpServerConnBase::Deliver() {
    auto self = Self();
    net::post(m_CbStrand, [self] {
        {
            CAWSinkRef serverHold;
            IAWChannelServerSink* server = self->m_pListener->GetServerSink(serverHold);
            // The listener was released in the meantime: no sink will take the connection.
            if (server == nullptr) {
                self->PostIo([self] { self->RespondSelf(503); });
                return;
            }
            server->OnServerCreation(self.get());
        }
        IAWTransportSink* sink = nullptr;
        CAWSinkRef hold;
        {
            std::lock_guard<std::mutex> g(self->m_Lock);
            // The owner disconnected inside OnServerCreation; nothing more is delivered.
            if (self->m_bOwnerClosed) {
                return;
            }
            sink = self->m_pSink;
            hold = CAWSinkRef(sink);
        }
        if (sink == nullptr) {
            self->PostIo([self] { self->RespondSelf(503); });
            return;
        }
        // The request is not changed again, so its body is read without the lock.
        std::string& body = self->m_Req.body();
        // The block is built over the request's string.
        CAWMessageBlock block(body.size(), body.empty() ? "" : body.data(), 0, body.size());
        sink->OnReceive(block, self.get());
    });
}

void CAWHttpServerConnBase::NotifyDisconnect(AwResult aReason) {
    auto self = Self();
    // Runs on the callback strand behind any Deliver, so OnDisconnect never comes before
    // OnReceive. Both sinks are cleared, so no later callback finds them.
    net::post(m_CbStrand, [self, aReason] {
        IAWTransportSink* sink;
        CAWSinkRef hold;
        {
            std::lock_guard<std::mutex> g(self->m_Lock);
            sink = self->m_bOwnerClosed ? nullptr : self->m_pSink;
            hold = CAWSinkRef(sink);
            self->m_pSink = nullptr;
            self->m_pWsSink = nullptr;
        }
        if (sink != nullptr) {
            sink->OnDisconnect(aReason, self.get());
        }
    });
}

AwResult CAWHttpServerConnBase::SendData(CAWMessageBlock& aData, CAWTransportParameter*) {
    auto res = std::make_shared<http::response<http::string_body>>();
    {
        std::lock_guard<std::mutex> g(m_Lock);
        // The state flips to RESPONDING under the lock, so a second SendData, a racing 504 or an
        // upgrade is refused.
        if (m_State != DELIVERED || m_bOwnerClosed) {
            return AW_ERROR_NOT_AVAILABLE;
        }
        m_State = RESPONDING;
        // An HTTP/1.0 request gets a 1.0 response; any other version gets 1.1.
        res->version(m_Req.version() == 10 ? 10 : 11);
        res->result(static_cast<unsigned>(m_nStatus));
        if (!m_strReason.empty()) {
            res->reason(m_strReason);
        }
        for (auto& h : m_Headers) {
            res->insert(h.first, h.second);
        }
    }
    size_t len = aData.GetChainedLength();
    // 1xx, 204 and 304 responses carry no body and no Content-Length; the data is consumed anyway.
    bool noBody = (m_nStatus >= 100 && m_nStatus < 200) || m_nStatus == 204 || m_nStatus == 304;
    if (!noBody) {
        CAWString flat = aData.FlattenChained();
        res->body().assign(flat.data(), flat.size());
        res->content_length(res->body().size());
    }
    aData.AdvanceChainedReadPtr(len);
    res->keep_alive(false);
    auto self = Self();
    // The stream is written only on its I/O strand.
    PostIo([self, res] { self->DoRespond(res); });
    return AW_OK;
}

AwResult CAWHttpServerConnBase::Disconnect(AwResult) {
    {
        std::lock_guard<std::mutex> g(m_Lock);
        // A second call changes nothing. Sinks are cleared under the lock, so no callback that
        // starts later can read them.
        if (m_bOwnerClosed) {
            return AW_OK;
        }
        m_bOwnerClosed = true;
        m_pSink = nullptr;
        m_pWsSink = nullptr;
    }
    auto self = Self();
    PostIo([self] { self->DoOwnerClose(); });
    return AW_OK;
}

AwResult CAWHttpServerConnBase::UpgradeWebSocket(IAWWebSocketSink* aSink) {
    {
        std::lock_guard<std::mutex> g(m_Lock);
        if (aSink == nullptr) {
            return AW_ERROR_INVALID_ARG;
        }
        // Only a request that Beast recognises as a WebSocket upgrade, and not yet answered, may
        // be upgraded. WS_OPENING then blocks SendData and the 504.
        if (m_State != DELIVERED || m_bOwnerClosed || !websocket::is_upgrade(m_Req)) {
            return AW_ERROR_NOT_AVAILABLE;
        }
        m_State = WS_OPENING;
        m_pWsSink = aSink;
    }
    auto self = Self();
    PostIo([self] { self->DoUpgrade(); });
    return AW_OK;
}

}  // namespace

// The listener is made but not listening yet. Any std::exception thrown while building its
// acceptor or timer is reported as AW_ERROR_OUT_OF_MEMORY.
AwResult MakeServer(std::shared_ptr<net::ssl::context> aSsl, CAWAutoPtr<IAWHttpServer>& aServer) {
    try {
        auto listener = std::make_shared<CAWHttpListener>(std::move(aSsl));
        aServer = listener.get();
        return AW_OK;
    } catch (const std::exception&) {
        aServer = nullptr;
        return AW_ERROR_OUT_OF_MEMORY;
    }
}

}  // namespace awhttp
