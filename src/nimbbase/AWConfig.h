// Configuration files: the process paths, the line reader of the process
// configuration file <home>/conf/<process>.cfg with its getters and
// CAWConfigInitFile, and CConfigFile over one iniparser dictionary.
#pragma once

#include <cstdint>
#include <cstdio>

#include "nimbbase/AWDefines.h"
#include "nimbbase/AWString.h"

// The program's base name without directory and extension, kept in a
// process-wide buffer.
AW_OS_EXPORT char* get_exec_name();
// The text after the last '/' of get_exec_name(), or "defproc" when empty.
AW_OS_EXPORT char* get_process_name();

// Sets the process paths once per process (thread-safe): home, the
// configuration file path and the logs directory.  Until then, and for a
// program whose home cannot be found, the paths are empty and every query of
// the line reader finds nothing.
AW_OS_EXPORT void InitProcessPaths();
AW_OS_EXPORT const char* get_home_path();
AW_OS_EXPORT const char* get_config_file_path();
AW_OS_EXPORT const char* get_logs_path();

// Scans an INI file from its current position for key in section (both
// compared without regard to letter case).  Answers 1 with the value in dst
// (cut to size - 1 bytes and NUL-terminated), or 0 when it is not found.
AW_OS_EXPORT int read_ini_value(FILE* file, const char* section, const char* key, char* dst,
                                unsigned size);

// Getters of the process configuration file: each query opens, scans and
// closes the file, and one trailing ';' of a value is removed.
AW_OS_EXPORT int get_string_param(const char* section, const char* key, char* dst,
                                  unsigned long size);
AW_OS_EXPORT unsigned char get_bool_param(const char* section, const char* key, unsigned char def);
AW_OS_EXPORT int get_int_param(const char* section, const char* key);
AW_OS_EXPORT uint16_t get_uint16_param(const char* section, const char* key);
AW_OS_EXPORT uint32_t get_uint32_param(const char* section, const char* key);

// Stateless reader of the process configuration file.
class AW_OS_EXPORT CAWConfigInitFile {
public:
    CAWConfigInitFile() {}
    ~CAWConfigInitFile() {}

    // At most 255 characters of the value, or aDefault when it is missing.
    CAWString GetStringParam(const CAWString& aSection, const CAWString& aKey, CAWString aDefault);
    int GetBoolParam(const CAWString& aSection, const CAWString& aKey, int aDefault);
    // A value that does not begin with a number answers the default.
    int GetIntParam(const CAWString& aSection, const CAWString& aKey, int aDefault);
    uint32_t GetDwordParam(const CAWString& aSection, const CAWString& aKey, uint32_t aDefault);
    unsigned short GetWordParam(const CAWString& aSection, const CAWString& aKey,
                                unsigned short aDefault);
};

// The process-wide dictionary of one INI file that the caller names; keys are
// looked up as section:key without regard to letter case.  A file with a
// malformed line is refused whole (iniparser loads nothing), so every getter
// then answers its default.  Opened during start-up, before other threads
// read it.
class AW_OS_EXPORT CConfigFile {
public:
    static CConfigFile* Instance();

    // 0, or -1 when the file could not be loaded.  A dictionary loaded before
    // is freed first.
    int Open(const CAWString& aPath);
    void Close();

    CAWString GetStringParam(const CAWString& aSection, const CAWString& aKey, CAWString aDefault);
    int GetIntParam(const CAWString& aSection, const CAWString& aKey, int aDefault);
    bool GetBoolParam(const CAWString& aSection, const CAWString& aKey, bool aDefault);

    static CConfigFile g_configfile;
};
