// The service's settings: section "VornService" of conf/vornservice.cfg read
// into a key map, the typed fields the rest of the service reads, and the
// settings schema that local processes receive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "nimbbase/AWString.h"
#include "vornservice/VornJson.h"

class CConfigFile;

typedef std::map<CAWString, CAWString> CVornKeyMap;

class CVornConfig {
public:
    // How Load turns a key's text into its field.
    enum EKind {
        KIND_TEXT_ONLY,    // kept in the key map only
        KIND_STRING,       // the text itself
        KIND_U32,          // decimal
        KIND_I32,          // decimal
        KIND_PORT,         // decimal cut to 16 bits; 0 takes the fallback
        KIND_FLAG_TRUE,    // "true", "TRUE" or "Enable"
        KIND_FLAG_ENABLE,  // "Enable" only
    };

    // One setting: its key, the default the file reader passes, the
    // conversion into its field, the fallback for empty text and the
    // description published with the schema (UTF-8; null for none).
    struct SettingDef {
        const char* key;
        const char* configDefault;
        EKind kind;
        const char* fallback;
        const char* desc;
        CAWString CVornConfig::*textField;
        uint32_t CVornConfig::*u32Field;
        int32_t CVornConfig::*i32Field;
        uint16_t CVornConfig::*portField;
        bool CVornConfig::*flagField;
    };

    static CVornConfig* Instance();

    // The settings in the order the service reads them.
    static const SettingDef* Settings(size_t& aCount);

    // Reads every setting of section "VornService" from an opened
    // configuration file into aKeys, each with its default.
    static void ReadSettings(CConfigFile& aFile, CVornKeyMap& aKeys);

    // Decimal text as the C library's atoi reads it (leading blanks, one
    // sign, digits; anything else ends the number, text without a number is
    // 0), except that a value beyond the 32-bit range is clamped to it.
    static int32_t ParseDecimal(const CAWString& aText);

    CVornConfig();

    // Takes the key map and sets every typed field from it.
    void Load(const CVornKeyMap& aKeys);
    // Appends one schema object per key of the key map.
    void ToJson(Json::Value& aArray) const;
    const CVornKeyMap& GetKeyMap() const { return m_keys; }

    CAWString VornServerIP;
    uint16_t VornPortInt;
    uint16_t VornPortExt;
    bool AutoRestart;
    int32_t ClusterId;
    int32_t DataCenterId;
    uint32_t VornSHMSize;
    uint32_t ReConnectInMs;
    uint32_t VornSendBufferSize;
    uint32_t VornRcvBufferSize;
    bool IsAutoConnect;
    uint32_t VornTransportTimeOutCounter;
    uint32_t VornTransportEchoTimeOutInMs;
    // ClusterKey of section "VornService": the secret that peers prove in
    // the hello (empty: no proof).  Read by the service core apart from the
    // key map, so that it is never published in the schema or the process
    // record.
    CAWString ClusterKey;
    // How long the start chain waits for a program's ready report.
    uint32_t StartTimeoutInMs;

private:
    void Apply(const SettingDef& aDef, const CAWString& aText);

    CVornKeyMap m_keys;
};
