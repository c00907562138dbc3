/*
 * Runs the Diffie-Hellman key exchanges for both roles: the group exchange, where the client asks
 * for a size range and the server picks a group, and the fixed-group exchange, where both sides
 * build the same named group in their constructors. CSSH2PacketCrypto::MakeDHKey creates each
 * side's ephemeral key in the caller's slot, and ComputeSecret later uses that slot, so the key
 * must be made first. Both roles then build the same exchange-hash input and store the resulting H
 * as the transport's session id. The server signs H with its host key and sends its reply and
 * NEWKEYS; the client checks that signature.
 */
#include "SSH2KeyExchange.h"

#include <botan/dl_group.h>
#include <botan/pubkey.h>

#include <vector>

#include "CppsshAlgos.h"
#include "SSH2PacketCrypto.h"
#include "SSH2ServerTransport.h"
#include "SSH2TransportBase.h"
#include "nimbbase/AWTrace.h"

namespace {

// The exchange-hash input of a group exchange (RFC 4419), client first.
void GexHashInput(CAWSSH2TransportBase* aT, bool aClient, const CppsshBuffer& aKS, uint32_t aMin,
                  uint32_t aN, uint32_t aMax, const Botan::BigInt& aP, const Botan::BigInt& aG,
                  const Botan::BigInt& aE, const Botan::BigInt& aF, const CppsshBuffer& aK,
                  CppsshBuffer& aOut) {
    // Both roles write the fields in one fixed order; aClient only decides which of own and peer
    // goes first, so client and server hash identical bytes. aK is written as a length-prefixed
    // field, as ComputeSecretBytes filled it.
    CppsshPacketWriter w(aOut);
    w.AddString(aClient ? aT->GetOwnVersion() : aT->GetPeerVersion());
    w.AddString(aClient ? aT->GetPeerVersion() : aT->GetOwnVersion());
    w.AddVectorField(aClient ? aT->GetOwnKexInit() : aT->GetPeerKexInit());
    w.AddVectorField(aClient ? aT->GetPeerKexInit() : aT->GetOwnKexInit());
    w.AddVectorField(aKS);
    // Client and server both pass the request exactly as the client sent it (the server stores it
    // before clamping), so the two hashes agree.
    w.AddInt(aMin);
    w.AddInt(aN);
    w.AddInt(aMax);
    w.AddBigInt(aP);
    w.AddBigInt(aG);
    w.AddBigInt(aE);
    w.AddBigInt(aF);
    w.AddVectorField(aK);
}

// The exchange-hash input of a fixed-group exchange (RFC 4253 section 8).
void GroupHashInput(CAWSSH2TransportBase* aT, bool aClient, const CppsshBuffer& aKS,
                    const Botan::BigInt& aE, const Botan::BigInt& aF, const CppsshBuffer& aK,
                    CppsshBuffer& aOut) {
    // The same layout as the group exchange, without the request sizes, p and g, which both sides
    // already know from the fixed group.
    CppsshPacketWriter w(aOut);
    w.AddString(aClient ? aT->GetOwnVersion() : aT->GetPeerVersion());
    w.AddString(aClient ? aT->GetPeerVersion() : aT->GetOwnVersion());
    w.AddVectorField(aClient ? aT->GetOwnKexInit() : aT->GetPeerKexInit());
    w.AddVectorField(aClient ? aT->GetPeerKexInit() : aT->GetOwnKexInit());
    w.AddVectorField(aKS);
    w.AddBigInt(aE);
    w.AddBigInt(aF);
    w.AddVectorField(aK);
}

// Converts through big-endian bytes. A zero BIGNUM gives an empty vector, which becomes BigInt 0.
Botan::BigInt BignumToBigInt(const BIGNUM* aNumber) {
    std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(aNumber)));
    BN_bn2bin(aNumber, bytes.data());
    return Botan::BigInt(bytes.data(), bytes.size());
}

// Both fixed-group constructors call this, so the group never goes on the wire.
void OakleyGroup2(Botan::BigInt& aP, Botan::BigInt& aG) {
    Botan::DL_Group group("modp/ietf/1024");
    aP = group.get_p();
    aG = group.get_g();
}

bool SendNewKeys(CAWSSH2TransportBase* aT) {
    // The NEWKEYS payload is the single message-type byte.
    CppsshBuffer payload(1, SSH2_MSG_NEWKEYS);
    return aT->SendPlainPacket(payload);
}

// The server's answer once it knows the shared secret: H over the exchange
// hash input becomes the session id, and the reply of type aReplyType (the
// host key, f and the host key's signature over H) goes out, followed by
// NEWKEYS.
bool SendServerReply(CAWSSH2ServerTransport* aT, uint8_t aReplyType, const CppsshBuffer& aKS,
                     const Botan::BigInt& aF, const CppsshBuffer& aHashInput, CppsshBuffer& aH) {
    // An empty H counts as a failure too, so neither the session id nor the signature is ever
    // built from nothing.
    if (!aT->GetCrypto().ComputeH(aH, aHashInput) || aH.empty()) {
        return false;
    }
    // The session id is set from this H before the host key signs it and before the reply goes
    // out.
    aT->SetSessionId(aH);
    CppsshBuffer signature;
    if (!aT->SignWithHostKey(aH, signature)) {
        return false;
    }
    CppsshBuffer payload;
    CppsshPacketWriter w(payload);
    w.AddByte(aReplyType);
    w.AddVectorField(aKS);
    w.AddBigInt(aF);
    w.AddVectorField(signature);
    bool sent = aT->SendPlainPacket(payload);
    sent = SendNewKeys(aT) || sent;
    return sent;
}

}  // namespace

bool CSSH2PacketCrypto::MakeDHKey(Botan::BigInt& aPublic,
                                  std::unique_ptr<Botan::DH_PrivateKey>& aSlot,
                                  const Botan::BigInt& aP, const Botan::BigInt& aG) const {
    // Refuses when the current algorithm set has no library name for the negotiated kex method, so
    // no key is made for a method it cannot handle.
    CppsshAlgoSet algos = CppsshAlgoSet::Current();
    if (algos.kex.FindLibraryName(static_cast<kexMethods>(GetKexMethod())).empty()) {
        return false;
    }
    try {
        Botan::DL_Group group(aP, aG);
        // A fresh random private key in the given group; its public value y is what goes on the
        // wire (e for the client, f for the server).
        std::unique_ptr<Botan::DH_PrivateKey> key(new Botan::DH_PrivateKey(CppsshRng(), group));
        aPublic = key->get_y();
        // The slot is replaced before y is checked, so a zero y returns false with the new key
        // already installed.
        aSlot = std::move(key);
        return !aPublic.is_zero();
    } catch (const std::exception& e) {
        // Any Botan exception, for example one raised for an unusable group, is traced and turned
        // into false.
        AW_FATAL_TRACE("CSSH2PacketCrypto::MakeDHKey: " << e.what());
        return false;
    }
}

bool CSSH2PacketCrypto::ComputeSecret(Botan::BigInt& aK,
                                      const std::unique_ptr<Botan::DH_PrivateKey>& aSlot,
                                      const Botan::BigInt& aPeer) const {
    // Without a prior MakeDHKey into this slot there is nothing to agree with.
    if (!aSlot) {
        return false;
    }
    // A peer value of 0, 1 or p - 1 (or beyond) would force a known secret.
    const Botan::BigInt& p = aSlot->group_p();
    // For example, with p = 23 only peer values 2 through 21 pass.
    if (aPeer <= 1 || aPeer >= p - 1) {
        return false;
    }
    try {
        // With the "Raw" KDF, derive_key yields the plain shared value g^xy mod p as bytes, with
        // no hashing.
        Botan::PK_Key_Agreement agreement(*aSlot, CppsshRng(), "Raw");
        std::vector<uint8_t> peer = Botan::BigInt::encode(aPeer);
        Botan::SymmetricKey secret = agreement.derive_key(0, peer.data(), peer.size(), "");
        if (secret.length() == 0) {
            return false;
        }
        // The bytes are read back as an unsigned big-endian number, so leading zero bytes do not
        // change K.
        aK = Botan::BigInt(secret.begin(), secret.length());
        return true;
    } catch (const std::exception& e) {
        AW_FATAL_TRACE("CSSH2PacketCrypto::ComputeSecret: " << e.what());
        return false;
    }
}

bool CSSH2PacketCrypto::ComputeSecretBytes(CppsshBuffer& aK,
                                           const std::unique_ptr<Botan::DH_PrivateKey>& aSlot,
                                           const Botan::BigInt& aPeer) const {
    Botan::BigInt k;
    if (!ComputeSecret(k, aSlot, aPeer)) {
        return false;
    }
    // Callers hash these bytes as K, so both roles must get K through this same conversion.
    BigIntToMpintBytes(aK, k);
    return true;
}

CSSHKexBase::~CSSHKexBase() = default;

// ---------------------------------------------------------------------------
// Group exchange, client

CSSH2DHGexClient::CSSH2DHGexClient(CAWSSH2TransportBase* aTransport) : m_pTransport(aTransport) {}

bool CSSH2DHGexClient::SendRequest() {
    CppsshBuffer payload;
    CppsshPacketWriter w(payload);
    // The fields follow the message byte in RFC 4419 order: min, preferred, max, using the member
    // defaults.
    w.AddByte(SSH2_MSG_KEX_DH_GEX_REQUEST);
    w.AddInt(m_nMin);
    w.AddInt(m_nN);
    w.AddInt(m_nMax);
    return m_pTransport->SendPlainPacket(payload);
}

bool CSSH2DHGexClient::OnGroup(const CppsshBuffer& aPacket) {
    // Cleared first so that a rejected group leaves no stale p, g or e behind for OnReply's hash.
    m_P = 0;
    m_G = 0;
    m_E = 0;
    CppsshPacketReader reader(aPacket);
    reader.SkipHeader();
    Botan::BigInt p;
    Botan::BigInt g;
    if (!reader.GetBigInt(p) || !reader.GetBigInt(g)) {
        return false;
    }
    // The group is held to what was asked for: a server that offers a
    // smaller (or an absurdly large) group is refused.
    size_t bits = p.bits();
    // For example, with the defaults a 1024-bit p is refused because it is below 2048.
    if (bits < m_nMin || bits > m_nMax) {
        AW_FATAL_TRACE("CSSH2DHGexClient server offered a "
                       << static_cast<uint64_t>(bits) << "-bit group outside " << m_nMin << ".."
                       << m_nMax);
        return false;
    }
    // A generator must lie in 2..p-2; 0, 1 and p-1 would make the shared secret predictable.
    if (g <= 1 || g >= p - 1) {
        return false;
    }
    m_P = p;
    m_G = g;
    // e is made now, and its private half waits in m_pKey until OnReply derives the secret.
    if (!m_pTransport->GetCrypto().MakeDHKey(m_E, m_pKey, m_P, m_G)) {
        return false;
    }
    CppsshBuffer payload;
    CppsshPacketWriter w(payload);
    w.AddByte(SSH2_MSG_KEX_DH_GEX_INIT);
    w.AddBigInt(m_E);
    return m_pTransport->SendPlainPacket(payload);
}

bool CSSH2DHGexClient::OnReply(const CppsshBuffer& aPacket) {
    CppsshPacketReader reader(aPacket);
    reader.SkipHeader();
    Botan::BigInt f;
    // Read in the reply's order: host key blob K_S, the server's f, then the signature over H.
    if (!reader.GetVectorField(m_KS) || !reader.GetBigInt(f) ||
        !reader.GetVectorField(m_Signature)) {
        return false;
    }
    if (!m_pTransport->GetCrypto().ComputeSecretBytes(m_K, m_pKey, f)) {
        return false;
    }
    CppsshBuffer input;
    // The client hashes its own request values and the group it accepted in OnGroup.
    GexHashInput(m_pTransport, true, m_KS, m_nMin, m_nN, m_nMax, m_P, m_G, m_E, f, m_K, input);
    if (!m_pTransport->GetCrypto().ComputeH(m_H, input) || m_H.empty()) {
        return false;
    }
    // The session id is set before the signature is checked; a failed check makes OnReply return
    // false.
    m_pTransport->SetSessionId(m_H);
    if (!m_pTransport->GetCrypto().VerifyHostKeySignature(m_KS, m_Signature, m_H)) {
        AW_FATAL_TRACE(
            "CSSH2DHGexClient the server's signature over the exchange hash "
            "does not verify");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Group exchange, server

CSSH2DHGexServer::CSSH2DHGexServer(CAWSSH2ServerTransport* aTransport) : m_pTransport(aTransport) {}

bool CSSH2DHGexServer::OnRequest(const CppsshBuffer& aPacket) {
    CppsshPacketReader reader(aPacket);
    reader.SkipHeader();
    uint32_t min = reader.GetInt();
    uint32_t n = reader.GetInt();
    uint32_t max = reader.GetInt();
    // A truncated request fails here, before any member changes.
    if (reader.IsFailed()) {
        return false;
    }
    // The raw values are kept because the exchange hash must contain what the client actually
    // sent, not the clamped values.
    m_nMin = min;
    m_nN = n;
    m_nMax = max;
    // The request is clamped to 2048..8192. Example: 1024/1536/2048 gives minC 2048, nC 1536, maxC
    // 2048; since nC < minC it is refused. 2048/4096/16384 gives 2048/4096/8192 and is accepted.
    uint32_t maxC = std::min<uint32_t>(max, SSH2_GEX_MAX);
    uint32_t minC = std::max<uint32_t>(min, SSH2_GEX_MIN);
    uint32_t nC = std::min<uint32_t>(n, SSH2_GEX_MAX);
    if (!(maxC >= minC && nC >= minC && maxC >= nC && maxC > 2047)) {
        AW_FATAL_TRACE("CSSH2DHGexServer group request " << min << "/" << n << "/" << max
                                                         << " refused");
        return false;
    }
    CSSH2DHGroupPtr group =
        ChooseDHGroup(static_cast<int>(minC), static_cast<int>(nC), static_cast<int>(maxC));
    if (!group) {
        return false;
    }
    m_pGroup = std::move(group);
    // The group object keeps ownership of its BIGNUMs; p and g are copied into Botan form for the
    // key and the hash.
    m_P = BignumToBigInt(m_pGroup->GetP());
    m_G = BignumToBigInt(m_pGroup->GetG());
    // f is made at request time, before the client's e arrives, and is sent later in the reply
    // from OnInit.
    if (!m_pTransport->GetCrypto().MakeDHKey(m_F, m_pKey, m_P, m_G)) {
        return false;
    }
    CppsshBuffer payload;
    CppsshPacketWriter w(payload);
    w.AddByte(SSH2_MSG_KEX_DH_GEX_GROUP);
    w.AddBigInt(m_P);
    w.AddBigInt(m_G);
    m_pTransport->SendPlainPacket(payload);
    return true;
}

bool CSSH2DHGexServer::OnInit(const CppsshBuffer& aPacket) {
    CppsshPacketReader reader(aPacket);
    reader.SkipHeader();
    Botan::BigInt e;
    if (!reader.GetBigInt(e)) {
        return false;
    }
    // K_S is loaded only here, just before it goes into the hash and the reply.
    if (!m_pTransport->LoadHostKey(m_KS)) {
        return false;
    }
    if (!m_pTransport->GetCrypto().ComputeSecretBytes(m_K, m_pKey, e)) {
        return false;
    }
    CppsshBuffer input;
    // aClient is false, so the peer's version and KEXINIT are placed first, matching the client's
    // hash.
    GexHashInput(m_pTransport, false, m_KS, m_nMin, m_nN, m_nMax, m_P, m_G, e, m_F, m_K, input);
    return SendServerReply(m_pTransport, SSH2_MSG_KEX_DH_GEX_REPLY, m_KS, m_F, input, m_H);
}

bool CSSH2DHGexServer::OnNewKeys() {
    // The server's own NEWKEYS already went out in SendServerReply; this only installs the new
    // keys once the client's NEWKEYS arrives.
    return m_pTransport->GetCrypto().MakeNewKeysServer();
}

// ---------------------------------------------------------------------------
// Fixed group

CSSH2DHGroupClient::CSSH2DHGroupClient(CAWSSH2TransportBase* aTransport)
    : m_pTransport(aTransport) {
    // p and g are fixed at construction, so SendInit needs no message from the server first.
    OakleyGroup2(m_P, m_G);
}

bool CSSH2DHGroupClient::SendInit() {
    if (!m_pTransport->GetCrypto().MakeDHKey(m_E, m_pKey, m_P, m_G)) {
        return false;
    }
    CppsshBuffer payload;
    CppsshPacketWriter w(payload);
    w.AddByte(SSH2_MSG_KEXDH_INIT);
    w.AddBigInt(m_E);
    return m_pTransport->SendPlainPacket(payload);
}

bool CSSH2DHGroupClient::OnReply(const CppsshBuffer& aPacket) {
    CppsshPacketReader reader(aPacket);
    reader.SkipHeader();
    // Read in the reply's order: K_S, f, then the signature over H.
    if (!reader.GetVectorField(m_KS) || !reader.GetBigInt(m_F) ||
        !reader.GetVectorField(m_Signature)) {
        return false;
    }
    if (!m_pTransport->GetCrypto().ComputeSecretBytes(m_K, m_pKey, m_F)) {
        return false;
    }
    CppsshBuffer input;
    GroupHashInput(m_pTransport, true, m_KS, m_E, m_F, m_K, input);
    if (!m_pTransport->GetCrypto().ComputeH(m_H, input) || m_H.empty()) {
        return false;
    }
    m_pTransport->SetSessionId(m_H);
    // The verification result is the result of the whole reply.
    return m_pTransport->GetCrypto().VerifyHostKeySignature(m_KS, m_Signature, m_H);
}

bool CSSH2DHGroupClient::OnNewKeys() {
    // The client answers the server's NEWKEYS with its own, and only then switches to the new
    // keys.
    if (!SendNewKeys(m_pTransport)) {
        return false;
    }
    return m_pTransport->GetCrypto().MakeNewKeysClient();
}

CSSH2DHGroupServer::CSSH2DHGroupServer(CAWSSH2ServerTransport* aTransport)
    : m_pTransport(aTransport) {
    OakleyGroup2(m_P, m_G);
}

bool CSSH2DHGroupServer::OnInit(const CppsshBuffer& aPacket) {
    // Cleared so that a failed read leaves no earlier e in place.
    m_E = 0;
    CppsshPacketReader reader(aPacket);
    reader.SkipHeader();
    if (!reader.GetBigInt(m_E)) {
        return false;
    }
    if (!m_pTransport->LoadHostKey(m_KS)) {
        return false;
    }
    // In the fixed group, the server's key is made only when INIT arrives, because no earlier
    // message exists.
    if (!m_pTransport->GetCrypto().MakeDHKey(m_F, m_pKey, m_P, m_G)) {
        return false;
    }
    if (!m_pTransport->GetCrypto().ComputeSecretBytes(m_K, m_pKey, m_E)) {
        return false;
    }
    CppsshBuffer input;
    GroupHashInput(m_pTransport, false, m_KS, m_E, m_F, m_K, input);
    return SendServerReply(m_pTransport, SSH2_MSG_KEXDH_REPLY, m_KS, m_F, input, m_H);
}

bool CSSH2DHGroupServer::OnNewKeys() {
    return m_pTransport->GetCrypto().MakeNewKeysServer();
}
