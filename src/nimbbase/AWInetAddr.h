// Socket addresses (CAWInetAddr), bare IPv4 addresses (CAWIPAddress) and MAC
// addresses (CAWMacAddress).
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

#include "nimbbase/AWDefines.h"
#include "nimbbase/AWString.h"

// An IPv4 or IPv6 socket address with a port.  A host name that is not yet
// resolved is kept beside it until the DNS manager has an answer.
class AW_OS_EXPORT CAWInetAddr {
public:
    CAWInetAddr();
    // AF_INET6 gives the IPv6 any address; any other value the IPv4 one.
    explicit CAWInetAddr(int aFamily);
    explicit CAWInetAddr(const sockaddr_in* aAddr);
    explicit CAWInetAddr(const sockaddr_in6* aAddr);
    explicit CAWInetAddr(const char* aHostPort);
    // Prints "<host> is wrong" when the address cannot be used at once.
    CAWInetAddr(const char* aHost, unsigned short aPort);
    CAWInetAddr(const CAWInetAddr& aOther);
    CAWInetAddr& operator=(const CAWInetAddr& aOther);

    // "host:port"; a port above 65535 or a port that is not a decimal number
    // is refused with AW_ERROR_INVALID_ARG.
    AwResult Set(const char* aHostPort);
    // An IPv6 or IPv4 literal sets the address at once; a host name is
    // recorded and resolved through the DNS manager; text that is neither a
    // literal nor a well-formed host name is refused without a lookup.
    AwResult Set(const char* aHost, unsigned short aPort);
    // A literal address only: never a lookup.
    AwResult SetIpAddrByString(const char* aIpAddr);
    AwResult SetIpAddrBy4Bytes(unsigned long aIpAddr, int aIsNetworkOrder = 1);
    AwResult SetIp6AddrBy16Bytes(const uint8_t* aIp6Addr);
    AwResult SetPort(unsigned short aPort);
    AwResult TryResolve();

    void base_set(int aFamily, int aSize) {
        m_nFamily = aFamily;
        m_nSize = aSize;
    }
    void set_type(int aFamily) { m_nFamily = aFamily; }
    void set_size(int aSize) { m_nSize = aSize; }

    unsigned short GetPort() const;
    uint32_t GetIpAddrIn4Bytes() const;
    uint32_t get_ip_address() const;
    AwResult GetIp6AddrIn16Bytes(uint8_t* aOut) const;
    const void* GetIpAddrPointer() const;
    const sockaddr* GetPtr() const;
    // The raw 28-byte storage, for the socket calls that fill an address in.
    sockaddr* GetStoragePtr() { return &m_SockAddr.sa; }
    int GetSize() const { return m_nSize; }
    int get_size() const { return m_nSize; }
    int GetType() const { return m_nFamily; }
    int get_type() const { return m_nFamily; }
    static int GetInetAddrSize() { return static_cast<int>(sizeof(sockaddr_in6)); }
    int GeIPAddrSize() const;
    const CAWString& GetHostName() const { return m_strHostName; }
    int IsResolved() const { return m_strHostName.empty() ? 1 : 0; }
    CAWString GetIpDisplayName() const;
    // Writes the address text (at most aSize - 1 bytes and a NUL) into aBuffer.
    const char* GetHostAddr(char* aBuffer, int aSize) const;
    // The address text in a buffer of the calling thread, valid until that
    // thread's next call.
    const char* GetHostAddr() const;
    uint32_t hash() const;

    bool operator==(const CAWInetAddr& aRight) const;
    bool operator!=(const CAWInetAddr& aRight) const { return !(*this == aRight); }
    bool operator<(const CAWInetAddr& aRight) const;

    // 1 for a valid IPv4 text (network order into aOut); a null or empty text
    // is the any address.
    static int IpAddrStringTo4Bytes(const char* aText, unsigned long& aOut);
    static int Ip6AddrStringTo16Bytes(const char* aText, uint8_t* aOut);
    static CAWString IpAddr4BytesToString(uint32_t aNetworkOrderAddr);
    static CAWString IpAddr6BytesToString(const uint8_t* aAddr);

    static CAWInetAddr s_InetAddrAny;

private:
    void SetAny(int aFamily);

    int m_nFamily;
    int m_nSize;
    union {
        sockaddr sa;
        sockaddr_in in4;
        sockaddr_in6 in6;
    } m_SockAddr;
    CAWString m_strHostName;
};

// A bare IPv4 address: parsing, classification, masking and reverse lookup.
class AW_OS_EXPORT CAWIPAddress {
public:
    CAWIPAddress();
    explicit CAWIPAddress(const char* aText);
    CAWIPAddress(const CAWIPAddress& aOther);
    CAWIPAddress& operator=(const CAWIPAddress& aOther);
    virtual ~CAWIPAddress();

    virtual CAWString ToString() const;
    virtual void ToOctet(uint8_t* aOut) const;
    // Dotted text; a well-formed host name is looked up (IPv4).  Text that is
    // neither is refused without a lookup.  1 valid, 0 not.
    virtual int ParseAddress(const char* aText);
    virtual void FormatOutput();

    void SetIPAddr(uint32_t aNetworkOrderAddr);
    int IsValid() const { return m_bValid; }
    int IsLoopback() const;
    int IsMultiCast() const;
    // RFC 1918: 10/8, 172.16/12, 192.168/16.
    int IsPrivate() const;
    // 255.255.255.255, the only address that is a broadcast without a mask.
    int IsBroadCast() const;
    void Mask(const CAWIPAddress& aMask);
    CAWString ResolveHostname(int& aError);

    static int ResolveToAddress(const char* aName, in_addr& aOut);
    // aOut must hold at least 256 bytes.
    static int ResolveToHostname(const in_addr& aAddr, char* aOut);
    static int ParseDottedIPString(const char* aText, uint8_t* aOctets);

private:
    int AddrToFriendly();

    int m_bValid;
    char m_szDotted[64];
    uint8_t m_Octets[4];
    char m_szFriendly[64];
    int m_nError;
};

// A MAC address: six octets and the text form aa:bb:cc:dd:ee:ff.
class AW_OS_EXPORT CAWMacAddress {
public:
    CAWMacAddress();
    explicit CAWMacAddress(const char* aText);
    CAWMacAddress(const CAWMacAddress& aOther);
    CAWMacAddress& operator=(const CAWMacAddress& aOther);
    virtual ~CAWMacAddress();

    bool ParseAddress(const char* aText);
    void SetMacAddr(const uint8_t* aOctets);
    void FormatOutput();
    void ToOctet(uint8_t* aOut) const;
    bool IsValid() const { return m_bValid != 0; }
    const char* ToString() const { return m_szText; }
    uint32_t hashFunction() const;

private:
    char m_szText[18];
    uint8_t m_Octets[6];
    uint8_t m_bValid;
};
