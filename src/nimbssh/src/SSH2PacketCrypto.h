// The crypto object of one SSH connection: the algorithms the negotiation
// chose, the exchange hash, key derivation (RFC 4253 section 7.2), packet
// encryption with AES-256 in counter mode and packet MACs (RFC 4253 section 6).
//
// The transport owns framing, sequence numbers and what to do with a packet;
// this class owns the cryptography.  Each direction has one counter-mode
// stream cipher whose key stream runs on across packets for the life of the
// keys (RFC 4344), so the transport may decrypt the first block of a packet
// alone, read its length, and decrypt the rest later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <botan/bigint.h>
#include <botan/dh.h>
#include <botan/mac.h>
#include <botan/stream_cipher.h>

#include "CppsshAlgos.h"
#include "CppsshPacket.h"

// What the crypto object needs of the connection that embeds it: the key
// material of the key exchange just completed.
class AW_OS_EXPORT ISSH2PacketCryptoOwner {
public:
    virtual ~ISSH2PacketCryptoOwner() {}
    // The exchange hash H of the key exchange just completed.
    virtual CppsshBuffer GetExchangeHash() = 0;
    // The shared secret K as an mpint body (BigIntToMpintBytes).
    virtual CppsshBuffer GetSharedSecret() = 0;
    // The connection's session identifier (the first exchange hash).
    virtual CppsshBuffer GetSessionId() = 0;
};

class AW_OS_EXPORT CSSH2PacketCrypto {
public:
    explicit CSSH2PacketCrypto(ISSH2PacketCryptoOwner* owner);
    ~CSSH2PacketCrypto();

    // Setters of the negotiation; each refuses its kind's none-agreed value.
    bool SetKexMethod(int32_t method);
    bool SetHostKeyMethod(int32_t method);
    bool SetC2SCipher(int32_t method);
    bool SetS2CCipher(int32_t method);
    bool SetC2SMac(int32_t method);
    bool SetS2CMac(int32_t method);
    bool SetC2SCompression(int32_t method);
    bool SetS2CCompression(int32_t method);

    int32_t GetKexMethod() const { return m_nKex; }
    int32_t GetHostKeyMethod() const { return m_nHostKey; }
    // SSH names of what was agreed, as a server announces them.
    std::string GetKexName() const;
    std::string GetHostKeyName() const;
    std::string GetCipherName() const;
    std::string GetMacName() const;
    std::string GetCompressionName() const;

    // H = HASH(input), SHA-1 for key exchange 0 to 2, SHA-256 for 3.
    bool ComputeH(CppsshBuffer& H, const CppsshBuffer& hashInput);
    // Derives n bytes of key material for the letter "A" to "F".
    bool ComputeKey(CppsshBuffer& out, char letter, size_t n);

    // Derive both directions' keys after NEWKEYS, by role.
    bool MakeNewKeysClient();
    bool MakeNewKeysServer();

    // The Diffie-Hellman steps of the key exchange (defined with the key
    // exchange).  MakeDHKey makes a new key pair over (p, g) into the slot
    // and gives its public value; false for a method without a key-exchange
    // row or on a library error.  ComputeSecret agrees on K with the peer's
    // public value; false without a key, for a peer value outside
    // 1 < y < p - 1, or on a library error.  ComputeSecretBytes gives K as
    // an mpint body.
    bool MakeDHKey(Botan::BigInt& publicValue, std::unique_ptr<Botan::DH_PrivateKey>& slot,
                   const Botan::BigInt& p, const Botan::BigInt& g) const;
    bool ComputeSecret(Botan::BigInt& K, const std::unique_ptr<Botan::DH_PrivateKey>& slot,
                       const Botan::BigInt& peer) const;
    bool ComputeSecretBytes(CppsshBuffer& K, const std::unique_ptr<Botan::DH_PrivateKey>& slot,
                            const Botan::BigInt& peer) const;

    // Encrypts a whole number of blocks and computes the MAC of the
    // plaintext packet with the sequence number.  False without keys, for a
    // length that is not a whole number of blocks, or on a library error.
    bool EncryptPacket(CppsshBuffer& ciphertext, CppsshBuffer& mac, const uint8_t* plaintext,
                       size_t length, uint32_t sequence);
    // The same in place: the MAC of the plaintext goes to mac (room for
    // GetOutgoingMacLength bytes), then the packet is encrypted where it is.
    bool EncryptPacketInPlace(uint8_t* packet, size_t length, uint32_t sequence, uint8_t* mac);
    // The same for a packet whose bytes [bodyAt, bodyAt + bodyLength) are
    // still at body (not overlapping the packet): they are MACed from there
    // and land encrypted in their place in the packet, so that they are not
    // copied first.  The output is that of EncryptPacketInPlace.
    bool EncryptPacketWithBody(uint8_t* packet, size_t length, size_t bodyAt, const uint8_t* body,
                               size_t bodyLength, uint32_t sequence, uint8_t* mac);
    // Decrypts a whole number of incoming blocks, appending to plaintext.
    bool DecryptPacket(CppsshBuffer& plaintext, const uint8_t* ciphertext, size_t length);
    // MAC of a decrypted packet (packet_length to the end of the padding);
    // empty without an incoming MAC.
    void ComputeMac(CppsshBuffer& mac, const CppsshBuffer& packet, uint32_t sequence);
    // Computes the MAC of the decrypted packet and compares it with the one
    // received, in constant time.  False without an incoming MAC, when the
    // lengths differ, or when the bytes differ.
    bool CheckMac(const CppsshBuffer& packet, uint32_t sequence, const uint8_t* received,
                  size_t receivedLength);

    // Verifications of peers' RSA signatures (host keys and signatures).
    bool VerifyHostKeySignature(const CppsshBuffer& hostKeyBlob, const CppsshBuffer& signatureBlob,
                                const CppsshBuffer& H);
    bool VerifyUserAuthSignature(const std::string& algorithm, const CppsshBuffer& publicKeyBlob,
                                 const CppsshBuffer& signatureBlob, const CppsshBuffer& data);

    // Sizes the transport frames with; 0 before the first NEWKEYS.
    uint32_t GetOutgoingBlockSize() const { return m_nOutBlockSize; }
    uint32_t GetIncomingBlockSize() const { return m_nInBlockSize; }
    uint32_t GetOutgoingMacLength() const { return m_nOutMacLength; }
    uint32_t GetIncomingMacLength() const { return m_nInMacLength; }
    bool HasOutgoingKeys() const { return m_pOutCipher != nullptr; }
    bool HasIncomingKeys() const { return m_pInCipher != nullptr; }

private:
    CSSH2PacketCrypto(const CSSH2PacketCrypto&) = delete;
    CSSH2PacketCrypto& operator=(const CSSH2PacketCrypto&) = delete;

    struct Direction {
        std::unique_ptr<Botan::StreamCipher> cipher;
        std::unique_ptr<Botan::MessageAuthenticationCode> hmac;
        uint32_t blockSize = 0;
        uint32_t macLength = 0;
    };

    // The exchange-hash algorithm of the agreed key exchange; empty when
    // the number has none.
    std::string ExchangeHashName() const;
    bool SetupDirection(bool outgoing, char ivLetter, char keyLetter, char macLetter,
                        int32_t cipher, int32_t mac);
    void InstallDirection(bool outgoing, Direction& d);

    ISSH2PacketCryptoOwner* m_pOwner;

    std::unique_ptr<Botan::StreamCipher> m_pOutCipher;
    std::unique_ptr<Botan::StreamCipher> m_pInCipher;
    std::unique_ptr<Botan::MessageAuthenticationCode> m_pOutHmac;
    std::unique_ptr<Botan::MessageAuthenticationCode> m_pInHmac;
    uint32_t m_nOutBlockSize;
    uint32_t m_nInBlockSize;
    uint32_t m_nOutMacLength;
    uint32_t m_nInMacLength;

    int32_t m_nC2SMac;
    int32_t m_nS2CMac;
    int32_t m_nKex;
    int32_t m_nHostKey;
    int32_t m_nC2SCipher;
    int32_t m_nS2CCipher;
    int32_t m_nC2SCompression;
    int32_t m_nS2CCompression;
};
