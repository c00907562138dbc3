// The Diffie-Hellman key exchange of one connection, client and server:
// the group exchange of RFC 4419 (methods 2 and 3, what this library
// offers) and the fixed-group exchange of RFC 4253 section 8 (methods 0 and
// 1, routed but never offered).  Each transport owns the two objects of its
// role; the transport calls them only in the key-exchange state that
// expects their message.
#pragma once

#include <cstdint>
#include <memory>

#include <botan/bigint.h>
#include <botan/dh.h>

#include "CppsshPacket.h"
#include "SSH2Moduli.h"

class CAWSSH2TransportBase;
class CAWSSH2ServerTransport;

// The sizes in bits that the client's group request names, and the range of
// group sizes that the client accepts in answer.
enum : uint32_t {
    SSH2_GEX_MIN = 2048,
    SSH2_GEX_PREFERRED = 2048,
    SSH2_GEX_MAX = 8192,
};

class AW_OS_EXPORT CSSHKexBase {
public:
    virtual ~CSSHKexBase();
};

class AW_OS_EXPORT CSSH2DHGexClient : public CSSHKexBase {
public:
    explicit CSSH2DHGexClient(CAWSSH2TransportBase* aTransport);

    // GEX_REQUEST with 2048, 2048, 8192; false when it could not be sent.
    bool SendRequest();
    // GEX_GROUP: the group must lie within 2048..8192 bits; GEX_INIT is sent.
    bool OnGroup(const CppsshBuffer& aPacket);
    // GEX_REPLY: the shared secret, the exchange hash and the server's
    // signature over it.
    bool OnReply(const CppsshBuffer& aPacket);

    CppsshBuffer GetH() const { return m_H; }
    CppsshBuffer GetK() const { return m_K; }
    const CppsshBuffer& GetHostKey() const { return m_KS; }

private:
    CAWSSH2TransportBase* m_pTransport;
    CppsshBuffer m_KS;
    CppsshBuffer m_Signature;
    CppsshBuffer m_K;
    CppsshBuffer m_H;
    Botan::BigInt m_P;
    Botan::BigInt m_G;
    std::unique_ptr<Botan::DH_PrivateKey> m_pKey;
    Botan::BigInt m_E;
    uint32_t m_nMin = SSH2_GEX_MIN;
    uint32_t m_nMax = SSH2_GEX_MAX;
    uint32_t m_nN = SSH2_GEX_PREFERRED;
};

class AW_OS_EXPORT CSSH2DHGexServer : public CSSHKexBase {
public:
    explicit CSSH2DHGexServer(CAWSSH2ServerTransport* aTransport);

    // GEX_REQUEST: a group is chosen and GEX_GROUP sent.
    bool OnRequest(const CppsshBuffer& aPacket);
    // GEX_INIT: GEX_REPLY (host key, f, signature of H) and NEWKEYS are sent.
    bool OnInit(const CppsshBuffer& aPacket);
    // The client's NEWKEYS: the new keys go into use.
    bool OnNewKeys();

    CppsshBuffer GetH() const { return m_H; }
    CppsshBuffer GetK() const { return m_K; }

private:
    CAWSSH2ServerTransport* m_pTransport;
    CppsshBuffer m_KS;
    CppsshBuffer m_K;
    CppsshBuffer m_H;
    CSSH2DHGroupPtr m_pGroup;
    std::unique_ptr<Botan::DH_PrivateKey> m_pKey;
    Botan::BigInt m_F;
    Botan::BigInt m_P;
    Botan::BigInt m_G;
    uint32_t m_nMin = 1024;
    uint32_t m_nMax = 2048;
    uint32_t m_nN = 1536;
};

// The fixed group of methods 0 and 1: the 1024-bit MODP group of RFC 2409
// (Oakley group 2) with generator 2.
class AW_OS_EXPORT CSSH2DHGroupClient {
public:
    explicit CSSH2DHGroupClient(CAWSSH2TransportBase* aTransport);
    bool SendInit();
    bool OnReply(const CppsshBuffer& aPacket);
    // The server's NEWKEYS: the client's NEWKEYS is sent and the new keys go
    // into use (every method).
    bool OnNewKeys();

    CppsshBuffer GetH() const { return m_H; }
    CppsshBuffer GetK() const { return m_K; }
    const CppsshBuffer& GetHostKey() const { return m_KS; }

private:
    CAWSSH2TransportBase* m_pTransport;
    CppsshBuffer m_KS;
    CppsshBuffer m_Signature;
    CppsshBuffer m_K;
    CppsshBuffer m_H;
    Botan::BigInt m_P;
    Botan::BigInt m_G;
    Botan::BigInt m_E;
    Botan::BigInt m_F;
    std::unique_ptr<Botan::DH_PrivateKey> m_pKey;
};

class AW_OS_EXPORT CSSH2DHGroupServer {
public:
    explicit CSSH2DHGroupServer(CAWSSH2ServerTransport* aTransport);
    bool OnInit(const CppsshBuffer& aPacket);
    bool OnNewKeys();

    CppsshBuffer GetH() const { return m_H; }
    CppsshBuffer GetK() const { return m_K; }

private:
    CAWSSH2ServerTransport* m_pTransport;
    CppsshBuffer m_KS;
    CppsshBuffer m_K;
    CppsshBuffer m_H;
    Botan::BigInt m_P;
    Botan::BigInt m_G;
    Botan::BigInt m_E;
    Botan::BigInt m_F;
    std::unique_ptr<Botan::DH_PrivateKey> m_pKey;
};
