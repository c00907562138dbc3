/*
 * Holds the cryptography of one SSH connection once negotiation has chosen its algorithms. The
 * setters record algorithm numbers, ComputeH hashes the exchange input, and after NEWKEYS one of
 * MakeNewKeysClient or MakeNewKeysServer derives each direction's IV, key and MAC key through
 * ComputeKey, with key material pulled from the owner. The packet calls then run each direction's
 * counter-mode stream and HMAC, keeping the stream state between calls. A failing library call is
 * caught and reported as false, or as an empty MAC.
 */
#include "SSH2PacketCrypto.h"

#include <exception>

#include <botan/block_cipher.h>
#include <botan/hash.h>
#include <botan/mem_ops.h>

namespace {

// Every cipher and MAC the library knows, whatever order the process-wide
// tables are in: the library names of a number never change.
const CppsshAlgoSet& AllAlgos() {
    // A function-local static, so the set is built once, on first use, and thread-safe under C++11
    // rules.
    static const CppsshAlgoSet all = CppsshAlgoSet::MakeClassic();
    return all;
}

// Feeds the packet sequence number to the MAC as four big-endian bytes ahead of the packet, as the
// SSH MAC is defined; for example, 258 goes in as 00 00 01 02.
void AddSequence(Botan::MessageAuthenticationCode& mac, uint32_t sequence) {
    uint8_t seq[4] = {static_cast<uint8_t>(sequence >> 24), static_cast<uint8_t>(sequence >> 16),
                      static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
    mac.update(seq, sizeof(seq));
}

}  // namespace

// Block sizes and MAC lengths start at 0, which the packet calls and the size getters read as "no
// keys yet". The algorithm numbers are only defaults until the setters run.
CSSH2PacketCrypto::CSSH2PacketCrypto(ISSH2PacketCryptoOwner* owner)
    : m_pOwner(owner),
      m_nOutBlockSize(0),
      m_nInBlockSize(0),
      m_nOutMacLength(0),
      m_nInMacLength(0),
      m_nC2SMac(MAC_HMAC_SHA1),
      m_nS2CMac(MAC_HMAC_SHA1),
      m_nKex(KEX_DH_GEX_SHA1),
      m_nHostKey(HOSTKEY_X509V3_SIGN_RSA),
      m_nC2SCipher(CRYPTO_AES256_CTR),
      m_nS2CCipher(CRYPTO_AES256_CTR),
      m_nC2SCompression(COMPRESSION_NONE),
      m_nS2CCompression(COMPRESSION_NONE) {}

CSSH2PacketCrypto::~CSSH2PacketCrypto() {}

// ---------------------------------------------------------------------------
// Negotiated algorithms

bool CSSH2PacketCrypto::SetKexMethod(int32_t method) {
    // Each setter leaves the stored value unchanged and reports false when negotiation found
    // nothing in common, so a failed negotiation can't clear an earlier choice.
    if (method == KEX_NONE_AGREED) {
        return false;
    }
    m_nKex = method;
    return true;
}

bool CSSH2PacketCrypto::SetHostKeyMethod(int32_t method) {
    if (method == HOSTKEY_NONE_AGREED) {
        return false;
    }
    m_nHostKey = method;
    return true;
}

bool CSSH2PacketCrypto::SetC2SCipher(int32_t method) {
    if (method == CRYPTO_NONE_AGREED) {
        return false;
    }
    m_nC2SCipher = method;
    return true;
}

bool CSSH2PacketCrypto::SetS2CCipher(int32_t method) {
    if (method == CRYPTO_NONE_AGREED) {
        return false;
    }
    m_nS2CCipher = method;
    return true;
}

bool CSSH2PacketCrypto::SetC2SMac(int32_t method) {
    if (method == MAC_NONE_AGREED) {
        return false;
    }
    m_nC2SMac = method;
    return true;
}

bool CSSH2PacketCrypto::SetS2CMac(int32_t method) {
    if (method == MAC_NONE_AGREED) {
        return false;
    }
    m_nS2CMac = method;
    return true;
}

bool CSSH2PacketCrypto::SetC2SCompression(int32_t method) {
    if (method == COMPRESSION_NONE_AGREED) {
        return false;
    }
    m_nC2SCompression = method;
    return true;
}

bool CSSH2PacketCrypto::SetS2CCompression(int32_t method) {
    if (method == COMPRESSION_NONE_AGREED) {
        return false;
    }
    m_nS2CCompression = method;
    return true;
}

// An unknown number gives an empty name, not an error.
std::string CSSH2PacketCrypto::GetKexName() const {
    switch (m_nKex) {
        case KEX_DH_GROUP1_SHA1:
            return "diffie-hellman-group1-sha1";
        case KEX_DH_GROUP14_SHA1:
            return "diffie-hellman-group14-sha1";
        case KEX_DH_GEX_SHA1:
            return "diffie-hellman-group-exchange-sha1";
        case KEX_DH_GEX_SHA256:
            return "diffie-hellman-group-exchange-sha256";
        default:
            return "";
    }
}

std::string CSSH2PacketCrypto::GetHostKeyName() const {
    switch (m_nHostKey) {
        case HOSTKEY_SSH_RSA:
            return "ssh-rsa";
        case HOSTKEY_X509V3_SSH_RSA:
            return "x509v3-ssh-rsa";
        case HOSTKEY_X509V3_SIGN_RSA:
            return "x509v3-sign-rsa";
        case HOSTKEY_RSA_SHA2_256:
            return "rsa-sha2-256";
        case HOSTKEY_RSA_SHA2_512:
            return "rsa-sha2-512";
        default:
            return "";
    }
}

std::string CSSH2PacketCrypto::GetCipherName() const {
    // Only AES-256-CTR has a name here; any other cipher number yields an empty string.
    return m_nC2SCipher == CRYPTO_AES256_CTR ? "aes256-ctr" : "";
}

std::string CSSH2PacketCrypto::GetMacName() const {
    // The SSH name comes from the library's fixed table, so it doesn't depend on how the
    // process-wide algorithm lists are ordered.
    return AllAlgos().mac.FindSshName(static_cast<macMethods>(m_nC2SMac));
}

std::string CSSH2PacketCrypto::GetCompressionName() const {
    return "none";
}

// ---------------------------------------------------------------------------
// Exchange hash and key derivation

std::string CSSH2PacketCrypto::ExchangeHashName() const {
    // All three SHA-1 exchanges share one hash, and only group-exchange-sha256 uses SHA-256. The
    // empty result is what ComputeH and ComputeKey test to refuse an unknown exchange.
    switch (m_nKex) {
        case KEX_DH_GROUP1_SHA1:
        case KEX_DH_GROUP14_SHA1:
        case KEX_DH_GEX_SHA1:
            return "SHA-1";
        case KEX_DH_GEX_SHA256:
            return "SHA-256";
        default:
            return "";
    }
}

bool CSSH2PacketCrypto::ComputeH(CppsshBuffer& H, const CppsshBuffer& hashInput) {
    std::string name = ExchangeHashName();
    if (name.empty()) {
        return false;
    }
    try {
        // The library returns null for a name it doesn't provide, so that is checked as well as
        // exceptions.
        std::unique_ptr<Botan::HashFunction> hash = Botan::HashFunction::create(name);
        if (!hash) {
            return false;
        }
        hash->update(hashInput);
        H = hash->final();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool CSSH2PacketCrypto::ComputeKey(CppsshBuffer& out, char letter, size_t n) {
    std::string name = ExchangeHashName();
    // A zero length, an unknown exchange hash, or no owner to supply K, H and the session id all
    // fail before any hashing starts.
    if (n == 0 || name.empty() || m_pOwner == nullptr) {
        return false;
    }
    try {
        std::unique_ptr<Botan::HashFunction> hash = Botan::HashFunction::create(name);
        if (!hash) {
            return false;
        }
        CppsshBuffer secret = m_pOwner->GetSharedSecret();
        CppsshBuffer H = m_pOwner->GetExchangeHash();
        CppsshBuffer sessionId = m_pOwner->GetSessionId();
        // K enters every round as an mpint: its count, then its body.
        CppsshBuffer mpintK;
        // The owner hands over only the mpint body, so the length prefix is written here to give
        // the wire form that the hash needs.
        CppsshPacketWriter(mpintK).AddVectorField(secret);

        uint8_t letterByte = static_cast<uint8_t>(letter);
        hash->update(mpintK);
        hash->update(H);
        hash->update(&letterByte, 1);
        hash->update(sessionId);
        // First round: HASH(K || H || letter || session_id).
        CppsshBuffer key = hash->final();
        // Each further round hashes K || H || all key material so far and appends the result. For
        // SHA-1 (20 bytes) and n = 32, one more round gives 40 bytes, and the resize below cuts
        // them to 32.
        while (key.size() < n) {
            hash->update(mpintK);
            hash->update(H);
            hash->update(key);
            CppsshBuffer more = hash->final();
            key.insert(key.end(), more.begin(), more.end());
        }
        key.resize(n);
        // The result goes to out only on success, so a failure leaves the caller's buffer as it
        // was.
        out.swap(key);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// ---------------------------------------------------------------------------
// New keys

bool CSSH2PacketCrypto::SetupDirection(bool outgoing, char ivLetter, char keyLetter, char macLetter,
                                       int32_t cipher, int32_t mac) {
    // Both numbers are turned into library names through the fixed table; an empty name means this
    // direction can't be built.
    const std::string& hashName = AllAlgos().mac.FindLibraryName(static_cast<macMethods>(mac));
    const std::string& cipherName =
        AllAlgos().crypto.FindLibraryName(static_cast<cryptoMethods>(cipher));
    if (hashName.empty() || cipherName.empty()) {
        return false;
    }
    try {
        std::unique_ptr<Botan::HashFunction> hash = Botan::HashFunction::create(hashName);
        std::unique_ptr<Botan::BlockCipher> block = Botan::BlockCipher::create(cipherName);
        if (!hash || !block) {
            return false;
        }
        Direction d;
        // The HMAC output length equals the hash output length, and this length sets how many MAC
        // key bytes are derived and how long the tag is.
        d.macLength = static_cast<uint32_t>(hash->output_length());
        d.blockSize = static_cast<uint32_t>(block->block_size());
        // The largest key the block cipher accepts is derived, which for AES-256 is 32 bytes.
        size_t keyLength = block->key_spec().maximum_keylength();

        CppsshBuffer iv;
        CppsshBuffer key;
        CppsshBuffer macKey;
        if (!ComputeKey(iv, ivLetter, d.blockSize) || !ComputeKey(key, keyLetter, keyLength) ||
            !ComputeKey(macKey, macLetter, d.macLength)) {
            return false;
        }
        // One counter-mode stream per direction: its counter starts at the
        // IV and runs on across packets (RFC 4344).
        d.cipher = Botan::StreamCipher::create("CTR-BE(" + cipherName + ")");
        d.hmac = Botan::MessageAuthenticationCode::create("HMAC(" + hashName + ")");
        if (!d.cipher || !d.hmac) {
            return false;
        }
        d.cipher->set_key(key);
        d.cipher->set_iv(iv.data(), iv.size());
        d.hmac->set_key(macKey);
        InstallDirection(outgoing, d);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Ownership of the cipher and HMAC moves into the member slots, which replaces and frees any keys
// from an earlier exchange.
void CSSH2PacketCrypto::InstallDirection(bool outgoing, Direction& d) {
    if (outgoing) {
        m_pOutCipher = std::move(d.cipher);
        m_pOutHmac = std::move(d.hmac);
        m_nOutBlockSize = d.blockSize;
        m_nOutMacLength = d.macLength;
    } else {
        m_pInCipher = std::move(d.cipher);
        m_pInHmac = std::move(d.hmac);
        m_nInBlockSize = d.blockSize;
        m_nInMacLength = d.macLength;
    }
}

// RFC 4253 letters: A, C and E are the client-to-server IV, key and MAC key, and B, D and F the
// server-to-client ones. The client sends with the first set.
bool CSSH2PacketCrypto::MakeNewKeysClient() {
    return SetupDirection(true, 'A', 'C', 'E', m_nC2SCipher, m_nC2SMac) &&
           SetupDirection(false, 'B', 'D', 'F', m_nS2CCipher, m_nS2CMac);
}

// The server mirrors the client: it sends with the server-to-client letters and receives with the
// client-to-server ones. If the outgoing setup fails, the incoming one isn't attempted.
bool CSSH2PacketCrypto::MakeNewKeysServer() {
    return SetupDirection(true, 'B', 'D', 'F', m_nS2CCipher, m_nS2CMac) &&
           SetupDirection(false, 'A', 'C', 'E', m_nC2SCipher, m_nC2SMac);
}

// ---------------------------------------------------------------------------
// Packets

bool CSSH2PacketCrypto::EncryptPacket(CppsshBuffer& ciphertext, CppsshBuffer& mac,
                                      const uint8_t* plaintext, size_t length, uint32_t sequence) {
    // The length must be a whole number of blocks, for example a multiple of 16 for AES. A zero
    // length passes and encrypts nothing.
    if (!m_pOutCipher || m_nOutBlockSize == 0 || length % m_nOutBlockSize != 0 ||
        (length > 0 && plaintext == nullptr)) {
        return false;
    }
    try {
        // The ciphertext is appended after whatever the buffer already holds. Without an outgoing
        // HMAC, mac is left untouched.
        size_t start = ciphertext.size();
        ciphertext.resize(start + length);
        m_pOutCipher->cipher(plaintext, ciphertext.data() + start, length);
        if (m_pOutHmac) {
            AddSequence(*m_pOutHmac, sequence);
            m_pOutHmac->update(plaintext, length);
            mac = m_pOutHmac->final();
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool CSSH2PacketCrypto::EncryptPacketInPlace(uint8_t* packet, size_t length, uint32_t sequence,
                                             uint8_t* mac) {
    if (!m_pOutCipher || m_nOutBlockSize == 0 || length % m_nOutBlockSize != 0 ||
        (length > 0 && packet == nullptr)) {
        return false;
    }
    try {
        // The MAC is taken first, because encrypting in place destroys the plaintext it covers.
        if (m_pOutHmac) {
            AddSequence(*m_pOutHmac, sequence);
            m_pOutHmac->update(packet, length);
            m_pOutHmac->final(mac);
        }
        m_pOutCipher->cipher1(packet, length);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool CSSH2PacketCrypto::EncryptPacketWithBody(uint8_t* packet, size_t length, size_t bodyAt,
                                              const uint8_t* body, size_t bodyLength,
                                              uint32_t sequence, uint8_t* mac) {
    // bodyAt is checked against length before length - bodyAt is computed, so that subtraction
    // can't wrap.
    if (!m_pOutCipher || m_nOutBlockSize == 0 || length % m_nOutBlockSize != 0 ||
        (length > 0 && packet == nullptr) || bodyAt > length || bodyLength > length - bodyAt ||
        (bodyLength > 0 && body == nullptr)) {
        return false;
    }
    const size_t tailAt = bodyAt + bodyLength;
    try {
        if (m_pOutHmac) {
            AddSequence(*m_pOutHmac, sequence);
            // The three updates cover the same bytes, in the same order, that a contiguous packet
            // would, so the tag equals the one EncryptPacketInPlace would give.
            m_pOutHmac->update(packet, bodyAt);
            m_pOutHmac->update(body, bodyLength);
            m_pOutHmac->update(packet + tailAt, length - tailAt);
            m_pOutHmac->final(mac);
        }
        // A stream cipher: the key stream runs on across the three parts.
        m_pOutCipher->cipher1(packet, bodyAt);
        m_pOutCipher->cipher(body, packet + bodyAt, bodyLength);
        m_pOutCipher->cipher1(packet + tailAt, length - tailAt);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool CSSH2PacketCrypto::DecryptPacket(CppsshBuffer& plaintext, const uint8_t* ciphertext,
                                      size_t length) {
    if (!m_pInCipher || m_nInBlockSize == 0 || length % m_nInBlockSize != 0 ||
        (length > 0 && ciphertext == nullptr)) {
        return false;
    }
    try {
        size_t start = plaintext.size();
        plaintext.resize(start + length);
        // The stream keeps its position, so the first block can be decrypted here to read the
        // length and the rest decrypted by a later call.
        m_pInCipher->cipher(ciphertext, plaintext.data() + start, length);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void CSSH2PacketCrypto::ComputeMac(CppsshBuffer& mac, const CppsshBuffer& packet,
                                   uint32_t sequence) {
    // The buffer is cleared first, so both "no incoming MAC" and a library failure come back as an
    // empty buffer.
    mac.clear();
    if (!m_pInHmac) {
        return;
    }
    try {
        AddSequence(*m_pInHmac, sequence);
        m_pInHmac->update(packet);
        mac = m_pInHmac->final();
    } catch (const std::exception&) {
        mac.clear();
    }
}

bool CSSH2PacketCrypto::CheckMac(const CppsshBuffer& packet, uint32_t sequence,
                                 const uint8_t* received, size_t receivedLength) {
    // Computed into a buffer on the stack, wiped after the comparison,
    // rather than into a new secure buffer for every packet.
    uint8_t mac[64];
    // 64 bytes holds the largest output these hashes give (SHA-512). A longer MAC, or a received
    // tag of a different length, is refused before any hashing.
    if (!m_pInHmac || received == nullptr || m_nInMacLength == 0 ||
        m_nInMacLength > sizeof(mac) || receivedLength != m_nInMacLength) {
        return false;
    }
    bool same = false;
    try {
        AddSequence(*m_pInHmac, sequence);
        m_pInHmac->update(packet.data(), packet.size());
        m_pInHmac->final(mac);
        same = Botan::constant_time_compare(mac, received, m_nInMacLength);
    } catch (const std::exception&) {
        same = false;
    }
    // The stack copy of the computed tag is wiped whether or not it matched, and whether or not an
    // exception occurred.
    Botan::secure_scrub_memory(mac, sizeof(mac));
    return same;
}
