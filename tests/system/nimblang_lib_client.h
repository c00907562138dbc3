// A client of a nimblang host's library server that speaks the wire itself
// over a plain Unix stream socket: the 4-byte address preamble, then frames
// of a 12-byte head (u16 type, u16 0, u32 total length, u32 value) and the
// payload of message types 1 to 6.  Integers are big-endian.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace nimbtest {

// Appends aValue most significant byte first, so 0x01020304 becomes the bytes 01 02 03 04.
inline void Put32(std::string& aOut, uint32_t aValue) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        aOut.push_back(static_cast<char>((aValue >> shift) & 0xff));
    }
}
// Writes the high 32 bits and then the low 32 bits, each big-endian, giving 8 bytes.
inline void Put64(std::string& aOut, uint64_t aValue) {
    Put32(aOut, static_cast<uint32_t>(aValue >> 32));
    Put32(aOut, static_cast<uint32_t>(aValue));
}
// Reads four bytes at aAt as a big-endian value; the caller must make sure those four bytes exist,
// because the length is not checked here.
inline uint32_t Get32(const std::string& aIn, size_t aAt) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(aIn.data()) + aAt;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
// The high word comes from aAt and the low word from aAt + 4, matching the order Put64 writes.
inline uint64_t Get64(const std::string& aIn, size_t aAt) {
    return (uint64_t(Get32(aIn, aAt)) << 32) | Get32(aIn, aAt + 4);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Writes the pair count, then for each pair both lengths before both strings: {"a","one"} gives
// 00000001, 00000001, 00000003, then "aone".
inline void PutPairs(std::string& aOut, const Pairs& aPairs) {
    Put32(aOut, static_cast<uint32_t>(aPairs.size()));
    for (const auto& p : aPairs) {
        Put32(aOut, static_cast<uint32_t>(p.first.size()));
        Put32(aOut, static_cast<uint32_t>(p.second.size()));
        aOut += p.first;
        aOut += p.second;
    }
}

// Payload of type 2 (and the layout of type 3).
inline std::string PostEventPayload(uint64_t aSession, uint64_t aObject, const std::string& aName,
                                    const Pairs& aPairs, const std::string& aData) {
    // Layout: session (8), object (8), name length (4), name, pairs, data length (4), data.
    std::string out;
    Put64(out, aSession);
    Put64(out, aObject);
    Put32(out, static_cast<uint32_t>(aName.size()));
    out += aName;
    PutPairs(out, aPairs);
    Put32(out, static_cast<uint32_t>(aData.size()));
    out += aData;
    return out;
}
// Layout: page length (4), page, then the pairs as PutPairs writes them.
inline std::string CreateSessionPayload(const std::string& aPage, const Pairs& aPairs) {
    std::string out;
    Put32(out, static_cast<uint32_t>(aPage.size()));
    out += aPage;
    PutPairs(out, aPairs);
    return out;
}
inline std::string DestroySessionPayload(uint64_t aSession) {
    std::string out;
    Put64(out, aSession);
    return out;
}

// A decoded type 3 event.
struct SEvent {
    bool ok = false;
    uint64_t session = 0;
    uint64_t object = 0;
    std::string name;
    std::map<std::string, std::string> params;
    std::string data;
};

// On any shortfall this returns early with ok still false, keeping whatever fields were already
// read.
inline SEvent ParseEvent(const std::string& aPayload) {
    SEvent ev;
    size_t at = 0;
    // Compares n with the bytes left after at; each step is checked before at advances, so at
    // never passes the size and the subtraction cannot wrap.
    auto need = [&](size_t n) { return n <= aPayload.size() - at; };
    // 20 bytes are the two 8-byte ids plus the 4-byte name length.
    if (!need(20)) {
        return ev;
    }
    ev.session = Get64(aPayload, 0);
    ev.object = Get64(aPayload, 8);
    uint32_t n = Get32(aPayload, 16);
    at = 20;
    if (!need(n)) {
        return ev;
    }
    ev.name = aPayload.substr(at, n);
    at += n;
    if (!need(4)) {
        return ev;
    }
    uint32_t count = Get32(aPayload, at);
    at += 4;
    for (uint32_t i = 0; i < count; ++i) {
        if (!need(8)) {
            return ev;
        }
        uint32_t k = Get32(aPayload, at);
        uint32_t v = Get32(aPayload, at + 4);
        at += 8;
        // The key length is checked on its own first, and the sum is taken in 64 bits so that two
        // large 32-bit lengths cannot wrap to a small total.
        if (!need(k) || !need(uint64_t(k) + v)) {
            return ev;
        }
        // A key that appears more than once keeps its last value.
        ev.params[aPayload.substr(at, k)] = aPayload.substr(at + k, v);
        at += k + v;
    }
    if (!need(4)) {
        return ev;
    }
    uint32_t d = Get32(aPayload, at);
    at += 4;
    // The data length must cover exactly the remaining bytes; both extra bytes and missing bytes
    // leave ok false.
    if (d != aPayload.size() - at) {
        return ev;
    }
    ev.data = aPayload.substr(at);
    ev.ok = true;
    return ev;
}

struct SFrame {
    uint16_t type = 0;
    uint32_t value = 0;
    std::string payload;
};

class CLibClient {
public:
    CLibClient() = default;
    ~CLibClient() { Close(); }
    CLibClient(const CLibClient&) = delete;
    CLibClient& operator=(const CLibClient&) = delete;

    // Connects to the socket path and names itself (aId, aPort).
    bool Connect(const std::string& aPath, uint16_t aId = 900, uint16_t aPort = 1) {
        Close();
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // sun_path needs room for the terminating NUL, so the path must be strictly shorter than
        // the field.
        if (m_fd < 0 || aPath.size() >= sizeof(sa.sun_path)) {
            return false;
        }
        // The + 1 copies the terminating NUL as well.
        std::memcpy(sa.sun_path, aPath.c_str(), aPath.size() + 1);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            Close();
            return false;
        }
        // Two big-endian u16 values, aId then aPort; the defaults 900 and 1 give the bytes 03 84
        // 00 01.
        const unsigned char preamble[4] = {
            static_cast<unsigned char>(aId >> 8), static_cast<unsigned char>(aId),
            static_cast<unsigned char>(aPort >> 8), static_cast<unsigned char>(aPort)};
        return WriteAll(std::string(reinterpret_cast<const char*>(preamble), 4));
    }
    void Close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        m_buffer.clear();
    }

    bool Send(uint16_t aType, const std::string& aPayload, uint32_t aValue = 0) {
        std::string frame;
        frame.push_back(static_cast<char>(aType >> 8));
        frame.push_back(static_cast<char>(aType));
        frame.push_back(0);
        frame.push_back(0);
        // The total counts the 12-byte head, so an empty payload gives a total of 12.
        Put32(frame, static_cast<uint32_t>(12 + aPayload.size()));
        Put32(frame, aValue);
        frame += aPayload;
        return WriteAll(frame);
    }

    // The next whole frame within aMs; false when none came (or the stream
    // ended: see Closed).
    bool Receive(SFrame& aOut, int aMs = 10000) {
        // The deadline is fixed once, so every poll in the loop draws on the same aMs budget.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
        for (;;) {
            // A frame that is already buffered is returned without reading the socket; any bytes
            // after it stay in the buffer for the next call.
            if (m_buffer.size() >= 12) {
                const uint32_t total = Get32(m_buffer, 4);
                if (total >= 12 && m_buffer.size() >= total) {
                    aOut.type =
                        static_cast<uint16_t>((static_cast<unsigned char>(m_buffer[0]) << 8) |
                                              static_cast<unsigned char>(m_buffer[1]));
                    aOut.value = Get32(m_buffer, 8);
                    aOut.payload = m_buffer.substr(12, total - 12);
                    m_buffer.erase(0, total);
                    return true;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || m_fd < 0 || m_bEof) {
                return false;
            }
            pollfd p{m_fd, POLLIN, 0};
            // On a timeout or an interrupted poll the loop recomputes the time left, and returns
            // false once that reaches zero.
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            char buf[65536];
            const ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
            // Zero bytes (the peer closed) or an error sets m_bEof; after that, only frames
            // already buffered are returned.
            if (n <= 0) {
                m_bEof = true;
                return false;
            }
            m_buffer.append(buf, static_cast<size_t>(n));
        }
    }
    // True once the host has closed the stream (read within aMs).
    bool WaitClosed(int aMs) {
        SFrame ignored;
        // Drains frames until Receive fails, so the result is true only when that failure was the
        // end of the stream and not a timeout.
        while (Receive(ignored, aMs)) {
        }
        return m_bEof;
    }

private:
    bool WriteAll(const std::string& aBytes) {
        size_t done = 0;
        while (done < aBytes.size()) {
            // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising
            // SIGPIPE.
            const ssize_t n =
                ::send(m_fd, aBytes.data() + done, aBytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    int m_fd = -1;
    bool m_bEof = false;
    // Bytes received but not yet returned as a whole frame.
    std::string m_buffer;
};

}  // namespace nimbtest
