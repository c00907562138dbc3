#include "httpweave/AWHttpIo.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace awhttp {

namespace {

std::chrono::milliseconds EnvMs(const char* aName, long aDefault) {
    const char* text = std::getenv(aName);
    if (text == nullptr || *text == '\0') {
        return std::chrono::milliseconds(aDefault);
    }
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v <= 0 || v > 24L * 3600 * 1000) {
        return std::chrono::milliseconds(aDefault);
    }
    return std::chrono::milliseconds(v);
}

}  // namespace

CAWHttpIo& CAWHttpIo::Get() {
    static CAWHttpIo s_Io;
    return s_Io;
}

CAWHttpIo::CAWHttpIo()
    : m_IoWork(net::make_work_guard(m_Io)),
      m_CbWork(net::make_work_guard(m_Callbacks)),
      m_ReadTimeout(EnvMs("VORN_HTTP_READ_TIMEOUT_MS", 30000)),
      m_ResponseTimeout(EnvMs("VORN_HTTP_RESPONSE_TIMEOUT_MS", 60000)) {
    // OpenSSL's clean-up at exit must come after our threads have ended (their
    // per-thread state is freed as they end), so it is set up first.
    OPENSSL_init_ssl(0, nullptr);
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    unsigned ioThreads = std::min(4u, std::max(2u, cores / 2));
    unsigned cbThreads = 4;
    for (unsigned i = 0; i < ioThreads; ++i) {
        m_Threads.emplace_back([this] { m_Io.run(); });
    }
    for (unsigned i = 0; i < cbThreads; ++i) {
        m_Threads.emplace_back([this] { m_Callbacks.run(); });
    }
}

CAWHttpIo::~CAWHttpIo() {
    m_IoWork.reset();
    m_CbWork.reset();
    m_Io.stop();
    m_Callbacks.stop();
    for (auto& t : m_Threads) {
        if (t.joinable()) {
            t.join();
        }
    }
    // Handlers still queued may hold the last references to connections,
    // and a connection has parts in both contexts (its socket and timers in
    // one, its callback strand in the other).  Both queues are emptied while
    // both contexts still exist; only then are the contexts destroyed.
    m_Io.shutdown();
    m_Callbacks.shutdown();
}

bool IsToken(const std::string& aText) {
    if (aText.empty()) {
        return false;
    }
    static const char* kExtra = "!#$%&'*+-.^_`|~";
    for (unsigned char c : aText) {
        if (!(std::isalnum(c) != 0 || (c != '\0' && std::strchr(kExtra, c) != nullptr))) {
            return false;
        }
    }
    return true;
}

bool IsSafeFieldValue(const std::string& aText) {
    return aText.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

bool IsFramingHeader(const std::string& aName) {
    return beast::iequals(aName, "Content-Length") || beast::iequals(aName, "Transfer-Encoding") ||
           beast::iequals(aName, "Connection");
}

int OpenCloseOnExecFd(const tcp& aProtocol, beast::error_code& aEc) {
    int fd = ::socket(aProtocol.family(), SOCK_STREAM | SOCK_CLOEXEC, aProtocol.protocol());
    if (fd < 0) {
        aEc.assign(errno, boost::system::system_category());
    } else {
        aEc = {};
    }
    return fd;
}

CAWInetAddr ToInetAddr(const tcp::endpoint& aEp) {
    // The sockaddr constructors keep the address only; the port is set apart.
    CAWInetAddr addr = aEp.protocol() == tcp::v6()
                           ? CAWInetAddr(reinterpret_cast<const sockaddr_in6*>(aEp.data()))
                           : CAWInetAddr(reinterpret_cast<const sockaddr_in*>(aEp.data()));
    addr.SetPort(aEp.port());
    return addr;
}

}  // namespace awhttp
