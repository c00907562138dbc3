/*
 * Describes every VornService setting in one table and turns the text of each into a typed member
 * of the configuration singleton. ReadSettings fills a key map from the VornService section of the
 * configuration file, passing each row's file default. Load then keeps that map and runs Apply for
 * each table row. In Apply, an absent or empty value falls back to the row's fallback text, and
 * the row's kind picks the member and the parsing. ToJson lists the kept map rather than the typed
 * members, adding each key's description from the table.
 */
#include "vornservice/VornConfig.h"

#include <cctype>
#include <climits>
#include <cstdio>

#include "nimbbase/AWConfig.h"
#include "nimbbase/AWTrace.h"

namespace {

typedef CVornConfig C;

// Fields of one setting: only the member of its kind is set.
#define VORN_NO_FIELDS nullptr, nullptr, nullptr, nullptr, nullptr
// Apply dereferences only the pointer that matches the row's kind, so a row's kind and macro must
// agree; KIND_TEXT_ONLY rows set none and exist only as text in the key map.
#define VORN_TEXT(m) &C::m, nullptr, nullptr, nullptr, nullptr
#define VORN_U32(m) nullptr, &C::m, nullptr, nullptr, nullptr
#define VORN_I32(m) nullptr, nullptr, &C::m, nullptr, nullptr
#define VORN_PORT(m) nullptr, nullptr, nullptr, &C::m, nullptr
#define VORN_FLAG(m) nullptr, nullptr, nullptr, nullptr, &C::m

// Each row holds the key, the default handed to GetStringParam, the kind, the fallback Apply uses
// for empty text, the description for ToJson, then the member pointers. The two defaults can
// differ: VornTransportTimeOutCounter reads "2" by default but falls back to 4.
const C::SettingDef kSettings[] = {
    {"Projects", "projects.json", C::KIND_TEXT_ONLY, "", nullptr, VORN_NO_FIELDS},
    {"StartupApps", "apps.json", C::KIND_TEXT_ONLY, "", nullptr, VORN_NO_FIELDS},
    {"DiscoveryMcastAddr", "239.2.2.4", C::KIND_TEXT_ONLY, "", "自动发现组播地址", VORN_NO_FIELDS},
    {"DiscoveryMcastAddrPort", "16016", C::KIND_TEXT_ONLY, "", "自动发现组播端口", VORN_NO_FIELDS},
    {"VornServerIP", "127.0.0.1", C::KIND_STRING, "127.0.0.1", "Vorn服务器地址",
     VORN_TEXT(VornServerIP)},
    {"VornDiscoveryIntervalInMs", "3000", C::KIND_TEXT_ONLY, "", "Vorn拓扑发现邻居时间",
     VORN_NO_FIELDS},
    {"VornDiscoveryAgeingCounter", "3", C::KIND_TEXT_ONLY, "", "Vorn拓扑发现邻居老化时间",
     VORN_NO_FIELDS},
    {"VornDiscoveryEnable", "true", C::KIND_TEXT_ONLY, "", "拓扑功能打开和关闭", VORN_NO_FIELDS},
    {"VornSHMSize", "20480", C::KIND_U32, "20480", "Vorn的共享内存大小", VORN_U32(VornSHMSize)},
    {"VornRcvBufferSize", "1048576", C::KIND_U32, "1048576", "Vorn接收报文缓冲区大小",
     VORN_U32(VornRcvBufferSize)},
    {"VornSendBufferSize", "1048576", C::KIND_U32, "1048576", "Vorn发送报文缓冲区大小",
     VORN_U32(VornSendBufferSize)},
    {"ReConnectInMs", "1000", C::KIND_U32, "1000", "Vorn之间重新连接的超时时间",
     VORN_U32(ReConnectInMs)},
    {"VornTransportTimeOutCounter", "2", C::KIND_U32, "4", "Vorn之间连接的超时最大计数",
     VORN_U32(VornTransportTimeOutCounter)},
    {"VornTransportEchoTimeOutInMs", "2000", C::KIND_U32, "2000",
     "Vorn之间连接保活报文重传超时时间", VORN_U32(VornTransportEchoTimeOutInMs)},
    {"IsAutoConnect", "true", C::KIND_FLAG_TRUE, "false", "Vorn之间是否重连",
     VORN_FLAG(IsAutoConnect)},
    {"VornPortInt", "44446", C::KIND_PORT, "44446", "系统内部通信接口", VORN_PORT(VornPortInt)},
    {"VornPortExt", "44448", C::KIND_PORT, "44448", "系统外部通信接口", VORN_PORT(VornPortExt)},
    {"AutoRestart", "disable", C::KIND_FLAG_ENABLE, "false", "当进程发生意外挂掉后是否自动重新启动",
     VORN_FLAG(AutoRestart)},
    {"KeepAliveTimer", "60", C::KIND_TEXT_ONLY, "", "Vorn和客户进程之间心跳时间", VORN_NO_FIELDS},
    {"ClusterId", "1", C::KIND_I32, "0", "Vorn集群标识", VORN_I32(ClusterId)},
    {"DataCenterId", "11", C::KIND_I32, "0", "Vorn集群数据中心标识", VORN_I32(DataCenterId)},
    {"StartTimeoutInMs", "30000", C::KIND_U32, "30000", "应用启动报告的最长等待时间",
     VORN_U32(StartTimeoutInMs)},
};

#undef VORN_NO_FIELDS
#undef VORN_TEXT
#undef VORN_U32
#undef VORN_I32
#undef VORN_PORT
#undef VORN_FLAG

}  // namespace

CVornConfig* CVornConfig::Instance() {
    // Never destroyed: threads may still reach it while the process exits.
    static CVornConfig* instance = new CVornConfig();
    return instance;
}

const CVornConfig::SettingDef* CVornConfig::Settings(size_t& aCount) {
    aCount = sizeof(kSettings) / sizeof(kSettings[0]);
    return kSettings;
}

void CVornConfig::ReadSettings(CConfigFile& aFile, CVornKeyMap& aKeys) {
    for (const SettingDef& def : kSettings) {
        // Text-only rows are read too, so the map holds a value for every key in the table.
        aKeys[def.key] = aFile.GetStringParam("VornService", def.key, def.configDefault);
    }
}

// Reads optional leading whitespace, one sign and a run of digits, and ignores anything after
// them. Text with no digits gives 0, and a value outside int32 is clamped to its nearest end.
int32_t CVornConfig::ParseDecimal(const CAWString& aText) {
    const char* p = aText.c_str();
    const char* end = p + aText.size();
    while (p < end && isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = (*p == '-');
        ++p;
    }
    // Accumulate the magnitude and stop growing once it is past the range;
    // the remaining digits still belong to the number.
    const int64_t limit = static_cast<int64_t>(INT32_MAX) + 1;
    int64_t magnitude = 0;
    for (; p < end && isdigit(static_cast<unsigned char>(*p)); ++p) {
        // Growth stops once the magnitude passes 2^31, so at most one more digit is added and the
        // int64 never overflows. "-2147483648" still gives INT32_MIN, and "99999999999" saturates
        // to INT32_MAX.
        if (magnitude <= limit) {
            magnitude = magnitude * 10 + (*p - '0');
        }
    }
    int64_t value = negative ? -magnitude : magnitude;
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    if (value < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

// These values hold only until Load runs; the ports, ids and flags start at zero or false rather
// than at the table's values.
CVornConfig::CVornConfig()
    : VornPortInt(0),
      VornPortExt(0),
      AutoRestart(false),
      ClusterId(0),
      DataCenterId(0),
      VornSHMSize(20480),
      ReConnectInMs(1000),
      VornSendBufferSize(1048576),
      VornRcvBufferSize(1048576),
      IsAutoConnect(false),
      VornTransportTimeOutCounter(4),
      VornTransportEchoTimeOutInMs(2000),
      StartTimeoutInMs(30000) {}

void CVornConfig::Apply(const SettingDef& aDef, const CAWString& aText) {
    // An empty value, which Load passes for a key missing from the map, is replaced by the row's
    // fallback before parsing.
    const CAWString text = aText.empty() ? CAWString(aDef.fallback) : aText;
    switch (aDef.kind) {
        case KIND_TEXT_ONLY:
            break;
        case KIND_STRING:
            this->*aDef.textField = text;
            break;
        case KIND_U32: {
            // A negative size or count makes no sense for these fields.
            int32_t v = ParseDecimal(text);
            // Since ParseDecimal saturates, "4294967295" stores 2147483647, so these members never
            // exceed INT32_MAX.
            this->*aDef.u32Field = v < 0 ? 0u : static_cast<uint32_t>(v);
            break;
        }
        case KIND_I32:
            this->*aDef.i32Field = ParseDecimal(text);
            break;
        case KIND_PORT: {
            // A value outside 1-65535 is refused rather than cut to 16 bits,
            // which would listen on some other port without a word.
            const int32_t value = ParseDecimal(text);
            uint16_t port = static_cast<uint16_t>(value);
            // Example: "70000" or "0" fails the range check, so the row's fallback, 44446 for
            // VornPortInt, is stored and reported both on stdout and in the fatal-level trace.
            if (value < 1 || value > 65535) {
                port = static_cast<uint16_t>(ParseDecimal(aDef.fallback));
                printf("ERROR: setting %s=%s is not a port (1-65535); port %u is used instead\n",
                       aDef.key, aText.c_str(), static_cast<unsigned>(port));
                fflush(stdout);
                AW_TRACE_AT(AW_TRACE_LEVEL_FATAL, "setting " << aDef.key << "=" << aText
                                                             << " is not a port (1-65535); port "
                                                             << static_cast<uint32_t>(port)
                                                             << " is used instead");
            }
            this->*aDef.portField = port;
            break;
        }
        case KIND_FLAG_TRUE:
            // Matching is exact: "True" or "enable" gives false, as does the empty text's fallback
            // "false".
            this->*aDef.flagField = (text == "true" || text == "TRUE" || text == "Enable");
            break;
        case KIND_FLAG_ENABLE:
            // Only the exact text "Enable" turns the flag on, so the file default "disable" and
            // the fallback "false" both leave AutoRestart off.
            this->*aDef.flagField = (text == "Enable");
            break;
    }
}

void CVornConfig::Load(const CVornKeyMap& aKeys) {
    // Handed its own map, Load skips the copy and simply reapplies every setting.
    if (&aKeys != &m_keys) {
        m_keys = aKeys;
    }
    for (const SettingDef& def : kSettings) {
        auto it = m_keys.find(def.key);
        // A table key absent from the map is applied as empty text, which Apply turns into that
        // row's fallback.
        Apply(def, it == m_keys.end() ? CAWString() : it->second);
    }
}

void CVornConfig::ToJson(Json::Value& aArray) const {
    // A non-array argument is replaced, while an existing array is appended to.
    if (!aArray.isArray()) {
        aArray = Json::Value(Json::arrayValue);
    }
    // Walks the kept map, so each item carries the raw stored text as both value and defValue. Any
    // key without a table row is listed too, with no desc.
    for (const auto& entry : m_keys) {
        Json::Value item(Json::objectValue);
        item["component"] = "VORN";
        item["fqComponent"] = "system.vorn";
        item["prop"] = VornJsonText(entry.first);
        item["id"] = VornJsonText(entry.first);
        item["type"] = "string";
        item["value"] = VornJsonText(entry.second);
        item["defValue"] = VornJsonText(entry.second);
        for (const SettingDef& def : kSettings) {
            if (entry.first == def.key) {
                if (def.desc) {
                    item["desc"] = def.desc;
                }
                break;
            }
        }
        aArray.append(item);
    }
}
