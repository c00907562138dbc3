// The server's choice of a Diffie-Hellman group for a group exchange: the
// groups of an OpenSSH moduli file, with built-in fallback groups for when
// the file is missing or has no fitting line.  Numbers are OpenSSL BIGNUMs.
#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <memory>

#include "nimbbase/AWDefines.h"
#include "nimbbase/AWString.h"

// One group: modulus p and generator g, owned and wiped when freed.
class AW_OS_EXPORT CSSH2DHGroup {
public:
    // Takes over both numbers.
    CSSH2DHGroup(BIGNUM* aP, BIGNUM* aG) : m_pP(aP), m_pG(aG) {}
    ~CSSH2DHGroup();
    CSSH2DHGroup(const CSSH2DHGroup&) = delete;
    CSSH2DHGroup& operator=(const CSSH2DHGroup&) = delete;

    const BIGNUM* GetP() const { return m_pP; }
    const BIGNUM* GetG() const { return m_pG; }
    int GetBits() const { return BN_num_bits(m_pP); }

private:
    BIGNUM* m_pP;
    BIGNUM* m_pG;
};

typedef std::unique_ptr<CSSH2DHGroup> CSSH2DHGroupPtr;

// One parsed line of a moduli file; its numbers are owned until handed on.
struct AW_OS_EXPORT SSH2ModuliEntry {
    int32_t size = 0;  // bits of the modulus
    BIGNUM* g = nullptr;
    BIGNUM* p = nullptr;
    void Free();
};

// The moduli file that ChooseDHGroup reads, a process-wide setting;
// "/etc/ssh/moduli" unless set.
AW_OS_EXPORT void SSH2SetModuliFile(const CAWString& aPath);
AW_OS_EXPORT CAWString SSH2GetModuliFile();

// The group for a request of min <= wanted <= max bits: from the moduli
// file, else the fallback for max.  Null only when no group can be made.
AW_OS_EXPORT CSSH2DHGroupPtr ChooseDHGroup(int aMin, int aWanted, int aMax);
// The RFC 3526 group for max: 2048 bits below 3072, 4096 below 6144, else
// 8192; generator 2.
AW_OS_EXPORT CSSH2DHGroupPtr FallbackDHGroup(int aMax);
// Takes over g and p; null (both still the caller's) when memory runs out.
AW_OS_EXPORT CSSH2DHGroupPtr NewDHGroup(BIGNUM* aG, BIGNUM* aP);
AW_OS_EXPORT CSSH2DHGroupPtr NewDHGroupFromHex(const char* aGenerator, const char* aModulus);

// One line of the OpenSSH moduli format (time type tests tries size
// generator modulus): true with the entry filled for a usable safe-prime
// line; false, with nothing kept, for comments, blank and bad lines.  The
// line is cut up in place.
AW_OS_EXPORT bool ParseModuliLine(char* aLine, SSH2ModuliEntry& aEntry);
// The first field of a line: see the moduli format; the cursor moves past
// it and becomes null at the end of the text.
AW_OS_EXPORT char* NextModuliToken(char** aCursor);
// Decimal text within [lowest, highest]; 0 and an error text ("invalid",
// "too small", "too large") otherwise, else a null error text.
AW_OS_EXPORT long long ParseBoundedNumber(const char* aText, long long aLowest, long long aHighest,
                                          const char** aError);
