// Inside the HTTP layer: its Asio threads, its settings, the validation of
// header texts and the counted-reference anchor of the objects it hands out.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "httpweave/AWHttpManager.h"

namespace awhttp {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

constexpr size_t kHeaderLimit = 8 * 1024;
constexpr size_t kBodyLimit = 8 * 1024 * 1024;
constexpr size_t kClientHeaderLimit = 64 * 1024;
// Bytes that a connection's read buffer holds at most.  Beast's parser keeps
// a chunk's size line (with its extensions) and the trailer in the buffer
// until their line ends arrive, with no limit of its own; the buffer's limit
// ends a peer that never sends them (body bytes leave the buffer as they are
// parsed, so a body of any allowed size passes).
constexpr size_t kServerReadBuffer = 64 * 1024;
constexpr size_t kClientReadBuffer = 2 * kClientHeaderLimit;
// Bytes of WebSocket messages waiting to be written, or received and waiting
// for their callback, per connection.
constexpr size_t kWsQueueLimit = 16 * 1024 * 1024;
// How long a WebSocket's close may take, whichever side began it (the peer's
// answer, the end of the TCP connection, data queued before the close frame):
// then its socket is closed.
constexpr std::chrono::seconds kWsOwnerCloseTimeout{3};

// An io_context whose services can be shut down (its queued handlers
// destroyed) ahead of its destruction.
class CAWIoContext : public net::io_context {
public:
    using net::io_context::shutdown;
};

// Two thread pools: one runs the sockets, the other the callbacks, so that a
// callback that blocks (on the engine, say) never holds up another
// connection's I/O.  Callbacks of one connection run in order on a strand of
// the callback pool.
class CAWHttpIo {
public:
    static CAWHttpIo& Get();

    net::io_context& Io() { return m_Io; }
    net::io_context& Callbacks() { return m_Callbacks; }
    std::chrono::milliseconds ReadTimeout() const { return m_ReadTimeout; }
    std::chrono::milliseconds ResponseTimeout() const { return m_ResponseTimeout; }
    int NextHandle() { return m_nNextHandle.fetch_add(1) + 1; }

    ~CAWHttpIo();

private:
    CAWHttpIo();

    CAWIoContext m_Io;
    CAWIoContext m_Callbacks;
    net::executor_work_guard<net::io_context::executor_type> m_IoWork;
    net::executor_work_guard<net::io_context::executor_type> m_CbWork;
    std::vector<std::thread> m_Threads;
    std::chrono::milliseconds m_ReadTimeout;
    std::chrono::milliseconds m_ResponseTimeout;
    std::atomic<int> m_nNextHandle{0};
};

using CbStrand = net::strand<net::io_context::executor_type>;

// RFC 7230 token characters.
bool IsToken(const std::string& aText);
// No CR, LF or NUL.
bool IsSafeFieldValue(const std::string& aText);
// Headers whose value the layer decides (message framing and connection).
bool IsFramingHeader(const std::string& aName);

CAWInetAddr ToInetAddr(const tcp::endpoint& aEp);

// A new TCP socket for aSocket (a listener or a connection) that is
// close-on-exec from the start: Asio opens its sockets without
// SOCK_CLOEXEC, and a process started by another thread in between would
// inherit them (a listener inherited that way keeps its port bound).
int OpenCloseOnExecFd(const tcp& aProtocol, beast::error_code& aEc);
template <class Socket>
void OpenCloseOnExec(Socket& aSocket, const tcp& aProtocol, beast::error_code& aEc) {
    int fd = OpenCloseOnExecFd(aProtocol, aEc);
    if (fd < 0) {
        return;
    }
    aSocket.assign(aProtocol, fd, aEc);
    if (aEc) {
        ::close(fd);
    }
}

// Host references of an object that Asio keeps alive with shared pointers:
// while the host holds any reference the object holds a shared pointer to
// itself; the release that drops the last one calls OnLastRelease and lets go.
template <class T>
class CAWAnchoredRefT : public std::enable_shared_from_this<T> {
protected:
    unsigned long AnchorAdd() {
        std::lock_guard<std::mutex> g(m_AnchorLock);
        if (m_nRefs++ == 0) {
            m_Self = this->shared_from_this();
        }
        return m_nRefs;
    }

    unsigned long AnchorRelease() {
        std::shared_ptr<T> keep;
        unsigned long left = 0;
        {
            std::lock_guard<std::mutex> g(m_AnchorLock);
            if (m_nRefs == 0) {
                return 0;
            }
            left = --m_nRefs;
            if (left == 0) {
                keep = std::move(m_Self);
            }
        }
        if (left == 0 && keep) {
            keep->OnLastRelease();
        }
        return left;
    }

private:
    std::mutex m_AnchorLock;
    unsigned long m_nRefs = 0;
    std::shared_ptr<T> m_Self;
};

}  // namespace awhttp

namespace awhttp {

// Makers behind the manager: a listener (plain when aSsl is null) and a
// client channel for a URL.
AwResult MakeServer(std::shared_ptr<net::ssl::context> aSsl, CAWAutoPtr<IAWHttpServer>& aServer);
AwResult MakeClient(const std::string& aUrl, CAWAutoPtr<IAWHttpClientChannel>& aChannel);

}  // namespace awhttp
