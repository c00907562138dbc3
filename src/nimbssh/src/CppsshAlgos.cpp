/*
 * Implements the algorithm tables: lookup by id or SSH name, name-list joining, negotiation
 * against a peer's list, preference swaps and filtering, together with the process-wide set of
 * five tables and the shared random generator. Globals() builds the process-wide set on first use,
 * picking the classic or default order from the configuration. Every read or change of that set
 * goes through the one mutex in GlobalAlgos. NegotiateAlgorithm reads one name-list from a packet
 * reader and maps the agreed SSH name back to its enum value through Agree and then FindId.
 */
#include "CppsshAlgos.h"

#include <cstring>
#include <exception>

#include <botan/auto_rng.h>

#include "AWNimbSSH2Manager.h"
#include "CppsshPacket.h"
#include "nimbbase/AWConfig.h"
#include "nimbbase/AWString.h"

namespace {

// A static empty string lets the Find* lookups return a reference that outlives the call when no
// row matches; returning a temporary would leave the caller with a dangling reference.
const std::string& EmptyName() {
    static const std::string empty;
    return empty;
}

}  // namespace

// ---------------------------------------------------------------------------
// CppsshAlgos

template <class T>
CppsshAlgos<T>::CppsshAlgos(T noneAgreed, std::initializer_list<Row> rows)
    : m_noneAgreed(noneAgreed), m_rows(rows) {}

template <class T>
CppsshAlgos<T>::CppsshAlgos(T noneAgreed, std::vector<Row> rows)
    : m_noneAgreed(noneAgreed), m_rows(std::move(rows)) {}

template <class T>
CppsshAlgos<T>::~CppsshAlgos() {}

template <class T>
const std::string& CppsshAlgos<T>::FindLibraryName(T id) const {
    // Linear scan in table order; if two rows share an id, the earlier row wins.
    for (const Row& row : m_rows) {
        if (row.id == id) {
            return row.libraryName;
        }
    }
    return EmptyName();
}

template <class T>
const std::string& CppsshAlgos<T>::FindSshName(T id) const {
    for (const Row& row : m_rows) {
        if (row.id == id) {
            return row.sshName;
        }
    }
    return EmptyName();
}

template <class T>
bool CppsshAlgos<T>::FindId(const std::string& name, T& id) const {
    for (const Row& row : m_rows) {
        if (row.sshName == name) {
            id = row.id;
            return true;
        }
    }
    return false;
}

template <class T>
std::string CppsshAlgos<T>::JoinNames() const {
    // A comma goes before every name but the first. For example, rows hmac-sha2-256 and hmac-sha1
    // give "hmac-sha2-256,hmac-sha1", which is 23 characters; an empty table gives an empty
    // string.
    std::string joined;
    for (const Row& row : m_rows) {
        if (!joined.empty()) {
            joined += ',';
        }
        joined += row.sshName;
    }
    return joined;
}

template <class T>
size_t CppsshAlgos<T>::JoinNames(char* buffer) const {
    std::string joined = JoinNames();
    if (buffer != nullptr) {
        // Copies size() + 1 bytes so the terminating NUL is included; with the 23-character list
        // above the buffer must hold 24 bytes.
        memcpy(buffer, joined.c_str(), joined.size() + 1);
    }
    return joined.size();
}

template <class T>
bool CppsshAlgos<T>::Agree(const std::string& peerList, std::string& agreed) const {
    // Anything after an embedded NUL in the peer's list is ignored; when there is no NUL, find
    // gives npos and substr keeps the whole string.
    std::string list = peerList.substr(0, peerList.find('\0'));
    std::vector<std::string> names;
    size_t start = 0;
    // The loop runs while start <= size so the last name is taken, and comma > start drops empty
    // names, so "a,,b," yields a and b. For "aes128-ctr,aes256-ctr": the comma at 10 gives
    // aes128-ctr; start becomes 11; no further comma, so comma = 21 gives aes256-ctr; start
    // becomes 22 and the loop ends.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) {
            comma = list.size();
        }
        if (comma > start) {
            names.push_back(list.substr(start, comma - start));
        }
        start = comma + 1;
    }
    // Our own table order is the outer loop, so our preference decides, not the order of the
    // peer's list. With aes256-ctr first here and a peer offering "aes128-ctr,aes256-ctr",
    // aes256-ctr is agreed.
    for (const Row& row : m_rows) {
        for (const std::string& name : names) {
            if (name == row.sshName) {
                agreed = row.sshName;
                return true;
            }
        }
    }
    return false;
}

template <class T>
bool CppsshAlgos<T>::Prefer(const std::string& name) {
    // This is a swap, not a rotation: with rows A, B, C, preferring C gives C, B, A. Preferring
    // the row that is already first swaps it with itself and still returns true.
    for (size_t i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].sshName == name) {
            std::swap(m_rows[0], m_rows[i]);
            return true;
        }
    }
    return false;
}

template <class T>
CppsshAlgos<T> CppsshAlgos<T>::Filter(const std::function<bool(T)>& keep) const {
    // The copy keeps the source's row order and none-agreed value. A predicate that rejects every
    // row gives an empty table, against which Agree always fails.
    std::vector<Row> kept;
    for (const Row& row : m_rows) {
        if (keep(row.id)) {
            kept.push_back(row);
        }
    }
    return CppsshAlgos<T>(m_noneAgreed, std::move(kept));
}

template <class T>
T NegotiateAlgorithm(CppsshPacketReader& reader, const CppsshAlgos<T>& table) {
    std::string peerList;
    std::string agreed;
    // Three failures give none-agreed: a missing or overlong string (GetString also marks the
    // reader failed), no name in common, or an agreed name that FindId cannot map.
    T id = table.GetNoneAgreed();
    if (!reader.GetString(peerList) || !table.Agree(peerList, agreed) ||
        !table.FindId(agreed, id)) {
        return table.GetNoneAgreed();
    }
    return id;
}

// The template members are defined only in this file, so each kind used elsewhere must be
// instantiated here for callers to link.
template class CppsshAlgos<kexMethods>;
template class CppsshAlgos<hostkeyMethods>;
template class CppsshAlgos<cryptoMethods>;
template class CppsshAlgos<macMethods>;
template class CppsshAlgos<compressionMethods>;
template kexMethods NegotiateAlgorithm(CppsshPacketReader&, const CppsshAlgos<kexMethods>&);
template hostkeyMethods NegotiateAlgorithm(CppsshPacketReader&, const CppsshAlgos<hostkeyMethods>&);
template cryptoMethods NegotiateAlgorithm(CppsshPacketReader&, const CppsshAlgos<cryptoMethods>&);
template macMethods NegotiateAlgorithm(CppsshPacketReader&, const CppsshAlgos<macMethods>&);
template compressionMethods NegotiateAlgorithm(CppsshPacketReader&,
                                               const CppsshAlgos<compressionMethods>&);

// ---------------------------------------------------------------------------
// The tables

namespace {

// Both orders share this one-row cipher table, so setPreferredCipher succeeds only for
// "aes256-ctr".
CppsshAlgos<cryptoMethods> CipherTable() {
    return CppsshAlgos<cryptoMethods>(CRYPTO_NONE_AGREED,
                                      {{CRYPTO_AES256_CTR, "aes256-ctr", "AES-256"}});
}

// Compression offers only "none", whose library name is empty.
CppsshAlgos<compressionMethods> CompressionTable() {
    return CppsshAlgos<compressionMethods>(COMPRESSION_NONE_AGREED,
                                           {{COMPRESSION_NONE, "none", ""}});
}

// The process-wide tables and the lock of the preference operations.
struct GlobalAlgos {
    // Guards set for Current and the four preference statics; it is held only for the copy, the
    // join or the swap.
    std::mutex lock;
    CppsshAlgoSet set;

    // The configuration is read once, at first construction, so later edits to the file do not
    // reorder the tables of a running process.
    GlobalAlgos() : set(Choose()) {}

    static CppsshAlgoSet Choose() {
        // The configuration file's path is known once the process paths are.
        InitProcessPaths();
        // Only the exact value "classic" selects the classic order; an absent key or any other
        // text gives the default order.
        CAWString order = CAWConfigInitFile().GetStringParam("NimbSSH2", "AlgorithmOrder", "");
        if (order == "classic") {
            return CppsshAlgoSet::MakeClassic();
        }
        return CppsshAlgoSet::MakeDefault();
    }
};

// A function-local static, so the tables are built on the first call, after the process paths are
// known; under the C++11 rule, concurrent first callers wait for a single construction.
GlobalAlgos& Globals() {
    static GlobalAlgos globals;
    return globals;
}

}  // namespace

// The SHA-2 variants lead each list, so they are agreed whenever the peer also lists them; both
// group-exchange rows name the same Botan group.
CppsshAlgoSet CppsshAlgoSet::MakeDefault() {
    return CppsshAlgoSet{
        CppsshAlgos<kexMethods>(
            KEX_NONE_AGREED,
            {{KEX_DH_GEX_SHA256, "diffie-hellman-group-exchange-sha256", "modp/ietf/1024"},
             {KEX_DH_GEX_SHA1, "diffie-hellman-group-exchange-sha1", "modp/ietf/1024"}}),
        CppsshAlgos<hostkeyMethods>(
            HOSTKEY_NONE_AGREED, {{HOSTKEY_RSA_SHA2_256, "rsa-sha2-256", "rsa-sha2-256"},
                                  {HOSTKEY_RSA_SHA2_512, "rsa-sha2-512", "rsa-sha2-512"},
                                  {HOSTKEY_SSH_RSA, "ssh-rsa", "ssh-rsa"},
                                  {HOSTKEY_X509V3_SSH_RSA, "x509v3-ssh-rsa", "x509v3-ssh-rsa"},
                                  {HOSTKEY_X509V3_SIGN_RSA, "x509v3-sign-rsa", "x509v3-sign-rsa"}}),
        CipherTable(),
        CppsshAlgos<macMethods>(MAC_NONE_AGREED, {{MAC_HMAC_SHA256, "hmac-sha2-256", "SHA-256"},
                                                  {MAC_HMAC_SHA1, "hmac-sha1", "SHA-1"}}),
        CompressionTable()};
}

// The same kinds as the default, but key exchange puts SHA-1 first, the host-key table has no
// rsa-sha2 rows, and hmac-md5 is added at the end of the MACs.
CppsshAlgoSet CppsshAlgoSet::MakeClassic() {
    return CppsshAlgoSet{
        CppsshAlgos<kexMethods>(
            KEX_NONE_AGREED,
            {{KEX_DH_GEX_SHA1, "diffie-hellman-group-exchange-sha1", "modp/ietf/1024"},
             {KEX_DH_GEX_SHA256, "diffie-hellman-group-exchange-sha256", "modp/ietf/1024"}}),
        CppsshAlgos<hostkeyMethods>(
            HOSTKEY_NONE_AGREED, {{HOSTKEY_SSH_RSA, "ssh-rsa", "ssh-rsa"},
                                  {HOSTKEY_X509V3_SSH_RSA, "x509v3-ssh-rsa", "x509v3-ssh-rsa"},
                                  {HOSTKEY_X509V3_SIGN_RSA, "x509v3-sign-rsa", "x509v3-sign-rsa"}}),
        CipherTable(),
        CppsshAlgos<macMethods>(MAC_NONE_AGREED, {{MAC_HMAC_SHA256, "hmac-sha2-256", "SHA-256"},
                                                  {MAC_HMAC_SHA1, "hmac-sha1", "SHA-1"},
                                                  {MAC_HMAC_MD5, "hmac-md5", "MD5"}}),
        CompressionTable()};
}

CppsshAlgoSet CppsshAlgoSet::Current() {
    GlobalAlgos& g = Globals();
    // A full copy is returned under the lock, so a transport's tables stay fixed even if a
    // preference static swaps rows afterwards.
    std::lock_guard<std::mutex> guard(g.lock);
    return g.set;
}

// ---------------------------------------------------------------------------
// The preference statics

size_t IAWNimbSSH2Manager::getSupportedCiphers(char* buffer) {
    GlobalAlgos& g = Globals();
    std::lock_guard<std::mutex> guard(g.lock);
    // A swap never changes which names the table holds, so the length learned from a null call
    // stays valid for the later call with a buffer.
    return g.set.crypto.JoinNames(buffer);
}

size_t IAWNimbSSH2Manager::getSupportedHmacs(char* buffer) {
    GlobalAlgos& g = Globals();
    std::lock_guard<std::mutex> guard(g.lock);
    return g.set.mac.JoinNames(buffer);
}

bool IAWNimbSSH2Manager::setPreferredCipher(const char* name) {
    // A null name is refused before the lock is taken; otherwise the pointer is converted to
    // std::string for Prefer.
    if (name == nullptr) {
        return false;
    }
    GlobalAlgos& g = Globals();
    std::lock_guard<std::mutex> guard(g.lock);
    return g.set.crypto.Prefer(name);
}

bool IAWNimbSSH2Manager::setPreferredHmac(const char* name) {
    if (name == nullptr) {
        return false;
    }
    GlobalAlgos& g = Globals();
    std::lock_guard<std::mutex> guard(g.lock);
    return g.set.mac.Prefer(name);
}

// ---------------------------------------------------------------------------
// The shared random generator

std::shared_ptr<Botan::RandomNumberGenerator> CppsshSharedRng() {
    // Built on first use; the reseed interval is 1024 requests.
    static std::shared_ptr<Botan::RandomNumberGenerator> rng =
        std::make_shared<Botan::Serialized_RNG>(new Botan::AutoSeeded_RNG(1024));
    // Every caller shares the one generator built on first use; Serialized_RNG takes its own lock
    // for each request.
    return rng;
}

Botan::RandomNumberGenerator& CppsshRng() {
    // The reference is bound once; the static shared_ptr in CppsshSharedRng keeps the generator
    // alive for the rest of the process.
    static Botan::RandomNumberGenerator& rng = *CppsshSharedRng();
    return rng;
}
