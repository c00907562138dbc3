/*
 * Works out the process paths once and answers configuration queries in two ways. The line reader
 * read_ini_value scans an INI stream for one key. Each get_*_param getter, and CAWConfigInitFile,
 * opens the file at get_config_file_path, scans it through read_ini_value, closes it and parses
 * the text into a number or flag. CConfigFile instead loads a whole file into one file-scope
 * iniparser dictionary with Open and answers lookups from it until Close. InitProcessPaths must
 * run before the getters, or the empty configuration path makes every query answer "not found".
 */
#include "nimbbase/AWConfig.h"

#include <iniparser/iniparser.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "nimbbase/AWFile.h"
#include "nimbbase/AWProcess.h"

namespace {

const size_t kLineBufferSize = 2048;

char s_szExecName[1024];
char s_szDefaultProcessName[] = "defproc";
char s_szHome[2048];
char s_szConfigPath[1024];
char s_szLogsPath[2048];
std::once_flag s_ExecNameOnce;
std::once_flag s_PathsOnce;

// Copies text into a fixed buffer, cut to fit and NUL-terminated.
void CopyCut(char* aDst, size_t aSize, const char* aText) {
    snprintf(aDst, aSize, "%s", aText);
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Narrows [aBegin, aEnd) to its text without blanks at either end.
void TrimRange(const char*& aBegin, const char*& aEnd) {
    while (aBegin < aEnd && IsBlank(*aBegin)) {
        ++aBegin;
    }
    while (aEnd > aBegin && IsBlank(aEnd[-1])) {
        --aEnd;
    }
}

bool EqualNoCase(const char* aBegin, const char* aEnd, const char* aWanted) {
    size_t len = static_cast<size_t>(aEnd - aBegin);
    return strlen(aWanted) == len && strncasecmp(aBegin, aWanted, len) == 0;
}

// Reads a value of the process configuration file into a local buffer; the
// buffer is empty when the key is missing, empty or a lone ';'.
bool ReadParam(const char* aSection, const char* aKey, char* aBuf, unsigned long aSize) {
    // A value that is a lone ';' is answered with 1 by get_string_param but leaves an empty
    // buffer; the check on the first byte turns that into false.
    return get_string_param(aSection, aKey, aBuf, aSize) == 1 && aBuf[0] != '\0';
}

// The value read as "%d": leading blanks and a sign, then decimal digits.
// Values beyond int are held at its limits.
bool ParseSigned(const char* aText, int& aValue) {
    errno = 0;
    char* end = nullptr;
    // strtoll skips leading blanks and stops at the first non-digit: "  42abc" gives 42, "abc"
    // gives false, and "99999999999" is held at INT_MAX.
    long long v = strtoll(aText, &end, 10);
    if (end == aText) {
        return false;
    }
    if (v > INT_MAX) {
        v = INT_MAX;
    } else if (v < INT_MIN) {
        v = INT_MIN;
    }
    aValue = static_cast<int>(v);
    return true;
}

// The value read as "%lu" of a 32-bit long: a leading '-' negates in 32
// bits, values beyond 32 bits are held at the largest value.
bool ParseUnsigned32(const char* aText, uint32_t& aValue) {
    const char* p = aText;
    while (IsBlank(*p)) {
        ++p;
    }
    bool negative = false;
    if (*p == '-' || *p == '+') {
        negative = (*p == '-');
        ++p;
    }
    if (*p < '0' || *p > '9') {
        return false;
    }
    errno = 0;
    // Only digits follow here, since the sign was consumed above. "-1" gives u = 1 and 0 - 1 =
    // 4294967295; "5000000000" exceeds 32 bits and gives 4294967295.
    unsigned long long v = strtoull(p, nullptr, 10);
    if (errno == ERANGE || v > UINT32_MAX) {
        aValue = UINT32_MAX;
        return true;
    }
    uint32_t u = static_cast<uint32_t>(v);
    aValue = negative ? static_cast<uint32_t>(0u - u) : u;
    return true;
}

dictionary* s_pDictionary = nullptr;

// Builds the "section:key" form that iniparser looks keys up by.
CAWString IniKey(const CAWString& aSection, const CAWString& aKey) {
    CAWString key(aSection);
    key += ":";
    key += aKey;
    return key;
}

}  // namespace

char* get_exec_name() {
    std::call_once(s_ExecNameOnce,
                   [] { CopyCut(s_szExecName, sizeof(s_szExecName), GetProcessName().c_str()); });
    return s_szExecName;
}

char* get_process_name() {
    char* name = get_exec_name();
    char* slash = strrchr(name, '/');
    if (slash) {
        name = slash + 1;
    }
    // Points into the buffer of get_exec_name, so no copy is made.
    return *name ? name : s_szDefaultProcessName;
}

void InitProcessPaths() {
    // A lambda that returns early still counts as done for call_once, so an empty or overlong home
    // is never retried and the paths stay empty.
    std::call_once(s_PathsOnce, [] {
        CAWString home = GetBinHomePath();
        if (home.empty()) {
            return;
        }
        // A path cut to fit its buffer would name another file: a home that
        // long leaves the paths empty.
        char config[sizeof(s_szConfigPath)];
        char logs[sizeof(s_szLogsPath)];
        // With home "/opt/app" and process "srv", this gives "/opt/app/conf/srv.cfg" and
        // "/opt/app/logs".
        int configLen =
            snprintf(config, sizeof(config), "%s/conf/%s.cfg", home.c_str(), get_process_name());
        int logsLen = snprintf(logs, sizeof(logs), "%s/logs", home.c_str());
        // The home must fit with its NUL, and snprintf must not have cut either path; only then
        // are all three buffers filled together.
        if (home.size() >= sizeof(s_szHome) || configLen < 0 ||
            static_cast<size_t>(configLen) >= sizeof(config) || logsLen < 0 ||
            static_cast<size_t>(logsLen) >= sizeof(logs)) {
            return;
        }
        memcpy(s_szHome, home.c_str(), home.size() + 1);
        memcpy(s_szConfigPath, config, static_cast<size_t>(configLen) + 1);
        memcpy(s_szLogsPath, logs, static_cast<size_t>(logsLen) + 1);
    });
}

const char* get_home_path() {
    return s_szHome;
}

const char* get_config_file_path() {
    return s_szConfigPath;
}

const char* get_logs_path() {
    return s_szLogsPath;
}

int read_ini_value(FILE* file, const char* section, const char* key, char* dst, unsigned size) {
    if (!file || !section || !key) {
        return 0;
    }
    char line[kLineBufferSize];
    bool inSection = false;
    // A line longer than the buffer arrives as several chunks; each chunk is
    // judged as a line of its own.
    while (fgets(line, sizeof(line), file)) {
        const char* begin = line;
        const char* end = line + strlen(line);
        while (begin < end && IsBlank(*begin)) {
            ++begin;
        }
        // Only a '#' at the start of a line marks a comment; a ';' line is compared like any other
        // key line.
        if (begin == end || *begin == '#') {
            continue;
        }
        const char* open = strchr(begin, '[');
        const char* close = strchr(begin, ']');
        // Any line that holds both brackets is a header. Meeting a header after the wanted section
        // was entered ends the search, so a key is only found in the first block of that section.
        if (open && close) {
            if (inSection) {
                return 0;
            }
            // A header with ']' before '[' changes nothing.
            if (close > open) {
                const char* nameBegin = open + 1;
                const char* nameEnd = close;
                TrimRange(nameBegin, nameEnd);
                inSection = EqualNoCase(nameBegin, nameEnd, section);
            }
            continue;
        }
        if (!inSection) {
            continue;
        }
        const char* eq = strchr(begin, '=');
        if (!eq) {
            continue;
        }
        const char* keyBegin = begin;
        const char* keyEnd = eq;
        TrimRange(keyBegin, keyEnd);
        if (!EqualNoCase(keyBegin, keyEnd, key)) {
            continue;
        }
        const char* valBegin = eq + 1;
        const char* valEnd = end;
        TrimRange(valBegin, valEnd);
        // One pair of matching quotes around the value is removed, then blanks inside it: `k = "
        // ab "` gives "ab".
        if (valEnd - valBegin >= 2 && (*valBegin == '"' || *valBegin == '\'') &&
            valEnd[-1] == *valBegin) {
            ++valBegin;
            --valEnd;
            TrimRange(valBegin, valEnd);
        }
        if (dst && size > 0) {
            size_t len = static_cast<size_t>(valEnd - valBegin);
            // The copy is cut to size - 1 bytes: with size 4, "hello" gives "hel".
            if (len > size - 1) {
                len = size - 1;
            }
            memcpy(dst, valBegin, len);
            dst[len] = '\0';
        }
        return 1;
    }
    return 0;
}

int get_string_param(const char* section, const char* key, char* dst, unsigned long size) {
    if (!dst || size == 0) {
        return 0;
    }
    dst[0] = '\0';
    const char* path = get_config_file_path();
    if (!*path) {
        return 0;
    }
    // The 'e' flag opens the file close-on-exec on glibc.
    FILE* file = fopen(path, "re");
    if (!file) {
        return 0;
    }
    // read_ini_value takes an unsigned size, so a larger buffer is presented as UINT_MAX bytes.
    unsigned bounded = size > UINT_MAX ? UINT_MAX : static_cast<unsigned>(size);
    int found = read_ini_value(file, section, key, dst, bounded);
    fclose(file);
    if (!found) {
        dst[0] = '\0';
        return 0;
    }
    size_t len = strlen(dst);
    // len is measured before the ';' is removed, so a lone ";" still answers 1, now with an empty
    // buffer.
    if (len > 0 && dst[len - 1] == ';') {
        dst[len - 1] = '\0';
    }
    return len > 0 ? 1 : 0;
}

unsigned char get_bool_param(const char* section, const char* key, unsigned char def) {
    char value[512];
    if (!ReadParam(section, key, value, sizeof(value))) {
        return def;
    }
    // Only "TRUE", in any letter case, gives 1; "yes" or "1" gives 0, and only a missing or empty
    // value gives def.
    return strcasecmp(value, "TRUE") == 0 ? 1 : 0;
}

int get_int_param(const char* section, const char* key) {
    char value[256];
    int result = 0;
    if (ReadParam(section, key, value, sizeof(value))) {
        // A value that is missing or does not start with a number leaves the result at 0.
        ParseSigned(value, result);
    }
    return result;
}

uint16_t get_uint16_param(const char* section, const char* key) {
    // The int is cut to its low 16 bits: 70000 gives 4464 and -1 gives 65535.
    return static_cast<uint16_t>(get_int_param(section, key));
}

uint32_t get_uint32_param(const char* section, const char* key) {
    char value[256];
    uint32_t result = 0;
    if (ReadParam(section, key, value, sizeof(value))) {
        ParseUnsigned32(value, result);
    }
    return result;
}

CAWString CAWConfigInitFile::GetStringParam(const CAWString& aSection, const CAWString& aKey,
                                            CAWString aDefault) {
    char value[256];
    // get_string_param clears value when it finds nothing, and a lone ';' gives an empty string
    // rather than aDefault.
    if (get_string_param(aSection.c_str(), aKey.c_str(), value, sizeof(value)) == 0) {
        return aDefault;
    }
    return CAWString(value);
}

int CAWConfigInitFile::GetBoolParam(const CAWString& aSection, const CAWString& aKey,
                                    int aDefault) {
    char value[256];
    if (get_string_param(aSection.c_str(), aKey.c_str(), value, sizeof(value)) == 0) {
        return aDefault;
    }
    return strcasecmp(value, "TRUE") == 0 ? 1 : 0;
}

int CAWConfigInitFile::GetIntParam(const CAWString& aSection, const CAWString& aKey, int aDefault) {
    char value[256];
    int result = aDefault;
    if (get_string_param(aSection.c_str(), aKey.c_str(), value, sizeof(value)) == 0 ||
        !ParseSigned(value, result)) {
        return aDefault;
    }
    return result;
}

uint32_t CAWConfigInitFile::GetDwordParam(const CAWString& aSection, const CAWString& aKey,
                                          uint32_t aDefault) {
    char value[256];
    uint32_t result = aDefault;
    if (get_string_param(aSection.c_str(), aKey.c_str(), value, sizeof(value)) == 0 ||
        !ParseUnsigned32(value, result)) {
        return aDefault;
    }
    return result;
}

unsigned short CAWConfigInitFile::GetWordParam(const CAWString& aSection, const CAWString& aKey,
                                               unsigned short aDefault) {
    char value[256];
    uint32_t result = aDefault;
    if (get_string_param(aSection.c_str(), aKey.c_str(), value, sizeof(value)) == 0 ||
        !ParseUnsigned32(value, result)) {
        return aDefault;
    }
    // Parsed in 32 bits and then cut to 16: 70000 gives 4464.
    return static_cast<unsigned short>(result);
}

CConfigFile CConfigFile::g_configfile;

CConfigFile* CConfigFile::Instance() {
    return &g_configfile;
}

int CConfigFile::Open(const CAWString& aPath) {
    Close();
    // Close first, so a failed load leaves no dictionary and every getter answers its default.
    s_pDictionary = iniparser_load(aPath.c_str());
    return s_pDictionary ? 0 : -1;
}

void CConfigFile::Close() {
    if (s_pDictionary) {
        iniparser_freedict(s_pDictionary);
        s_pDictionary = nullptr;
    }
}

CAWString CConfigFile::GetStringParam(const CAWString& aSection, const CAWString& aKey,
                                      CAWString aDefault) {
    if (!s_pDictionary) {
        return aDefault;
    }
    const char* value = iniparser_getstring(s_pDictionary, IniKey(aSection, aKey).c_str(), nullptr);
    return value ? CAWString(value) : aDefault;
}

int CConfigFile::GetIntParam(const CAWString& aSection, const CAWString& aKey, int aDefault) {
    if (!s_pDictionary) {
        return aDefault;
    }
    return iniparser_getint(s_pDictionary, IniKey(aSection, aKey).c_str(), aDefault);
}

bool CConfigFile::GetBoolParam(const CAWString& aSection, const CAWString& aKey, bool aDefault) {
    if (!s_pDictionary) {
        return aDefault;
    }
    // iniparser's own rules decide which texts count as true; a missing key answers aDefault.
    return iniparser_getboolean(s_pDictionary, IniKey(aSection, aKey).c_str(), aDefault ? 1 : 0) !=
           0;
}
