/*
 * Chooses the Diffie-Hellman group that a group-exchange server offers. ChooseDHGroup reads the
 * configured moduli file twice: first it finds the best size within the client's bounds and counts
 * the lines of that size, then it rereads the file to take one of those lines. When the file
 * cannot be opened or no line fits, a built-in group sized by the maximum is used instead. Each
 * line is checked by ParseModuliLine, using NextModuliToken and ParseBoundedNumber. The file path
 * is shared by the whole process and guarded by one mutex, and each group object frees and clears
 * its two BIGNUMs when destroyed.
 */
#include "SSH2Moduli.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// RFC 3526 group 14, 2048 bits.
const char* const kGroup14Modulus =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF";

// RFC 3526 group 16, 4096 bits.
const char* const kGroup16Modulus =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33"
    "A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864"
    "D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
    "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A92108011A723C12A787E6D7"
    "88719A10BDBA5B2699C327186AF4E23C1A946834B6150BDA2583E9CA2AD44CE8"
    "DBBBC2DB04DE8EF92E8EFC141FBECAA6287C59474E6BC05D99B2964FA090C3A2"
    "233BA186515BE7ED1F612970CEE2D7AFB81BDD762170481CD0069127D5B05AA9"
    "93B4EA988D8FDDC186FFB7DC90A6C08F4DF435C934063199FFFFFFFFFFFFFFFF";

// RFC 3526 group 18, 8192 bits.
const char* const kGroup18Modulus =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33"
    "A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864"
    "D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
    "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A92108011A723C12A787E6D7"
    "88719A10BDBA5B2699C327186AF4E23C1A946834B6150BDA2583E9CA2AD44CE8"
    "DBBBC2DB04DE8EF92E8EFC141FBECAA6287C59474E6BC05D99B2964FA090C3A2"
    "233BA186515BE7ED1F612970CEE2D7AFB81BDD762170481CD0069127D5B05AA9"
    "93B4EA988D8FDDC186FFB7DC90A6C08F4DF435C93402849236C3FAB4D27C7026"
    "C1D4DCB2602646DEC9751E763DBA37BDF8FF9406AD9E530EE5DB382F413001AE"
    "B06A53ED9027D831179727B0865A8918DA3EDBEBCF9B14ED44CE6CBACED4BB1B"
    "DB7F1447E6CC254B332051512BD7AF426FB8F401378CD2BF5983CA01C64B92EC"
    "F032EA15D1721D03F482D7CE6E74FEF6D55E702F46980C82B5A84031900B1C9E"
    "59E7C97FBEC7E8F323A97A7E36CC88BE0F1D45B7FF585AC54BD407B22B4154AA"
    "CC8F6D7EBF48E1D814CC5ED20F8037E0A79715EEF29BE32806A1D58BB7C5DA76"
    "F550AA3D8A1FBFF0EB19CCB1A313D55CDA56C9EC2EF29632387FE8D76E3C0468"
    "043E8F663F4860EE12BF2D5B0B7474D6E694F91E6DBE115974A3926F12FEE5E4"
    "38777CB6A932DF8CD8BEC4D073B931BA3BC832B68D9DD300741FA7BF8AFC47ED"
    "2576F6936BA424663AAB639C5AE4F5683423B4742BF1C978238F16CBE39D652D"
    "E3FDB8BEFC848AD922222E04A4037C0713EB57A81A23F0C73473FC646CEA306B"
    "4BCBC8862F8385DDFA9D4B7FA2C087E879683303ED5BDD3A062B3CF5B3A278A6"
    "6D2A13F83F44F82DDF310EE074AB6A364597E899A0255DC164F31CC50846851D"
    "F9AB48195DED7EA1B1D510BD7EE74D73FAF36BC31ECFA268359046F4EB879F92"
    "4009438B481C6CD7889A002ED5EE382BC9190DA6FC026E479558E4475677E9AA"
    "9E3050E2765694DFC81F56E880B96E7160C980DD98EDD3DFFFFFFFFFFFFFFFFF";
// Function-local statics are initialised on first use, so the lock and the path exist before any
// caller needs them.
std::mutex& ModuliLock() {
    static std::mutex s_lock;
    return s_lock;
}

CAWString& ModuliPath() {
    static CAWString s_path("/etc/ssh/moduli");
    return s_path;
}

// Fields of a moduli line: a safe prime whose primality tests ran.
const long long kModuliTypeSafe = 2;
const long long kModuliTestsUntested = 0x01;

}  // namespace

// The group owns both numbers it was constructed with, and clears them as it frees them.
CSSH2DHGroup::~CSSH2DHGroup() {
    BN_clear_free(m_pP);
    BN_clear_free(m_pG);
}

void SSH2ModuliEntry::Free() {
    BN_clear_free(g);
    BN_clear_free(p);
    // The pointers are nulled, so calling Free a second time frees nothing again.
    g = nullptr;
    p = nullptr;
}

void SSH2SetModuliFile(const CAWString& aPath) {
    std::lock_guard<std::mutex> guard(ModuliLock());
    ModuliPath() = aPath;
}

CAWString SSH2GetModuliFile() {
    std::lock_guard<std::mutex> guard(ModuliLock());
    return ModuliPath();
}

// Returns 0 and sets *aError on every failure, so callers must test aError, because 0 can also be
// a valid value. Example: "6" with range 0..5 gives "too large", and "5x" gives "invalid".
long long ParseBoundedNumber(const char* aText, long long aLowest, long long aHighest,
                             const char** aError) {
    *aError = nullptr;
    if (aLowest > aHighest || !aText) {
        *aError = "invalid";
        return 0;
    }
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(aText, &end, 10);
    // The whole text must be digits in base 10; an empty string or trailing characters are
    // invalid.
    if (end == aText || *end != '\0') {
        *aError = "invalid";
        return 0;
    }
    // strtoll clamps overflow to LLONG_MIN or LLONG_MAX and sets ERANGE; this check and the one
    // below catch it.
    if ((value == LLONG_MIN && errno == ERANGE) || value < aLowest) {
        *aError = "too small";
        return 0;
    }
    if ((value == LLONG_MAX && errno == ERANGE) || value > aHighest) {
        *aError = "too large";
        return 0;
    }
    return value;
}

// Cuts the next token in place and advances *aCursor past it. A token ends at whitespace, at '=',
// or, when quoted, at the closing quote. After an unquoted token, one '=' with the spaces around
// it is skipped. Example: "key = value" returns "key" and leaves the cursor at "value".
char* NextModuliToken(char** aCursor) {
    static const char kWhite[] = " \t\r\n";
    char* token = *aCursor;
    if (!token) {
        return nullptr;
    }
    char* at = token + std::strcspn(token, " \t\r\n\"=");
    // This is the last token on the line; a null cursor tells the caller nothing follows.
    if (*at == '\0') {
        *aCursor = nullptr;
        return token;
    }
    if (*at == '"') {
        // The quote goes; the token runs on to the next quote.
        std::memmove(at, at + 1, std::strlen(at + 1) + 1);
        at = std::strchr(at, '"');
        // An unclosed quote yields no token and ends the scan.
        if (!at) {
            *aCursor = nullptr;
            return nullptr;
        }
        *at = '\0';
        *aCursor = at + 1 + std::strspn(at + 1, kWhite);
        return token;
    }
    bool equals = *at == '=';
    *at = '\0';
    at += 1 + std::strspn(at + 1, kWhite);
    if (*at == '=' && !equals) {
        at += 1 + std::strspn(at + 1, kWhite);
    }
    *aCursor = at;
    return token;
}

bool ParseModuliLine(char* aLine, SSH2ModuliEntry& aEntry) {
    aEntry = SSH2ModuliEntry();
    char* cursor = aLine;
    char* field = NextModuliToken(&cursor);
    // Leading whitespace makes the first token empty, so it is read once more. The first real
    // field is only checked for being a comment and is not used afterwards.
    if (field && *field == '\0') {
        field = NextModuliToken(&cursor);
    }
    if (!field || *field == '\0' || *field == '#') {
        return false;  // blank line or comment
    }
    // type, tests, tries, size and generator: each non-empty and followed
    // by another field.
    char* fields[5];
    // From here, fields are split on single spaces. Each of these five must be non-empty and must
    // leave more text behind.
    for (char*& f : fields) {
        f = cursor ? strsep(&cursor, " ") : nullptr;
        if (!f || *f == '\0' || !cursor) {
            return false;
        }
    }
    char* modulus = strsep(&cursor, " ");
    // The modulus must be the final field: any further space-separated text rejects the line.
    if (cursor || !modulus || *modulus == '\0') {
        return false;
    }
    const char* error = nullptr;
    // Only type 2 is accepted; an out-of-range type returns 0 with an error, so it fails as well.
    if (ParseBoundedNumber(fields[0], 0, 5, &error) != kModuliTypeSafe || error) {
        return false;
    }
    long long tests = ParseBoundedNumber(fields[1], 0, 31, &error);
    // Tests must be non-zero and must not have the low bit set.
    if (error || (tests & kModuliTestsUntested) || tests == 0) {
        return false;
    }
    long long tries = ParseBoundedNumber(fields[2], 0, 1LL << 30, &error);
    if (error || tries == 0) {
        return false;
    }
    long long size = ParseBoundedNumber(fields[3], 0, 1LL << 16, &error);
    if (error || size == 0) {
        return false;
    }
    // The stored size is one less than the bit count that the modulus must have. Example: a line
    // with size 2047 is kept only if its modulus has exactly 2048 bits.
    aEntry.size = static_cast<int32_t>(size + 1);
    aEntry.g = BN_new();
    aEntry.p = BN_new();
    bool ok = aEntry.g && aEntry.p && BN_hex2bn(&aEntry.g, fields[4]) != 0 &&
              BN_hex2bn(&aEntry.p, modulus) != 0 && BN_num_bits(aEntry.p) == aEntry.size &&
              BN_cmp(aEntry.g, BN_value_one()) > 0;
    if (!ok) {
        aEntry.Free();
        return false;
    }
    return true;
}

// On success the group takes ownership of both numbers (note the p, g order of the constructor).
// On a null result the caller still owns them.
CSSH2DHGroupPtr NewDHGroup(BIGNUM* aG, BIGNUM* aP) {
    if (!aG || !aP) {
        return nullptr;
    }
    CSSH2DHGroup* group = new (std::nothrow) CSSH2DHGroup(aP, aG);
    return CSSH2DHGroupPtr(group);
}

CSSH2DHGroupPtr NewDHGroupFromHex(const char* aGenerator, const char* aModulus) {
    BIGNUM* g = nullptr;
    BIGNUM* p = nullptr;
    if (BN_hex2bn(&g, aGenerator) == 0 || BN_hex2bn(&p, aModulus) == 0) {
        BN_clear_free(g);
        BN_clear_free(p);
        return nullptr;
    }
    CSSH2DHGroupPtr group = NewDHGroup(g, p);
    if (!group) {
        BN_clear_free(g);
        BN_clear_free(p);
    }
    return group;
}

CSSH2DHGroupPtr FallbackDHGroup(int aMax) {
    // Example: the server clamps max to 8192 at most, so a request with max 8192 gets the third
    // built-in modulus; max 2048 gets the first. The generator is always 2.
    if (aMax < 3072) {
        return NewDHGroupFromHex("2", kGroup14Modulus);
    }
    if (aMax < 6144) {
        return NewDHGroupFromHex("2", kGroup16Modulus);
    }
    return NewDHGroupFromHex("2", kGroup18Modulus);
}

CSSH2DHGroupPtr ChooseDHGroup(int aMin, int aWanted, int aMax) {
    CAWString path = SSH2GetModuliFile();
    // An unreadable or missing file is not an error: the built-in groups take over.
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file) {
        return FallbackDHGroup(aMax);
    }
    char line[4096];
    int best = 0;
    int count = 0;
    while (std::fgets(line, sizeof(line), file)) {
        SSH2ModuliEntry entry;
        if (!ParseModuliLine(line, entry)) {
            continue;
        }
        // The first pass only needs the size, so the numbers are freed at once.
        entry.Free();
        if (entry.size > aMax || entry.size < aMin) {
            continue;
        }
        // This keeps the smallest size at or above aWanted, or, while none has been seen, the
        // largest below it. Example: wanted 3000 with sizes 2048, 4096, 8192 gives best 4096.
        // Equal sizes increase count.
        if ((entry.size > aWanted && entry.size < best) || (entry.size > best && best < aWanted)) {
            best = entry.size;
            count = 1;
        } else if (entry.size == best) {
            ++count;
        }
    }
    if (count == 0) {
        std::fclose(file);
        return FallbackDHGroup(aMax);
    }
    // A fixed pick among the equally good lines.
    int index = count >= 2 ? 10 % count : 0;
    std::rewind(file);
    int seen = 0;
    SSH2ModuliEntry chosen;
    bool found = false;
    while (!found && std::fgets(line, sizeof(line), file)) {
        SSH2ModuliEntry entry;
        if (!ParseModuliLine(line, entry)) {
            continue;
        }
        // seen increases only for lines of the best size within bounds, because the earlier tests
        // short-circuit, so index counts only those lines.
        if (entry.size < aMin || entry.size > aMax || entry.size != best || seen++ != index) {
            entry.Free();
            continue;
        }
        // The entry's pointers pass to chosen, and then to the group below.
        chosen = entry;
        found = true;
    }
    std::fclose(file);
    if (!found) {
        return FallbackDHGroup(aMax);  // the file changed between the passes
    }
    CSSH2DHGroupPtr group = NewDHGroup(chosen.g, chosen.p);
    if (!group) {
        // If the group could not be allocated, the numbers are still owned here and are freed.
        chosen.Free();
    }
    return group;
}
