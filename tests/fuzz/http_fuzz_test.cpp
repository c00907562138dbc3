// The HTTP layer's server and client on 127.0.0.1 fed mutated and random
// input over real sockets: requests (request lines, header sets, Content-
// Length and chunked framing, bodies cut short, pipelined requests,
// connections dropped mid-way), WebSocket upgrades and frames, and on the
// client side mutated responses and server frames from a fake peer.
//
// After every case the server still answers a valid request and a WebSocket
// message; every connection ends once its peer is gone; at the end no
// connection, descriptor or heap growth is left behind.
#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// From AddressSanitizer's allocator interface (whose header g++ does not ship).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "HttpTestSupport.h"
#include "TestServer.h"
#include "fuzz_support.h"
#include "httpweave/AWHttpManager.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// What the process holds: open descriptors and live heap bytes.

size_t OpenFds() {
    // Counts every entry of /proc/self/fd. That includes "." and "..", and the descriptor that
    // opendir itself holds. These extras are the same at each call, so the difference between two
    // counts still shows descriptors gained or lost. Returns 0 when the directory cannot be
    // opened.
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) {
            ++n;
        }
        closedir(d);
    }
    return n;
}

// Live heap bytes, only ever compared as differences: a baseline against a later sample, or a peak
// against a start in CPeer::Flood.
size_t HeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    // uordblks is the space in use in the malloc arenas and hblkhd the bytes in mmap'ed blocks, so
    // large allocations that malloc serves through mmap are counted too.
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
#endif
}

// Heap growth allowed between the baseline and the end of a run: caches of
// the allocator and of Asio's threads, never one connection per case.
constexpr size_t kHeapSlack = 2 * 1024 * 1024;

// The first bytes of an input or a reply, escaped, for failure messages.
std::string Show(const std::string& aBytes) {
    // Keeps failure messages bounded: at most 300 bytes are printed, escaped by GoogleTest's
    // printer. The full size is added only when the input was longer; a 12000-byte header shows
    // its first 300 bytes and "(12000 bytes)".
    return testing::PrintToString(aBytes.substr(0, 300)) +
           (aBytes.size() > 300 ? " (" + std::to_string(aBytes.size()) + " bytes)" : "");
}

// ---------------------------------------------------------------------------
// A raw loopback TCP peer: writes, half and abortive closes, bounded reads.

class CPeer {
public:
    // Takes ownership of aFd. -1 stands for no socket and every closing path checks for it, so a
    // failed connect or accept yields a peer whose Ok() is false.
    explicit CPeer(int aFd) : m_nFd(aFd) {}
    static CPeer Connect(unsigned short aPort) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(aPort);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            close(fd);
            fd = -1;
        }
        return CPeer(fd);
    }
    // Moving hands over the descriptor and the unread buffer and leaves -1 behind, so only the new
    // object's destructor closes the socket.
    CPeer(CPeer&& aOther) noexcept : m_nFd(aOther.m_nFd), m_In(std::move(aOther.m_In)) {
        aOther.m_nFd = -1;
    }
    CPeer(const CPeer&) = delete;
    CPeer& operator=(const CPeer&) = delete;
    ~CPeer() { Close(); }

    bool Ok() const { return m_nFd >= 0; }
    void Close() {
        if (m_nFd >= 0) {
            close(m_nFd);
            m_nFd = -1;
        }
    }
    // Closes with a reset instead of a FIN.
    void Abort() {
        if (m_nFd >= 0) {
            // With linger on and a zero timeout, close() drops unsent data and sends a reset, so
            // the other side sees an aborted connection instead of an orderly end.
            linger l{1, 0};
            setsockopt(m_nFd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        }
        Close();
    }
    // Half close: sends a FIN so the other side sees the end of the input, while this side can
    // still read the answer.
    void ShutWrite() { shutdown(m_nFd, SHUT_WR); }

    // Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return instead of a SIGPIPE, which would end the test process. Returns
    // false on an error or a zero-byte send; bytes already sent stay sent.
    bool Send(const std::string& aData) {
        size_t off = 0;
        while (off < aData.size()) {
            ssize_t n = send(m_nFd, aData.data() + off, aData.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // Sends aStart, then aFiller again and again up to aTotal bytes while the
    // other side takes them (it may stop: close, reset, or no room for a few
    // seconds).  The heap growth of this process seen meanwhile.
    size_t Flood(const std::string& aStart, const std::string& aFiller, size_t aTotal) {
        // The heap is sampled once per filler block, after the block is fully sent. The result is
        // the peak minus the start, never negative because peak starts at before. For example, 12
        // MiB of 64 KiB filler means up to 192 blocks and 192 samples.
        const size_t before = HeapBytes();
        size_t peak = before;
        if (!Send(aStart)) {
            return 0;
        }
        for (size_t sent = 0; sent < aTotal; sent += aFiller.size()) {
            size_t off = 0;
            while (off < aFiller.size()) {
                // Waits up to 3 s for room to send. A timeout, an error or a hangup means the
                // other side stopped taking data, which ends the flood without failing.
                // MSG_DONTWAIT then keeps the send itself from blocking.
                pollfd p{m_nFd, POLLOUT, 0};
                if (poll(&p, 1, 3000) != 1 || (p.revents & (POLLERR | POLLHUP)) != 0) {
                    return peak - before;
                }
                ssize_t n = send(m_nFd, aFiller.data() + off, aFiller.size() - off,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n <= 0) {
                    return peak - before;
                }
                off += static_cast<size_t>(n);
            }
            peak = std::max(peak, HeapBytes());
        }
        return peak - before;
    }

    // aData in a few pieces, so that the reader sees it arrive bit by bit.
    bool SendPieces(fuzz::Rng& aRng, const std::string& aData) {
        size_t off = 0;
        while (off < aData.size()) {
            // One time in three a piece is 1 to all remaining bytes, chosen at random; otherwise
            // the rest goes in one send. So 100 bytes may go as 37 then 63, or whole. The pauses
            // of 200–999 µs, one time in eight, give the reader a chance to wake on partial input.
            size_t n = aRng.OneIn(3) ? 1 + aRng.Below(static_cast<uint32_t>(aData.size() - off))
                                     : aData.size() - off;
            if (!Send(aData.substr(off, n))) {
                return false;
            }
            off += n;
            if (off < aData.size() && aRng.OneIn(8)) {
                std::this_thread::sleep_for(std::chrono::microseconds(200 + aRng.Below(800)));
            }
        }
        return true;
    }

    // Buffered reads until aDeadline; false when the peer closed or the time
    // is up first.
    bool Fill(Clock::time_point aDeadline) {
        // The remaining time is counted in whole milliseconds, and a deadline already passed
        // returns false without reading. A poll timeout returns false but leaves m_bEof unset, so
        // ReadToEnd reports a silent peer as not closed.
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(aDeadline - Clock::now())
                .count());
        if (left <= 0) {
            return false;
        }
        pollfd p{m_nFd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) {
            return false;
        }
        char buf[16384];
        ssize_t n = recv(m_nFd, buf, sizeof(buf), 0);
        // A recv of 0 (an orderly close) and a negative result (such as a reset) are treated
        // alike. Both mark the end for good, and later reads only drain m_In.
        if (n <= 0) {
            m_bEof = true;
            return false;
        }
        m_In.append(buf, static_cast<size_t>(n));
        return true;
    }
    // Takes exactly aCount bytes from the front of the buffer, reading more as needed. Bytes
    // beyond aCount stay buffered for the next read, so frames that arrived in one recv are still
    // split correctly.
    bool ReadExact(size_t aCount, std::string& aOut, Clock::time_point aDeadline) {
        while (m_In.size() < aCount) {
            if (m_bEof || !Fill(aDeadline)) {
                return false;
            }
        }
        aOut = m_In.substr(0, aCount);
        m_In.erase(0, aCount);
        return true;
    }
    // Up to and including the first empty line.
    bool ReadHead(std::string& aOut, Clock::time_point aDeadline) {
        // The head ends at the first CRLF CRLF, and the returned text includes those four bytes.
        // Whatever follows stays in m_In, such as a WebSocket frame sent right behind a 101
        // answer.
        size_t end;
        while ((end = m_In.find("\r\n\r\n")) == std::string::npos) {
            if (m_bEof || !Fill(aDeadline)) {
                return false;
            }
        }
        aOut = m_In.substr(0, end + 4);
        m_In.erase(0, end + 4);
        return true;
    }
    // Everything until the peer closes; false when it did not close in aMs.
    bool ReadToEnd(std::string& aOut, int aMs) {
        // Reads until close or deadline, then hands over everything buffered, including bytes left
        // over from earlier reads. The buffer is emptied either way.
        auto deadline = Clock::now() + std::chrono::milliseconds(aMs);
        while (!m_bEof && Fill(deadline)) {
        }
        aOut = std::move(m_In);
        m_In.clear();
        return m_bEof;
    }

private:
    // m_In holds bytes received but not yet handed out; once m_bEof is set it stays set.
    int m_nFd = -1;
    std::string m_In;
    bool m_bEof = false;
};

// A listening socket of the fake peers of the client tests.
class CListener {
public:
    CListener() {
        // Binds to port 0 so the kernel picks a free loopback port, which getsockname reads back.
        // On any failure the socket is closed and Port() stays 0, which the tests assert against.
        m_nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        if (bind(m_nFd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
            listen(m_nFd, 16) != 0 ||
            getsockname(m_nFd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
            close(m_nFd);
            m_nFd = -1;
            return;
        }
        m_nPort = ntohs(sa.sin_port);
    }
    ~CListener() {
        if (m_nFd >= 0) {
            close(m_nFd);
        }
    }
    unsigned short Port() const { return m_nPort; }
    // Waits up to aMs for a pending connection. On a failed listener or a timeout it returns a
    // peer with no socket instead of blocking in accept.
    CPeer Accept(int aMs) {
        pollfd p{m_nFd, POLLIN, 0};
        if (m_nFd < 0 || poll(&p, 1, aMs) != 1) {
            return CPeer(-1);
        }
        return CPeer(accept4(m_nFd, nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    int m_nFd = -1;
    unsigned short m_nPort = 0;
};

// ---------------------------------------------------------------------------
// WebSocket helpers: keys, accept values and frames.

std::string Base64(const std::string& aIn) {
    // Base64 with padding. Each full 3-byte group becomes four characters. A leftover byte gives
    // two characters and "==", two leftover bytes give three and "=". For example, "M" (0x4D)
    // gives v = 0x4D0000, indices 19 and 16, so "TQ==". A 16-byte key is 5 groups plus one
    // leftover byte: 24 characters.
    static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < aIn.size(); i += 3) {
        uint32_t v = (static_cast<unsigned char>(aIn[i]) << 16) |
                     (static_cast<unsigned char>(aIn[i + 1]) << 8) |
                     static_cast<unsigned char>(aIn[i + 2]);
        out += kAlpha[(v >> 18) & 63];
        out += kAlpha[(v >> 12) & 63];
        out += kAlpha[(v >> 6) & 63];
        out += kAlpha[v & 63];
    }
    if (i + 1 == aIn.size()) {
        uint32_t v = static_cast<unsigned char>(aIn[i]) << 16;
        out += kAlpha[(v >> 18) & 63];
        out += kAlpha[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == aIn.size()) {
        uint32_t v = (static_cast<unsigned char>(aIn[i]) << 16) |
                     (static_cast<unsigned char>(aIn[i + 1]) << 8);
        out += kAlpha[(v >> 18) & 63];
        out += kAlpha[(v >> 12) & 63];
        out += kAlpha[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// The WebSocket accept value: SHA-1 of the key followed by the protocol's fixed GUID,
// Base64-encoded; the 20-byte digest always gives 28 characters. The probe uses it to check the
// server's answer, and the fake server uses it to build its own.
std::string AcceptValue(const std::string& aKey) {
    std::string text = aKey + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return Base64(std::string(reinterpret_cast<char*>(digest), sizeof(digest)));
}

std::string Alnum(fuzz::Rng& aRng, size_t aLength) {
    // Draws from the 62 letters and digits, so the result can go into header names, values and
    // paths unchanged.
    static const char* kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string out(aLength, 'a');
    for (char& c : out) {
        c = kChars[aRng.Below(62)];
    }
    return out;
}

// Valid UTF-8: ASCII with two-, three- and four-byte sequences mixed in.
std::string Utf8Text(fuzz::Rng& aRng, size_t aLength) {
    // Every piece is a whole character of one to four bytes, so the text never ends inside a
    // sequence. It may run up to three bytes past aLength, and aLength 0 gives an empty string.
    static const char* kPieces[] = {
        "a",        "Z",    " ", "{}", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
        "\xD0\x96", "\x7F", "0"};
    std::string out;
    while (out.size() < aLength) {
        out += kPieces[aRng.Below(10)];
    }
    return out;
}

// Byte runs that are not UTF-8: stray continuations, overlong forms,
// surrogates, code points above U+10FFFF, sequences cut short.
std::string BadUtf8(fuzz::Rng& aRng) {
    static const char* kBad[] = {"\x80",     "\xC0\xAF", "\xED\xA0\x80",         "\xF4\x90\x80\x80",
                                 "\xE2\x82", "\xFF",     "\xF8\x88\x80\x80\x80", "\xC3"};
    // A valid prefix of 0–19 requested bytes, with one invalid run inserted at any position from
    // the very start to the very end.
    std::string out = Utf8Text(aRng, aRng.Below(20));
    out.insert(aRng.Below(static_cast<uint32_t>(out.size() + 1)), kBad[aRng.Below(8)]);
    return out;
}

// One frame.  aLengthForm: 0 the shortest encoding, 1 the 16-bit form, 2 the
// 64-bit form; aClaimed, when set, is the length written in the header
// whatever the payload.
std::string Frame(fuzz::Rng& aRng, bool aFin, unsigned aRsv, unsigned aOpcode, bool aMasked,
                  const std::string& aPayload, int aLengthForm = 0, uint64_t aClaimed = 0) {
    std::string f;
    // The first byte holds FIN in bit 7, the three reserved bits in bits 6–4 and the opcode in the
    // low nibble. aRsv and aOpcode are masked, so values out of range cannot spill into the other
    // bits.
    f += static_cast<char>((aFin ? 0x80 : 0) | ((aRsv & 7) << 4) | (aOpcode & 15));
    // aClaimed of 0 means no claim, so a header can never claim zero bytes for a non-empty
    // payload. A claim changes only the header; the bytes that follow are still aPayload as given.
    const uint64_t len = aClaimed != 0 ? aClaimed : aPayload.size();
    const char maskBit = aMasked ? static_cast<char>(0x80) : 0;
    // A length below 126 fits in the seven bits. Up to 0xFFFF it is written as 126 plus two
    // big-endian bytes, otherwise as 127 plus eight. A higher aLengthForm forces a longer
    // encoding: a 10-byte payload with form 2 becomes 127 and 00 00 00 00 00 00 00 0A. A 300-byte
    // payload in the shortest form is 126, 0x01, 0x2C.
    if (aLengthForm == 0 && len < 126) {
        f += static_cast<char>(maskBit | static_cast<char>(len));
    } else if (aLengthForm <= 1 && len <= 0xFFFF) {
        f += static_cast<char>(maskBit | 126);
        f += static_cast<char>(len >> 8);
        f += static_cast<char>(len);
    } else {
        f += static_cast<char>(maskBit | 127);
        for (int s = 56; s >= 0; s -= 8) {
            f += static_cast<char>(len >> s);
        }
    }
    std::string payload = aPayload;
    // A masked frame carries four random key bytes after the length, and each payload byte is
    // XORed with key[i % 4]. The XOR works on a copy, so aPayload stays unchanged for the caller.
    if (aMasked) {
        std::string key = aRng.Bytes(4);
        f += key;
        for (size_t i = 0; i < payload.size(); ++i) {
            payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
        }
    }
    return f + payload;
}

std::string CloseFrame(fuzz::Rng& aRng, bool aMasked, unsigned aCode, const std::string& aReason) {
    std::string p;
    // A close payload is the status code as two big-endian bytes followed by the reason, so 1000
    // becomes 0x03 0xE8. It is always sent as a final frame with opcode 8.
    p += static_cast<char>(aCode >> 8);
    p += static_cast<char>(aCode);
    return Frame(aRng, true, 0, 8, aMasked, p + aReason);
}

// Reads one frame that a server sent (unmasked).
bool ReadFrame(CPeer& aPeer, Clock::time_point aDeadline, unsigned& aOpcode, std::string& aPayload,
               bool& aFin) {
    std::string h;
    if (!aPeer.ReadExact(2, h, aDeadline)) {
        return false;
    }
    // Only FIN and the opcode are taken from the first byte; the reserved bits are not checked.
    aOpcode = static_cast<unsigned char>(h[0]) & 15;
    aFin = (static_cast<unsigned char>(h[0]) & 0x80) != 0;
    // The values 126 and 127 announce a 16-bit or a 64-bit length in the bytes that follow the two
    // header bytes.
    uint64_t len = static_cast<unsigned char>(h[1]) & 127;
    std::string ext;
    if (len == 126) {
        if (!aPeer.ReadExact(2, ext, aDeadline)) {
            return false;
        }
        len = (static_cast<unsigned char>(ext[0]) << 8) | static_cast<unsigned char>(ext[1]);
    } else if (len == 127) {
        if (!aPeer.ReadExact(8, ext, aDeadline)) {
            return false;
        }
        len = 0;
        for (char c : ext) {
            len = (len << 8) | static_cast<unsigned char>(c);
        }
    }
    if ((static_cast<unsigned char>(h[1]) & 0x80) != 0 || len > 64 * 1024 * 1024) {
        return false;  // a server never masks, and no test message is that large
    }
    return aPeer.ReadExact(static_cast<size_t>(len), aPayload, aDeadline);
}

// Reads one whole message that a server sent (its frames joined), or a
// close frame; pongs are skipped.
bool ReadMessage(CPeer& aPeer, Clock::time_point aDeadline, unsigned& aOpcode,
                 std::string& aPayload) {
    // Frames are read in a loop under one deadline. A pong (opcode 10) is dropped wherever it
    // comes. A close frame ends the read at once, even between fragments, and its payload replaces
    // what was joined so far.
    aPayload.clear();
    bool first = true;
    while (true) {
        unsigned op = 0;
        bool fin = false;
        std::string part;
        if (!ReadFrame(aPeer, aDeadline, op, part, fin)) {
            return false;
        }
        if (op == 10) {
            continue;
        }
        if (op == 8) {
            aOpcode = op;
            aPayload = part;
            return true;
        }
        // The first data frame fixes the reported opcode. Every later frame must be a continuation
        // (opcode 0), or the read fails. The message ends with the first frame that has FIN set.
        if (first) {
            aOpcode = op;
        } else if (op != 0) {
            return false;
        }
        first = false;
        aPayload += part;
        if (fin) {
            return true;
        }
    }
}

// A minimal upgrade request: Host, Upgrade, Connection, key and version. The probes and BadUpgrade
// vary the path, the key and the version.
std::string UpgradeRequest(const std::string& aPath, const std::string& aKey,
                           const std::string& aVersion = "13") {
    return "GET " + aPath +
           " HTTP/1.1\r\nHost: fuzz\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: " +
           aKey + "\r\nSec-WebSocket-Version: " + aVersion + "\r\n\r\n";
}

// ---------------------------------------------------------------------------
// The server's host side: one counted sink per connection, kept in a table
// until its exchange is over, as a host keeps its channels.  Paths choose
// what the host does: "/ws..." upgrades, "/close..." disconnects without an
// answer, "/refuse..." is never opened (the layer answers 503), anything else
// is echoed.

std::atomic<int> g_nLiveConns{0};

class CFuzzServer;

// One host-side object per opened server channel. It is the channel's transport sink and, after an
// upgrade, its WebSocket sink. Its lifetime follows its own reference count, and the server
// table's entry keeps it until Done removes that entry.
class CFuzzConn : public IAWTransportSink, public IAWWebSocketSink, public IAWReferenceControl {
public:
    CFuzzConn(CFuzzServer* aServer, IAWHttpServerChannel* aChannel)
        : m_pServer(aServer), m_Channel(aChannel) {
        // Counts every sink in existence; the destructor counts it down, so Stop and
        // ExpectBackToBaseline can wait for every sink to be deleted.
        ++g_nLiveConns;
    }
    unsigned long AddReference() override { return ++m_nRefs; }
    // The last release deletes the object. The count starts at 0, so a new sink must be handed to
    // a holder at once, as OnServerCreation does. The destructor is private, so this is the only
    // way a sink is deleted.
    unsigned long ReleaseReference() override {
        unsigned long left = --m_nRefs;
        if (left == 0) {
            delete this;
        }
        return left;
    }

    void OnReceive(CAWMessageBlock& aData, IAWTransport*, CAWTransportParameter*) override;
    void OnSend(IAWTransport*, CAWTransportParameter*) override {}
    // The channel ended from the other side or from the layer. The sink leaves the table without
    // disconnecting a second time.
    void OnDisconnect(long, IAWTransport*) override { Done(false); }
    void OnWebSocketOpen() override {}
    void OnWebSocketData(CAWMessageBlock& aData) override {
        // A message may arrive as a chain of blocks; it is flattened and sent back as one
        // WebSocket message. If Done has already dropped the channel, the message is ignored. For
        // an empty message "" is passed instead of a data pointer that may be null.
        CAWString flat = aData.FlattenChained();
        CAWAutoPtr<IAWHttpServerChannel> ch = Channel();
        if (ch.Get() != nullptr) {
            CAWMessageBlock mb(flat.size(), flat.size() ? flat.data() : "", 0, flat.size());
            ch->SendWebSocketData(mb);
        }
    }
    void OnWebSocketClose() override {}

    // The host is done with the connection: it leaves the table and lets go
    // of the channel (disconnecting it first when aDisconnect).
    void Done(bool aDisconnect);

private:
    ~CFuzzConn() override { --g_nLiveConns; }
    // Copies the channel under the lock, so a caller keeps a usable reference even while Done on
    // another thread clears m_Channel.
    CAWAutoPtr<IAWHttpServerChannel> Channel() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Channel;
    }

    CFuzzServer* m_pServer;
    std::atomic<unsigned long> m_nRefs{0};
    std::mutex m_Lock;
    CAWAutoPtr<IAWHttpServerChannel> m_Channel;
};

class CFuzzServer : public IAWChannelServerSink, public httptest::CCallbackHolds {
public:
    ~CFuzzServer() override { Stop(); }

    unsigned short Start() {
        if (IAWHttpManager::Instance()->CreateHttpServer(m_Server) != AW_OK ||
            m_Server->StartListen(this, CAWInetAddr("127.0.0.1", 0)) != AW_OK) {
            return 0;
        }
        CAWInetAddr local;
        m_Server->GetOption(AW_OPT_TRANSPORT_LOCAL_ADDR, &local);
        return local.GetPort();
    }

    // Stops listening; true when every connection had ended by itself.
    bool Stop() {
        // Safe to call twice: the destructor calls Stop again after a test has, and the second
        // call returns true at once.
        if (m_Server.Get() == nullptr) {
            return true;
        }
        // The server reference is dropped first and callbacks are waited out through
        // WaitNoCallback, so the table is checked only after that.
        m_Server = nullptr;
        WaitNoCallback();
        // The result records whether every connection left the table by itself within 10 s.
        // Whatever remains after that is ended by force.
        const bool ended = httptest::WaitFor([&] { return Count() == 0; }, 10000);
        // The remaining entries are swapped out under the lock and ended outside it. Done calls
        // Remove, which takes m_Lock, and std::mutex is not recursive, so calling Done under the
        // lock would deadlock. After the swap Remove finds nothing, and clearing the local map
        // releases the table's references.
        std::map<CFuzzConn*, CAWAutoPtr<CFuzzConn>> left;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            left.swap(m_Conns);
        }
        for (auto& c : left) {
            c.first->Done(true);
        }
        left.clear();
        // Waits up to 10 s for the global count of live sinks to reach 0, since a sink may outlive
        // its table entry.
        httptest::WaitFor([] { return g_nLiveConns.load() == 0; }, 10000);
        return ended;
    }

    void OnServerCreation(IAWHttpServerChannel* aChannel) override {
        CAWString path;
        aChannel->GetRequestPath(path);
        // rfind(x, 0) == 0 is a prefix test, so "/refuse", "/refused" and "/refuse/x" all match.
        if (std::string(path.c_str()).rfind("/refuse", 0) == 0) {
            return;
        }
        // The entry goes into the table before OpenWithSink, so a callback that arrives right
        // after opening, even on another thread, finds it there when it calls Done.
        CAWAutoPtr<CFuzzConn> conn(new CFuzzConn(this, aChannel));
        {
            std::lock_guard<std::mutex> g(m_Lock);
            m_Conns[conn.Get()] = conn;
        }
        aChannel->OpenWithSink(conn.Get());
    }

    // keep is declared before the lock guard, so it is destroyed after the guard unlocks. If the
    // table held the last reference, the sink is deleted with m_Lock already released. An unknown
    // or already removed pointer changes nothing, so a second Done removes no other entry.
    void Remove(CFuzzConn* aConn) {
        CAWAutoPtr<CFuzzConn> keep;
        std::lock_guard<std::mutex> g(m_Lock);
        auto it = m_Conns.find(aConn);
        if (it != m_Conns.end()) {
            keep = it->second;
            m_Conns.erase(it);
        }
    }

    size_t Count() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Conns.size();
    }

private:
    CAWAutoPtr<IAWHttpServer> m_Server;
    std::mutex m_Lock;
    std::map<CFuzzConn*, CAWAutoPtr<CFuzzConn>> m_Conns;
};

// The channel is taken out under the lock and used outside it. It is released before Remove,
// because Remove may drop the last reference and delete this object, so no member is touched after
// that call. A second call finds neither a channel nor an entry.
void CFuzzConn::Done(bool aDisconnect) {
    CAWAutoPtr<IAWHttpServerChannel> ch;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        ch = m_Channel;
        m_Channel = nullptr;
    }
    if (aDisconnect && ch.Get() != nullptr) {
        ch->Disconnect(AW_OK);
    }
    ch = nullptr;
    m_pServer->Remove(this);
}

void CFuzzConn::OnReceive(CAWMessageBlock& aData, IAWTransport*, CAWTransportParameter*) {
    // A request arriving on a channel the host has already let go of is ignored.
    CAWAutoPtr<IAWHttpServerChannel> ch = Channel();
    if (ch.Get() == nullptr) {
        return;
    }
    CAWString flat = aData.FlattenChained();
    CAWString path;
    ch->GetRequestPath(path);
    const std::string p(path.c_str());
    // A "/ws" path that the layer agrees to upgrade keeps the exchange open. If the upgrade is
    // refused, the request falls through and is echoed like any other path.
    if (p.rfind("/ws", 0) == 0 && ch->UpgradeWebSocket(this) == AW_OK) {
        return;  // stays in the table until the WebSocket ends
    }
    if (p.rfind("/close", 0) == 0) {
        Done(true);
        return;
    }
    // The echo returns the request's Cookie header as X-Cookie, its path as X-Path and its
    // flattened body after "echo:". The host then lets go without disconnecting.
    CAWString cookie;
    if (ch->GetRequestHeader("Cookie", cookie) == AW_OK) {
        ch->SetResponseHeader("X-Cookie", cookie);
    }
    ch->SetResponseHeader("X-Path", path);
    std::string text = "echo:" + std::string(flat.data(), flat.size());
    CAWMessageBlock mb(text.size(), text.data(), 0, text.size());
    ch->SendData(mb);
    Done(false);
}

// ---------------------------------------------------------------------------
// Liveness probes.

// A valid request on a new connection gets its echo.
std::string HttpProbe(unsigned short aPort, int aId) {
    // Success is the empty string, so callers can ASSERT_EQ("", ...) and still see the reason on
    // failure. The probe never half-closes, so the server must end the connection on its own
    // within 10 s.
    CPeer p = CPeer::Connect(aPort);
    if (!p.Ok()) {
        return "<connect failed>";
    }
    const std::string body = "probe" + std::to_string(aId);
    p.Send("POST /live/" + std::to_string(aId) + " HTTP/1.1\r\nHost: fuzz\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string reply;
    if (!p.ReadToEnd(reply, 10000)) {
        return "<not closed> " + reply;
    }
    // The reply must start with the 200 status line and end with the empty line, "echo:" and the
    // body. The 9 extra bytes are "\r\n\r\n" plus "echo:", so for body "probe3" the reply needs at
    // least 15 bytes and its last 15 must match.
    if (reply.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || reply.size() < body.size() + 9 ||
        reply.compare(reply.size() - body.size() - 9, std::string::npos, "\r\n\r\necho:" + body) !=
            0) {
        return "<bad reply> " + reply;
    }
    return std::string();
}

// A WebSocket on a new connection echoes one message and closes.
std::string WsProbe(fuzz::Rng& aRng, unsigned short aPort, int aId) {
    // One 10 s deadline covers the handshake, the echo and the close answer. The 16 random key
    // bytes give a 24-character key.
    CPeer p = CPeer::Connect(aPort);
    if (!p.Ok()) {
        return "<connect failed>";
    }
    const std::string key = Base64(aRng.Bytes(16));
    p.Send(UpgradeRequest("/ws/live", key));
    auto deadline = Clock::now() + std::chrono::seconds(10);
    std::string head;
    if (!p.ReadHead(head, deadline)) {
        return "<no handshake answer>";
    }
    // The answer must be a 101 and carry exactly the accept value computed from the key that was
    // sent.
    if (head.rfind("HTTP/1.1 101", 0) != 0 ||
        head.find("Sec-WebSocket-Accept: " + AcceptValue(key) + "\r\n") == std::string::npos) {
        return "<bad handshake answer> " + head;
    }
    const std::string msg = "live" + std::to_string(aId);
    p.Send(Frame(aRng, true, 0, 1, true, msg));
    unsigned op = 0;
    std::string payload;
    if (!ReadMessage(p, deadline, op, payload) || op != 1 || payload != msg) {
        return "<no echo> op " + std::to_string(op) + " " + payload;
    }
    // A close with code 1000 and no reason, masked as client frames are. The server must answer
    // with a close frame and then end the TCP connection.
    p.Send(CloseFrame(aRng, true, 1000, ""));
    if (!ReadMessage(p, deadline, op, payload) || op != 8) {
        return "<no close answer>";
    }
    std::string rest;
    if (!p.ReadToEnd(rest, 10000)) {
        return "<not closed after close>";
    }
    return std::string();
}

// Waits for every connection and descriptor of the run to be gone, then
// compares with the baseline.
void ExpectBackToBaseline(CFuzzServer* aServer, size_t aFds, size_t aHeap) {
    // The waits go in order: the host's table empties first, then the sinks are deleted, then
    // descriptors are closed. Each wait allows up to 15 s, so slow teardown on other threads is
    // not reported as growth.
    if (aServer != nullptr) {
        EXPECT_TRUE(httptest::WaitFor([&] { return aServer->Count() == 0; }, 15000))
            << aServer->Count() << " connections still held by the host";
    }
    EXPECT_TRUE(httptest::WaitFor([] { return g_nLiveConns.load() == 0; }, 15000))
        << g_nLiveConns.load() << " connection sinks still alive";
    EXPECT_TRUE(httptest::WaitFor([&] { return OpenFds() <= aFds; }, 15000))
        << OpenFds() << " descriptors open, " << aFds << " at the start";
    // The heap is resampled for up to 5 s, and the last sample is the one checked, so a drop below
    // baseline plus slack that comes late still passes.
    size_t heap = 0;
    httptest::WaitFor(
        [&] {
            heap = HeapBytes();
            return heap <= aHeap + kHeapSlack;
        },
        5000);
    EXPECT_LE(heap, aHeap + kHeapSlack) << "heap grew from " << aHeap << " to " << heap;
}

// ---------------------------------------------------------------------------
// Requests.

// Floods: a start that leaves a line, a field or a message open, then
// filler without end.  The layer must stop holding what it reads at its
// limits: a request's lines and fields at a read buffer of 64 KiB, a
// WebSocket message or a response body at 8 MiB.  A body or message grows
// by doubling, so as it passes the limit its old 8 MiB and new 16 MiB are
// held at once for the copy (a sample under load can see that); a layer
// without a limit would hold the whole flood and more.
constexpr size_t kRequestFloodBytes = 12 * 1024 * 1024;
// The 12 MiB sent is far beyond the 64 KiB read buffer; a request held whole would exceed the 4
// MiB growth allowed.
constexpr size_t kRequestFloodGrowth = 4 * 1024 * 1024;
// 48 MiB are sent and 28 MiB of growth is allowed. The doubling copy holds 8 + 16 = 24 MiB, which
// leaves 4 MiB for everything else, while a message or body held whole would need 48 MiB or more.
constexpr size_t kFloodBytes = 48 * 1024 * 1024;
constexpr size_t kFloodGrowth = 28 * 1024 * 1024;

// Each start leaves one element unfinished for the 'a' filler to extend: a chunk extension, a
// trailer value, the last chunk's extension, the request target or a header value. The default
// start announces a 99999999-byte body that 12 MiB never completes.
std::string RequestFloodStart(fuzz::Rng& aRng) {
    const std::string chunked =
        "POST /e/flood HTTP/1.1\r\nHost: fuzz\r\nTransfer-Encoding: chunked\r\n\r\n";
    switch (aRng.Below(6)) {
        case 0:
            return chunked + "5;ext=";  // a chunk line
        case 1:
            return chunked + "0\r\nX-Trailer: ";  // the trailer
        case 2:
            return chunked + "5\r\nhello\r\n0;ext=";  // the last chunk's line
        case 3:
            return "GET /e/";  // the request line
        case 4:
            return "GET /e/flood HTTP/1.1\r\nX-Long: ";  // a header
        default:
            return "POST /e/flood HTTP/1.1\r\nHost: fuzz\r\nContent-Length: 99999999\r\n\r\n";
    }
}

// One generated request: the bytes to send, whether the server must echo it, and the body the echo
// must contain.
struct CRequest {
    std::string m_strBytes;
    // Well formed and echoed: the reply must be 200 with "echo:" + body.
    bool m_bValid = true;
    std::string m_strBody;
};

// Encodes aBody in chunks of random size, from 1 byte to the rest, with sizes in lower or upper
// case hex, optional extensions and an optional trailer. "hello" cut 2 + 3 gives
// "2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n", and an empty body gives only "0\r\n\r\n". aValid is only
// ever set to false here.
std::string ChunkedBody(fuzz::Rng& aRng, const std::string& aBody, bool& aValid) {
    std::string out;
    size_t off = 0;
    while (off < aBody.size()) {
        size_t n = 1 + aRng.Below(static_cast<uint32_t>(aBody.size() - off));
        char size[32];
        std::snprintf(size, sizeof(size), aRng.OneIn(2) ? "%zx" : "%zX", n);
        out += size;
        if (aRng.OneIn(6)) {
            out += ";ext=" + Alnum(aRng, 1 + aRng.Below(8));
        }
        out += "\r\n" + aBody.substr(off, n) + "\r\n";
        off += n;
    }
    out += "0\r\n";
    if (aRng.OneIn(5)) {
        out += "X-Trailer: " + Alnum(aRng, 4) + "\r\n";
    }
    out += "\r\n";
    // One time in three the valid encoding is replaced by a broken one. The sizes may be 2^64−1,
    // negative or 2^64 (17 hex digits). Other cases send data shorter than its size, a
    // 10000–19999-byte extension, a cut-off copy of the valid encoding, or data with no CRLF after
    // it.
    if (aRng.OneIn(3)) {
        aValid = false;
        switch (aRng.Below(8)) {
            case 0:
                return "ffffffffffffffff\r\n" + aBody + "\r\n0\r\n\r\n";
            case 1:
                return "-1\r\n" + aBody + "\r\n0\r\n\r\n";
            case 2:
                return std::to_string(aBody.size() + 10) + "\r\n" + aBody;  // cut short
            case 3:
                return "10000000000000000\r\nx\r\n";
            case 4:
                return "5;" + std::string(10000 + aRng.Below(10000), 'e') +
                       "\r\nhello\r\n0\r\n\r\n";
            case 5:
                return "800000\r\n" + std::string(1000, 'c');  // an 8 MiB chunk that never comes
            case 6:
                return out.substr(0, aRng.Below(static_cast<uint32_t>(out.size() + 1)));
            default:
                return "5\r\nhello0\r\n\r\n";  // no line end after the data
        }
    }
    return out;
}

// Returns one header line without its line end, which the caller adds. Cases that the server may
// refuse, or that change the exchange, clear aReq.m_bValid. Ordinary X- fields, Expect,
// Connection, Cookie and Authorization leave it as it was, so such requests must still be echoed.
std::string HeaderLine(fuzz::Rng& aRng, CRequest& aReq) {
    switch (aRng.Below(16)) {
        case 0:
        case 1:
        case 2:
            return "X-" + Alnum(aRng, 1 + aRng.Below(12)) + ": " + Alnum(aRng, aRng.Below(40));
        case 3:
            aReq.m_bValid = false;  // may cross the header limit
            // A value of 0–11999 bytes, so the line may or may not pass the header limit.
            return "X-Long: " + std::string(aRng.Below(12000), 'v');
        case 4: {
            // 20–419 short lines joined with CRLF, whatever line end the caller uses; only the
            // final line gets the caller's.
            std::string lines;
            const uint32_t n = 20 + aRng.Below(400);
            for (uint32_t i = 0; i < n; ++i) {
                lines += "X-Many: " + std::to_string(i) + "\r\n";
            }
            aReq.m_bValid = false;
            return lines + "X-End: 1";
        }
        case 5:
            aReq.m_bValid = false;
            return "No colon here";
        case 6:
            aReq.m_bValid = false;
            return " folded continuation";
        case 7:
            aReq.m_bValid = false;
            return ": no name";
        case 8: {
            aReq.m_bValid = false;
            static const char* kOdd[] = {"a\rb", "a\nb", "\x80\xff", "\t", "a\x01"};
            std::string v = kOdd[aRng.Below(5)];
            // One time in six the value carries a NUL byte; the string is built with an explicit
            // length of 3 because a C string would stop at the NUL.
            if (aRng.OneIn(6)) {
                v = std::string("a\0b", 3);
            }
            return "X-Odd: " + v;
        }
        case 9:
            return "Expect: 100-continue";
        case 10: {
            static const char* kConn[] = {"keep-alive", "close", "Upgrade", "keep-alive, Upgrade",
                                          "TE"};
            return std::string("Connection: ") + kConn[aRng.Below(5)];
        }
        case 11:
            aReq.m_bValid = false;  // an upgrade the host may take
            return "Upgrade: websocket\r\nSec-WebSocket-Key: " + Base64(aRng.Bytes(16)) +
                   "\r\nSec-WebSocket-Version: 13";
        case 12:
            aReq.m_bValid = false;
            return "Name : spaced";
        case 13:
            return "Cookie: k=" + Alnum(aRng, aRng.Below(30));
        case 14:
            return "Authorization: Basic " + Base64(aRng.Bytes(aRng.Below(30)));
        default:
            aReq.m_bValid = false;
            return aRng.Bytes(aRng.Below(40));
    }
}

// Builds a request from independent choices of method, target, version, headers and body framing.
// Any choice that is not plainly valid clears m_bValid, and so does the final mutation, one time
// in four.
CRequest MakeRequest(fuzz::Rng& aRng) {
    CRequest q;
    // One time in 25 the request is 0–299 random bytes and nothing else.
    if (aRng.OneIn(25)) {
        q.m_bValid = false;
        q.m_strBytes = aRng.Bytes(aRng.Below(300));
        return q;
    }
    std::string eol = "\r\n";
    // One time in 20 every line ends in a bare LF or a bare CR instead of CRLF.
    if (aRng.OneIn(20)) {
        eol = aRng.OneIn(2) ? "\n" : "\r";
        q.m_bValid = false;
    }
    static const char* kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
    std::string method = kMethods[aRng.Below(6)];
    // Four cases of 14 replace the method: HEAD, CONNECT or TRACE, an empty name or 1–10000 'M's,
    // or a name with a control byte. The other cases keep one of the six ordinary methods.
    switch (aRng.Below(14)) {
        case 0:
            method = "HEAD";
            q.m_bValid = false;
            break;
        case 1:
            method = aRng.OneIn(2) ? "CONNECT" : "TRACE";
            q.m_bValid = false;
            break;
        case 2:
            method = aRng.OneIn(2) ? std::string() : std::string(1 + aRng.Below(10000), 'M');
            q.m_bValid = false;
            break;
        case 3:
            method = "G\x01T";
            q.m_bValid = false;
            break;
        default:
            break;
    }
    std::string target = "/e/" + Alnum(aRng, aRng.Below(20));
    // "/ws", "/close" and "/refuse" pick the host's other behaviours, so their replies are not
    // echoes. A query string (case 5) keeps the request valid.
    switch (aRng.Below(12)) {
        case 0:
            target = "/ws/" + Alnum(aRng, 3);
            q.m_bValid = false;
            break;
        case 1:
            target = "/close";
            q.m_bValid = false;
            break;
        case 2:
            target = "/refuse";
            q.m_bValid = false;
            break;
        case 3: {
            static const char* kOdd[] = {"*", "http://h/x", "", "/a b", "/%00", "/\x7f"};
            target = kOdd[aRng.Below(6)];
            q.m_bValid = false;
            break;
        }
        case 4:
            target = "/" + std::string(aRng.Below(12000), 'p');
            q.m_bValid = false;
            break;
        case 5:
            target += "?q=" + Alnum(aRng, 8) + "&r=%41";
            break;
        default:
            break;
    }
    std::string version = "HTTP/1.1";
    if (aRng.OneIn(8)) {
        static const char* kVersions[] = {"HTTP/1.0", "HTTP/2.0", "HTTP/1.x",      "HTTP/9.9",
                                          "",         "http/1.1", "HTTP/1.1 extra"};
        version = kVersions[aRng.Below(7)];
        q.m_bValid = false;
    }
    std::string head = method + " " + target + " " + version + eol;
    // The Host header is left out one time in ten.
    if (!aRng.OneIn(10)) {
        head += "Host: fuzz" + eol;
    }
    const uint32_t headers = aRng.Below(6);
    for (uint32_t i = 0; i < headers; ++i) {
        head += HeaderLine(aRng, q) + eol;
    }

    // One time in three the body is empty, otherwise it is 0–599 random bytes. framed is what
    // actually goes on the wire after the head.
    std::string body = aRng.OneIn(3) ? std::string() : aRng.Bytes(aRng.Below(600));
    std::string framed = body;
    switch (aRng.Below(10)) {
        case 0:
        case 1:
        case 2:
            // An empty body gets "Content-Length: 0" half the time; otherwise nothing is framed.
            if (!body.empty() || aRng.OneIn(2)) {
                head += "Content-Length: " + std::to_string(body.size()) + eol;
            } else {
                framed.clear();
            }
            break;
        case 3:
        case 4:
            head += "Transfer-Encoding: chunked" + eol;
            framed = ChunkedBody(aRng, body, q.m_bValid);
            break;
        case 5: {
            static const char* kLengths[] = {"-1", "0x10",    "99999999999999999999", " 5 ", "5, 5",
                                             "",   "9000000", "18446744073709551615", "+5",  "5a"};
            head += std::string("Content-Length: ") + kLengths[aRng.Below(10)] + eol;
            q.m_bValid = false;
            break;
        }
        case 6:
            // Two Content-Length fields that disagree by 1–5 bytes.
            head += "Content-Length: " + std::to_string(body.size()) + eol +
                    "Content-Length: " + std::to_string(body.size() + 1 + aRng.Below(5)) + eol;
            q.m_bValid = false;
            break;
        case 7: {
            static const char* kTe[] = {"gzip, chunked",    "chunked, gzip", "identity",
                                        "chunked, chunked", "Chunked",       "chunked\x01"};
            head += std::string("Transfer-Encoding: ") + kTe[aRng.Below(6)] + eol;
            if (aRng.OneIn(2)) {
                head += "Content-Length: " + std::to_string(body.size()) + eol;
            }
            framed = ChunkedBody(aRng, body, q.m_bValid);
            q.m_bValid = false;
            break;
        }
        case 8:
            // A body cut short, or longer than announced.
            head += "Content-Length: " + std::to_string(body.size()) + eol;
            framed = aRng.OneIn(2)
                         ? body.substr(0, aRng.Below(static_cast<uint32_t>(body.size() + 1)))
                         : body + Alnum(aRng, 1 + aRng.Below(20));
            q.m_bValid = false;
            break;
        default:
            framed.clear();  // no body and no framing
            break;
    }
    // When a valid request sends no body bytes, the echo has no body either. For example, the
    // default case with a 100-byte body sends none of it and expects only "echo:".
    if (framed.empty() && q.m_bValid) {
        body.clear();
    }
    q.m_strBody = body;
    // head already ends with the last field's line end; this eol is the empty line that ends the
    // head.
    q.m_strBytes = head + eol + framed;
    if (aRng.OneIn(4)) {
        q.m_strBytes = aRng.Mutate(q.m_strBytes);
        q.m_bValid = false;
    }
    return q;
}

TEST(FuzzHttpServer, MutatedRequestsGetAnAnswerOrAClosedConnection) {
    SCOPED_TRACE(fuzz::SeedNote());
    // Tag 40 keeps this test's random stream apart from the other tests (41–43) under the same run
    // seed.
    fuzz::Rng rng(40);
    CFuzzServer server;
    const unsigned short port = server.Start();
    ASSERT_NE(0, port);
    // A few exchanges first, so that the baseline includes what the layer
    // keeps once it has served (threads, caches).
    for (int i = 0; i < 20; ++i) {
        // Warm-up probes use ids 0 and -1 to -19, so their paths differ from those of the per-case
        // probes.
        ASSERT_EQ("", HttpProbe(port, -i));
    }
    // The baseline is taken only once no connection is held, so the final check compares like with
    // like.
    ASSERT_TRUE(httptest::WaitFor([&] { return server.Count() == 0; }));
    const size_t fds = OpenFds();
    const size_t heap = HeapBytes();

    const int iterations = fuzz::Iterations(1500);
    for (int i = 0; i < iterations; ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        CRequest req = MakeRequest(rng);
        // One time in eight a second request follows the first on the same connection; only the
        // first one's validity and body decide the check.
        if (rng.OneIn(8)) {
            // Pipelined: a second request behind the first.
            req.m_strBytes += MakeRequest(rng).m_strBytes;
        }
        CPeer peer = CPeer::Connect(port);
        ASSERT_TRUE(peer.Ok());
        // One case in 60 is a flood. The growth measured while sending must stay within 4 MiB.
        // After the half close the server must end the connection within 15 s with a reply whose
        // status starts with 4.
        if (rng.OneIn(60)) {
            // A request that never ends: the server answers it and stops
            // holding it, whatever keeps coming.
            const std::string start = RequestFloodStart(rng);
            const size_t growth =
                peer.Flood(start, std::string(64 * 1024, 'a'), kRequestFloodBytes);
            EXPECT_LE(growth, kRequestFloodGrowth) << Show(start);
            peer.ShutWrite();
            std::string reply;
            ASSERT_TRUE(peer.ReadToEnd(reply, 15000)) << Show(start);
            // rfind(prefix, 0) returns 0 only when the reply starts with the prefix, so
            // EXPECT_EQ(0u, ...) is a prefix check.
            EXPECT_EQ(0u, reply.rfind("HTTP/1.1 4", 0)) << Show(start) << " got " << Show(reply);
            ASSERT_EQ("", HttpProbe(port, i));
            continue;
        }
        // One case in eight sends a prefix of the request, anywhere from none of it to all of it,
        // and then leaves. The others send all of it, half-close, and require the server to close
        // within 15 s.
        switch (rng.Below(8)) {
            case 0:
                // Gone mid-request, with a reset or a FIN.
                peer.SendPieces(
                    rng, req.m_strBytes.substr(
                             0, rng.Below(static_cast<uint32_t>(req.m_strBytes.size() + 1))));
                if (rng.OneIn(2)) {
                    peer.Abort();
                } else {
                    peer.Close();
                }
                break;
            default: {
                peer.SendPieces(rng, req.m_strBytes);
                peer.ShutWrite();
                std::string reply;
                const bool closed = peer.ReadToEnd(reply, 15000);
                ASSERT_TRUE(closed)
                    << "the server kept the connection after the request's end; sent "
                    << Show(req.m_strBytes) << " got " << Show(reply);
                if (!reply.empty()) {
                    EXPECT_EQ(0u, reply.rfind("HTTP/1.", 0)) << Show(reply);
                }
                // The server may first answer Expect: 100-continue with an interim response; one
                // such response is removed before the final answer is checked.
                if (req.m_bValid) {
                    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
                    if (reply.rfind(interim, 0) == 0) {
                        reply.erase(0, interim.size());
                    }
                    const std::string tail = "\r\n\r\necho:" + req.m_strBody;
                    EXPECT_TRUE(reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 &&
                                reply.size() >= tail.size() &&
                                reply.compare(reply.size() - tail.size(), tail.size(), tail) == 0)
                        << "sent " << Show(req.m_strBytes) << " got " << Show(reply);
                }
                break;
            }
        }
        // After every case the server must still answer a fresh valid request. The loop stops at
        // the first failure, so one failure is not repeated for every remaining case.
        ASSERT_EQ("", HttpProbe(port, i)) << "after " << Show(req.m_strBytes);
        if (HasFailure()) {
            break;
        }
    }
    // The final checks run first; then Stop must find that every connection ended by itself.
    ExpectBackToBaseline(&server, fds, heap);
    EXPECT_TRUE(server.Stop());
}

// ---------------------------------------------------------------------------
// WebSocket upgrades and frames.

// A handshake that is not quite right: keys of the wrong size or alphabet,
// other versions, headers missing, or bytes changed.
std::string BadUpgrade(fuzz::Rng& aRng) {
    // Each case breaks one part of an otherwise correct handshake. The options are a key of 0–39
    // random bytes (16 gives a well-formed key), a key whose first four characters are '!',
    // another version, no Upgrade header, no Connection header, a POST with a body, HTTP/1.0
    // without Host, or random edits.
    const std::string key = Base64(aRng.Bytes(16));
    switch (aRng.Below(8)) {
        case 0:
            return UpgradeRequest("/ws/x", Base64(aRng.Bytes(aRng.Below(40))));
        case 1:
            return UpgradeRequest("/ws/x", "!!!!" + key.substr(4));
        case 2: {
            static const char* kVersions[] = {"12", "", "8", "13, 8", "1300", "abc"};
            return UpgradeRequest("/ws/x", key, kVersions[aRng.Below(6)]);
        }
        case 3:
            return "GET /ws/x HTTP/1.1\r\nHost: fuzz\r\nConnection: "
                   "Upgrade\r\nSec-WebSocket-Key: " +
                   key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
        case 4:
            return "GET /ws/x HTTP/1.1\r\nHost: fuzz\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " +
                   key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
        case 5:
            return "POST /ws/x HTTP/1.1\r\nHost: fuzz\r\nUpgrade: websocket\r\nConnection: "
                   "Upgrade\r\n"
                   "Sec-WebSocket-Key: " +
                   key + "\r\nSec-WebSocket-Version: 13\r\nContent-Length: 3\r\n\r\nabc";
        case 6:
            return "GET /ws/x HTTP/1.0\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: " +
                   key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
        default:
            return aRng.Mutate(UpgradeRequest("/ws/x", key));
    }
}

// One frame of any kind: every opcode, reserved bits, unmasked, control
// frames too long or fragmented, lengths far beyond what follows, text that
// is not UTF-8, close frames with every sort of code.
std::string AnyFrame(fuzz::Rng& aRng) {
    // Nine frames in ten are masked, and one in ten sets reserved bits (a value of 1–7).
    const bool masked = !aRng.OneIn(10);
    const unsigned rsv = aRng.OneIn(10) ? 1 + aRng.Below(7) : 0;
    switch (aRng.Below(10)) {
        case 0: {
            // The code table mixes common codes with values such as 0, 999 and 65535. The reason
            // is invalid UTF-8 one time in three.
            static const unsigned kCodes[] = {1000, 1001, 1002, 1003, 1004, 1005, 1006,
                                              1007, 1008, 1011, 1012, 1015, 999,  0,
                                              2999, 3000, 4999, 5000, 65535};
            const std::string reason =
                aRng.OneIn(3) ? BadUtf8(aRng) : Utf8Text(aRng, aRng.Below(40));
            if (aRng.OneIn(6)) {
                // A close payload of one byte, too short to hold a code.
                return Frame(aRng, true, rsv, 8, masked, aRng.Bytes(1));  // a one-byte close
            }
            return CloseFrame(aRng, masked, kCodes[aRng.Below(19)], reason);
        }
        case 1:
            // A control frame over 125 bytes, or one that is fragmented.
            return Frame(aRng, aRng.OneIn(2), rsv, 8 + aRng.Below(3), masked,
                         aRng.Bytes(aRng.OneIn(2) ? 126 + aRng.Below(200) : aRng.Below(20)));
        case 2:
            return Frame(aRng, !aRng.OneIn(3), rsv, 1, masked, BadUtf8(aRng));
        case 3: {
            // A length that promises far more than ever comes.
            static const uint64_t kLengths[] = {9u * 1024 * 1024, 0x7FFFFFFFFFFFFFFFull,
                                                0xFFFFFFFFFFFFFFFFull, 1ull << 32, 70000};
            // The 64-bit length form is forced, and the header claims one of five lengths while
            // only 0–29 bytes follow, such as a claim of 70000 with 12 bytes of payload.
            return Frame(aRng, true, rsv, 1 + aRng.Below(2), masked, aRng.Bytes(aRng.Below(30)), 2,
                         kLengths[aRng.Below(5)]);
        }
        case 4:
            // Lengths in longer forms than needed.
            return Frame(aRng, true, rsv, 1, masked, Utf8Text(aRng, aRng.Below(50)),
                         1 + aRng.Below(2));
        case 5:
            // Any opcode from 0 to 15, the reserved ones included, with FIN set or not.
            return Frame(aRng, aRng.OneIn(2), rsv, aRng.Below(16), masked,
                         aRng.Bytes(aRng.Below(60)));
        case 6:
            // A continuation with no message to continue.
            return Frame(aRng, aRng.OneIn(2), rsv, 0, masked, Utf8Text(aRng, aRng.Below(30)));
        case 7:
            // Pings and pongs within the 125-byte control limit.
            return Frame(aRng, true, rsv, 9 + aRng.Below(2), masked, aRng.Bytes(aRng.Below(126)));
        case 8:
            // A text message cut into fragments with a control frame inside.
            return Frame(aRng, false, 0, 1, masked, "par") + Frame(aRng, true, 0, 9, masked, "p") +
                   Frame(aRng, aRng.OneIn(2), rsv, aRng.OneIn(2) ? 0 : 1, masked, "t");
        default:
            return Frame(aRng, true, rsv, 1 + aRng.Below(2), masked,
                         Utf8Text(aRng, aRng.Below(80)));
    }
}

TEST(FuzzHttpServer, WebSocketUpgradesAndFramesLeaveTheServerServing) {
    SCOPED_TRACE(fuzz::SeedNote());
    fuzz::Rng rng(41);
    CFuzzServer server;
    const unsigned short port = server.Start();
    ASSERT_NE(0, port);
    for (int i = 0; i < 20; ++i) {
        // Warm-up with WebSocket probes, so the baseline includes what the WebSocket path keeps.
        ASSERT_EQ("", WsProbe(rng, port, -i));
    }
    ASSERT_TRUE(httptest::WaitFor([&] { return server.Count() == 0; }));
    const size_t fds = OpenFds();
    const size_t heap = HeapBytes();

    const int iterations = fuzz::Iterations(800);
    for (int i = 0; i < iterations; ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        CPeer peer = CPeer::Connect(port);
        ASSERT_TRUE(peer.Ok());
        std::string sent;
        // One case in six sends a broken handshake. It only requires the connection to end and any
        // reply to start as HTTP.
        if (rng.OneIn(6)) {
            sent = BadUpgrade(rng);
            peer.SendPieces(rng, sent);
            peer.ShutWrite();
            std::string reply;
            ASSERT_TRUE(peer.ReadToEnd(reply, 15000)) << "not closed after " << Show(sent);
            if (!reply.empty()) {
                EXPECT_EQ(0u, reply.rfind("HTTP/1.", 0)) << Show(reply);
            }
        } else {
            const std::string key = Base64(rng.Bytes(16));
            peer.Send(UpgradeRequest("/ws/f", key));
            auto deadline = Clock::now() + std::chrono::seconds(10);
            std::string head;
            ASSERT_TRUE(peer.ReadHead(head, deadline));
            ASSERT_EQ(0u, head.rfind("HTTP/1.1 101", 0)) << head;
            // One WebSocket case in 30 floods the server with a message that never ends; only the
            // growth is checked.
            if (rng.OneIn(30)) {
                // A message that never ends, as one frame of a huge length
                // or as fragments without a last one.
                const bool oneFrame = rng.OneIn(2);
                const std::string start =
                    oneFrame ? Frame(rng, true, 0, 2, true, "", 2, 1ull << 40).substr(0, 14)
                             : Frame(rng, false, 0, 2, true, "start");
                const std::string filler =
                    oneFrame ? std::string(64 * 1024, 'f')
                             : Frame(rng, false, 0, 0, true, std::string(64 * 1024, 'f'));
                EXPECT_LE(peer.Flood(start, filler, kFloodBytes), kFloodGrowth);
                sent = start;
            } else if (rng.OneIn(3)) {
                // Well-formed messages, fragmented and with pings between the
                // fragments: each comes back whole as one text message.
                std::vector<std::string> msgs;
                const uint32_t count = 1 + rng.Below(4);
                for (uint32_t m = 0; m < count; ++m) {
                    const bool binary = rng.OneIn(3);
                    std::string msg =
                        binary ? rng.Bytes(1 + rng.Below(300)) : Utf8Text(rng, 1 + rng.Below(300));
                    // One message in 20 is 70000–70999 bytes, past 0xFFFF, so a frame that carries
                    // it whole uses the 64-bit length form.
                    if (rng.OneIn(20)) {
                        msg = std::string(70000 + rng.Below(1000), 'L');
                    }
                    msgs.push_back(msg);
                    size_t off = 0;
                    bool first = true;
                    while (off < msg.size()) {
                        size_t n = rng.OneIn(2)
                                       ? msg.size() - off
                                       : 1 + rng.Below(static_cast<uint32_t>(msg.size() - off));
                        // Half the time a fragment is the rest of the message, otherwise 1 byte to
                        // the rest. Only the fragment that reaches the end carries FIN, and only
                        // the first carries the message's opcode.
                        sent += Frame(rng, off + n == msg.size(), 0, first ? (binary ? 2 : 1) : 0,
                                      true, msg.substr(off, n));
                        if (rng.OneIn(4)) {
                            // One time in four a ping of 0–125 random bytes follows a fragment;
                            // ReadMessage skips the server's pongs.
                            sent += Frame(rng, true, 0, 9, true, rng.Bytes(rng.Below(126)));
                        }
                        first = false;
                        off += n;
                    }
                }
                peer.SendPieces(rng, sent);
                size_t got = 0;
                unsigned op = 0;
                std::string payload;
                // Messages must come back in order and whole, byte for byte. A failed read ends
                // the loop, and the count check then reports how many arrived.
                while (got < msgs.size() && ReadMessage(peer, deadline, op, payload)) {
                    ASSERT_EQ(1u, op);
                    ASSERT_EQ(msgs[got].size(), payload.size());
                    ASSERT_TRUE(msgs[got] == payload) << "message " << got;
                    ++got;
                }
                ASSERT_EQ(msgs.size(), got);
                peer.Send(CloseFrame(rng, true, 1000, "bye"));
            } else {
                // Sends 1–6 arbitrary frames, with random edits one time in four and a cut at any
                // point one time in four, so the input may stop in the middle of a header.
                const uint32_t frames = 1 + rng.Below(6);
                for (uint32_t f = 0; f < frames; ++f) {
                    sent += AnyFrame(rng);
                }
                if (rng.OneIn(4)) {
                    sent = rng.Mutate(sent);
                }
                if (rng.OneIn(4)) {
                    sent = sent.substr(0, rng.Below(static_cast<uint32_t>(sent.size() + 1)));
                }
                peer.SendPieces(rng, sent);
            }
            // The peer then resets, closes, or half-closes (two cases in four). Only the half
            // close waits for the server to end the connection.
            switch (rng.Below(4)) {
                case 0:
                    peer.Abort();
                    break;
                case 1:
                    peer.Close();
                    break;
                default: {
                    peer.ShutWrite();
                    std::string rest;
                    ASSERT_TRUE(peer.ReadToEnd(rest, 15000))
                        << "not closed after frames " << Show(sent);
                    break;
                }
            }
        }
        // A WebSocket probe after each case, and an HTTP probe after every eighth case, starting
        // with case 0.
        ASSERT_EQ("", WsProbe(rng, port, i)) << Show(sent);
        if (i % 8 == 0) {
            ASSERT_EQ("", HttpProbe(port, i));
        }
        if (HasFailure()) {
            break;
        }
    }
    ExpectBackToBaseline(&server, fds, heap);
    EXPECT_TRUE(server.Stop());
}

// ---------------------------------------------------------------------------
// The client against a fake server on 127.0.0.1.

class CFuzzClientSink : public httptest::CRecordingClientSink, public httptest::CCallbackHolds {
public:
    // Set before the channel opens: a WebSocket upgrade instead of a request, HEAD instead of the
    // default method, and a response body limit (0 leaves the option unset).
    bool m_bWebSocket = false;
    bool m_bHead = false;
    uint32_t m_nLimit = 0;

    void OnConnect(AwResult aReason, IAWHttpClientChannel* aChannel) override {
        // A failed connect is recorded as the single event "connect-failed", so a test waiting for
        // one outcome still sees one.
        if (aReason != AW_OK) {
            Push("connect-failed");
            return;
        }
        if (m_bWebSocket) {
            // The upgrade is the whole of this side's exchange; the request the fake peer reads
            // then carries a Sec-WebSocket-Key.
            aChannel->UpgradeWebSocket(this);
            return;
        }
        if (m_nLimit != 0) {
            aChannel->SetOption(AW_OPT_HTTP_MAX_RESPONSE_BODY, &m_nLimit);
        }
        if (m_bHead) {
            aChannel->SetMethod("HEAD");
        }
        // Once the options are set, the request goes out with an empty body.
        CAWMessageBlock mb(0, "", 0, 0);
        aChannel->SendData(mb);
    }

    // True once an event for which aDone holds has arrived.
    template <class Pred>
    bool WaitEvent(Pred aDone, int aMs) {
        // The predicate sees each recorded event string, such as "disconnect" or
        // "receive:200:...", and the wait ends once any event satisfies it or aMs passes.
        return WaitEvents(
            [&](const std::vector<std::string>& aEvents) {
                return std::any_of(aEvents.begin(), aEvents.end(), aDone);
            },
            aMs);
    }
};

// The expected outcome of one response. When m_bValid is set, the client must report exactly
// "receive:" + status + ":" + body.
struct CResponse {
    std::string m_strBytes;
    bool m_bValid = true;
    long m_nStatus = 200;
    std::string m_strBody;
};

CResponse MakeResponse(fuzz::Rng& aRng, bool aHead) {
    CResponse r;
    // The status always comes from these five codes, so the check can predict the status of a
    // valid response.
    static const long kCodes[] = {200, 201, 404, 500, 302};
    r.m_nStatus = kCodes[aRng.Below(5)];
    std::string status = "HTTP/1.1 " + std::to_string(r.m_nStatus) + " Text\r\n";
    std::string interim;
    // Four cases of 12 change the start: a broken status line; 1–3 interim responses (1–300 one
    // time in four) before the real one; a 204 or 304; or HTTP/1.0. Interim responses leave the
    // response valid.
    switch (aRng.Below(12)) {
        case 0: {
            static const char* kBad[] = {"HTTP/1.1 999 X\r\n",
                                         "HTTP/1.1 20 OK\r\n",
                                         "HTTP/1.1 abc\r\n",
                                         "HTTP/2 200\r\n",
                                         "\r\n",
                                         "HTTP/1.1 200\r\n",
                                         "HTTP/1.1 200 OK\n",
                                         "ICY 200 OK\r\n"};
            status = kBad[aRng.Below(8)];
            r.m_bValid = false;
            break;
        }
        case 1: {
            const uint32_t n = 1 + aRng.Below(aRng.OneIn(4) ? 300 : 3);
            for (uint32_t i = 0; i < n; ++i) {
                interim += aRng.OneIn(2) ? "HTTP/1.1 100 Continue\r\n\r\n"
                                         : "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";
            }
            break;
        }
        case 2:
            status =
                aRng.OneIn(2) ? "HTTP/1.1 204 No Content\r\n" : "HTTP/1.1 304 Not Modified\r\n";
            r.m_bValid = false;  // a body after it is not part of the response
            break;
        case 3:
            status = "HTTP/1.0 200 OK\r\n";
            r.m_bValid = false;
            break;
        default:
            break;
    }
    std::string head;
    // 0–4 header lines, each one of: a value of up to 79999 bytes, a line without a colon, a value
    // holding a CR or a NUL, a Connection field, or an ordinary X- field.
    const uint32_t headers = aRng.Below(5);
    for (uint32_t i = 0; i < headers; ++i) {
        switch (aRng.Below(8)) {
            case 0:
                head += "X-Long: " + std::string(aRng.Below(80000), 'h') + "\r\n";
                r.m_bValid = false;
                break;
            case 1:
                head += "No colon\r\n";
                r.m_bValid = false;
                break;
            case 2:
                head += std::string("X-Odd: a") + (aRng.OneIn(2) ? "\r" : std::string("\0", 1)) +
                        "b\r\n";
                r.m_bValid = false;
                break;
            case 3:
                head +=
                    "Connection: " + std::string(aRng.OneIn(2) ? "close" : "keep-alive") + "\r\n";
                break;
            default:
                head += "X-" + Alnum(aRng, 1 + aRng.Below(10)) + ": " +
                        Alnum(aRng, aRng.Below(30)) + "\r\n";
                break;
        }
    }
    // One time in four the body is empty, otherwise it is 0–1999 random bytes.
    const std::string body = aRng.OneIn(4) ? std::string() : aRng.Bytes(aRng.Below(2000));
    std::string framed = body;
    // The framing is Content-Length (2 of 8), chunked (2 of 8, possibly broken), a bad length, or
    // a length 1–50 bytes past the body. The rest have no framing, so the body ends with the
    // connection.
    switch (aRng.Below(8)) {
        case 0:
        case 1:
            head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
            break;
        case 2:
        case 3: {
            head += "Transfer-Encoding: chunked\r\n";
            bool valid = true;
            framed = ChunkedBody(aRng, body, valid);
            r.m_bValid = r.m_bValid && valid;
            break;
        }
        case 4: {
            static const char* kLengths[] = {
                "-1", "99999999999999999999", "9000000", "5, 6", "x", "4294967296"};
            head += std::string("Content-Length: ") + kLengths[aRng.Below(6)] + "\r\n";
            r.m_bValid = false;
            break;
        }
        case 5:
            head += "Content-Length: " + std::to_string(body.size() + 1 + aRng.Below(50)) + "\r\n";
            r.m_bValid = false;  // cut short by the close
            break;
        default:
            break;  // the body runs to the end of the connection
    }
    // A response to HEAD carries no body, whatever follows its head.
    r.m_strBody = aHead ? std::string() : body;
    r.m_strBytes = interim + status + head + "\r\n" + framed;
    if (aRng.OneIn(4)) {
        r.m_strBytes = aRng.Mutate(r.m_strBytes);
        r.m_bValid = false;
    }
    if (aRng.OneIn(10)) {
        // One time in ten the response is cut; Below(size) always drops at least the last byte of
        // a non-empty response.
        r.m_strBytes =
            r.m_strBytes.substr(0, aRng.Below(static_cast<uint32_t>(r.m_strBytes.size())));
        r.m_bValid = false;
    }
    return r;
}

// Closes the channel and waits until no callback of it runs.
void EndClient(CFuzzClientSink& aSink) {
    // Disconnects, then waits up to 15 s for callbacks to finish before dropping the channel
    // reference.
    if (aSink.m_Channel.Get() != nullptr) {
        aSink.m_Channel->Disconnect(AW_OK);
    }
    EXPECT_TRUE(aSink.WaitNoCallback(15000));
    aSink.m_Channel = nullptr;
}

TEST(FuzzHttpClient, MutatedResponsesEndInOneOutcome) {
    SCOPED_TRACE(fuzz::SeedNote());
    fuzz::Rng rng(42);
    CListener fake;
    ASSERT_NE(0, fake.Port());
    const std::string url = "http://127.0.0.1:" + std::to_string(fake.Port()) + "/f";
    size_t fds = 0;
    size_t heap = 0;

    const int iterations = fuzz::Iterations(700);
    for (int i = 0; i < iterations; ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        // The baseline is taken at case 20, after 20 whole exchanges.
        if (i == 20) {
            // The baseline once the layer has made what it keeps (threads,
            // the resolver's thread, caches).
            fds = OpenFds();
            heap = HeapBytes();
        }
        CFuzzClientSink sink;
        // HEAD is used one time in ten, and a body limit of 1–1500 bytes one time in eight.
        sink.m_bHead = rng.OneIn(10);
        if (rng.OneIn(8)) {
            sink.m_nLimit = 1 + rng.Below(1500);
        }
        ASSERT_EQ(AW_OK, IAWHttpManager::Instance()->CreateHttpClient(sink.m_Channel, url.c_str()));
        ASSERT_EQ(AW_OK, sink.m_Channel->AsyncOpen(&sink));
        CPeer peer = fake.Accept(10000);
        ASSERT_TRUE(peer.Ok());
        std::string request;
        // The fake peer reads the request's head before it answers.
        ASSERT_TRUE(peer.ReadHead(request, Clock::now() + std::chrono::seconds(10)));
        // One case in 40 floods the client with a response that never ends.
        if (rng.OneIn(40)) {
            // A response that never ends: the client stops holding it at
            // its limits and the exchange fails.
            static const char* kStarts[] = {
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=",
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: ",
                "HTTP/1.1 200 OK\r\nX-Long: ", "HTTP/1.1 200 OK\r\n\r\n",
                "HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\n"};
            const uint32_t pick = rng.Below(5);
            const std::string start = kStarts[pick];
            // A response to HEAD is whole with its header.
            const std::string outcome = sink.m_bHead && pick != 2 ? "receive:200:" : "disconnect";
            EXPECT_LE(peer.Flood(start, std::string(64 * 1024, 'a'), kFloodBytes), kFloodGrowth)
                << Show(start);
            peer.ShutWrite();
            std::string rest;
            EXPECT_TRUE(peer.ReadToEnd(rest, 15000)) << Show(start);
            // Any event ends the wait. The list read after EndClient must then hold only the
            // expected outcome.
            EXPECT_TRUE(sink.WaitEvent([](const std::string&) { return true; }, 15000));
            EndClient(sink);
            EXPECT_EQ(std::vector<std::string>{outcome}, sink.Events()) << Show(start);
            if (HasFailure()) {
                break;
            }
            continue;
        }
        CResponse res = MakeResponse(rng, sink.m_bHead);
        // A body over the limit must not be reported as received.
        if (sink.m_nLimit != 0 && res.m_strBody.size() > sink.m_nLimit) {
            res.m_bValid = false;
        }
        peer.SendPieces(rng, res.m_strBytes);
        // The peer then resets (one in six), closes (one in six), or half-closes and waits for the
        // client to close (four in six).
        switch (rng.Below(6)) {
            case 0:
                // A reset may throw away what the client has not read yet.
                peer.Abort();
                res.m_bValid = false;
                break;
            case 1:
                peer.Close();
                break;
            default: {
                peer.ShutWrite();
                std::string rest;
                EXPECT_TRUE(peer.ReadToEnd(rest, 15000))
                    << "the client kept the connection; sent " << Show(res.m_strBytes);
                break;
            }
        }
        ASSERT_TRUE(sink.WaitEvent([](const std::string&) { return true; }, 15000))
            << "no outcome for " << Show(res.m_strBytes);
        EndClient(sink);
        const auto events = sink.Events();
        // Every response, valid or not, must end in exactly one event.
        ASSERT_EQ(1u, events.size()) << testing::PrintToString(events);
        if (res.m_bValid) {
            const std::string want =
                "receive:" + std::to_string(res.m_nStatus) + ":" + res.m_strBody;
            EXPECT_TRUE(want == events[0]) << "want " << Show(want) << " got " << Show(events[0])
                                           << " for " << Show(res.m_strBytes);
        }
        if (HasFailure()) {
            break;
        }
    }
    ExpectBackToBaseline(nullptr, fds, heap);
}

TEST(FuzzHttpClient, WebSocketHandshakesAndServerFramesEndInOneDisconnect) {
    SCOPED_TRACE(fuzz::SeedNote());
    fuzz::Rng rng(43);
    CListener fake;
    ASSERT_NE(0, fake.Port());
    const std::string url = "ws://127.0.0.1:" + std::to_string(fake.Port()) + "/w";
    size_t fds = 0;
    size_t heap = 0;

    const int iterations = fuzz::Iterations(500);
    for (int i = 0; i < iterations; ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        if (i == 20) {
            // The baseline once the layer has made what it keeps (threads,
            // the resolver's thread, caches).
            fds = OpenFds();
            heap = HeapBytes();
        }
        CFuzzClientSink sink;
        sink.m_bWebSocket = true;
        ASSERT_EQ(AW_OK, IAWHttpManager::Instance()->CreateHttpClient(sink.m_Channel, url.c_str()));
        ASSERT_EQ(AW_OK, sink.m_Channel->AsyncOpen(&sink));
        CPeer peer = fake.Accept(10000);
        ASSERT_TRUE(peer.Ok());
        std::string request;
        ASSERT_TRUE(peer.ReadHead(request, Clock::now() + std::chrono::seconds(10)));
        // The key is the text between "Sec-WebSocket-Key: " and the next CRLF of the client's
        // request. The answer carries the accept value computed from it.
        const std::string tag = "Sec-WebSocket-Key: ";
        const size_t at = request.find(tag);
        ASSERT_NE(std::string::npos, at) << request;
        const std::string key =
            request.substr(at + tag.size(), request.find("\r\n", at) - at - tag.size());
        std::string answer =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
            AcceptValue(key) + "\r\n\r\n";
        bool valid = true;
        // One time in five the answer is wrong: an accept value for another key, a 200, a 101
        // without Connection and accept headers, or random edits.
        if (rng.OneIn(5)) {
            valid = false;
            switch (rng.Below(4)) {
                case 0:
                    answer =
                        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                        AcceptValue(key + "x") + "\r\n\r\n";
                    break;
                case 1:
                    answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno";
                    break;
                case 2:
                    answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
                    break;
                default:
                    answer = rng.Mutate(answer);
                    break;
            }
        }
        std::vector<std::string> msgs;
        std::string frames;
        // The way the peer ends the connection is chosen before the frames: 0 resets, 1 closes,
        // 2–5 half-close.
        const uint32_t end = rng.Below(6);
        // Half of the valid handshakes get 1–4 text messages. A message is sent whole when its
        // split point is 0, else as two fragments with an optional ping between them. A close
        // frame with code 1000 follows the last message.
        if (valid && rng.OneIn(2)) {
            const uint32_t count = 1 + rng.Below(4);
            for (uint32_t m = 0; m < count; ++m) {
                std::string msg = Utf8Text(rng, 1 + rng.Below(200));
                msgs.push_back(msg);
                const size_t half = rng.Below(static_cast<uint32_t>(msg.size()));
                if (half == 0) {
                    frames += Frame(rng, true, 0, 1, false, msg);
                } else {
                    frames += Frame(rng, false, 0, 1, false, msg.substr(0, half));
                    if (rng.OneIn(3)) {
                        frames += Frame(rng, true, 0, 9, false, "p");
                    }
                    frames += Frame(rng, true, 0, 0, false, msg.substr(half));
                }
            }
            frames += CloseFrame(rng, false, 1000, "");
        } else {
            valid = false;
            const uint32_t count = 1 + rng.Below(5);
            for (uint32_t f = 0; f < count; ++f) {
                // A server's frames are unmasked; masked ones are a fault.
                std::string fr = AnyFrame(rng);
                // Four frames in five keep AnyFrame's first byte (FIN, reserved bits and opcode)
                // but are rebuilt unmasked around 0–99 random bytes; the rest stay as AnyFrame
                // made them.
                if (!rng.OneIn(5) && fr.size() >= 2) {
                    fr = Frame(rng, (fr[0] & 0x80) != 0, (fr[0] >> 4) & 7, fr[0] & 15, false,
                               rng.Bytes(rng.Below(100)));
                }
                frames += fr;
            }
            if (rng.OneIn(4)) {
                frames = rng.Mutate(frames);
            }
        }
        peer.SendPieces(rng, answer + frames);
        // Once the list is cleared, only the single "disconnect" is checked.
        if (end < 2) {
            msgs.clear();  // a reset may throw away what the client has not read yet
        }
        switch (end) {
            case 0:
                peer.Abort();
                break;
            case 1:
                peer.Close();
                break;
            default: {
                // The server closes the TCP connection first, as a WebSocket
                // server does after its close frame.
                peer.ShutWrite();
                std::string rest;
                EXPECT_TRUE(peer.ReadToEnd(rest, 15000))
                    << "the client kept the connection; sent " << Show((answer + frames));
                break;
            }
        }
        // The wait is for "disconnect" itself rather than any event, since open, data and close
        // events may come first.
        ASSERT_TRUE(sink.WaitEvent([](const std::string& e) { return e == "disconnect"; }, 15000))
            << "no end for " << Show((answer + frames)) << " events "
            << testing::PrintToString(sink.Events());
        EndClient(sink);
        const auto events = sink.Events();
        EXPECT_EQ(1, std::count(events.begin(), events.end(), std::string("disconnect")))
            << testing::PrintToString(events);
        // When messages are expected, the whole event list must be exactly: open, each message as
        // "data:" + text in order, close, disconnect.
        if (!msgs.empty()) {
            std::vector<std::string> want = {"open"};
            for (auto& m : msgs) {
                want.push_back("data:" + m);
            }
            want.push_back("close");
            want.push_back("disconnect");
            EXPECT_EQ(want, events);
        }
        if (HasFailure()) {
            break;
        }
    }
    ExpectBackToBaseline(nullptr, fds, heap);
}

}  // namespace
