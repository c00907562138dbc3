// Files, paths and homes, on real files in a temporary root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "nimbbase/AWFile.h"
#include "nimbbase/AWMessageBlock.h"
#include "nimbbase/AWProcess.h"

#ifndef VORN_TEST_HELPER
#error "VORN_TEST_HELPER must name the child program"
#endif

namespace fs = std::filesystem;

namespace {

// Binary mode, and a std::string with an explicit length, so embedded NUL and high bytes reach the
// file unchanged.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place and creates a fresh directory, so each test gets a
        // root of its own.
        char tmpl[] = "/tmp/vorn-file-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(root_, ec);
    }
    std::string P(const std::string& rel) const { return root_ + "/" + rel; }
    // The same path as P, as a CAWString for the CAWFile calls.
    CAWString CP(const std::string& rel) const { return CAWString(P(rel).c_str()); }

    std::string root_;
};

// Runs a copy of the child program placed at path and returns what it prints.
std::string RunHome(const std::string& path) {
    // Single quotes keep a path with spaces as one word for the shell that popen runs.
    std::string cmd = "'" + path + "' home";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return "popen failed";
    }
    std::string out;
    char buf[512];
    size_t n;
    // Reads until end of file, so the whole output is returned even if it is longer than one
    // buffer.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

TEST_F(FileTest, HomeIsAboveTheProgramsDirectory) {
    struct Case {
        const char* dir;
        const char* file;
        const char* warning;
        const char* name;
    };
    // The child prints an optional warning, then home as the directory above its own directory,
    // then its name. A directory other than exactly "bin", including "Bin", draws a warning but
    // still gives root_ as home, and "prog.v2" is reported as "prog".
    const Case cases[] = {
        {"bin", "vorn_test_child", nullptr, "vorn_test_child"},
        {"tools", "prog.v2", "Warning::tools,not bin path\n", "prog"},
        {"Bin", "prog", "Warning::Bin,not bin path\n", "prog"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        fs::create_directories(P(c.dir));
        std::string program = P(std::string(c.dir) + "/" + c.file);
        // Each case runs its own copy of the helper program, so the home depends only on where
        // that copy sits.
        fs::copy_file(VORN_TEST_HELPER, program);
        std::string expected =
            std::string(c.warning ? c.warning : "") + "home=" + root_ + "\nname=" + c.name + "\n";
        EXPECT_EQ(RunHome(program), expected);
    }
}

TEST_F(FileTest, RootAndItsDirectories) {
    // With VORN_ROOT unset, the root and every directory under it come back empty.
    ASSERT_EQ(unsetenv("VORN_ROOT"), 0);
    for (const CAWString& s : {GetVornRoot(), GetVornRootBin(), GetVornRootConfig(),
                               GetVornRootLogs(), GetVornRootSystem(), GetVornRootlibs()}) {
        EXPECT_EQ(s, CAWString());
    }
    ASSERT_EQ(setenv("VORN_ROOT", "/srv/node", 1), 0);
    EXPECT_EQ(GetVornRoot(), CAWString("/srv/node"));
    // When set, each directory is the root plus a fixed suffix.
    EXPECT_EQ(GetVornRootBin(), CAWString("/srv/node/bin"));
    EXPECT_EQ(GetVornRootConfig(), CAWString("/srv/node/config"));
    EXPECT_EQ(GetVornRootLogs(), CAWString("/srv/node/logs"));
    EXPECT_EQ(GetVornRootSystem(), CAWString("/srv/node/system"));
    EXPECT_EQ(GetVornRootlibs(), CAWString("/srv/node/libs"));
    // Set but empty: the suffix alone.
    ASSERT_EQ(setenv("VORN_ROOT", "", 1), 0);
    EXPECT_EQ(GetVornRoot(), CAWString());
    EXPECT_EQ(GetVornRootLogs(), CAWString("/logs"));
    // Unset again, so later tests in this process see no VORN_ROOT.
    ASSERT_EQ(unsetenv("VORN_ROOT"), 0);
}

TEST(PathTest, FileNameFromPath) {
    // Only '/' separates names: a backslash path comes back whole, and a trailing slash gives an
    // empty name.
    const std::pair<const char*, const char*> cases[] = {
        {"a/b/c.txt", "c.txt"}, {"a\\b\\c.txt", "a\\b\\c.txt"},
        {"a/b/", ""},           {"plain", "plain"},
        {"/top", "top"},        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CAWFile::GetFileNameFromPath(c.first), CAWString(c.second)) << c.first;
    }
}

TEST(PathTest, BufferStringCopy) {
    const std::pair<const char*, const char*> cases[] = {
        {"short", "short"}, {"exactly", "exactly"}, {"much longer text", "much lo"}, {"", ""}};
    for (const auto& c : cases) {
        char a[9];
        memset(a, 0, sizeof(a));
        // Guard byte past the given size, checked after both the CAWString and the const char*
        // overloads.
        a[8] = 'Z';  // beyond the 8 bytes given: must stay
        BufferStringCopy(a, 8, CAWString(c.first));
        EXPECT_STREQ(a, c.second);
        memset(a, 0, 8);
        BufferStringCopy(a, 8, c.first);
        EXPECT_STREQ(a, c.second);
        EXPECT_EQ(a[8], 'Z');
    }
    char b[4];
    memset(b, 'q', sizeof(b));
    BufferStringCopy(b, 8, "abc");  // no terminator written
    EXPECT_EQ(std::string(b, 4), "abcq");
    // A zero size, a null source and a null buffer each leave b untouched.
    BufferStringCopy(b, 0, "xyz");
    BufferStringCopy(b, 4, static_cast<const char*>(nullptr));
    BufferStringCopy(nullptr, 4, "xyz");
    EXPECT_EQ(std::string(b, 4), "abcq");
}

TEST_F(FileTest, WholeFileContent) {
    // 17 bytes including an embedded NUL and a 0xff byte, to show that nothing stops at a NUL.
    const std::string data("line one\n\0binary\xff", 17);
    WriteText(P("data"), data);
    char* buf = nullptr;
    size_t len = 0;
    ASSERT_EQ(NWFileGetFileContent(P("data").c_str(), &buf, len), 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(len, data.size());
    EXPECT_EQ(std::string(buf, len), data);
    // The returned buffer has a NUL terminator after the data.
    EXPECT_EQ(buf[len], '\0');
    NWFileFreeFileContent(buf);
    NWFileFreeFileContent(nullptr);

    // Empty file, a directory, a file of 2 GiB or more: nothing handed out.
    WriteText(P("empty"), "");
    fs::create_directory(P("dir"));
    {
        int fd = open(P("huge").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // ftruncate makes a 3 GiB sparse file without writing data.
        ASSERT_EQ(ftruncate(fd, 3LL << 30), 0);  // sparse: no space used
        close(fd);
    }
    for (const char* name : {"empty", "dir", "huge"}) {
        // A sentinel pointer that is never dereferenced; it shows that a refused file leaves both
        // outputs untouched.
        char* keep = reinterpret_cast<char*>(0x1);
        size_t keepLen = 99;
        EXPECT_EQ(NWFileGetFileContent(P(name).c_str(), &keep, keepLen), -1) << name;
        EXPECT_EQ(keep, reinterpret_cast<char*>(0x1)) << name;
        EXPECT_EQ(keepLen, 99u) << name;
    }
    // Missing file: length set to 0.
    char* none = nullptr;
    size_t noneLen = 99;
    EXPECT_EQ(NWFileGetFileContent(P("missing").c_str(), &none, noneLen), -1);
    // A missing file, unlike the refused ones, sets the length to 0.
    EXPECT_EQ(noneLen, 0u);
    EXPECT_EQ(none, nullptr);

    CAWFile f;
    EXPECT_EQ(f.GetFileSize(P("data").c_str()), data.size());
    // The size query handles 3 GiB even though the content read refuses that file.
    EXPECT_EQ(f.GetFileSize(P("huge").c_str()), 3ull << 30);
    EXPECT_EQ(f.GetFileSize(P("missing").c_str()), 0u);
    EXPECT_EQ(NWFileGetFileSize(P("huge").c_str()), 3ull << 30);
    EXPECT_EQ(NWFileGetFileSize(P("missing").c_str()), 0u);
    EXPECT_EQ(NWFileGetFileSize(nullptr), 0u);
}

TEST_F(FileTest, MakeAndTestDirectories) {
    CAWFile f;
    EXPECT_EQ(f.Mkdir(P("one").c_str()), AW_OK);
    EXPECT_TRUE(f.IsDir(P("one").c_str()));
    EXPECT_EQ(CAWFile::mkdir(P("one/two").c_str()), AW_OK);
    EXPECT_TRUE(fs::is_directory(P("one/two")));
    // One level only; failures are not reported.
    EXPECT_EQ(CAWFile::mkdir(P("a/b/c").c_str()), AW_OK);
    EXPECT_FALSE(f.IsDir(P("a").c_str()));
    EXPECT_EQ(CAWFile::mkdir(""), AW_OK);
    // The new directory is not writable by others.
    EXPECT_EQ(fs::status(P("one")).permissions() & fs::perms::others_write, fs::perms::none);

    WriteText(P("file"), "x");
    EXPECT_FALSE(f.IsDir(P("file").c_str()));
    EXPECT_FALSE(f.IsDir(P("missing").c_str()));
    std::string dir = P("one");
    // This free IsDir takes a non-const char pointer, hence &dir[0].
    EXPECT_TRUE(IsDir(&dir[0]));
    std::string file = P("file");
    EXPECT_FALSE(IsDir(&file[0]));
    EXPECT_FALSE(IsDir(nullptr));
}

TEST_F(FileTest, DeleteDirRemovesTreeButNothingOutside) {
    fs::create_directories(P("tree/a/b/c"));
    WriteText(P("tree/top.txt"), "1");
    WriteText(P("tree/a/b/c/deep.txt"), "2");
    fs::create_directories(P("outside/keep"));
    WriteText(P("outside/keep/precious.txt"), "3");
    fs::create_directory_symlink(P("outside"), P("tree/a/link-to-dir"));
    fs::create_symlink(P("outside/keep/precious.txt"), P("tree/link-to-file"));
    fs::create_symlink(P("nowhere"), P("tree/dangling"));

    CAWFile f;
    // Redundant slashes and a "." in the name still reach the tree.
    EXPECT_EQ(f.DeleteDir(CP("tree///./")), AW_OK);
    // Full removal of the tree is asserted only when running as root; in every case the file
    // reached through the links must survive.
    if (geteuid() == 0) {
        EXPECT_FALSE(fs::exists(P("tree")));
    }
    EXPECT_TRUE(fs::exists(P("outside/keep/precious.txt")));

    // A link to a directory: the link goes, its target stays.
    fs::create_directory_symlink(P("outside"), P("dirlink"));
    // Given a link to a directory, only the link is removed and its target is kept.
    EXPECT_EQ(f.DeleteDir(CP("dirlink")), AW_OK);
    EXPECT_FALSE(fs::is_symlink(P("dirlink")));
    EXPECT_TRUE(fs::exists(P("outside/keep/precious.txt")));
}

TEST_F(FileTest, DeleteDirRefusals) {
    fs::create_directories(P("victim/sub"));
    WriteText(P("victim/sub/f"), "x");
    CAWFile f;
    // Relative to the current directory.
    std::string cwd = fs::current_path().string();
    // Changes into the root, so the relative names below would resolve to victim.
    ASSERT_EQ(chdir(root_.c_str()), 0);
    // Relative names return AW_OK yet remove nothing, as the check after the directory is restored
    // shows.
    EXPECT_EQ(f.DeleteDir("victim"), AW_OK);
    EXPECT_EQ(f.DeleteDir("./victim"), AW_OK);
    EXPECT_EQ(f.DeleteFileA("victim"), AW_OK);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    EXPECT_TRUE(fs::exists(P("victim/sub/f")));
    // Empty, missing, and a ".." that climbs out of the named directory.
    EXPECT_EQ(f.DeleteDir(""), AW_OK);
    EXPECT_EQ(f.DeleteDir(CP("missing")), AW_OK);
    EXPECT_EQ(f.DeleteDir(CP("victim/sub/..")), AW_OK);
    EXPECT_EQ(f.DeleteDir(CP("victim/sub/../sub")), AW_OK);
    // The CAWString carries an explicit length, so it holds the NUL and the "x" after it.
    EXPECT_EQ(f.DeleteDir(CAWString((P("victim") + std::string(1, '\0') + "x").c_str(),
                                    P("victim").size() + 2)),
              AW_OK);
    EXPECT_TRUE(fs::exists(P("victim/sub/f")));
}

// '/' can only be tried where a wrong answer cannot reach the real '/': in a
// child process whose root directory is the temporary root.
TEST_F(FileTest, DeleteDirRefusesSlashInsideChroot) {
    // chroot needs root privileges, so the test is skipped otherwise.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for chroot";
    }
    fs::create_directories(P("etc"));
    WriteText(P("canary"), "alive");
    // Inside the chroot this link points at the new root, which is the temporary root.
    fs::create_directory_symlink("/", P("rootlink"));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit code 2 marks a setup failure and becomes a skip in the parent.
        if (chroot(root_.c_str()) != 0 || chdir("/") != 0) {
            _exit(2);
        }
        CAWFile f;
        // Different spellings of the root: repeated slashes, dots, a ".." and a link.
        for (const char* p : {"/", "//", "/.", "/./", "///.//", "/etc/..", "/rootlink/."}) {
            f.DeleteDir(p);
            f.DeleteFileA(p);
        }
        // Exits 0 only if both the canary file and the etc directory are still there.
        _exit(access("/canary", F_OK) == 0 && access("/etc", F_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) {
        GTEST_SKIP() << "chroot is not allowed here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::exists(P("canary")));
    EXPECT_TRUE(fs::exists(P("etc")));
}

// A file system mounted inside the tree (a bind mount could show any place)
// is not entered.  Tried in a child with a mount namespace of its own.
TEST_F(FileTest, DeleteDirDoesNotEnterMountedFileSystems) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a mount namespace";
    }
    fs::create_directories(P("tree/mnt"));
    WriteText(P("tree/own"), "x");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Private propagation keeps the tmpfs mount inside this child's namespace.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", P("tree/mnt").c_str(), "tmpfs", 0, "size=64k") != 0) {
            _exit(2);
        }
        WriteText(P("tree/mnt/other-fs"), "y");
        CAWFile f;
        f.DeleteDir(CP("tree"));
        // Success means the tree's own file is gone while the file on the mounted file system is
        // still there.
        bool ok = access(P("tree/mnt/other-fs").c_str(), F_OK) == 0 &&
                  access(P("tree/own").c_str(), F_OK) != 0;
        // Unmounts before exiting, so the parent's cleanup sees only the plain directory.
        umount(P("tree/mnt").c_str());
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) {
        GTEST_SKIP() << "mount namespaces are not allowed here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FileTest, DeleteFileAByKind) {
    CAWFile f;
    WriteText(P("plain"), "x");
    EXPECT_EQ(f.DeleteFileA(CP("plain")), AW_OK);
    EXPECT_FALSE(fs::exists(P("plain")));

    fs::create_directories(P("dir/inner"));
    WriteText(P("dir/inner/f"), "y");
    // A directory is removed together with everything inside it.
    EXPECT_EQ(f.DeleteFileA(CP("dir")), AW_OK);
    EXPECT_FALSE(fs::exists(P("dir")));

    fs::create_directories(P("target"));
    WriteText(P("target/f"), "z");
    fs::create_directory_symlink(P("target"), P("link"));
    // A link to a directory is removed, and the target keeps its content.
    EXPECT_EQ(f.DeleteFileA(CP("link")), AW_OK);
    EXPECT_FALSE(fs::is_symlink(P("link")));
    EXPECT_TRUE(fs::exists(P("target/f")));

    // A missing path and an empty path both return AW_OK.
    EXPECT_EQ(f.DeleteFileA(CP("missing")), AW_OK);
    EXPECT_EQ(f.DeleteFileA(""), AW_OK);
}

TEST_F(FileTest, ReadFileIntoBlock) {
    const std::string data("block \0 bytes", 13);
    WriteText(P("in"), data);
    CAWFile f;
    CAWMessageBlock mb(64);
    ASSERT_EQ(mb.Write("pre", 3), AW_OK);
    // The file's bytes are appended after the "pre" already in the block.
    EXPECT_EQ(f.ReadFile(CP("in"), mb), AW_OK);
    EXPECT_EQ(mb.FlattenChained().GetRawData(), "pre" + data);

    // A block too small for the file gets none of it.
    CAWMessageBlock small(8);
    // An 8-byte block cannot hold 13 bytes, so the read fails and writes nothing.
    EXPECT_EQ(f.ReadFile(CP("in"), small), AW_ERROR_FAILURE);
    EXPECT_EQ(small.GetChainedLength(), 0u);
    WriteText(P("empty"), "");
    EXPECT_EQ(f.ReadFile(CP("empty"), mb), AW_ERROR_FAILURE);
    EXPECT_EQ(f.ReadFile(CP("missing"), mb), AW_ERROR_FAILURE);
    fs::create_directory(P("dir"));
    EXPECT_EQ(f.ReadFile(CP("dir"), mb), AW_ERROR_FAILURE);
    // The failed reads leave mb at its 3 + 13 = 16 bytes.
    EXPECT_EQ(mb.GetChainedLength(), 3 + data.size());
}

TEST_F(FileTest, WriteFileAppendsEverySegment) {
    // More segments than one scatter array of 64 holds: none may be skipped.
    std::vector<std::string> texts;
    std::vector<std::unique_ptr<CAWMessageBlock>> blocks;
    std::string expected;
    // 70 segments, more than one scatter array of 64 holds.
    for (int i = 0; i < 70; ++i) {
        texts.push_back("segment " + std::to_string(i) + ";");
        expected += texts.back();
    }
    // texts is complete before this loop, so the blocks can point into its strings without a later
    // reallocation moving them.
    for (auto& t : texts) {
        blocks.emplace_back(new CAWMessageBlock(t.size(), &t[0], 0, t.size()));
        if (blocks.size() > 1) {
            // Each new block is appended to the chain of the first block.
            blocks.front()->Append(blocks.back().get());
        }
    }
    // A consumed part of a block is not written.
    ASSERT_EQ(blocks.front()->AdvanceTopLevelReadPtr(2), AW_OK);
    expected.erase(0, 2);

    CAWFile f;
    EXPECT_EQ(f.WriteFile(CP("out"), *blocks.front()), AW_OK);
    // The second write appends to the file, so it holds the expected text twice.
    EXPECT_EQ(f.WriteFile(CP("out"), *blocks.front()), AW_OK);
    std::ifstream in(P("out"), std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, expected + expected);
    // Writing does not consume the chain, so its length is unchanged.
    EXPECT_EQ(blocks.front()->GetChainedLength(), expected.size());

    // A file in a missing directory cannot be opened, so the write fails.
    EXPECT_EQ(f.WriteFile(CP("no/such/dir/out"), *blocks.front()), AW_ERROR_FAILURE);
    // A device that takes no bytes: a short write is a failure.
    if (fs::exists("/dev/full")) {
        EXPECT_EQ(f.WriteFile("/dev/full", *blocks.front()), AW_ERROR_FAILURE);
    }
}

TEST(LibraryPathTest, AppendsLibsWithColon) {
    ASSERT_EQ(unsetenv("LD_LIBRARY_PATH"), 0);
    CAWString v;
    // The test needs the variable truly unset before it begins.
    ASSERT_FALSE(VOS_FindEnv("LD_LIBRARY_PATH", v)) << "set earlier in this process";
    // An empty root is refused and leaves the variable unset.
    EXPECT_EQ(VOS_SetLDLibraryPath(""), AW_ERROR_FAILURE);
    EXPECT_FALSE(VOS_FindEnv("LD_LIBRARY_PATH", v));
    EXPECT_EQ(VOS_SetLDLibraryPath("/opt/app"), AW_OK);
    EXPECT_EQ(VOS_GetEnv("LD_LIBRARY_PATH"), CAWString("/opt/app/libs"));
    EXPECT_EQ(VOS_SetLDLibraryPath("/opt/two"), AW_OK);
    // Each call adds "<root>/libs", separated from the existing value by ':'.
    EXPECT_EQ(VOS_GetEnv("LD_LIBRARY_PATH"), CAWString("/opt/app/libs:/opt/two/libs"));
    EXPECT_EQ(VOS_SetLDLibraryPath(""), AW_ERROR_FAILURE);
    EXPECT_EQ(VOS_GetEnv("LD_LIBRARY_PATH"), CAWString("/opt/app/libs:/opt/two/libs"));
    // An empty value gets no empty element (which would mean the current directory).
    EXPECT_EQ(VOS_SetEnv("LD_LIBRARY_PATH", ""), AW_OK);
    EXPECT_EQ(VOS_SetLDLibraryPath("/opt/app"), AW_OK);
    // The result has no leading ':'.
    EXPECT_EQ(VOS_GetEnv("LD_LIBRARY_PATH"), CAWString("/opt/app/libs"));
}

// Paths from pages and clients stay inside the home, whatever their form.
TEST(ConfinePathTest, PathsResolveInsideTheHomeOrAreRefused) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/vorn-confine-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // canonical resolves any link in the temporary path, so the expected strings match the
    // resolved form returned for inner-link.
    const fs::path top = fs::canonical(tmpl);
    const fs::path home = top / "home";
    fs::create_directories(home / "keys");
    fs::create_directories(top / "outside");
    std::ofstream(home / "keys" / "id").put('k');
    fs::create_symlink(top / "outside", home / "escape");
    fs::create_symlink(home / "keys" / "id", home / "inner-link");

    struct {
        std::string path;
        std::string expected;  // "" for refused
    } cases[] = {
        {"keys/id", (home / "keys" / "id").string()},
        {(home / "keys" / "id").string(), (home / "keys" / "id").string()},
        {"keys/new-file", (home / "keys" / "new-file").string()},  // need not exist
        {"inner-link", (home / "keys" / "id").string()},
        {"../outside", ""},
        {"keys/../keys/id", ""},
        {(top / "outside").string(), ""},
        {"escape/x", ""},
        {(home.string() + "-sibling/x"), ""},  // a name that only starts like the home
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AWConfinePath(home.string(), c.path), c.expected) << c.path;
        // A trailing slash on the home gives the same answers.
        EXPECT_EQ(AWConfinePath(home.string() + "/", c.path), c.expected) << c.path;
    }
    // An empty home refuses everything.
    EXPECT_EQ(AWConfinePath("", "keys/id"), "");
    fs::remove_all(top);
}

}  // namespace
