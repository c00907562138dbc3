/*
 * Tests for the Vorn service configuration: how decimal text becomes numbers, which defaults fill
 * a file with no service section, which fallbacks replace empty or bad values, how each key is
 * converted, and the JSON schema built from the loaded keys. Key maps come either straight from a
 * map or from a real file read through the CConfigFile singleton by ReadFromFile. Load turns a key
 * map into typed fields, and ToJson emits one object per loaded key.
 */
#include <gtest/gtest.h>

#include <climits>
#include <set>

#include "nimbbase/AWConfig.h"
#include "vorn_service_test_support.h"
#include "vornservice/VornConfig.h"

namespace {

// Writes the text to conf/vornservice.cfg under a fresh temporary root, then reads the settings
// through the shared CConfigFile instance. The file must be open during ReadSettings and is closed
// again before returning, so each call leaves the singleton closed for the next one; the map is
// returned by value.
CVornKeyMap ReadFromFile(const std::string& aText) {
    vorntest::TempRoot root;
    const std::string path = root / "conf/vornservice.cfg";
    vorntest::WriteFile(path, aText);
    EXPECT_EQ(0, CConfigFile::Instance()->Open(path.c_str()));
    CVornKeyMap keys;
    CVornConfig::ReadSettings(*CConfigFile::Instance(), keys);
    CConfigFile::Instance()->Close();
    return keys;
}

// ParseDecimal acts like atoi: it skips leading blanks, takes one optional sign, and stops at the
// first non-digit. "12abc" gives 12, and "- 5" gives 0 because no digit follows the sign. Unlike
// atoi, out-of-range text clamps to INT32_MAX or INT32_MIN instead of wrapping.
TEST(VornConfig, ParseDecimalFollowsAtoiAndClampsOverflow) {
    struct Case {
        const char* text;
        int32_t expected;
    } cases[] = {
        {"", 0},
        {"abc", 0},
        {"42", 42},
        {"  \t42", 42},
        {"+7", 7},
        {"-3", -3},
        {"12abc", 12},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-99999999999999999999999", INT32_MIN},
        {"- 5", 0},
    };
    // The streamed text names the failing case, since one loop checks every row.
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, CVornConfig::ParseDecimal(c.text)) << "text '" << c.text << "'";
    }
}

// With no [VornService] section, ReadSettings still fills all 22 keys with their default text, so
// Load sees defaults and not the empty-value fallbacks tested next.
TEST(VornConfig, FileWithoutSectionGivesTheConfigurationDefaults) {
    CVornKeyMap keys = ReadFromFile("[Other]\nx=1\n");
    size_t count = 0;
    // Only the count is needed here; the returned definition table is ignored.
    CVornConfig::Settings(count);
    EXPECT_EQ(22u, count);
    EXPECT_EQ(22u, keys.size());
    CVornConfig cfg;
    cfg.Load(keys);
    EXPECT_EQ(2u, cfg.VornTransportTimeOutCounter);
    EXPECT_EQ(1, cfg.ClusterId);
    EXPECT_EQ(11, cfg.DataCenterId);
    EXPECT_EQ(44446, cfg.VornPortInt);
    EXPECT_EQ(44448, cfg.VornPortExt);
    EXPECT_EQ(CAWString("127.0.0.1"), cfg.VornServerIP);
    EXPECT_TRUE(cfg.IsAutoConnect);
    EXPECT_FALSE(cfg.AutoRestart);  // its default "disable" is no "Enable"
    // List-file keys keep their default file names as plain strings in the map.
    EXPECT_EQ(CAWString("projects.json"), keys["Projects"]);
    EXPECT_EQ(CAWString("apps.json"), keys["StartupApps"]);
}

// Every key is present but empty. These fallbacks differ from the file defaults: the timeout
// counter is 4 instead of 2, ClusterId and DataCenterId are 0, and IsAutoConnect is off.
TEST(VornConfig, EmptyValuesTakeTheFallbacks) {
    std::string text = "[VornService]\n";
    size_t count = 0;
    const CVornConfig::SettingDef* defs = CVornConfig::Settings(count);
    for (size_t i = 0; i < count; ++i) {
        text += std::string(defs[i].key) + "=\n";
    }
    CVornConfig cfg;
    cfg.Load(ReadFromFile(text));
    EXPECT_EQ(4u, cfg.VornTransportTimeOutCounter);
    EXPECT_EQ(0, cfg.ClusterId);
    EXPECT_EQ(0, cfg.DataCenterId);
    EXPECT_EQ(1000u, cfg.ReConnectInMs);
    EXPECT_EQ(20480u, cfg.VornSHMSize);
    EXPECT_EQ(44446, cfg.VornPortInt);
    EXPECT_EQ(CAWString("127.0.0.1"), cfg.VornServerIP);
    EXPECT_FALSE(cfg.IsAutoConnect);
}

// Each case loads a map holding only one key, so every other field keeps whatever Load gives an
// absent key. A port outside 1–65535 falls back to its default. Signed ids keep negatives.
// VornSHMSize turns -1 into 0 and clamps overflow to INT32_MAX. Flags accept "Enable", "TRUE" or
// "true" for IsAutoConnect but only the exact "Enable" for AutoRestart, so "True" and "enable"
// stay off.
TEST(VornConfig, ValuesConvertPerKey) {
    struct Case {
        const char* key;
        const char* text;
        std::function<bool(const CVornConfig&)> check;
    } cases[] = {
        {"VornPortInt", "0", [](const CVornConfig& c) { return c.VornPortInt == 44446; }},
        {"VornPortInt", "65536", [](const CVornConfig& c) { return c.VornPortInt == 44446; }},
        {"VornPortInt", "65537", [](const CVornConfig& c) { return c.VornPortInt == 44446; }},
        {"VornPortInt", "65535", [](const CVornConfig& c) { return c.VornPortInt == 65535; }},
        {"VornPortInt", "1", [](const CVornConfig& c) { return c.VornPortInt == 1; }},
        {"VornPortInt", "port", [](const CVornConfig& c) { return c.VornPortInt == 44446; }},
        {"VornPortInt", "45001", [](const CVornConfig& c) { return c.VornPortInt == 45001; }},
        {"VornPortExt", "0", [](const CVornConfig& c) { return c.VornPortExt == 44448; }},
        {"ClusterId", "word", [](const CVornConfig& c) { return c.ClusterId == 0; }},
        {"ClusterId", "-5", [](const CVornConfig& c) { return c.ClusterId == -5; }},
        {"VornSHMSize", "word", [](const CVornConfig& c) { return c.VornSHMSize == 0; }},
        {"VornSHMSize", "-1", [](const CVornConfig& c) { return c.VornSHMSize == 0; }},
        {"VornSHMSize", "99999999999",
         [](const CVornConfig& c) { return c.VornSHMSize == static_cast<uint32_t>(INT32_MAX); }},
        {"IsAutoConnect", "Enable", [](const CVornConfig& c) { return c.IsAutoConnect; }},
        {"IsAutoConnect", "TRUE", [](const CVornConfig& c) { return c.IsAutoConnect; }},
        {"IsAutoConnect", "true", [](const CVornConfig& c) { return c.IsAutoConnect; }},
        {"IsAutoConnect", "True", [](const CVornConfig& c) { return !c.IsAutoConnect; }},
        {"AutoRestart", "enable", [](const CVornConfig& c) { return !c.AutoRestart; }},
        {"AutoRestart", "Enable", [](const CVornConfig& c) { return c.AutoRestart; }},
        {"DataCenterId", "7", [](const CVornConfig& c) { return c.DataCenterId == 7; }},
        {"VornServerIP", "10.1.2.3",
         [](const CVornConfig& c) { return c.VornServerIP == CAWString("10.1.2.3"); }},
    };
    // A new config per case keeps one case's value from leaking into the next.
    for (const Case& c : cases) {
        CVornConfig cfg;
        CVornKeyMap keys;
        keys[c.key] = c.text;
        cfg.Load(keys);
        EXPECT_TRUE(c.check(cfg)) << c.key << "=" << c.text;
    }
}

// A port outside 1-65535 is refused with a message naming the setting, not
// cut to 16 bits (99999 would listen on 34463, -1 on 65535).
TEST(VornConfig, PortsOutsideTheRangeAreRefusedWithAMessage) {
    // An empty value quietly takes the fallback with no message, while non-numeric text such as
    // "port" is refused and reported.
    struct Case {
        const char* key;
        const char* text;
        uint16_t expected;
        bool refused;
    } cases[] = {
        {"VornPortInt", "99999", 44446, true}, {"VornPortExt", "-1", 44448, true},
        {"VornPortExt", "0", 44448, true},     {"VornPortInt", "port", 44446, true},
        {"VornPortInt", "", 44446, false},     {"VornPortExt", "45002", 45002, false},
    };
    for (const Case& c : cases) {
        CVornConfig cfg;
        CVornKeyMap keys;
        keys[c.key] = c.text;
        // The refusal is printed to stdout, so it is captured around Load only.
        testing::internal::CaptureStdout();
        cfg.Load(keys);
        const std::string out = testing::internal::GetCapturedStdout();
        const uint16_t port =
            std::string(c.key) == "VornPortInt" ? cfg.VornPortInt : cfg.VornPortExt;
        EXPECT_EQ(c.expected, port) << c.key << "=" << c.text;
        // The message must name the exact key and text given, for example "VornPortExt=-1 is not a
        // port".
        const std::string named = std::string(c.key) + "=" + c.text + " is not a port";
        EXPECT_EQ(c.refused, out.find(named) != std::string::npos) << out;
    }
}

// A config that has loaded nothing gives an empty schema array. After loading from a file, every
// object carries the same component fields, has prop equal to id, and has value equal to defValue,
// and value reflects the loaded text.
TEST(VornConfig, SchemaHasOneObjectPerKeyWithUtf8Descriptions) {
    CVornConfig cfg;
    Json::Value empty(Json::arrayValue);
    cfg.ToJson(empty);
    EXPECT_EQ(0u, empty.size());

    CVornKeyMap keys = ReadFromFile("[VornService]\nVornPortInt=45001\n");
    cfg.Load(keys);
    Json::Value schema(Json::arrayValue);
    cfg.ToJson(schema);
    ASSERT_EQ(22u, schema.size());
    std::set<std::string> seen;
    for (const Json::Value& item : schema) {
        const std::string key = item["prop"].asString();
        seen.insert(key);
        EXPECT_EQ("VORN", item["component"].asString());
        EXPECT_EQ("system.vorn", item["fqComponent"].asString());
        EXPECT_EQ(key, item["id"].asString());
        EXPECT_EQ("string", item["type"].asString());
        EXPECT_EQ(item["value"], item["defValue"]);
        // Projects and StartupApps are the only keys whose objects have no "desc" member.
        const bool listFile = key == "Projects" || key == "StartupApps";
        EXPECT_EQ(!listFile, item.isMember("desc")) << key;
        if (key == "VornPortInt") {
            EXPECT_EQ("45001", item["value"].asString());
            // The descriptions are compared as UTF-8 byte strings taken straight from the source
            // file.
            EXPECT_EQ("系统内部通信接口", item["desc"].asString());
        }
        if (key == "VornServerIP") {
            EXPECT_EQ("Vorn服务器地址", item["desc"].asString());
        }
    }
    EXPECT_EQ(22u, seen.size());
    // The styled text carries the descriptions as UTF-8 and parses back.
    Json::Value back;
    // Comparing the parsed result with the original schema shows that styling loses nothing.
    std::string text = VornStyledJson(schema);
    ASSERT_TRUE(VornParseJson(text.data(), text.data() + text.size(), back));
    EXPECT_EQ(schema, back);
}

}  // namespace
