// The log elements in runs: log writes its template content at its level
// (skipped below the logger's level, without running its script parts),
// logconfig sets every setting of the engine's one logger, both are leaves,
// and a content that fails to expand ends the run.
#include "EngineHarness.h"

#include <regex>
#include <sstream>

#include "builder/XmlObjectTreeBuilder.h"
#include "element/XmlLogElements.h"

namespace {

typedef std::vector<std::string> Lines;

class LogElementsTest : public EngineTest {
protected:
    // Adds a log element under the parent with the given template content and level; the default
    // level 0 is used where a test does not care about filtering.
    CXmlLog* Log(CXmlElement* parent, const std::string& content, int level = 0) {
        CXmlLog* log = Add(parent, new CXmlLog());
        log->AppendContent(content);
        log->SetLevel(level);
        return log;
    }
    // Posts the event and answers what the run wrote to standard output.
    std::string Output(const std::string& event) {
        ::testing::internal::CaptureStdout();
        Post(event);
        return ::testing::internal::GetCapturedStdout();
    }
    // Evaluates a typeof check in the script context, so a global that a log's script part would
    // set reads true only if that part was expanded; a failed evaluation also reads false.
    bool ScriptFlagSet(const char* name) {
        JS::RootedValue v(cx());
        return Eval(std::string("typeof ") + name + " !== 'undefined'", &v) && v.isBoolean() &&
               v.toBoolean();
    }
};

// The define binds port to 8080 on the root, so <$=port$> expands to 8080 and the script part
// <%='a'+'b'%> expands to ab, giving url=8080/ab after the bracketed time stamp. The probe after
// the log shows the run goes on past it.
TEST_F(LogElementsTest, LogWritesItsExpandedContentWithTheTimeStamp) {
    CXmlDefine* define = Add(m_pRoot, new CXmlDefine());
    define->SetStringAttr1("8080");
    define->SetStringAttr2("port");
    m_pRoot->AddDefine("port", define);
    CXmlOnEvent* handler = Handler("go");
    Log(handler, "url=<$=port$>/<%='a'+'b'%>");
    Probe(handler, "after");
    std::string out = Output("go");
    EXPECT_TRUE(std::regex_match(
        out, std::regex(R"(\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}\] url=8080/ab\n)")))
        << out;
    EXPECT_EQ((Lines{"+after", "-after"}), Steps());
}

// With the logger at level 5, the level-3 log is skipped and its script part, which would set
// globalThis.lowRan, never runs, while levels 5 and 9 print. After turn-off nothing prints, but
// the probe still runs, so turn-off silences output without stopping the handler.
TEST_F(LogElementsTest, LevelsAndTurnOffSkipTheContentEntirely) {
    m_pEngine->GetLogger().SetLogTime(false);
    m_pEngine->GetLogger().SetLevel(5);
    CXmlOnEvent* handler = Handler("go");
    Log(handler, "low <%=(globalThis.lowRan = 1, 'x')%>", 3);
    Log(handler, "at five", 5);
    Log(handler, "above", 9);
    Probe(handler, "end");
    EXPECT_EQ("at five\nabove\n", Output("go"));
    EXPECT_FALSE(ScriptFlagSet("lowRan"));
    m_pEngine->GetLogger().SetLogTurnOff(true);
    // Steps are cleared so the second run's probe entries are checked on their own.
    Steps().clear();
    EXPECT_EQ("", Output("go"));
    EXPECT_EQ((Lines{"+end", "-end"}), Steps());
}

// The expansion fails here, as the traced evaluate error shows. The run stops before the probe,
// ends the session's request once and prints no part of the line, not even the literal n= in front
// of the script part.
TEST_F(LogElementsTest, AFailingContentEndsTheRun) {
    CXmlOnEvent* handler = Handler("go");
    Log(handler, "n=<%=1+2%>");
    Probe(handler, "never");
    std::string out = Output("go");
    EXPECT_TRUE(Steps().empty());
    EXPECT_TRUE(Traced("log xml element exec error"));
    EXPECT_TRUE(Traced("Evaluate error, scripts=JAVASRIPT_RETURN_ERROR:"));
    EXPECT_EQ(1, m_pSession->GetEndRequests());
    EXPECT_EQ(std::string::npos, out.find("n="));
}

// Probes added under log and logconfig are never stepped, so only the handler's own probe appears.
// A log also answers a request for its first child with an error.
TEST_F(LogElementsTest, LogAndLogConfigAreLeaves) {
    CXmlOnEvent* handler = Handler("go");
    CXmlLog* log = Log(handler, "text");
    Probe(log, "inside-log");
    CXmlLogConfig* config = Add(handler, new CXmlLogConfig());
    Probe(config, "inside-logconfig");
    Probe(handler, "after");
    Output("go");
    EXPECT_EQ((Lines{"+after", "-after"}), Steps());
    // first starts as a non-null sentinel, so the test can see GetFirstChild clear it to nullptr
    // along with the null-pointer error.
    CXmlElement* first = reinterpret_cast<CXmlElement*>(1);
    EXPECT_EQ(AW_ERROR_NULL_POINTER, log->GetFirstChild(&first));
    EXPECT_EQ(nullptr, first);
    EXPECT_EQ("log", log->GetElementName());
    EXPECT_EQ("logconfig", config->GetElementName());
    EXPECT_EQ(XML_ELEMENT_LOG, log->GetElementType());
    EXPECT_EQ(XML_ELEMENT_LOG_CONFIG, config->GetElementType());
}

// Settings move from the element to the logger only when the run steps it. Stepping also turns the
// time stamp back on and lifts the turn-off set before the run.
TEST_F(LogElementsTest, LogConfigSetsEverySettingWhenStepped) {
    CXmlLogger& logger = m_pEngine->GetLogger();
    logger.SetLogTurnOff(true);
    logger.SetLogTime(false);
    CXmlOnEvent* handler = Handler("go");
    CXmlLogConfig* config = Add(handler, new CXmlLogConfig());
    config->SetLevel(7);
    config->SetDest("stdout|file");
    config->SetLogFileName("app.log");
    config->SetMaxSize(1234);
    // Nothing applies before the element is stepped.
    EXPECT_TRUE(logger.IsTurnedOff());
    Output("go");
    EXPECT_EQ(7, logger.GetLevel());
    EXPECT_STREQ("stdout|file", logger.GetDest().c_str());
    // IsFile follows from the dest string holding the file part, as with the logger's own SetDest.
    EXPECT_TRUE(logger.IsFile());
    EXPECT_STREQ("app.log", logger.GetFileName().c_str());
    EXPECT_EQ(1234, logger.GetMaxSize());
    // The time stamp comes back on and turn-off is lifted.
    EXPECT_TRUE(logger.GetLogTime());
    EXPECT_FALSE(logger.IsTurnedOff());

    // A copy made for a call applies the same settings.
    config->SetLogTurnOff(true);
    std::unique_ptr<CXmlElement> copy(config->Clone(false));
    CXmlLogConfig* cloned = static_cast<CXmlLogConfig*>(copy.get());
    EXPECT_EQ(7, cloned->GetLevel());
    EXPECT_EQ("stdout|file", cloned->GetDest());
    EXPECT_EQ("app.log", cloned->GetLogFileName());
    EXPECT_EQ(1234, cloned->GetMaxSize());
    EXPECT_TRUE(cloned->GetLogTurnOff());
    CXmlLog log;
    log.SetLevel(4);
    std::unique_ptr<CXmlElement> logCopy(log.Clone(false));
    EXPECT_EQ(4, static_cast<CXmlLog*>(logCopy.get())->GetLevel());

    std::ostringstream dump;
    // At depth 1 the dump is indented two spaces and prints level, dest and an empty m_content. A
    // log element's Dump writes nothing and still returns AW_OK.
    config->Dump(1, dump);
    EXPECT_EQ("  Begin Dump CXmlLogConfig:  (level = 7  dest = stdout|file  m_content = )\n\n",
              dump.str());
    std::ostringstream logDump;
    EXPECT_EQ(AW_OK, log.Dump(1, logDump));
    EXPECT_EQ("", logDump.str());
    // Without an engine the elements act as their failure rules say.
    EXPECT_EQ(AW_ERROR_FAILURE, log.Execute(nullptr));
    EXPECT_EQ(AW_OK, config->Execute(nullptr));
}

TEST_F(LogElementsTest, ParsedLogConfigAttributes) {
    // Each case gives the attributes written into a logconfig tag and the logger settings expected
    // after it is stepped. Missing attributes give level 0, dest stdout, an empty file name and
    // 0xa00000 as max size. logturnoff="TRUE" turns the logger off but "yes" does not, and a
    // non-numeric maxsize or level reads as 0.
    const struct {
        const char* attributes;
        int level;
        const char* dest;
        const char* file;
        int32_t maxSize;
        bool turnedOff;
    } cases[] = {
        {"", 0, "stdout", "", 0xa00000, false},
        {"level=\"4\" dest=\"file\" filename=\"a.log\" maxsize=\"99\"", 4, "file", "a.log", 99,
         false},
        // "filename" is matched on its first four characters.
        {"fileXYZ=\"b.log\"", 0, "stdout", "b.log", 0xa00000, false},
        {"logturnoff=\"TRUE\" logtime=\"false\"", 0, "stdout", "", 0xa00000, true},
        {"logturnoff=\"yes\" maxsize=\"big\" level=\"x\"", 0, "stdout", "", 0, false},
    };
    for (const auto& c : cases) {
        std::string page = std::string("<nimblang scope=\"application\"><onevent event=\"go\">") +
                           "<logconfig " + c.attributes + "/></onevent></nimblang>";
        CXmlObjectTreeBuilder builder;
        builder.SetFileName("logconfig.xml");
        CXmlElement* root = nullptr;
        std::string error;
        ASSERT_EQ(AW_OK, builder.Build(page, &root, &error)) << error;
        ASSERT_EQ(XML_ELEMENT_ROOT, root->GetElementType());
        root->RegisterLabels(root);
        // The element keeps its page path apart from the log file name.
        CXmlElement* handler = nullptr;
        CXmlElement* config = nullptr;
        ASSERT_EQ(AW_OK, root->GetFirstChild(&handler));
        ASSERT_EQ(AW_OK, handler->GetFirstChild(&config));
        ASSERT_EQ(XML_ELEMENT_LOG_CONFIG, config->GetElementType());
        EXPECT_EQ("logconfig.xml", config->GetFileName());
        EXPECT_EQ(c.file, static_cast<CXmlLogConfig*>(config)->GetLogFileName());
        UsePage(static_cast<CXmlRoot*>(root));
        CXmlLogger& logger = m_pEngine->GetLogger();
        // The time stamp is switched off and turn-off switched on before each run, so the checks
        // show logconfig restoring the one and setting the other from its attribute.
        logger.SetLogTime(false);
        logger.SetLogTurnOff(true);
        Output("go");
        EXPECT_EQ(c.level, logger.GetLevel()) << c.attributes;
        EXPECT_STREQ(c.dest, logger.GetDest().c_str()) << c.attributes;
        EXPECT_STREQ(c.file, logger.GetFileName().c_str()) << c.attributes;
        EXPECT_EQ(c.maxSize, logger.GetMaxSize()) << c.attributes;
        EXPECT_EQ(c.turnedOff, logger.IsTurnedOff()) << c.attributes;
        // Every logconfig leaves the time stamp on.
        EXPECT_TRUE(logger.GetLogTime()) << c.attributes;
    }
}

}  // namespace
