#include "SSH2HostKeyMgr.h"

#include <cstring>
#include <exception>

#include <botan/ber_dec.h>
#include <botan/base64.h>
#include <botan/data_src.h>
#include <botan/mem_ops.h>
#include <botan/pubkey.h>
#include <botan/x509cert.h>

#include "SSH2PacketCrypto.h"
#include "nimbbase/AWFile.h"

namespace {

const char kRsaBegin[] = "-----BEGIN RSA PRIVATE KEY-----";
const char kRsaEnd[] = "-----END RSA PRIVATE KEY-----";
const char kCertBegin[] = "-----BEGIN CERTIFICATE-----";
const char kCertEnd[] = "-----END CERTIFICATE-----";

// The whole file as text with every carriage return removed, so that a key
// saved with CR LF line ends reads like one with LF; false when it cannot be
// read.
bool ReadKeyText(const CAWString& path, std::string& text) {
    char* data = nullptr;
    size_t length = 0;
    if (NWFileGetFileContent(path.c_str(), &data, length) != 0 || data == nullptr) {
        return false;
    }
    text.clear();
    text.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        if (data[i] != '\r') {
            text.push_back(data[i]);
        }
    }
    // The copy may hold a private key: wipe it before it goes back.
    Botan::secure_scrub_memory(data, length);
    NWFileFreeFileContent(data);
    return true;
}

// Position of a PEM marker line: the marker at the start of a line,
// followed by a line feed or the end of the text.  npos when absent.
size_t FindMarker(const std::string& text, const char* marker, size_t from = 0) {
    std::string m(marker);
    size_t pos = text.find(m, from);
    while (pos != std::string::npos) {
        bool lineStart = pos == 0 || text[pos - 1] == '\n';
        size_t after = pos + m.size();
        bool lineEnd = after == text.size() || text[after] == '\n';
        if (lineStart && lineEnd) {
            return pos;
        }
        pos = text.find(m, pos + 1);
    }
    return std::string::npos;
}

// The text of one PEM block, from its begin line to the end of its end line;
// false when either line is missing.
bool FindBlock(const std::string& text, const char* begin, const char* end, std::string& block) {
    size_t b = FindMarker(text, begin);
    if (b == std::string::npos) {
        return false;
    }
    size_t e = FindMarker(text, end, b);
    if (e == std::string::npos) {
        return false;
    }
    size_t stop = e + strlen(end);
    block = text.substr(b, stop - b);
    return true;
}

bool IsBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// The ssh-rsa public-key blob: string "ssh-rsa", mpint e, mpint n.
CppsshBuffer RsaBlob(const Botan::BigInt& e, const Botan::BigInt& n) {
    CppsshBuffer blob;
    CppsshPacketWriter w(blob);
    w.AddString("ssh-rsa");
    w.AddBigInt(e);
    w.AddBigInt(n);
    return blob;
}

bool IsRsaHostKeyName(const std::string& name) {
    return name == "ssh-rsa" || name == "x509v3-ssh-rsa" || name == "x509v3-sign-rsa";
}

std::unique_ptr<Botan::Public_Key> CertificateKey(const uint8_t* der, size_t length) {
    Botan::DataSource_Memory source(der, length);
    Botan::X509_Certificate cert(source);
    return cert.load_subject_public_key();
}

// Reads a signature blob: string format name, string signature.  The name
// is not compared with anything: the padding comes from the algorithm.
bool ReadSignatureBlob(const CppsshBuffer& blob, std::vector<uint8_t>& signature) {
    CppsshPacketReader r(blob);
    std::string name;
    return r.GetString(name) && r.GetVectorField(signature) && !r.IsFailed();
}

bool VerifyRsa(const Botan::Public_Key& key, const std::string& padding, const CppsshBuffer& data,
               const std::vector<uint8_t>& signature) {
    Botan::PK_Verifier verifier(key, padding);
    return verifier.verify_message(data.data(), data.size(), signature.data(), signature.size());
}

bool KexKnown(int32_t kex) {
    return kex >= KEX_DH_GROUP1_SHA1 && kex <= KEX_DH_GEX_SHA256;
}

}  // namespace

// ---------------------------------------------------------------------------
// Names

std::string SSH2HostKeyName(int32_t hostkey) {
    switch (hostkey) {
        case HOSTKEY_SSH_DSS:
            return "ssh-dss";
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

std::string SSH2SignaturePadding(int32_t hostkey) {
    switch (hostkey) {
        case HOSTKEY_SSH_RSA:
        case HOSTKEY_X509V3_SSH_RSA:
        case HOSTKEY_X509V3_SIGN_RSA:
            return "EMSA3(SHA-1)";
        case HOSTKEY_RSA_SHA2_256:
            return "EMSA3(SHA-256)";
        case HOSTKEY_RSA_SHA2_512:
            return "EMSA3(SHA-512)";
        default:
            return "";
    }
}

std::unique_ptr<Botan::Public_Key> SSH2ReadPublicKeyBlob(int32_t hostkey,
                                                         const CppsshBuffer& blob) {
    std::unique_ptr<Botan::Public_Key> key;
    try {
        switch (hostkey) {
            case HOSTKEY_SSH_RSA:
            case HOSTKEY_RSA_SHA2_256:
            case HOSTKEY_RSA_SHA2_512: {
                CppsshPacketReader r(blob);
                std::string name;
                Botan::BigInt e;
                Botan::BigInt n;
                if (!r.GetString(name) || !IsRsaHostKeyName(name) || !r.GetBigInt(e) ||
                    !r.GetBigInt(n) || r.IsFailed() || e.is_zero() || n.is_zero()) {
                    return nullptr;
                }
                key.reset(new Botan::RSA_PublicKey(n, e));
                break;
            }
            case HOSTKEY_X509V3_SSH_RSA: {
                CppsshPacketReader r(blob);
                std::string name;
                std::vector<uint8_t> der;
                if (!r.GetString(name)) {
                    return nullptr;
                }
                uint32_t count = r.GetInt();
                if (count == 0 || !r.GetVectorField(der) || r.IsFailed()) {
                    return nullptr;
                }
                key = CertificateKey(der.data(), der.size());
                break;
            }
            case HOSTKEY_X509V3_SIGN_RSA:
                key = CertificateKey(blob.data(), blob.size());
                break;
            default:
                return nullptr;
        }
    } catch (const std::exception&) {
        return nullptr;
    }
    if (!key || key->algo_name() != "RSA") {
        return nullptr;
    }
    return key;
}

// ---------------------------------------------------------------------------
// CSSH2HostKeyMgr

CSSH2HostKeyMgr::CSSH2HostKeyMgr() {}

CSSH2HostKeyMgr::~CSSH2HostKeyMgr() {}

CSSH2HostKeyMgr* CSSH2HostKeyMgr::Instance() {
    static CSSH2HostKeyMgr instance;
    return &instance;
}

void CSSH2HostKeyMgr::AddKeyFile(const CAWString& path) {
    CSSH2HostKeyEntry entry{path, HOSTKEY_NONE_AGREED, false};
    std::string text;
    if (ReadKeyText(path, text)) {
        std::string block;
        if (FindBlock(text, kRsaBegin, kRsaEnd, block)) {
            entry.type = HOSTKEY_SSH_RSA;
            entry.loaded = true;
            if (FindBlock(text, kCertBegin, kCertEnd, block)) {
                entry.type = HOSTKEY_X509V3_SIGN_RSA;
            }
        }
        Botan::secure_scrub_memory(&text[0], text.size());
        Botan::secure_scrub_memory(&block[0], block.size());
    }
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    m_Entries.push_back(entry);
}

CAWString CSSH2HostKeyMgr::FindKeyFile(int32_t hostkey) {
    int32_t wanted;
    switch (hostkey) {
        case HOSTKEY_SSH_RSA:
        case HOSTKEY_RSA_SHA2_256:
        case HOSTKEY_RSA_SHA2_512:
            wanted = HOSTKEY_SSH_RSA;
            break;
        case HOSTKEY_X509V3_SSH_RSA:
        case HOSTKEY_X509V3_SIGN_RSA:
            wanted = HOSTKEY_X509V3_SIGN_RSA;
            break;
        default:
            return CAWString();
    }
    CAWMutexGuardT<CAWMutexThread> guard(m_Lock);
    for (const CSSH2HostKeyEntry& entry : m_Entries) {
        if (entry.loaded && entry.type == wanted) {
            return entry.path;
        }
    }
    return CAWString();
}

CppsshAlgos<hostkeyMethods> CSSH2HostKeyMgr::GetServableAlgos(
    const CppsshAlgos<hostkeyMethods>& table) {
    return table.Filter([this](hostkeyMethods id) { return FindKeyFile(id).size() > 0; });
}

// ---------------------------------------------------------------------------
// CSSH2SigningKey

CSSH2SigningKey::CSSH2SigningKey() : m_nType(HOSTKEY_NONE_AGREED) {}

CSSH2SigningKey::~CSSH2SigningKey() {}

bool CSSH2SigningKey::LoadKeyFile(const CAWString& path, int32_t hostkey) {
    m_nType = hostkey;
    if (SSH2SignaturePadding(hostkey).empty()) {
        return false;
    }
    std::string text;
    if (!ReadKeyText(path, text)) {
        return false;
    }
    bool ok = false;
    std::string block;
    std::string base64;
    Botan::secure_vector<uint8_t> der;
    try {
        do {
            if (!FindBlock(text, kRsaBegin, kRsaEnd, block)) {
                break;
            }
            // PEM encryption headers ("Proc-Type: 4,ENCRYPTED") are not
            // supported: such a key does not load.
            if (block.find("Proc-Type:") != std::string::npos ||
                block.find("DEK-Info:") != std::string::npos) {
                break;
            }
            size_t bodyBegin = strlen(kRsaBegin);
            size_t bodyEnd = block.size() - strlen(kRsaEnd);
            for (size_t i = bodyBegin; i < bodyEnd; ++i) {
                if (IsBase64Char(block[i])) {
                    base64.push_back(block[i]);
                }
            }
            der = Botan::base64_decode(base64);

            // RSAPrivateKey (RFC 8017): version 0, n, e, d, p, q, and the
            // CRT values that the key recomputes itself.
            size_t version = 1;
            Botan::BigInt n, e, d, p, q;
            Botan::BER_Decoder(der)
                .start_cons(Botan::SEQUENCE)
                .decode(version)
                .decode(n)
                .decode(e)
                .decode(d)
                .decode(p)
                .decode(q)
                .discard_remaining()
                .end_cons()
                .verify_end();
            if (version != 0 || n.is_zero() || e.is_zero() || d.is_zero() || p.is_zero() ||
                q.is_zero()) {
                break;
            }
            m_pRsaKey = std::make_shared<Botan::RSA_PrivateKey>(p, q, e, d, n);
            m_PublicKeyBlob = RsaBlob(e, n);

            if (hostkey == HOSTKEY_X509V3_SSH_RSA || hostkey == HOSTKEY_X509V3_SIGN_RSA) {
                std::string certBlock;
                if (!FindBlock(text, kCertBegin, kCertEnd, certBlock)) {
                    break;
                }
                Botan::DataSource_Memory source(certBlock);
                Botan::X509_Certificate cert(source);
                m_pCertificateKey = cert.load_subject_public_key();
                std::vector<uint8_t> certDer = cert.BER_encode();
                m_PublicKeyBlob.clear();
                if (hostkey == HOSTKEY_X509V3_SSH_RSA) {
                    CppsshPacketWriter w(m_PublicKeyBlob);
                    w.AddString("x509v3-ssh-rsa");
                    w.AddInt(1);
                    w.AddVectorField(certDer);
                } else {
                    m_PublicKeyBlob.assign(certDer.begin(), certDer.end());
                }
            }
            ok = true;
        } while (false);
    } catch (const std::exception&) {
        ok = false;
    }
    Botan::secure_scrub_memory(&text[0], text.size());
    Botan::secure_scrub_memory(&block[0], block.size());
    Botan::secure_scrub_memory(&base64[0], base64.size());
    if (!ok) {
        m_pRsaKey.reset();
        m_pCertificateKey.reset();
        m_PublicKeyBlob.clear();
    }
    return ok;
}

CppsshBuffer CSSH2SigningKey::SignMessage(const CppsshBuffer& first, const CppsshBuffer& second) {
    CppsshBuffer data;
    CppsshPacketWriter w(data);
    w.AddVectorField(first);
    w.AddRawVector(second);
    return SignHash(data);
}

CppsshBuffer CSSH2SigningKey::SignHash(const CppsshBuffer& data) {
    m_SignatureBlob.clear();
    std::string padding = SSH2SignaturePadding(m_nType);
    if (padding.empty() || !m_pRsaKey) {
        return m_SignatureBlob;
    }
    try {
        Botan::PK_Signer signer(*m_pRsaKey, CppsshRng(), padding);
        std::vector<uint8_t> signature = signer.sign_message(data, CppsshRng());
        if (signature.empty()) {
            return m_SignatureBlob;
        }
        CppsshPacketWriter w(m_SignatureBlob);
        w.AddString(SSH2HostKeyName(m_nType));
        w.AddVectorField(signature);
    } catch (const std::exception&) {
        m_SignatureBlob.clear();
    }
    return m_SignatureBlob;
}

// ---------------------------------------------------------------------------
// Verification of the peer's signatures

bool CSSH2PacketCrypto::VerifyHostKeySignature(const CppsshBuffer& hostKeyBlob,
                                               const CppsshBuffer& signatureBlob,
                                               const CppsshBuffer& H) {
    if (H.empty() || !KexKnown(m_nKex)) {
        return false;
    }
    try {
        std::vector<uint8_t> signature;
        if (!ReadSignatureBlob(signatureBlob, signature)) {
            return false;
        }
        std::string padding = SSH2SignaturePadding(m_nHostKey);
        std::unique_ptr<Botan::Public_Key> key = SSH2ReadPublicKeyBlob(m_nHostKey, hostKeyBlob);
        if (padding.empty() || !key) {
            return false;
        }
        return VerifyRsa(*key, padding, H, signature);
    } catch (const std::exception&) {
        return false;
    }
}

bool CSSH2PacketCrypto::VerifyUserAuthSignature(const std::string& algorithm,
                                                const CppsshBuffer& publicKeyBlob,
                                                const CppsshBuffer& signatureBlob,
                                                const CppsshBuffer& data) {
    if (!KexKnown(m_nKex)) {
        return false;
    }
    int32_t hostkey = HOSTKEY_NONE_AGREED;
    for (int32_t candidate : {HOSTKEY_SSH_RSA, HOSTKEY_X509V3_SSH_RSA, HOSTKEY_X509V3_SIGN_RSA,
                              HOSTKEY_RSA_SHA2_256, HOSTKEY_RSA_SHA2_512}) {
        if (algorithm == SSH2HostKeyName(candidate)) {
            hostkey = candidate;
        }
    }
    if (hostkey == HOSTKEY_NONE_AGREED) {
        return false;
    }
    try {
        std::vector<uint8_t> signature;
        if (!ReadSignatureBlob(signatureBlob, signature)) {
            return false;
        }
        std::unique_ptr<Botan::Public_Key> key = SSH2ReadPublicKeyBlob(hostkey, publicKeyBlob);
        if (!key) {
            return false;
        }
        return VerifyRsa(*key, SSH2SignaturePadding(hostkey), data, signature);
    } catch (const std::exception&) {
        return false;
    }
}
