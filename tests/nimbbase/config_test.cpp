// The process configuration file lives under the program's home, the parent
// of the directory that holds the program.  So that these tests never read
// or write the build tree, main() copies this program into <tmp>/bin/ and
// runs the whole suite from there: <tmp> is then the home, exactly as for an
// installed program (a symlink would not do: the home is taken from the
// resolved /proc/self/exe).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "nimbbase/AWConfig.h"

// Used to copy the parent's environment into the child.
extern char** environ;

namespace {

// Set only for the child, so its presence tells main which role this process plays.
const char kRootEnv[] = "AW_TEST_HOME_ROOT";
// After 4 minutes the child is killed.
const int kSuiteTimeoutMs = 240 * 1000;

// readlink does not add a terminator, so one byte is reserved for it; on failure the result is
// empty.
std::string SelfPath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
        return std::string();
    }
    buf[n] = '\0';
    return buf;
}

// Runs this program from a fresh temporary root with the same arguments and
// answers its exit code; the root is removed afterwards.
int RunSuiteInTempRoot(int argc, char** argv) {
    // mkdtemp replaces the Xs in place and creates the directory.
    char tmpl[] = "/tmp/awconfigtest.XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    std::string root = tmpl;
    std::filesystem::path self = SelfPath();
    std::filesystem::path prog = std::filesystem::path(root) / "bin" / self.filename();
    std::error_code ec;
    std::filesystem::create_directories(prog.parent_path(), ec);
    // ec is overwritten by each filesystem call, so this check reflects the copy.
    std::filesystem::copy_file(self, prog, ec);
    if (ec) {
        fprintf(stderr, "cannot copy %s: %s\n", self.c_str(), ec.message().c_str());
        std::filesystem::remove_all(root, ec);
        return 1;
    }

    // The child gets the parent's whole environment plus the root variable.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        env.push_back(*e);
    }
    env.push_back(std::string(kRootEnv) + "=" + root);
    std::vector<char*> envp;
    for (auto& s : env) {
        // These pointers stay valid because env is not changed after this loop.
        envp.push_back(&s[0]);
    }
    envp.push_back(nullptr);
    // Same arguments, so gtest flags such as filters reach the child.
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
    int rc = posix_spawn(&pid, prog.c_str(), nullptr, nullptr, args.data(), envp.data());
    int code = 1;
    if (rc != 0) {
        fprintf(stderr, "cannot start %s: %s\n", prog.c_str(), strerror(rc));
    } else {
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kSuiteTimeoutMs);
        int status = 0;
        pid_t done = 0;
        // Polls every 20 ms instead of blocking, so a hung child can be killed at the deadline.
        while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (done == 0) {
            fprintf(stderr, "test program timed out\n");
            // After the kill, the blocking waitpid reaps the child.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        } else if (done == pid && WIFEXITED(status)) {
            code = WEXITSTATUS(status);
        }
    }
    // The temporary root is removed whatever the outcome.
    std::filesystem::remove_all(root, ec);
    return code;
}

// Observed in main() before the paths are set.
bool g_bEmptyBeforeInit = false;

// Empty in the parent, which never sets the variable for itself.
std::string Root() {
    const char* root = getenv(kRootEnv);
    return root ? root : "";
}

// Expected location of the process configuration: <root>/conf/<process name>.cfg.
std::string ConfigPath() {
    return Root() + "/conf/" + get_process_name() + ".cfg";
}

void WriteFile(const std::string& aPath, const std::string& aText) {
    // Creates conf/ the first time.
    std::filesystem::create_directories(std::filesystem::path(aPath).parent_path());
    // trunc discards any text left by an earlier test.
    std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
    out << aText;
}

// read_ini_value over a text in memory.
struct IniRead {
    // Nonzero when the section and key were found.
    int found;
    std::string value;
};

IniRead ReadIni(const std::string& aText, const char* aSection, const char* aKey,
                unsigned aSize = 512) {
    // fmemopen gives read_ini_value a FILE* over the string, so no file is needed; the "r" mode
    // means the cast-away const is never written through.
    FILE* f = fmemopen(const_cast<char*>(aText.data()), aText.size(), "r");
    // One extra byte beyond aSize, and 'z' fill, so a missing terminator or an overrun shows in
    // the result.
    std::vector<char> dst(aSize + 1, 'z');
    int found = read_ini_value(f, aSection, aKey, dst.data(), aSize);
    fclose(f);
    // The buffer is read only when the key was found.
    return {found, found ? std::string(dst.data()) : std::string()};
}

TEST(ReadIniValue, LineReaderRules) {
    struct Case {
        const char* what;
        std::string text;
        const char* section;
        const char* key;
        int found;
        const char* value;
    };
    // What these cases show: section and key names match ignoring case and surrounding blanks, and
    // matching quotes are stripped. '#' after blanks starts a comment; ';' does not. Only the
    // first [S] is searched, a line starting with '[' ends the section, and a line of 2047 bytes
    // or more is split into several lines.
    const Case cases[] = {
        {"blanks and case inside brackets, quoted value", "[  trace ]\n  enable  =  \"True\"  \n",
         "Trace", "Enable", 1, "True"},
        {"single quotes, blanks inside the quotes", "[S]\nk=' a b '\n", "S", "k", 1, "a b"},
        {"unbalanced quote is kept", "[S]\nk=\"abc\n", "S", "k", 1, "\"abc"},
        {"a lone quote is kept", "[S]\nk=\"\n", "S", "k", 1, "\""},
        {"first of two equal keys", "[S]\nk=1\nK=2\n", "S", "k", 1, "1"},
        {"key of another section", "[A]\nk=1\n[B]\nj=2\n", "B", "k", 0, ""},
        {"only the first occurrence of a section", "[S]\na=1\n[T]\n[S]\nk=2\n", "S", "k", 0, ""},
        {"comment after blanks", "[S]\n \t# k=1\nk=2\n", "S", "k", 1, "2"},
        {"';' starts a key, not a comment", "[S]\n;k=1\nk=2\n", "S", ";k", 1, "1"},
        {"';' line is not skipped", "[S]\n;k=1\nk=2\n", "S", "k", 1, "2"},
        {"trailing ';' and text stay", "[S]\nk = 5; more \n", "S", "k", 1, "5; more"},
        {"quoted value before ';' keeps quotes", "[S]\nk=\"a\";\n", "S", "k", 1, "\"a\";"},
        {"value with '='", "[S]\nk=a=b\n", "S", "k", 1, "a=b"},
        {"empty value", "[S]\nk=\n", "S", "k", 1, ""},
        {"key line before any section", "k=1\n[S]\n", "S", "k", 0, ""},
        {"lines without '=' are ignored", "[S]\nnoise\nk=3", "S", "k", 1, "3"},
        {"a value with brackets ends the section", "[S]\nx=[1]\nk=2\n", "S", "k", 0, ""},
        {"CRLF line ends", "[S]\r\nk=v\r\n", "S", "k", 1, "v"},
        {"missing section", "[S]\nk=v\n", "X", "k", 0, ""},
        // A line longer than 2047 bytes is read in pieces, each a line.
        {"long line read in pieces", "[S]\n" + std::string(2047, 'a') + "k=v\n", "S", "k", 1, "v"},
    };
    for (const Case& c : cases) {
        IniRead r = ReadIni(c.text, c.section, c.key);
        EXPECT_EQ(r.found, c.found) << c.what;
        EXPECT_EQ(r.value, c.value) << c.what;
    }
}

TEST(ReadIniValue, CutsToDestinationAndRefusesNulls) {
    // A size of 4 holds 3 characters and the terminator, so "abcdef" becomes "abc".
    IniRead r = ReadIni("[S]\nk=abcdef\n", "S", "k", 4);
    EXPECT_EQ(r.found, 1);
    EXPECT_EQ(r.value, "abc");
    EXPECT_EQ(read_ini_value(nullptr, "S", "k", nullptr, 0), 0);
    std::string text = "[S]\nk=v\n";
    FILE* f = fmemopen(&text[0], text.size(), "r");
    EXPECT_EQ(read_ini_value(f, nullptr, "k", nullptr, 0), 0);
    // The previous call may have moved the file position.
    rewind(f);
    // Found, with nowhere to copy the value to.
    EXPECT_EQ(read_ini_value(f, "S", "k", nullptr, 0), 1);
    fclose(f);
}

TEST(ProcessPaths, HomeIsTheParentOfBin) {
    // Fails if run without the temporary root, that is, outside the child.
    ASSERT_FALSE(Root().empty());
    // Recorded in main before InitProcessPaths ran.
    EXPECT_TRUE(g_bEmptyBeforeInit);
    std::string name = std::filesystem::path(SelfPath()).filename();
    EXPECT_EQ(std::string(get_exec_name()), name);
    EXPECT_EQ(std::string(get_process_name()), name);
    // The copied program sits in <root>/bin, so the home is <root>.
    EXPECT_EQ(std::string(get_home_path()), Root());
    EXPECT_EQ(std::string(get_config_file_path()), ConfigPath());
    EXPECT_EQ(std::string(get_logs_path()), Root() + "/logs");
    // Set once: a second call changes nothing.
    InitProcessPaths();
    EXPECT_EQ(std::string(get_home_path()), Root());
}

class ProcessConfig : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts from this freshly written file.
        WriteFile(ConfigPath(),
                  "# process settings\n"
                  "[General]\n"
                  "DefaultPage = \"index.xml\";\n"
                  "Lone = ;\n"
                  "Empty =\n"
                  "Num = 5;\n"
                  "Neg = -12\n"
                  "Word = 70000\n"
                  "Big = 4294967295\n"
                  "Huge = 99999999999\n"
                  "Minus1 = -1\n"
                  "Text = abc\n"
                  "Yes = yes\n"
                  "On = \"TRUE\"\n"
                  "Lower = true;\n"
                  "Long = " +
                      std::string(300, 'L') + "\n");
    }
    void TearDown() override { std::filesystem::remove(ConfigPath()); }
};

TEST_F(ProcessConfig, StringParamRemovesOneTrailingSemicolon) {
    char dst[64];
    EXPECT_EQ(get_string_param("general", "defaultpage", dst, sizeof(dst)), 1);
    // The quotes stay and only the one trailing ';' is removed.
    EXPECT_STREQ(dst, "\"index.xml\"");
    // A lone ';' counts as found, with an empty value.
    EXPECT_EQ(get_string_param("General", "Lone", dst, sizeof(dst)), 1);
    EXPECT_STREQ(dst, "");
    strcpy(dst, "old");
    // An empty value, unlike ";", counts as not found, and dst is still cleared.
    EXPECT_EQ(get_string_param("General", "Empty", dst, sizeof(dst)), 0);
    EXPECT_STREQ(dst, "");
    strcpy(dst, "old");
    EXPECT_EQ(get_string_param("General", "Missing", dst, sizeof(dst)), 0);
    EXPECT_STREQ(dst, "");
    // With a null buffer the result is 0 even though the key exists.
    EXPECT_EQ(get_string_param("General", "Num", nullptr, 10), 0);
    // A buffer of 11 takes 10 characters plus the terminator.
    EXPECT_EQ(get_string_param("General", "Long", dst, 11), 1);
    EXPECT_STREQ(dst, "LLLLLLLLLL");
}

TEST_F(ProcessConfig, TypedGetters) {
    EXPECT_EQ(get_int_param("General", "Num"), 5);
    EXPECT_EQ(get_int_param("General", "Neg"), -12);
    EXPECT_EQ(get_int_param("General", "Missing"), 0);
    EXPECT_EQ(get_int_param("General", "Text"), 0);
    EXPECT_EQ(get_int_param("General", "Lone"), 0);
    // 99999999999 is clamped to INT_MAX.
    EXPECT_EQ(get_int_param("General", "Huge"), 2147483647);
    // 70000 wraps to 70000 - 65536 = 4464 instead of being clamped.
    EXPECT_EQ(get_uint16_param("General", "Word"), 70000 % 65536);
    EXPECT_EQ(get_uint32_param("General", "Big"), 4294967295u);
    // -1 wraps to UINT32_MAX, while Huge below is clamped to it.
    EXPECT_EQ(get_uint32_param("General", "Minus1"), 4294967295u);
    EXPECT_EQ(get_uint32_param("General", "Huge"), 4294967295u);
    EXPECT_EQ(get_uint32_param("General", "Text"), 0u);

    // "TRUE" in quotes and "true;" both count as true, whatever the case.
    EXPECT_EQ(get_bool_param("General", "On", 0), 1);
    EXPECT_EQ(get_bool_param("General", "Lower", 0), 1);
    // "yes" counts as false here, and the default is ignored.
    EXPECT_EQ(get_bool_param("General", "Yes", 1), 0);
    EXPECT_EQ(get_bool_param("General", "Missing", 1), 1);
    // Both an empty value and a lone ";" fall back to the default.
    EXPECT_EQ(get_bool_param("General", "Empty", 1), 1);
    EXPECT_EQ(get_bool_param("General", "Lone", 1), 1);
}

TEST_F(ProcessConfig, InitFileReader) {
    CAWConfigInitFile cfg;
    EXPECT_EQ(cfg.GetStringParam("General", "Missing", "dflt"), CAWString("dflt"));
    // The 300-character value comes back cut to 255.
    EXPECT_EQ(cfg.GetStringParam("General", "Long", "").size(), 255u);
    EXPECT_EQ(cfg.GetStringParam("General", "Text", "dflt"), CAWString("abc"));
    EXPECT_EQ(cfg.GetBoolParam("General", "On", 0), 1);
    // A value that is present but not true gives 0, not the default.
    EXPECT_EQ(cfg.GetBoolParam("General", "Yes", 7), 0);
    EXPECT_EQ(cfg.GetBoolParam("General", "Missing", 7), 7);
    EXPECT_EQ(cfg.GetIntParam("General", "Num", 9), 5);
    EXPECT_EQ(cfg.GetIntParam("General", "Missing", 9), 9);
    // Text that is not a number gives the default, whereas get_int_param gives 0.
    EXPECT_EQ(cfg.GetIntParam("General", "Text", 9), 9);
    EXPECT_EQ(cfg.GetDwordParam("General", "Big", 1), 4294967295u);
    EXPECT_EQ(cfg.GetDwordParam("General", "Text", 1), 1u);
    EXPECT_EQ(cfg.GetWordParam("General", "Num", 1), 5);
    EXPECT_EQ(cfg.GetWordParam("General", "Word", 1), 70000 % 65536);
    EXPECT_EQ(cfg.GetWordParam("General", "Missing", 3), 3);
}

// The file is read again on each query, so edits and deletion show at once.
TEST_F(ProcessConfig, EveryQueryRereadsTheFile) {
    CAWConfigInitFile cfg;
    EXPECT_EQ(cfg.GetIntParam("General", "Num", 0), 5);
    WriteFile(ConfigPath(), "[General]\nNum=6\n");
    EXPECT_EQ(cfg.GetIntParam("General", "Num", 0), 6);
    std::filesystem::remove(ConfigPath());
    // With the file gone, the default 0 comes back.
    EXPECT_EQ(cfg.GetIntParam("General", "Num", 0), 0);
    EXPECT_EQ(get_int_param("General", "Num"), 0);
}

class IniparserFile : public ::testing::Test {
protected:
    // Close after each test, because the instance is a shared global.
    void TearDown() override { CConfigFile::Instance()->Close(); }
    std::string Path(const char* aName) { return Root() + "/" + aName; }
};

TEST_F(IniparserFile, ReadsSectionColonKey) {
    WriteFile(Path("a.cfg"),
              "[VornService]\nVornPortInt = 0x10\nOctal = 010\nDec = 42\nName = node-1\n"
              "B1 = yes\nB2 = 1\nB3 = no\nB4 = maybe\nB5 = False\n");
    CConfigFile* cfg = CConfigFile::Instance();
    // Instance returns the static global object.
    EXPECT_EQ(cfg, &CConfigFile::g_configfile);
    ASSERT_EQ(cfg->Open(Path("a.cfg").c_str()), 0);
    // The base comes from the prefix, as with strtol base 0: 0x10 is 16 and 010 is 8.
    EXPECT_EQ(cfg->GetIntParam("VornService", "VornPortInt", 0), 16);
    // Section and key names match ignoring case.
    EXPECT_EQ(cfg->GetIntParam("vornservice", "OCTAL", 0), 8);
    EXPECT_EQ(cfg->GetIntParam("VornService", "Dec", 0), 42);
    EXPECT_EQ(cfg->GetIntParam("VornService", "Missing", -4), -4);
    EXPECT_EQ(cfg->GetStringParam("VornService", "Name", "x"), CAWString("node-1"));
    EXPECT_EQ(cfg->GetStringParam("Other", "Name", "x"), CAWString("x"));
    EXPECT_TRUE(cfg->GetBoolParam("VornService", "B1", false));
    EXPECT_TRUE(cfg->GetBoolParam("VornService", "B2", false));
    EXPECT_FALSE(cfg->GetBoolParam("VornService", "B3", true));
    // "maybe" is neither true nor false, so the default is returned either way.
    EXPECT_TRUE(cfg->GetBoolParam("VornService", "B4", true));
    EXPECT_FALSE(cfg->GetBoolParam("VornService", "B4", false));
    EXPECT_FALSE(cfg->GetBoolParam("VornService", "B5", true));

    cfg->Close();
    // After Close, every getter returns its default.
    EXPECT_EQ(cfg->GetIntParam("VornService", "Dec", 3), 3);
    EXPECT_EQ(cfg->GetStringParam("VornService", "Name", "x"), CAWString("x"));
    EXPECT_TRUE(cfg->GetBoolParam("VornService", "B3", true));
}

TEST_F(IniparserFile, MalformedOrMissingFileLeavesEveryDefault) {
    // iniparser refuses a whole file for one line it cannot parse.
    WriteFile(Path("bad.cfg"), "[VornService]\nVornPortInt = 7\nthis line is not a key\n");
    CConfigFile* cfg = CConfigFile::Instance();
    // Open fails with -1, and no value from the file is used.
    EXPECT_EQ(cfg->Open(Path("bad.cfg").c_str()), -1);
    EXPECT_EQ(cfg->GetIntParam("VornService", "VornPortInt", 33), 33);
    EXPECT_EQ(cfg->GetStringParam("VornService", "VornPortInt", "d"), CAWString("d"));
    EXPECT_TRUE(cfg->GetBoolParam("VornService", "VornPortInt", true));

    EXPECT_EQ(cfg->Open(Path("missing.cfg").c_str()), -1);
    EXPECT_EQ(cfg->GetIntParam("VornService", "VornPortInt", 34), 34);
}

TEST_F(IniparserFile, OpeningAgainReplacesTheDictionary) {
    // The first dictionary is freed by the second Open: the leak checker of
    // the sanitizer build fails this program otherwise.
    WriteFile(Path("one.cfg"), "[S]\nk = 1\nonly = here\n");
    WriteFile(Path("two.cfg"), "[S]\nk = 2\n");
    CConfigFile* cfg = CConfigFile::Instance();
    // The second Open replaces the first dictionary: k is 2 and "only" is gone.
    ASSERT_EQ(cfg->Open(Path("one.cfg").c_str()), 0);
    ASSERT_EQ(cfg->Open(Path("two.cfg").c_str()), 0);
    EXPECT_EQ(cfg->GetIntParam("S", "k", 0), 2);
    EXPECT_EQ(cfg->GetStringParam("S", "only", "gone"), CAWString("gone"));
    // A failed Open leaves no dictionary behind.
    EXPECT_EQ(cfg->Open(Path("missing.cfg").c_str()), -1);
    // After the failed Open the earlier dictionary is gone too, so the default 0 is returned.
    EXPECT_EQ(cfg->GetIntParam("S", "k", 0), 0);
}

}  // namespace

int main(int argc, char** argv) {
    // Without the variable this process is the parent: it runs a copy of itself and passes on the
    // child's exit code.
    if (!getenv(kRootEnv)) {
        return RunSuiteInTempRoot(argc, argv);
    }
    char probe[16];
    // Before InitProcessPaths the configuration path is empty and lookups find nothing.
    g_bEmptyBeforeInit =
        get_config_file_path()[0] == '\0' && get_string_param("Trace", "Enable", probe, 16) == 0;
    // Paths must be set before any test reads configuration.
    InitProcessPaths();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
