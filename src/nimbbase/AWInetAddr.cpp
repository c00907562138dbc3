/*
 * Parses, stores, compares and prints network addresses of three kinds: IPv4 or IPv6 socket
 * addresses with a port, bare IPv4 addresses, and six-octet MAC addresses. For a socket address,
 * text is tried first as an IPv6 and then an IPv4 literal. Otherwise, if it passes the host-name
 * check, the name is kept beside a zeroed IPv4 address until TryResolve copies in the first
 * address the DNS manager returns. The bare IPv4 class resolves names itself through getaddrinfo
 * and does reverse lookups with getnameinfo only when asked. Each IPv4 and MAC value is held both
 * as octets and as text, and the text is rebuilt by FormatOutput after the octets change.
 */
#include "nimbbase/AWInetAddr.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netdb.h>

#include "nimbbase/AWDnsManager.h"

namespace {

// Longest host part Set(aHostPort) copies; the stack buffer there has one more byte for the NUL.
const size_t kMaxHostPartLength = 511;

// Host names as resolvers accept them: labels of letters, digits, '-' and '_'
// of at most 63 bytes, at most 253 bytes in all, one trailing dot allowed.
// A last label of digits only is a malformed address ("1.2.3", "256.1.1.1"),
// never a name: handing it to the resolver would turn "1.2.3" into 1.2.0.3.
bool IsWellFormedHostName(const char* aText) {
    size_t len = strlen(aText);
    if (len > 0 && aText[len - 1] == '.') {
        --len;
    }
    if (len == 0 || len > 253) {
        return false;
    }
    size_t labelLen = 0;
    bool labelAllDigits = true;
    // Running one step past the end with a pretend '.' lets the last label pass the same
    // end-of-label checks as the others, with no second copy of them.
    for (size_t i = 0; i <= len; ++i) {
        char c = (i < len) ? aText[i] : '.';
        if (c == '.') {
            // Rejects an empty label, as in "a..b", a label over 63 bytes, and a label ending in
            // '-'.
            if (labelLen == 0 || labelLen > 63 || aText[i - 1] == '-') {
                return false;
            }
            // Only the last label is held to this, so "1a.2" passes while "a.2" fails.
            if (i == len && labelAllDigits) {
                return false;
            }
            labelLen = 0;
            labelAllDigits = true;
            continue;
        }
        bool digit = (c >= '0' && c <= '9');
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!digit && !alpha && c != '-' && c != '_') {
            return false;
        }
        // A label may not start with '-', as in "-a.b".
        if (labelLen == 0 && c == '-') {
            return false;
        }
        if (!digit) {
            labelAllDigits = false;
        }
        ++labelLen;
    }
    return true;
}

// 65 bytes hold the longest IPv6 text inet_ntop writes, INET6_ADDRSTRLEN, which is 46.
thread_local char t_szHostAddr[65];

}  // namespace

// Built by the default constructor: the IPv4 any address with port 0.
CAWInetAddr CAWInetAddr::s_InetAddrAny;

void CAWInetAddr::SetAny(int aFamily) {
    // Zeroing the whole union clears every byte, including sin_zero and unused IPv6 bytes, which
    // operator== later compares with memcmp.
    memset(&m_SockAddr, 0, sizeof(m_SockAddr));
    if (aFamily == AF_INET6) {
        m_nFamily = AF_INET6;
        m_nSize = sizeof(sockaddr_in6);
        m_SockAddr.in6.sin6_family = AF_INET6;
    } else {
        m_nFamily = AF_INET;
        m_nSize = sizeof(sockaddr_in);
        m_SockAddr.in4.sin_family = AF_INET;
    }
}

CAWInetAddr::CAWInetAddr() {
    SetAny(AF_INET);
}

CAWInetAddr::CAWInetAddr(int aFamily) {
    SetAny(aFamily);
    m_nFamily = aFamily;
}

CAWInetAddr::CAWInetAddr(const sockaddr_in* aAddr) {
    SetAny(AF_INET);
    if (aAddr != nullptr) {
        // The caller's port is dropped and the family is forced, so the result always has port 0.
        m_SockAddr.in4 = *aAddr;
        m_SockAddr.in4.sin_family = AF_INET;
        m_SockAddr.in4.sin_port = 0;
    }
}

CAWInetAddr::CAWInetAddr(const sockaddr_in6* aAddr) {
    SetAny(AF_INET6);
    if (aAddr != nullptr) {
        m_SockAddr.in6 = *aAddr;
        m_SockAddr.in6.sin6_family = AF_INET6;
        m_SockAddr.in6.sin6_port = 0;
    }
}

CAWInetAddr::CAWInetAddr(const char* aHostPort) {
    SetAny(AF_INET);
    // The result of Set is dropped. On a failed parse the object stays the IPv4 any address; on a
    // failed lookup the host name stays and IsResolved returns 0.
    Set(aHostPort);
}

CAWInetAddr::CAWInetAddr(const char* aHost, unsigned short aPort) {
    SetAny(AF_INET);
    // Any result other than AW_OK prints, including a non-OK result passed back from TryResolve.
    if (Set(aHost, aPort) != AW_OK) {
        printf("%s is wrong\n", aHost != nullptr ? aHost : "(null)");
    }
}

CAWInetAddr::CAWInetAddr(const CAWInetAddr& aOther)
    : m_nFamily(aOther.m_nFamily),
      m_nSize(aOther.m_nSize),
      m_SockAddr(aOther.m_SockAddr),
      m_strHostName(aOther.m_strHostName) {}

CAWInetAddr& CAWInetAddr::operator=(const CAWInetAddr& aOther) {
    if (this != &aOther) {
        m_nFamily = aOther.m_nFamily;
        m_nSize = aOther.m_nSize;
        m_SockAddr = aOther.m_SockAddr;
        m_strHostName = aOther.m_strHostName;
    }
    return *this;
}

AwResult CAWInetAddr::Set(const char* aHostPort) {
    if (aHostPort == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    const char* colon = strchr(aHostPort, ':');
    // The host part ends at the first ':' and the port is all that follows it; with no colon the
    // whole text is the host and the port is 0.
    size_t hostLen = colon ? static_cast<size_t>(colon - aHostPort) : strlen(aHostPort);
    if (hostLen > kMaxHostPartLength) {
        return AW_ERROR_NOT_AVAILABLE;
    }
    unsigned long port = 0;
    if (colon != nullptr) {
        const char* p = colon + 1;
        if (*p == '\0') {
            return AW_ERROR_INVALID_ARG;
        }
        for (; *p != '\0'; ++p) {
            if (*p < '0' || *p > '9') {
                return AW_ERROR_INVALID_ARG;
            }
            // Checking after each digit keeps the value from growing without bound: for "70000"
            // the check fails once the fifth digit makes 70000.
            port = port * 10 + static_cast<unsigned long>(*p - '0');
            if (port > 65535) {
                return AW_ERROR_INVALID_ARG;
            }
        }
    }
    // hostLen is at most 511 here, so the copy and its NUL fit the 512-byte buffer.
    char host[kMaxHostPartLength + 1];
    memcpy(host, aHostPort, hostLen);
    host[hostLen] = '\0';
    return Set(host, static_cast<unsigned short>(port));
}

AwResult CAWInetAddr::Set(const char* aHost, unsigned short aPort) {
    if (aHost == nullptr) {
        return AW_ERROR_FAILURE;
    }
    // A literal succeeds at once and clears any pending host name, so no lookup follows.
    AwResult rv = SetIpAddrByString(aHost);
    if (rv == AW_OK) {
        SetPort(aPort);
        return AW_OK;
    }
    // Text such as "1.2.3" or "bad name" stops here with AW_ERROR_INVALID_ARG and never reaches
    // the resolver.
    if (!IsWellFormedHostName(aHost)) {
        return AW_ERROR_INVALID_ARG;
    }
    // Keep the family of the address until the name resolves; only the port
    // is known now.
    SetAny(AF_INET);
    m_SockAddr.in4.sin_port = htons(aPort);
    m_strHostName = aHost;
    return TryResolve();
}

AwResult CAWInetAddr::SetIpAddrByString(const char* aIpAddr) {
    if (aIpAddr == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    in6_addr a6;
    // IPv6 is tried first; inet_pton rejects every IPv4 dotted text for AF_INET6, so the order
    // decides nothing between the two forms.
    if (inet_pton(AF_INET6, aIpAddr, &a6) == 1) {
        SetAny(AF_INET6);
        m_SockAddr.in6.sin6_addr = a6;
        m_strHostName.clear();
        return AW_OK;
    }
    in_addr a4;
    if (inet_pton(AF_INET, aIpAddr, &a4) == 1) {
        SetAny(AF_INET);
        m_SockAddr.in4.sin_addr = a4;
        m_strHostName.clear();
        return AW_OK;
    }
    return AW_ERROR_INVALID_ARG;
}

AwResult CAWInetAddr::SetIpAddrBy4Bytes(unsigned long aIpAddr, int aIsNetworkOrder) {
    SetAny(AF_INET);
    uint32_t a = static_cast<uint32_t>(aIpAddr);
    // With aIsNetworkOrder 0 the value is taken as host order: 0x7F000001 becomes 127.0.0.1.
    m_SockAddr.in4.sin_addr.s_addr = aIsNetworkOrder ? a : htonl(a);
    m_strHostName.clear();
    return AW_OK;
}

AwResult CAWInetAddr::SetIp6AddrBy16Bytes(const uint8_t* aIp6Addr) {
    if (aIp6Addr == nullptr) {
        return AW_ERROR_INVALID_ARG;
    }
    SetAny(AF_INET6);
    memcpy(&m_SockAddr.in6.sin6_addr, aIp6Addr, 16);
    m_strHostName.clear();
    return AW_OK;
}

AwResult CAWInetAddr::SetPort(unsigned short aPort) {
    if (m_nFamily == AF_INET) {
        m_SockAddr.in4.sin_port = htons(aPort);
    } else if (m_nFamily == AF_INET6) {
        m_SockAddr.in6.sin6_port = htons(aPort);
    } else {
        return AW_ERROR_FAILURE;
    }
    return AW_OK;
}

AwResult CAWInetAddr::TryResolve() {
    if (m_strHostName.empty()) {
        return AW_OK;
    }
    CAWDnsRecord* record = nullptr;
    // The record pointer is only read after AW_OK; any other result, whatever the manager means by
    // it, goes straight back to the caller with the name still stored.
    AwResult rv =
        CAWDnsManager::Instance()->AsyncResolve(record, m_strHostName, nullptr, 0, nullptr);
    if (rv != AW_OK) {
        return rv;
    }
    CAWInetAddr first;
    rv = record->GetFirstIPAddr(first);
    // The reference is dropped once the first address is copied out; nothing here keeps the
    // record.
    record->ReleaseReference();
    if (rv != AW_OK) {
        // The name exists but has no IPv4 or IPv6 address: it cannot be used.
        return AW_ERROR_FAILURE;
    }
    // The port must be read first because copying the resolved storage overwrites it. It is set
    // again after the family changes, so it lands in sin_port or sin6_port as the new family
    // needs.
    unsigned short port = GetPort();
    m_nFamily = first.m_nFamily;
    m_nSize = first.m_nSize;
    m_SockAddr = first.m_SockAddr;
    SetPort(port);
    m_strHostName.clear();
    return AW_OK;
}

unsigned short CAWInetAddr::GetPort() const {
    if (m_nFamily == AF_INET) {
        return ntohs(m_SockAddr.in4.sin_port);
    }
    if (m_nFamily == AF_INET6) {
        return ntohs(m_SockAddr.in6.sin6_port);
    }
    return 0;
}

uint32_t CAWInetAddr::GetIpAddrIn4Bytes() const {
    // Network byte order, as stored; get_ip_address gives the same address in host order.
    return m_nFamily == AF_INET ? m_SockAddr.in4.sin_addr.s_addr : 0;
}

uint32_t CAWInetAddr::get_ip_address() const {
    return m_nFamily == AF_INET ? ntohl(m_SockAddr.in4.sin_addr.s_addr) : 0;
}

AwResult CAWInetAddr::GetIp6AddrIn16Bytes(uint8_t* aOut) const {
    if (m_nFamily != AF_INET6 || aOut == nullptr) {
        return AW_ERROR_FAILURE;
    }
    memcpy(aOut, &m_SockAddr.in6.sin6_addr, 16);
    return AW_OK;
}

const void* CAWInetAddr::GetIpAddrPointer() const {
    if (m_nFamily == AF_INET) {
        return &m_SockAddr.in4.sin_addr;
    }
    if (m_nFamily == AF_INET6) {
        return &m_SockAddr.in6.sin6_addr;
    }
    return nullptr;
}

const sockaddr* CAWInetAddr::GetPtr() const {
    if (m_nFamily == AF_INET || m_nFamily == AF_INET6) {
        return &m_SockAddr.sa;
    }
    return nullptr;
}

int CAWInetAddr::GeIPAddrSize() const {
    if (m_nFamily == AF_INET) {
        return 4;
    }
    if (m_nFamily == AF_INET6) {
        return 16;
    }
    return 0;
}

CAWString CAWInetAddr::GetIpDisplayName() const {
    char buf[INET6_ADDRSTRLEN];
    if (m_nFamily == AF_INET) {
        inet_ntop(AF_INET, &m_SockAddr.in4.sin_addr, buf, sizeof(buf));
        return CAWString(buf);
    }
    if (m_nFamily == AF_INET6) {
        inet_ntop(AF_INET6, &m_SockAddr.in6.sin6_addr, buf, sizeof(buf));
        return CAWString(buf);
    }
    return CAWString();
}

const char* CAWInetAddr::GetHostAddr(char* aBuffer, int aSize) const {
    if (aBuffer == nullptr || aSize <= 0) {
        return aBuffer;
    }
    CAWString text = GetIpDisplayName();
    size_t n =
        text.size() < static_cast<size_t>(aSize - 1) ? text.size() : static_cast<size_t>(aSize - 1);
    memcpy(aBuffer, text.c_str(), n);
    aBuffer[n] = '\0';
    return aBuffer;
}

const char* CAWInetAddr::GetHostAddr() const {
    // Each thread has its own buffer, so another thread's call never overwrites the text this one
    // returned.
    return GetHostAddr(t_szHostAddr, static_cast<int>(sizeof(t_szHostAddr)));
}

uint32_t CAWInetAddr::hash() const {
    if (m_nFamily == AF_INET) {
        return ntohl(m_SockAddr.in4.sin_addr.s_addr) + GetPort();
    }
    if (m_nFamily == AF_INET6) {
        // Sums the port and the address read as four 32-bit little-endian words, wrapping on
        // overflow.
        uint32_t h = GetPort();
        const uint8_t* b = m_SockAddr.in6.sin6_addr.s6_addr;
        for (int i = 0; i < 4; ++i) {
            uint32_t w = static_cast<uint32_t>(b[4 * i]) |
                         (static_cast<uint32_t>(b[4 * i + 1]) << 8) |
                         (static_cast<uint32_t>(b[4 * i + 2]) << 16) |
                         (static_cast<uint32_t>(b[4 * i + 3]) << 24);
            h += w;
        }
        return h;
    }
    return 0;
}

bool CAWInetAddr::operator==(const CAWInetAddr& aRight) const {
    if (m_nFamily != aRight.m_nFamily || m_nSize != aRight.m_nSize) {
        return false;
    }
    // Compares the first m_nSize bytes of the storage, so the port, and for IPv6 the flow info and
    // scope id, count toward equality. The count is capped at the union's size.
    size_t n = m_nSize < 0 ? 0 : static_cast<size_t>(m_nSize);
    if (n > sizeof(m_SockAddr)) {
        n = sizeof(m_SockAddr);
    }
    return memcmp(&m_SockAddr, &aRight.m_SockAddr, n) == 0;
}

bool CAWInetAddr::operator<(const CAWInetAddr& aRight) const {
    if (m_nFamily != aRight.m_nFamily) {
        return m_nFamily < aRight.m_nFamily;
    }
    // IPv6 orders by address bytes, then port, then scope id; every other family falls through to
    // the IPv4 order by host-order address and then port.
    if (m_nFamily == AF_INET6) {
        int c = memcmp(&m_SockAddr.in6.sin6_addr, &aRight.m_SockAddr.in6.sin6_addr, 16);
        if (c != 0) {
            return c < 0;
        }
        if (GetPort() != aRight.GetPort()) {
            return GetPort() < aRight.GetPort();
        }
        return m_SockAddr.in6.sin6_scope_id < aRight.m_SockAddr.in6.sin6_scope_id;
    }
    uint32_t a = get_ip_address();
    uint32_t b = aRight.get_ip_address();
    if (a != b) {
        return a < b;
    }
    return GetPort() < aRight.GetPort();
}

int CAWInetAddr::IpAddrStringTo4Bytes(const char* aText, unsigned long& aOut) {
    // Null or empty text is not an error: aOut becomes 0, the any address, and 1 is returned.
    if (aText == nullptr || *aText == '\0') {
        aOut = 0;
        return 1;
    }
    in_addr a;
    if (inet_pton(AF_INET, aText, &a) != 1) {
        return 0;
    }
    // aOut is left as it was when parsing fails and 0 is returned.
    aOut = a.s_addr;
    return 1;
}

int CAWInetAddr::Ip6AddrStringTo16Bytes(const char* aText, uint8_t* aOut) {
    if (aText == nullptr || *aText == '\0') {
        return 1;
    }
    in6_addr a;
    if (inet_pton(AF_INET6, aText, &a) != 1) {
        return 0;
    }
    if (aOut != nullptr) {
        memcpy(aOut, &a, 16);
    }
    return 1;
}

CAWString CAWInetAddr::IpAddr4BytesToString(uint32_t aNetworkOrderAddr) {
    char buf[INET_ADDRSTRLEN];
    in_addr a;
    a.s_addr = aNetworkOrderAddr;
    inet_ntop(AF_INET, &a, buf, sizeof(buf));
    return CAWString(buf);
}

CAWString CAWInetAddr::IpAddr6BytesToString(const uint8_t* aAddr) {
    if (aAddr == nullptr) {
        return CAWString();
    }
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, aAddr, buf, sizeof(buf));
    return CAWString(buf);
}

// ---------------------------------------------------------------------------
// CAWIPAddress

namespace {

void CopyName(char* aDst, size_t aDstSize, const char* aSrc) {
    // The copy is cut at aDstSize - 1 bytes and always ends with a NUL, so aDstSize must be at
    // least 1.
    size_t n = strnlen(aSrc, aDstSize - 1);
    memcpy(aDst, aSrc, n);
    aDst[n] = '\0';
}

}  // namespace

CAWIPAddress::CAWIPAddress() : m_bValid(0), m_nError(0) {
    m_szDotted[0] = '\0';
    memset(m_Octets, 0, sizeof(m_Octets));
    m_szFriendly[0] = '\0';
}

// Null or empty text leaves the address invalid, and FormatOutput then empties the dotted text.
CAWIPAddress::CAWIPAddress(const char* aText) : CAWIPAddress() {
    if (aText != nullptr && *aText != '\0') {
        m_bValid = ParseAddress(aText);
    }
    FormatOutput();
}

// Starts from the default state so FormatOutput in operator= reads set fields.
CAWIPAddress::CAWIPAddress(const CAWIPAddress& aOther) : CAWIPAddress() {
    *this = aOther;
}

CAWIPAddress& CAWIPAddress::operator=(const CAWIPAddress& aOther) {
    if (this != &aOther) {
        m_bValid = aOther.m_bValid;
        memcpy(m_Octets, aOther.m_Octets, sizeof(m_Octets));
        memcpy(m_szFriendly, aOther.m_szFriendly, sizeof(m_szFriendly));
        m_nError = aOther.m_nError;
        // The dotted text is not copied but rebuilt from the copied octets and validity.
        FormatOutput();
    }
    return *this;
}

CAWIPAddress::~CAWIPAddress() = default;

CAWString CAWIPAddress::ToString() const {
    return CAWString(m_szDotted);
}

void CAWIPAddress::ToOctet(uint8_t* aOut) const {
    if (aOut != nullptr) {
        memcpy(aOut, m_Octets, sizeof(m_Octets));
    }
}

int CAWIPAddress::ParseDottedIPString(const char* aText, uint8_t* aOctets) {
    if (aText == nullptr || strlen(aText) > 15) {
        return 0;
    }
    int dots = 0;
    for (const char* p = aText; *p != '\0'; ++p) {
        if (*p == '.') {
            ++dots;
        }
    }
    if (dots != 3) {
        return 0;
    }
    uint8_t octets[4];
    int parts = 0;
    const char* p = aText;
    while (*p != '\0') {
        const char* end = strchr(p, '.');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        // Empty parts are skipped rather than refused, but then fewer than four octets are found:
        // "1..2.3" yields three and is rejected below.
        if (len > 0) {
            if (len > 3 || parts >= 4) {
                return 0;
            }
            int value = 0;
            for (size_t i = 0; i < len; ++i) {
                if (p[i] < '0' || p[i] > '9') {
                    return 0;
                }
                value = value * 10 + (p[i] - '0');
            }
            // A lone "0" is zero; "00", "000" and values above 255 are not octets.
            if (value == 0 && len != 1) {
                return 0;
            }
            if (value > 255) {
                return 0;
            }
            octets[parts++] = static_cast<uint8_t>(value);
        }
        if (end == nullptr) {
            break;
        }
        p = end + 1;
    }
    if (parts != 4) {
        return 0;
    }
    memcpy(aOctets, octets, sizeof(octets));
    return 1;
}

int CAWIPAddress::ParseAddress(const char* aText) {
    m_szFriendly[0] = '\0';
    m_nError = 0;
    if (ParseDottedIPString(aText, m_Octets)) {
        return 1;
    }
    // Text that is not a well-formed name fails with error -1 before any lookup.
    if (aText == nullptr || !IsWellFormedHostName(aText)) {
        m_nError = -1;
        return 0;
    }
    in_addr a;
    if (ResolveToAddress(aText, a) == 0) {
        char dotted[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a, dotted, sizeof(dotted));
        // The resolved address goes through inet_ntop and back through the dotted parser to fill
        // the octets in the same byte order as the literal path. The name given becomes the
        // friendly name, cut to 63 bytes.
        if (ParseDottedIPString(dotted, m_Octets)) {
            CopyName(m_szFriendly, sizeof(m_szFriendly), aText);
            return 1;
        }
    }
    m_nError = -1;
    return 0;
}

void CAWIPAddress::FormatOutput() {
    if (!m_bValid) {
        m_szDotted[0] = '\0';
        return;
    }
    snprintf(m_szDotted, sizeof(m_szDotted), "%d.%d.%d.%d", m_Octets[0], m_Octets[1], m_Octets[2],
             m_Octets[3]);
}

void CAWIPAddress::SetIPAddr(uint32_t aNetworkOrderAddr) {
    // Bytes in network order are copied in memory order, so the first byte on the wire becomes the
    // first dotted octet.
    memcpy(m_Octets, &aNetworkOrderAddr, 4);
    m_bValid = 1;
    m_szFriendly[0] = '\0';
    m_nError = 0;
    FormatOutput();
}

int CAWIPAddress::IsLoopback() const {
    return m_bValid && m_Octets[0] == 127 && m_Octets[1] == 0 && m_Octets[2] == 0 &&
           m_Octets[3] == 1;
}

int CAWIPAddress::IsMultiCast() const {
    return m_bValid && m_Octets[0] >= 224 && m_Octets[0] <= 239;
}

int CAWIPAddress::IsPrivate() const {
    if (!m_bValid) {
        return 0;
    }
    // Masking the second octet with 0xF0 accepts 16 to 31 for 172: 172.20.x.x gives 20 & 0xF0 = 16
    // and is private; 172.32.x.x is not.
    return m_Octets[0] == 10 || (m_Octets[0] == 172 && (m_Octets[1] & 0xF0) == 16) ||
           (m_Octets[0] == 192 && m_Octets[1] == 168);
}

int CAWIPAddress::IsBroadCast() const {
    return m_bValid && m_Octets[0] == 255 && m_Octets[1] == 255 && m_Octets[2] == 255 &&
           m_Octets[3] == 255;
}

void CAWIPAddress::Mask(const CAWIPAddress& aMask) {
    if (!m_bValid || !aMask.m_bValid) {
        return;
    }
    for (int i = 0; i < 4; ++i) {
        m_Octets[i] &= aMask.m_Octets[i];
    }
    FormatOutput();
}

CAWString CAWIPAddress::ResolveHostname(int& aError) {
    // The reverse lookup runs only while no friendly name is held, so a name from ParseAddress or
    // an earlier lookup is returned without a new query.
    if (m_szFriendly[0] == '\0' && m_bValid) {
        AddrToFriendly();
    }
    aError = m_nError;
    return CAWString(m_szFriendly);
}

int CAWIPAddress::AddrToFriendly() {
    in_addr a;
    // Reads the address back from m_szDotted, so it relies on FormatOutput having run after the
    // octets last changed.
    if (inet_pton(AF_INET, m_szDotted, &a) != 1) {
        m_nError = -1;
        return m_nError;
    }
    char name[NI_MAXHOST];
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr = a;
    // NI_NAMEREQD makes getnameinfo fail when no name exists rather than return the numeric form;
    // its error code becomes m_nError.
    int rc = getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof(sa), name, sizeof(name), nullptr,
                         0, NI_NAMEREQD);
    if (rc != 0) {
        m_nError = rc;
        return m_nError;
    }
    CopyName(m_szFriendly, sizeof(m_szFriendly), name);
    m_nError = 0;
    return 0;
}

int CAWIPAddress::ResolveToAddress(const char* aName, in_addr& aOut) {
    if (aName == nullptr) {
        return -1;
    }
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    // Only IPv4 results are asked for; the loop still checks the family and length before reading
    // sin_addr.
    if (getaddrinfo(aName, nullptr, &hints, &res) != 0 || res == nullptr) {
        return -1;
    }
    int rv = -1;
    for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
        // The first IPv4 entry wins and the list is freed on every path after a successful
        // getaddrinfo.
        if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(sockaddr_in)) {
            aOut = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr;
            rv = 0;
            break;
        }
    }
    freeaddrinfo(res);
    return rv;
}

int CAWIPAddress::ResolveToHostname(const in_addr& aAddr, char* aOut) {
    if (aOut == nullptr) {
        return -1;
    }
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr = aAddr;
    char name[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof(sa), name, sizeof(name), nullptr, 0,
                    NI_NAMEREQD) != 0) {
        return -1;
    }
    // The name is cut to 255 bytes and a NUL, hence the 256-byte rule for aOut.
    CopyName(aOut, 256, name);
    return 0;
}

// ---------------------------------------------------------------------------
// CAWMacAddress

CAWMacAddress::CAWMacAddress() : m_bValid(0) {
    // The default text is therefore "00:00:00:00:00:00", never empty.
    memset(m_Octets, 0, sizeof(m_Octets));
    FormatOutput();
}

CAWMacAddress::CAWMacAddress(const char* aText) : CAWMacAddress() {
    if (aText != nullptr && *aText != '\0') {
        m_bValid = ParseAddress(aText) ? 1 : 0;
    }
    // A failed parse can leave no partial octets, because ParseAddress writes only after all six
    // are read; the reset keeps the zero address on every failure.
    if (!m_bValid) {
        memset(m_Octets, 0, sizeof(m_Octets));
    }
    FormatOutput();
}

CAWMacAddress::CAWMacAddress(const CAWMacAddress& aOther) : CAWMacAddress() {
    *this = aOther;
}

CAWMacAddress& CAWMacAddress::operator=(const CAWMacAddress& aOther) {
    if (this != &aOther) {
        // The text is copied as it stands rather than rebuilt, so it matches the source's octets
        // only if the source formatted after its last change.
        memcpy(m_szText, aOther.m_szText, sizeof(m_szText));
        memcpy(m_Octets, aOther.m_Octets, sizeof(m_Octets));
        m_bValid = aOther.m_bValid;
    }
    return *this;
}

CAWMacAddress::~CAWMacAddress() = default;

bool CAWMacAddress::ParseAddress(const char* aText) {
    // Only the exact 17-byte form "aa:bb:cc:dd:ee:ff" is accepted, with digits in either case.
    if (aText == nullptr || strnlen(aText, 31) > 30 || strlen(aText) != 17) {
        return false;
    }
    uint8_t octets[6];
    for (int i = 0; i < 6; ++i) {
        const char* p = aText + 3 * i;
        // Octet i starts at 3 * i; the first five are each followed by ':', at offsets 2, 5, 8, 11
        // and 14.
        if (i < 5 && p[2] != ':') {
            return false;
        }
        int value = 0;
        for (int j = 0; j < 2; ++j) {
            char c = p[j];
            int d;
            if (c >= '0' && c <= '9') {
                d = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                d = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                d = c - 'A' + 10;
            } else {
                return false;
            }
            value = value * 16 + d;
        }
        octets[i] = static_cast<uint8_t>(value);
    }
    // Only the octets change here; m_bValid and m_szText stay as they were until the caller sets
    // them or calls FormatOutput.
    memcpy(m_Octets, octets, sizeof(octets));
    return true;
}

void CAWMacAddress::SetMacAddr(const uint8_t* aOctets) {
    if (aOctets == nullptr) {
        return;
    }
    // The text is rebuilt from the new octets; m_bValid is left as it was.
    memcpy(m_Octets, aOctets, sizeof(m_Octets));
    FormatOutput();
}

void CAWMacAddress::FormatOutput() {
    // Always lower-case hex and 17 bytes, which with the NUL fills m_szText's 18 bytes.
    snprintf(m_szText, sizeof(m_szText), "%02x:%02x:%02x:%02x:%02x:%02x", m_Octets[0], m_Octets[1],
             m_Octets[2], m_Octets[3], m_Octets[4], m_Octets[5]);
}

void CAWMacAddress::ToOctet(uint8_t* aOut) const {
    if (aOut != nullptr) {
        memcpy(aOut, m_Octets, sizeof(m_Octets));
    }
}

uint32_t CAWMacAddress::hashFunction() const {
    int32_t o[6];
    for (int i = 0; i < 6; ++i) {
        // Each octet is read as signed, so bytes above 0x7F count as negative.
        o[i] = static_cast<int8_t>(m_Octets[i]);
    }
    // Example: 00:00:00:00:00:80 gives o[5] = -128, h = 7 * -128 = -896, returned as 4294966400.
    int32_t h = 19 * (256 * o[0] + o[1]) + 13 * (256 * o[2] + o[3]) + 7 * (256 * o[4] + o[5]);
    return static_cast<uint32_t>(h);
}
