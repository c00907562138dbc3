// The algorithms the SSH-2 library supports, their process-wide preference
// tables, the negotiation rule, and the random generator every transport
// shares.
//
// Each kind of algorithm has a table of rows (number, SSH name, name of the
// algorithm in Botan).  The order of a table is its preference order: it is
// the order of the name-list a transport offers and it decides the
// negotiation in both roles.
//
// Default order, chosen for today's peers:
//   key exchange  diffie-hellman-group-exchange-sha256, diffie-hellman-group-exchange-sha1
//   host key      rsa-sha2-256, rsa-sha2-512 (RFC 8332), ssh-rsa, x509v3-ssh-rsa,
//                 x509v3-sign-rsa
//   cipher        aes256-ctr
//   MAC           hmac-sha2-256, hmac-sha1 (hmac-md5 is not offered)
//   compression   none
// Current OpenSSH servers refuse SHA-1 host-key signatures and SHA-1 group
// exchange unless told otherwise, and MD5 MACs are long obsolete.  The
// setting AlgorithmOrder=classic in section [NimbSSH2] of the process's
// configuration file restores the classic lists instead (group exchange
// SHA-1 then SHA-256; ssh-rsa, x509v3-ssh-rsa, x509v3-sign-rsa;
// hmac-sha2-256, hmac-sha1, hmac-md5).
//
// Only the cipher and MAC tables change after they are built, through the
// preference statics of IAWNimbSSH2Manager, under one process-wide lock.  A
// transport takes a copy of all five tables under that lock when it is built
// (CppsshAlgoSet::Current) and offers and negotiates with that copy, so a
// preference change never races with a transport's reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <botan/rng.h>

#include "nimbbase/AWDefines.h"

class CppsshPacketReader;

// Algorithm numbers; the last value of each kind says that nothing was
// agreed.
enum kexMethods : int32_t {
    KEX_DH_GROUP1_SHA1 = 0,
    KEX_DH_GROUP14_SHA1 = 1,
    KEX_DH_GEX_SHA1 = 2,
    KEX_DH_GEX_SHA256 = 3,
    KEX_NONE_AGREED = 4,
};

enum hostkeyMethods : int32_t {
    HOSTKEY_SSH_DSS = 0,
    HOSTKEY_SSH_RSA = 1,
    HOSTKEY_X509V3_SSH_RSA = 2,
    HOSTKEY_X509V3_SIGN_RSA = 3,
    // RSA keys in the "ssh-rsa" blob, signed with SHA-2 (RFC 8332).
    HOSTKEY_RSA_SHA2_256 = 4,
    HOSTKEY_RSA_SHA2_512 = 5,
    HOSTKEY_NONE_AGREED = 6,
};

enum cryptoMethods : int32_t {
    CRYPTO_AES256_CTR = 0,
    CRYPTO_NONE_AGREED = 9,
};

enum macMethods : int32_t {
    MAC_HMAC_SHA256 = 1,
    MAC_HMAC_SHA1 = 2,
    MAC_HMAC_MD5 = 3,
    MAC_NONE_AGREED = 6,
};

enum compressionMethods : int32_t {
    COMPRESSION_NONE = 0,
    COMPRESSION_NONE_AGREED = 1,
};

template <class T>
struct CppsshAlgoRow {
    T id;
    std::string sshName;
    // Botan's name of the algorithm (of the hash, for a MAC; of the group,
    // for a key exchange); empty for compression.
    std::string libraryName;
};

// One kind's table.  Its operations take no lock: the process-wide tables are
// read through CppsshAlgoSet::Current() and changed through the preference
// statics, both under the preference lock.
template <class T>
class AW_OS_EXPORT CppsshAlgos {
public:
    typedef CppsshAlgoRow<T> Row;

    CppsshAlgos(T noneAgreed, std::initializer_list<Row> rows);
    CppsshAlgos(T noneAgreed, std::vector<Row> rows);
    virtual ~CppsshAlgos();

    // The library name of the first row with the id; empty when none has it.
    const std::string& FindLibraryName(T id) const;
    // The SSH name of the first row with the id; empty when none has it.
    const std::string& FindSshName(T id) const;
    // True and the id of the first row whose SSH name equals the name
    // (byte for byte); false, id untouched, when none does.
    bool FindId(const std::string& name, T& id) const;
    // The SSH names in table order joined by ","; written with a NUL to the
    // buffer when it is not null.  The result is the length without the NUL.
    size_t JoinNames(char* buffer) const;
    std::string JoinNames() const;
    // The first own row (in table order) whose SSH name the peer's list
    // holds; the list is cut at a NUL and its empty names are dropped.
    bool Agree(const std::string& peerList, std::string& agreed) const;
    // Swaps the first row named name with the table's first row.
    bool Prefer(const std::string& name);
    // A copy holding only the rows whose id the predicate accepts.
    CppsshAlgos Filter(const std::function<bool(T)>& keep) const;

    T GetNoneAgreed() const { return m_noneAgreed; }
    const std::vector<Row>& GetRows() const { return m_rows; }

private:
    T m_noneAgreed;
    std::vector<Row> m_rows;
};

// Reads the next name-list of a peer's KEXINIT and returns the number of the
// algorithm agreed, or the kind's none-agreed value when the list is missing
// or shares no name with the table.
template <class T>
AW_OS_EXPORT T NegotiateAlgorithm(CppsshPacketReader& reader, const CppsshAlgos<T>& table);

// A copy of the five tables, as one transport offers and negotiates them.
struct AW_OS_EXPORT CppsshAlgoSet {
    CppsshAlgos<kexMethods> kex;
    CppsshAlgos<hostkeyMethods> hostkey;
    CppsshAlgos<cryptoMethods> crypto;
    CppsshAlgos<macMethods> mac;
    CppsshAlgos<compressionMethods> compression;

    // The tables in the default order, or in the classic order.
    static CppsshAlgoSet MakeDefault();
    static CppsshAlgoSet MakeClassic();
    // A copy of the process-wide tables, taken under the preference lock.
    // The process-wide tables are built on first use, in the order that the
    // AlgorithmOrder setting names ("classic"; anything else is the default).
    static CppsshAlgoSet Current();
};

// The random generator of the whole library: serialised by its own lock,
// seeded from the operating system; every random byte of the library comes
// from it.
AW_OS_EXPORT Botan::RandomNumberGenerator& CppsshRng();
AW_OS_EXPORT std::shared_ptr<Botan::RandomNumberGenerator> CppsshSharedRng();
