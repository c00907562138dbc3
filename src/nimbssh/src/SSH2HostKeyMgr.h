// Host keys and signatures: the process-wide table of registered host-key
// files, and the key material of one signing operation.
//
// Keys are RSA private keys in PEM files (PKCS #1, "RSA PRIVATE KEY"),
// optionally followed by an X.509 certificate ("CERTIFICATE") for the
// certificate host-key algorithms.  Signatures are RSASSA-PKCS1-v1_5: with
// SHA-1 for "ssh-rsa", "x509v3-ssh-rsa" and "x509v3-sign-rsa", with SHA-256
// and SHA-512 for "rsa-sha2-256" and "rsa-sha2-512" (RFC 8332).  Files with
// carriage-return line ends are read as if they had plain line feeds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <botan/pk_keys.h>
#include <botan/rsa.h>

#include "CppsshAlgos.h"
#include "CppsshPacket.h"
#include "nimbbase/AWMutex.h"
#include "nimbbase/AWString.h"

struct AW_OS_EXPORT CSSH2HostKeyEntry {
    CAWString path;
    // 6: no RSA private key in the file; 1: an RSA private key; 3: an RSA
    // private key and a certificate.
    int32_t type;
    bool loaded;
};

class AW_OS_EXPORT CSSH2HostKeyMgr {
public:
    static CSSH2HostKeyMgr* Instance();
    virtual ~CSSH2HostKeyMgr();

    // Reads and classifies the file and appends an entry for it, also when
    // the path is registered already.  Unreadable or unrecognised files are
    // registered too, and never found.
    void AddKeyFile(const CAWString& path);
    // The path of the first loaded entry (in registration order) that serves
    // the host-key algorithm: a key file for ssh-rsa, rsa-sha2-256 and
    // rsa-sha2-512, a key and certificate file for the two x509v3
    // algorithms.  Empty when none does.
    CAWString FindKeyFile(int32_t hostkey);
    // The rows of the table whose algorithm a registered file serves, in the
    // table's order: what a server may offer and agree on.
    CppsshAlgos<hostkeyMethods> GetServableAlgos(const CppsshAlgos<hostkeyMethods>& table);

private:
    CSSH2HostKeyMgr();
    CSSH2HostKeyMgr(const CSSH2HostKeyMgr&) = delete;
    CSSH2HostKeyMgr& operator=(const CSSH2HostKeyMgr&) = delete;

    CAWMutexThread m_Lock;
    std::vector<CSSH2HostKeyEntry> m_Entries;
};

// The key material of one signing operation, filled by LoadKeyFile.
class AW_OS_EXPORT CSSH2SigningKey {
public:
    CSSH2SigningKey();
    ~CSSH2SigningKey();

    // Loads the RSA private key of the file and, for the two x509v3
    // algorithms, its certificate, and builds the public-key blob the peer
    // is sent.  False for a host-key number that signs with no RSA key, an
    // unreadable file, missing PEM lines, an encrypted key, a bad Base64 or
    // BER encoding, a version other than 0, a zero key number or a
    // certificate that does not parse.
    bool LoadKeyFile(const CAWString& path, int32_t hostkey);

    // Signs string(first) followed by the bytes of second (public-key
    // authentication); the signature blob, empty without a usable key.
    CppsshBuffer SignMessage(const CppsshBuffer& first, const CppsshBuffer& second);
    // Signs the bytes as they are (the exchange hash).
    CppsshBuffer SignHash(const CppsshBuffer& data);

    int32_t GetType() const { return m_nType; }
    const CppsshBuffer& GetPublicKeyBlob() const { return m_PublicKeyBlob; }
    const CppsshBuffer& GetSignatureBlob() const { return m_SignatureBlob; }

private:
    CSSH2SigningKey(const CSSH2SigningKey&) = delete;
    CSSH2SigningKey& operator=(const CSSH2SigningKey&) = delete;

    int32_t m_nType;
    std::shared_ptr<Botan::RSA_PrivateKey> m_pRsaKey;
    CppsshBuffer m_PublicKeyBlob;
    CppsshBuffer m_SignatureBlob;
    // The certificate's public key, kept alongside; signing always uses the
    // file's private key.
    std::shared_ptr<Botan::Public_Key> m_pCertificateKey;
};

// The SSH name of a host-key algorithm (also "ssh-dss" for 0); empty for an
// unknown number.
AW_OS_EXPORT std::string SSH2HostKeyName(int32_t hostkey);
// Botan's padding name for the signatures of a host-key algorithm; empty for
// one that signs with no RSA key.
AW_OS_EXPORT std::string SSH2SignaturePadding(int32_t hostkey);
// The public key in a peer's blob, read as the host-key algorithm says;
// null when a field is missing, the name is not an RSA one, or the key is
// not RSA.
AW_OS_EXPORT std::unique_ptr<Botan::Public_Key> SSH2ReadPublicKeyBlob(int32_t hostkey,
                                                                      const CppsshBuffer& blob);
