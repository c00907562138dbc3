// The local IPC wire between the processes of a node and the node's service,
// whose frame head the peer links and the UDP queries share.  This is the one
// definition of the wire: the service, its UDP query server and libvorn (the
// processes' side) all include it, so the two ends cannot drift apart.
//
// Frame: an 8-byte head, then the payload; every integer big-endian, IPv4
// addresses as 4 bytes in network order, ports as u16.
//   +0 u16 type   +2 u16 total length (head included, 8..65535)   +4 u32 value
// The value is 0 in every frame the service writes, except the registration
// reply, which copies the request's value.  "+n" below is the byte at offset
// n from the start of the frame.
//
// From a process to the service (any other type is ignored; a frame whose
// total length is below 8 ends the stream; a frame too short for the fields
// its type reads is ignored):
//   0  register      total = 24 + N: +8 u16 process number, +10 u16 unused,
//                    +12 u32 pid (the service takes the pid the kernel reports
//                    for the socket when it can), +16 u16 kVornRegisterMarker,
//                    +18 u16 unused, +20 u32 N, +24 N bytes process name
//   4  announce      total = 32: +8 u32 ClusterId, +12 u32 DataCenterId (the
//                    service replaces both with its own before the frame goes
//                    to the peers), +16 u32 0, +20 u32 group id, +24 IPv4,
//                    +28 u16 port, +30 u16 0
//   22 kill, 23 start, 25 restart   total = 12 + N: +8 u32 N, +12 N bytes name
//   26 kill all      no payload
//   27 ready report  +8 u32 unused, +12 u32 N (not 0), +16 N bytes own name
//   40 add peer      +8 IPv4, +12 u16 peer port, +16 u32 ClusterId,
//                    +20 u32 DataCenterId (24 bytes at least)
//   41 remove peer   +8 IPv4 (12 bytes at least)
//   42 local forward +8 u16 target endpoint id, then free bytes; the frame
//                    goes unchanged to that endpoint (10 bytes at least)
//   43 remote fwd    +10 u16 target endpoint id on another node; the frame
//                    goes unchanged to every peer node
//   44, 45, 61       accepted, no effect
//   47 peer listener restart   +8 IPv4, +12 u16 port (14 bytes at least)
//   48 peer listener stop      no payload
//   62 publish       +8 the name (total - 8 bytes, at least 1)
//   63 subscribe     +8 the name (total - 8 bytes, at least 1)
//
// From the service to a process:
//   1  register reply  total = 48 + N: +8 u16 0 registered now / 1 already,
//                    +10 u16 first-connection flag (and AutoRestart on),
//                    +12 u32 ClusterId, +16 u32 DataCenterId, +20 u16 N,
//                    +22 u16 IsAutoConnect, +24 u32 VornSHMSize,
//                    +28 u32 VornSendBufferSize, +32 u32 VornRcvBufferSize,
//                    +36 u32 ReConnectInMs, +40 u32 VornTransportTimeOutCounter,
//                    +44 u32 VornTransportEchoTimeOutInMs, +48 N bytes JSON of
//                    the process record.  The repeat reply is 48 bytes with
//                    +8 = 1, +10 the first-connection flag and the rest 0.
//   14 group match   total 32: +8 u32 ClusterId, +12 u32 DataCenterId of the
//                    matching node, +16 u32 1 (to a process) or 0 (to a peer),
//                    +20 u32 group id, +24 IPv4, +28 u16 port, +30 u16 0
//   30 start-up finished  +8 u32 N, +12 N bytes JSON
//   31 address withdrawn  total 20: +8 u32 group id (0: a whole node),
//                    +12 IPv4, +16 u16 port, +18 u16 0
//   32 record changed     +8 u32 N, +12 N bytes JSON of one process record
//   33 kill done, 34 start done, 35 restart done   total 12: +8 u32 0
//   42, 43           the forwarded frame, unchanged
//   49 peer added, 50 peer state, 51 peer removed   total 40: +8 u32 own
//                    ClusterId, +12 u32 own DataCenterId, +16 u32 the peer's
//                    ClusterId, +20 u32 the peer's DataCenterId, +24 own IPv4
//                    on the link, +28 the peer's IPv4, +32 u16 own peer port,
//                    +34 u16 the peer's port, +36 u32 0 established / 1 not
//                    (51 fills only the peer's fields)
//   52 peer listener total 16: +8 IPv4, +12 u16 port, +14 u16 0 listening / 1 not
//   59 echo          total 12: +8 u32 Raft role (1 follower, 2 candidate, 3 leader)
//   60 shutdown      total 8: the process is asked to end
//   64 published     +8 the published name
//
// UDP queries on the service's internal port (a datagram of at least 9 bytes;
// anything else is ignored):
//   17 address query  +8 u32 value; answered by 18, total 24: +8 u32 0,
//                    +12 the query's value (the bytes it has), +16 IPv4 of
//                    the node on its links (else the asker's), +20 u16 the
//                    asker's port, +22 u16 0
//   36 cluster query  total 12: +8 IPv4 of a node; answered by 37, total 20:
//                    +8 u32 0 found / 1 not, +12 u32 ClusterId,
//                    +16 u32 DataCenterId
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

enum EVornMessageType : uint16_t {
    VORN_MSG_REGISTER = 0,
    VORN_MSG_REGISTER_REPLY = 1,
    VORN_MSG_ADDR_ANNOUNCE = 4,
    VORN_MSG_PEER_HELLO = 6,
    VORN_MSG_GROUP_MATCH = 14,
    VORN_MSG_ADDR_QUERY = 17,
    VORN_MSG_ADDR_ANSWER = 18,
    VORN_MSG_KILL = 22,
    VORN_MSG_START = 23,
    VORN_MSG_RESTART = 25,
    VORN_MSG_KILL_ALL = 26,
    VORN_MSG_PROCESS_REPORT = 27,
    VORN_MSG_BOOT_END = 30,
    VORN_MSG_ADDR_WITHDRAW = 31,
    VORN_MSG_RECORD_CHANGED = 32,
    VORN_MSG_KILL_DONE = 33,
    VORN_MSG_START_DONE = 34,
    VORN_MSG_RESTART_DONE = 35,
    VORN_MSG_CLUSTER_QUERY = 36,
    VORN_MSG_CLUSTER_ANSWER = 37,
    VORN_MSG_ADD_PEER = 40,
    VORN_MSG_REMOVE_PEER = 41,
    VORN_MSG_LOCAL_FORWARD = 42,
    VORN_MSG_REMOTE_FORWARD = 43,
    VORN_MSG_NOOP_44 = 44,
    VORN_MSG_NOOP_45 = 45,
    VORN_MSG_PEER_LISTENER_RESTART = 47,
    VORN_MSG_PEER_LISTENER_STOP = 48,
    VORN_MSG_PEER_ADDED = 49,
    VORN_MSG_PEER_STATE = 50,
    VORN_MSG_PEER_REMOVED = 51,
    VORN_MSG_PEER_LISTENER = 52,
    VORN_MSG_RAFT_VOTE = 55,
    VORN_MSG_RAFT_VOTE_RESPONSE = 56,
    VORN_MSG_RAFT_APPEND = 57,
    VORN_MSG_RAFT_APPEND_RESPONSE = 58,
    VORN_MSG_ECHO = 59,
    VORN_MSG_SHUTDOWN = 60,
    VORN_MSG_NOOP_61 = 61,
    VORN_MSG_PUBLISH = 62,
    VORN_MSG_SUBSCRIBE = 63,
    VORN_MSG_PUBLISHED = 64,
};

enum : size_t {
    VORN_FRAME_HEAD = 8,
    VORN_FRAME_MAX = 65535,
    VORN_REGISTER_HEAD = 24,
    VORN_REGISTER_REPLY_HEAD = 48,
    VORN_ANNOUNCE_LENGTH = 32,
    VORN_GROUP_MATCH_LENGTH = 32,
    VORN_WITHDRAW_LENGTH = 20,
    VORN_PEER_RECORD_LENGTH = 40,
    VORN_PEER_LISTENER_LENGTH = 16,
    VORN_READY_HEAD = 16,
    VORN_UDP_MIN_QUERY = 9,
    VORN_CLUSTER_QUERY_LENGTH = 12,
    VORN_ADDR_ANSWER_LENGTH = 24,
    VORN_CLUSTER_ANSWER_LENGTH = 20,
};

// The u16 at +16 of a registration; a registration without it ends the stream.
constexpr uint16_t kVornRegisterMarker = 0x564E;

inline uint16_t VornGet16(const void* aAt) {
    const unsigned char* p = static_cast<const unsigned char*>(aAt);
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t VornGet32(const void* aAt) {
    const unsigned char* p = static_cast<const unsigned char*>(aAt);
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void VornPut16(void* aAt, uint16_t aValue) {
    unsigned char* p = static_cast<unsigned char*>(aAt);
    p[0] = static_cast<unsigned char>(aValue >> 8);
    p[1] = static_cast<unsigned char>(aValue);
}

inline void VornPut32(void* aAt, uint32_t aValue) {
    unsigned char* p = static_cast<unsigned char*>(aAt);
    p[0] = static_cast<unsigned char>(aValue >> 24);
    p[1] = static_cast<unsigned char>(aValue >> 16);
    p[2] = static_cast<unsigned char>(aValue >> 8);
    p[3] = static_cast<unsigned char>(aValue);
}

// Writes a frame head: type, total length and value.
inline void VornPutHead(void* aFrame, uint16_t aType, uint16_t aTotal, uint32_t aValue = 0) {
    unsigned char* p = static_cast<unsigned char*>(aFrame);
    VornPut16(p, aType);
    VornPut16(p + 2, aTotal);
    VornPut32(p + 4, aValue);
}

// A frame under construction: the head is filled by Finish.
class CVornFrame {
public:
    CVornFrame(uint16_t aType, size_t aLength) : m_bytes(aLength, '\0') {
        VornPut16(&m_bytes[0], aType);
    }
    void Put16(size_t aOffset, uint16_t aValue) { VornPut16(&m_bytes[aOffset], aValue); }
    void Put32(size_t aOffset, uint32_t aValue) { VornPut32(&m_bytes[aOffset], aValue); }
    void PutBytes(size_t aOffset, const void* aData, size_t aLength) {
        if (aLength) {
            std::memcpy(&m_bytes[aOffset], aData, aLength);
        }
    }
    // Writes the total length and the value into the head.
    void Finish(uint32_t aValue = 0) {
        VornPut16(&m_bytes[2], static_cast<uint16_t>(m_bytes.size()));
        VornPut32(&m_bytes[4], aValue);
    }
    const char* Data() const { return m_bytes.data(); }
    size_t Length() const { return m_bytes.size(); }

private:
    std::string m_bytes;
};
