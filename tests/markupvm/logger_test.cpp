// The script log: destinations, level and turn-off, the time-stamp prefix,
// the file in the root's logs folder with its size limit, and file names
// that must not lead out of that folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "TempVornRoot.h"
#include "engine/XmlLogger.h"
#include "nimbbase/AWTimeValue.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A temporary installation root with a logs folder, named by VORN_ROOT for
// the test.  No other thread runs in this program, so setting the variable
// is safe here.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(m_home.Make("vorn-logger", {"logs"}));
        m_root = m_home.Path();
    }
    void TearDown() override { m_home.Remove(); }

    // The standard output of one Write.
    std::string Written(CXmlLogger& logger, const char* text, int level) {
        ::testing::internal::CaptureStdout();
        logger.Write(text, level);
        return ::testing::internal::GetCapturedStdout();
    }

    CTempVornRoot m_home;
    fs::path m_root;
};

TEST_F(LoggerTest, DefaultLineCarriesLocalTimePrefix) {
    CXmlLogger logger;
    // The same clock as the logger's (time() reads a coarser one).
    time_t before = static_cast<time_t>(CAWTimeValue::GetTimeOfDay().GetSec());
    std::string out = Written(logger, "hello world", 0);
    time_t after = static_cast<time_t>(CAWTimeValue::GetTimeOfDay().GetSec());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        out, m,
        std::regex(R"(\[(\d\d)/(\d\d)/(\d{4}) (\d\d):(\d\d):(\d\d)\.(\d{3})\] hello world\n)")))
        << out;
    // The fields are the local calendar time of the write.
    struct tm local = {};
    localtime_r(&before, &local);
    struct tm localAfter = {};
    localtime_r(&after, &localAfter);
    EXPECT_EQ(local.tm_year + 1900, std::stoi(m[3]));
    int seconds = std::stoi(m[4]) * 3600 + std::stoi(m[5]) * 60 + std::stoi(m[6]);
    int lo = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    int hi = localAfter.tm_hour * 3600 + localAfter.tm_min * 60 + localAfter.tm_sec;
    if (hi >= lo) {
        EXPECT_GE(seconds, lo);
        EXPECT_LE(seconds, hi);
    }
    EXPECT_EQ(local.tm_mon + 1, std::stoi(m[1]));
    // Nothing went to a file by default.
    EXPECT_TRUE(fs::is_empty(m_root / "logs"));
}

TEST_F(LoggerTest, LevelTurnOffAndTimeStamp) {
    CXmlLogger logger;
    logger.SetLogTime(false);
    EXPECT_EQ("plain\n", Written(logger, "plain", 0));
    EXPECT_EQ("\n", Written(logger, "", 0));
    logger.SetLevel(10);
    EXPECT_EQ("", Written(logger, "low", 9));
    EXPECT_EQ("print\n", Written(logger, "print", 255));
    EXPECT_EQ("at\n", Written(logger, "at", 10));
    logger.SetLogTurnOff(true);
    EXPECT_TRUE(logger.IsTurnedOff());
    EXPECT_EQ("", Written(logger, "print", 255));
    logger.SetLogTurnOff(false);
    EXPECT_EQ("again\n", Written(logger, "again", 255));
}

TEST_F(LoggerTest, DestinationsAreExactParts) {
    const struct {
        const char* dest;
        bool file;
        bool stdlog;
    } cases[] = {{"stdout", false, false},
                 {"file", true, false},
                 {"File", false, false},
                 {"stdout|stdlog", false, true},
                 {"stdout|file", true, false},
                 {" file", false, false},
                 {"", false, false}};
    for (const auto& c : cases) {
        CXmlLogger logger;
        logger.SetDest(c.dest);
        EXPECT_EQ(c.dest, std::string(logger.GetDest().c_str())) << c.dest;
        EXPECT_TRUE(logger.IsStdout()) << c.dest;
        EXPECT_EQ(c.file, logger.IsFile()) << c.dest;
        EXPECT_EQ(c.stdlog, logger.IsStdlog()) << c.dest;
    }
}

TEST_F(LoggerTest, FileGetsEveryLineAndEmptiesAtMaximumSize) {
    CXmlLogger logger;
    logger.SetLogTime(false);
    logger.SetDest("file");
    logger.SetFileName("app.log");
    EXPECT_EQ("one\n", Written(logger, "one", 0));
    Written(logger, "two", 0);
    fs::path file = m_root / "logs" / "app.log";
    EXPECT_EQ("one\ntwo\n", ReadAll(file));

    // At the limit the file starts again from empty before the line.
    logger.SetMaxSize(8);
    Written(logger, "three", 0);
    EXPECT_EQ("three\n", ReadAll(file));
    Written(logger, "4", 0);
    EXPECT_EQ("three\n4\n", ReadAll(file));
    // A limit of 0 keeps only the last line.
    logger.SetMaxSize(0);
    Written(logger, "five", 0);
    Written(logger, "six", 0);
    EXPECT_EQ("six\n", ReadAll(file));

    // Without a file name, without a root or without the folder, nothing is
    // written to a file and standard output still gets the line.
    logger.SetFileName("");
    EXPECT_EQ("seven\n", Written(logger, "seven", 0));
    EXPECT_EQ("six\n", ReadAll(file));
    logger.SetFileName("app.log");
    fs::remove_all(m_root / "logs");
    EXPECT_EQ("eight\n", Written(logger, "eight", 0));
    EXPECT_FALSE(fs::exists(m_root / "logs"));
    unsetenv("VORN_ROOT");
    EXPECT_EQ("nine\n", Written(logger, "nine", 0));
}

TEST_F(LoggerTest, FileNameCannotLeaveTheLogsFolder) {
    fs::create_directory(m_root / "logs" / "sub");
    fs::create_directory(m_root / "outside");
    fs::create_directory_symlink(m_root / "outside", m_root / "logs" / "link");
    fs::create_symlink(m_root / "outside" / "target.log", m_root / "logs" / "file-link.log");
    const struct {
        const char* name;
        bool written;
    } cases[] = {{"../escape.log", false},
                 {"sub/../../escape.log", false},
                 {"/tmp/vorn-logger-absolute.log", false},
                 {"link/escape.log", false},
                 {"file-link.log", false},
                 {"..", false},
                 {"sub/inside.log", true},
                 {"./dot.log", true}};
    for (const auto& c : cases) {
        CXmlLogger logger;
        logger.SetLogTime(false);
        logger.SetDest("file");
        logger.SetFileName(c.name);
        EXPECT_EQ("line\n", Written(logger, "line", 0)) << c.name;
        CAWString resolved = CXmlLogger::ResolveLogPath(m_root.c_str(), c.name);
        EXPECT_EQ(c.written, !resolved.empty()) << c.name;
    }
    EXPECT_FALSE(fs::exists(m_root / "escape.log"));
    EXPECT_FALSE(fs::exists("/tmp/vorn-logger-absolute.log"));
    EXPECT_TRUE(fs::is_empty(m_root / "outside"));
    EXPECT_EQ("line\n", ReadAll(m_root / "logs" / "sub" / "inside.log"));
    EXPECT_EQ("line\n", ReadAll(m_root / "logs" / "dot.log"));
}

}  // namespace
