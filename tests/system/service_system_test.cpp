// End to end: vornservice runs in a temporary node root with copies of the
// test program as its applications; each test ends every process it caused
// and checks that nothing is left.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "nimbbase/AWShmBase.h"
#include "node_root.h"
#include "vorn_service_test_support.h"

// The test process's own environment: Start copies it for the service, and the test where the
// application already runs passes it unchanged to its own spawn.
extern char** environ;

namespace {

using vorntest::FreePort;
using vorntest::MarkerPids;
using vorntest::ProcessAlive;
using vorntest::ReadFile;
using vorntest::WaitFor;
using vorntest::WriteFile;

// kStartMs bounds waits for start-up output, application markers and stored values. kStopMs bounds
// waits for the service to end and for the node's processes to go.
const int kStartMs = 30000;  // a sanitized build starts slowly
const int kStopMs = 15000;

// Ends a process that is not our child: SIGKILL through a pidfd, then a
// bounded wait until it is gone.
void KillForeign(int aPid) {
    // A pidfd refers to this one process, so the later signal cannot reach some other process that
    // has reused the pid. If the open fails, for example because the process is already gone,
    // there is nothing to end.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, aPid, 0u));
    if (fd < 0) {
        return;
    }
    syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0u);
    // A pidfd turns readable (POLLIN) once its process has exited, so this poll is the bounded
    // wait for the kill to take effect; a timeout is not reported.
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, kStopMs);
    close(fd);
}

// A node root with the service and test programs in bin/, and the service
// process started in it.
class Node {
public:
    // The ports are chosen before the settings are written, because Cfg puts both of them into
    // conf/vornservice.cfg.
    Node() {
        m_portInt = FreePort();
        m_portExt = FreePort();
        EXPECT_TRUE(vorntest::CopyProgram(VORN_SERVICE_BIN, Bin("vornservice")));
        // One test program under three names, so that apps.json can list each one separately and
        // MarkerPids can find each one by its own name.
        for (const char* name : {"sysapp", "sysapp2", "quitapp"}) {
            EXPECT_TRUE(vorntest::CopyProgram(VORN_TEST_APP, Bin(name)));
        }
        // Mode 0644 leaves notexec as a plain file in bin/ that cannot be run, for the case
        // "application is no program".
        WriteFile(Bin("notexec"), "not a program");
        chmod(Bin("notexec").c_str(), 0644);
        vorntest::MakeDirs(m_root / "logs");
        WriteFile(m_root / "conf/vornservice.cfg", Cfg());
        // The project and application lists start out empty; the tests overwrite them before they
        // call Start.
        WriteFile(m_root / "conf/projects.json", "{\"projects\": []}\n");
        WriteFile(m_root / "conf/apps.json", "{\"apps\": []}\n");
    }

    // First the service: it is the test's child, so it is reaped. WaitExit sets m_pid to -1, so a
    // service that has already ended is skipped. The applications it started are not the test's
    // children, so they are ended through KillForeign.
    ~Node() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        for (int pid : vorntest::ProcessesUnder(Root())) {
            KillForeign(pid);
        }
    }

    // aExtra goes inside the [VornService] section, after DataCenterId; for example
    // Cfg("Projects=/etc/passwd") adds that line there. DataCenterId=21 is the member id that the
    // raft test expects to find stored as the vote.
    std::string Cfg(const std::string& aExtra = "") const {
        return "[VornService]\nVornPortInt=" + std::to_string(m_portInt) +
               "\nVornPortExt=" + std::to_string(m_portExt) + "\nDataCenterId=21\n" + aExtra +
               "\n[Trace]\nEnable=TRUE\nFlushPerLines=1\nvornservice.Fatal=TRUE\n"
               "vornservice.Error=TRUE\n";
    }

    const std::string& Root() const { return m_root.Path(); }
    // Builds a path under the temporary root from a relative path such as
    // "system/vornservice.persis".
    std::string Path(const std::string& aRel) const { return m_root / aRel; }
    std::string Bin(const std::string& aName) const { return m_root / ("bin/" + aName); }
    int PortInt() const { return m_portInt; }
    pid_t Pid() const { return m_pid; }

    // The environment is copied with every VORN_ROOT entry removed. It is added back only when
    // aWithRoot is true, so Start({}, false) gives a service without VORN_ROOT even when the test
    // runner has one.
    void Start(const std::vector<std::string>& aArgs = {}, bool aWithRoot = true) {
        std::vector<std::string> env;
        for (char** e = environ; e && *e; ++e) {
            if (strncmp(*e, "VORN_ROOT=", 10) != 0) {
                env.emplace_back(*e);
            }
        }
        if (aWithRoot) {
            env.push_back("VORN_ROOT=" + Root());
        }
        std::vector<char*> envp;
        for (auto& s : env) {
            // &s[0] gives a writable char*, as posix_spawn wants. The strings in env and args stay
            // alive until the spawn returns.
            envp.push_back(&s[0]);
        }
        envp.push_back(nullptr);
        std::vector<std::string> args = {Bin("vornservice")};
        args.insert(args.end(), aArgs.begin(), aArgs.end());
        std::vector<char*> argv;
        for (auto& s : args) {
            argv.push_back(&s[0]);
        }
        argv.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string out = Path("service.out");
        // Descriptor 1 is opened on service.out with O_TRUNC, and descriptor 2 is then duplicated
        // onto it. Output() sees both streams in one file, and each Start clears what the run
        // before it wrote.
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        // The service runs with the node root as its working folder.
        posix_spawn_file_actions_addchdir_np(&fa, Root().c_str());
        // argv[0] is the full path to the copied service; posix_spawn does not search PATH.
        ASSERT_EQ(0, posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), envp.data()));
        posix_spawn_file_actions_destroy(&fa);
    }

    // Reads the whole file again on every call, so the text is never stale.
    std::string Output() const { return ReadFile(Path("service.out")); }

    // Polls Output() until aText appears or aMs passes.
    bool WaitOutput(const std::string& aText, int aMs = kStartMs) const {
        return WaitFor([&] { return Output().find(aText) != std::string::npos; }, aMs);
    }

    // Waits for the service to end by itself; its exit code, or -1000.
    int WaitExit(int aMs = kStopMs) {
        // WNOHANG lets WaitFor poll the child without blocking.
        int status = 0;
        const bool ended = WaitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, aMs);
        if (!ended) {
            return -1000;
        }
        // The child is reaped now: forgetting the pid keeps Stop and the destructor from
        // signalling a pid that may already belong to another process.
        m_pid = -1;
        // A signal is reported the way a shell reports it, for example SIGKILL (9) gives 137.
        // -1000 is neither an exit code nor this form, so WaitExit(0) == -1000 tells a test that
        // the service is still running.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Stop returns 0 only when the service answers SIGTERM by exiting with code 0.
    int Stop() {
        kill(m_pid, SIGTERM);
        return WaitExit();
    }

    // Waits for a marker of the application, then reads the markers again. The result is the first
    // pid, or 0 when none appeared within kStartMs.
    int WaitApp(const std::string& aName) const {
        WaitFor([&] { return !MarkerPids(Root(), aName).empty(); }, kStartMs);
        std::vector<int> pids = MarkerPids(Root(), aName);
        return pids.empty() ? 0 : pids.front();
    }

    // Everything the trace files under logs/ hold.
    std::string TraceText() const {
        // The error_code form of the iterator means a missing logs/ folder gives an empty text
        // rather than an exception.
        std::string all;
        std::error_code ec;
        for (vorntest::fs::directory_iterator it(Path("logs"), ec), end; !ec && it != end;
             it.increment(ec)) {
            if (it->path().extension() == ".log") {
                all += ReadFile(it->path().string());
            }
        }
        return all;
    }

    // The shared-memory name is built from the root's path, so nodes in different temporary roots
    // do not share a segment.
    std::string SegmentName() const { return Root() + "/system/vornservice.wsf"; }

    bool SegmentExists() const {
        // If MakeSystemName fails, the segment counts as absent; otherwise the name it gives is
        // looked up under /dev/shm.
        char sys[512];
        return CAWShmBase::MakeSystemName(SegmentName().c_str(), sys, sizeof(sys)) &&
               access((std::string("/dev/shm") + sys).c_str(), F_OK) == 0;
    }

    // Nothing of the node is left: no process of its bin folder, no
    // segment, no local socket file.
    void ExpectNothingLeft() const {
        // The applications may end a little after the service does, so their absence is waited for
        // rather than checked once.
        EXPECT_TRUE(WaitFor([&] { return vorntest::ProcessesUnder(Root()).empty(); }, kStopMs));
        EXPECT_FALSE(SegmentExists());
        std::error_code ec;
        // symlink_status judges each entry itself rather than what it points to; the path of any
        // socket found is printed.
        for (vorntest::fs::recursive_directory_iterator it(Path("system"), ec), end;
             !ec && it != end; it.increment(ec)) {
            EXPECT_FALSE(vorntest::fs::is_socket(it->symlink_status())) << it->path();
        }
    }

private:
    vorntest::TempRoot m_root;
    int m_portInt = 0;
    int m_portExt = 0;
    // -1 means that no service child is running or waiting to be reaped.
    pid_t m_pid = -1;
};

TEST(ServiceSystem, StartsTheFirstApplicationPublishesItsAddressAndEndsClean) {
    Node node;
    // Giving the project a bin folder before the first start; the project list starts with a //
    // comment line, which the service must accept.
    vorntest::MakeDirs(node.Path("extra/bin"));
    WriteFile(node.Path("conf/projects.json"),
              "// the node's projects\n{\"projects\": [{\"location\": \"" + node.Path("extra") +
                  "\"}]}\n");
    WriteFile(node.Path("conf/apps.json"),
              "{\"apps\": [{\"ProcessName\": \"sysapp\", \"AutoRestart\": \"Enable\", \"Title\": "
              "\"first\"}, {\"ProcessName\": \"sysapp2\"}]}\n");
    node.Start();
    // The marker gives the application's pid, and the service's output must then name that same
    // pid.
    const int app = node.WaitApp("sysapp");
    ASSERT_GT(app, 0) << node.Output();
    ASSERT_TRUE(node.WaitOutput("Create Process, name=sysapp, pid=" + std::to_string(app)))
        << node.Output();

    const std::string out = node.Output();
    EXPECT_NE(std::string::npos, out.find("a=1,b=2,c=4,d=5")) << out;
    // Both the listed project and the node root itself are loaded, although projects.json names
    // only extra.
    EXPECT_NE(std::string::npos,
              out.find("Load Project................" + node.Path("extra") + "\n"));
    EXPECT_NE(std::string::npos, out.find("Load Project................" + node.Root() + "\n"));
    // Every project's libs folder reaches the application.
    const std::string marker = vorntest::MarkerText(node.Root(), "sysapp", app);
    // The marker holds what the application saw: the project's libs comes before the root's libs,
    // joined by ':'.
    EXPECT_NE(std::string::npos, marker.find(node.Path("extra/libs") + ":" + node.Path("libs")))
        << marker;

    // The persistence table.
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE, a missing store makes the open fail rather than create an empty
    // file.
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(node.Path("system/vornservice.persis").c_str(), &db,
                                         SQLITE_OPEN_READONLY, nullptr));
    // The running service may be writing the table at this moment.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db,
                                            "SELECT name, type, pk, [notnull] FROM "
                                            "pragma_table_info('VORNDATA') ORDER BY cid",
                                            -1, &st, nullptr));
    std::vector<std::string> cols;
    while (sqlite3_step(st) == SQLITE_ROW) {
        cols.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) +
                       " " + reinterpret_cast<const char*>(sqlite3_column_text(st, 1)) + " " +
                       std::to_string(sqlite3_column_int(st, 2)) + " " +
                       std::to_string(sqlite3_column_int(st, 3)));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    // Exactly two columns: URL is TEXT, the primary key and NOT NULL; VALUE is TEXT and NOT NULL.
    EXPECT_EQ((std::vector<std::string>{"URL TEXT 1 1", "VALUE TEXT 0 1"}), cols);

    // The 132-byte service address.
    CAWShmBase shm;
    ASSERT_EQ(0, shm.Open(node.SegmentName().c_str(), 0, 0));
    // 132 bytes: the address text padded with zeros to 128 bytes, then the internal port in two
    // bytes with the low byte first, then two zero bytes.
    ASSERT_EQ(132u, shm.GetViewSize());
    const unsigned char* mem = static_cast<const unsigned char*>(shm.MemLock());
    ASSERT_NE(nullptr, mem);
    // The bytes are copied out and the lock released before the ASSERTs below, so a failing check
    // cannot return while the segment is still locked.
    std::vector<unsigned char> bytes(mem, mem + 132);
    shm.MemUnlock();
    shm.Close();
    EXPECT_EQ(0, memcmp(bytes.data(), "127.0.0.1", 9));
    for (size_t i = 9; i < 128; ++i) {
        ASSERT_EQ(0, bytes[i]) << i;
    }
    // For example, port 40000 (0x9C40) gives bytes[128] == 0x40 and bytes[129] == 0x9C.
    EXPECT_EQ(node.PortInt() & 0xFF, bytes[128]);
    EXPECT_EQ((node.PortInt() >> 8) & 0xFF, bytes[129]);
    EXPECT_EQ(0, bytes[130]);
    EXPECT_EQ(0, bytes[131]);

    // The service laid out the root's folders that were missing.
    for (const char* folder : {"system", "libs", "Lib", "scripts"}) {
        EXPECT_TRUE(vorntest::fs::is_directory(node.Path(folder))) << folder;
    }

    // The chain waits for the first application's ready report.
    EXPECT_TRUE(MarkerPids(node.Root(), "sysapp2").empty());

    EXPECT_EQ(0, node.Stop()) << node.Output();
    // The application is not the test's child and is not ended by the service's stop here, so the
    // test ends it before checking that nothing is left.
    KillForeign(app);
    EXPECT_FALSE(ProcessAlive(app));
    node.ExpectNothingLeft();
}

TEST(ServiceSystem, StandaloneStartPrintsTheReportAndTheBanner) {
    Node node;
    // The length 33 takes the whole literal, its terminating NUL included, so the file holds a NUL
    // and "hidden" after it. The printed banner must stop at the first NUL.
    WriteFile(node.Path("conf/banner.txt"), std::string("HELLO-BANNER\nsecond line\n\0hidden", 33));
    WriteFile(node.Path("conf/apps.json"), "{\"apps\": [{\"ProcessName\": \"sysapp\"}]}\n");
    // "standlone" is the argument, spelled exactly as the service expects it.
    node.Start({"standlone"});
    ASSERT_TRUE(node.WaitOutput("Banner:\nHELLO-BANNER\nsecond line\n\n")) << node.Output();
    const std::string out = node.Output();
    EXPECT_NE(std::string::npos,
              out.find("Vorn Process:\nStart vornservice success!, pid=" +
                       std::to_string(node.Pid()) + "\n\nAll Process is started. \n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("Vorn release version 1.8.4 Build ")) << out;
    EXPECT_EQ(std::string::npos, out.find("hidden"));
    // The address segment is published in stand-alone mode too.
    EXPECT_TRUE(node.SegmentExists());
    // Stand-alone: the application list is not started.
    EXPECT_TRUE(MarkerPids(node.Root(), "sysapp").empty());
    EXPECT_EQ(0, node.Stop()) << node.Output();
    node.ExpectNothingLeft();
}

// The value stored under the key of VORNDATA; empty when none.
std::string StoredValue(const std::string& aDb, const char* aKey) {
    sqlite3* db = nullptr;
    std::string value;
    if (sqlite3_open_v2(aDb.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // The service may be writing at this moment; a busy store is retried for up to one second.
        sqlite3_busy_timeout(db, 1000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT VALUE FROM VORNDATA WHERE URL=?1", -1, &st, nullptr) ==
            SQLITE_OK) {
            // SQLITE_TRANSIENT makes SQLite copy the key before the call returns.
            sqlite3_bind_text(st, 1, aKey, -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW) {
                value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            }
        }
        sqlite3_finalize(st);
    }
    // sqlite3_open_v2 can hand back a handle even when it fails, and that handle must be closed
    // all the same.
    sqlite3_close(db);
    return value;
}

TEST(ServiceSystem, RaftStateOfTheNodeSurvivesARestartInTheTable) {
    Node node;
    const std::string db = node.Path("system/vornservice.persis");
    node.Start({"standlone"});
    // A lone node elects itself: it votes for its own member, keyed by the
    // configured DataCenterId, and stores term and vote.
    ASSERT_TRUE(WaitFor([&] { return StoredValue(db, "raft.votedfor") == "21"; }, kStartMs))
        << node.Output();
    // Read once the vote is stored; the term may be any value of 1 or more.
    const int firstTerm = atoi(StoredValue(db, "raft.currentterm").c_str());
    EXPECT_GE(firstTerm, 1);
    EXPECT_EQ(0, node.Stop()) << node.Output();
    node.ExpectNothingLeft();

    // The second start finds the table and the stored term, and goes on from it.
    node.Start({"standlone"});
    // The second start must first pass the stored term and then be exactly one above it, for
    // example 1 and then 2.
    ASSERT_TRUE(WaitFor(
        [&] { return atoi(StoredValue(db, "raft.currentterm").c_str()) > firstTerm; }, kStartMs))
        << node.Output();
    EXPECT_EQ(firstTerm + 1, atoi(StoredValue(db, "raft.currentterm").c_str()));
    // The table is there already: it is not created again.
    EXPECT_EQ(std::string::npos, node.TraceText().find("already exists")) << node.TraceText();
    EXPECT_EQ(0, node.Stop()) << node.Output();
    node.ExpectNothingLeft();
}

// A store with the term and vote rows and enough other rows to fill pages.
void MakeStore(const std::string& aPath, const std::string& aTerm) {
    // system/ does not exist yet, because the service has not run.
    vorntest::MakeDirs(vorntest::fs::path(aPath).parent_path().string());
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(aPath.c_str(), &db));
    // The term goes in as text, so values that are not numbers, such as "twelve", can be stored.
    // The vote starts at -1.
    std::string sql =
        "CREATE TABLE VORNDATA(URL TEXT PRIMARY KEY NOT NULL,VALUE TEXT NOT NULL);"
        "INSERT INTO VORNDATA VALUES('raft.currentterm','" +
        aTerm + "');INSERT INTO VORNDATA VALUES('raft.votedfor','-1');";
    // 200 rows of 400 bytes each come to about 80 KB, enough for the size check in the integrity
    // test. The letters cycle from a to z.
    for (int i = 0; i < 200; ++i) {
        sql += "INSERT INTO VORNDATA VALUES('filler" + std::to_string(i) + "','" +
               std::string(400, static_cast<char>('a' + i % 26)) + "');";
    }
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
    sqlite3_close(db);
}

// The files beside the store that hold a store moved aside.
std::vector<std::string> AsideStores(const Node& aNode) {
    std::vector<std::string> found;
    std::error_code ec;
    for (vorntest::fs::directory_iterator it(aNode.Path("system"), ec), end; !ec && it != end;
         it.increment(ec)) {
        // Matches by prefix only, so whatever suffix the service gives a moved-aside store is
        // found.
        if (it->path().filename().string().rfind("vornservice.persis.corrupt-", 0) == 0) {
            found.push_back(it->path().string());
        }
    }
    return found;
}

// A damaged store used to leave the node a follower for ever ("database disk
// image is malformed") and to trace "table VORNDATA already exists" on every
// start.  Now it is moved aside, kept byte for byte, and a new store is made.
TEST(ServiceSystem, StoreThatFailsItsIntegrityCheckIsMovedAsideAndMadeAnew) {
    struct Case {
        const char* name;
        bool truncate;  // else the header is overwritten
    };
    // Two kinds of damage. Truncation keeps 2/5 of the file, for example 90000 bytes become 36000.
    // Overwriting replaces the 16-byte SQLite header string with 16 other characters.
    for (const Case& c : {Case{"truncated", true}, Case{"not a database", false}}) {
        SCOPED_TRACE(c.name);
        Node node;
        const std::string db = node.Path("system/vornservice.persis");
        MakeStore(db, "7");
        std::string bytes = ReadFile(db);
        // The store must be large enough that cutting it to 2/5 cuts into its data pages.
        ASSERT_GT(bytes.size(), 40000u);
        if (c.truncate) {
            bytes.resize(bytes.size() * 2 / 5);
        } else {
            bytes.replace(0, 16, "garbage garbage!");
        }
        WriteFile(db, bytes);

        node.Start({"standlone"});
        ASSERT_TRUE(node.WaitOutput("failed its integrity check")) << node.Output();
        const std::vector<std::string> aside = AsideStores(node);
        ASSERT_EQ(aside.size(), 1u) << node.Output();
        // The moved-aside file must match the damaged bytes exactly.
        EXPECT_EQ(ReadFile(aside[0]), bytes) << "the damaged store is kept as it was";
        EXPECT_NE(node.Output().find(aside[0]), std::string::npos) << "the error names it";
        // The new store works: the lone node leads and stores its term.
        EXPECT_TRUE(WaitFor([&] { return StoredValue(db, "raft.currentterm") == "1"; }, kStartMs))
            << node.Output();
        EXPECT_EQ(0, node.Stop()) << node.Output();
        // Checked after the stop, so the whole run's trace is covered.
        EXPECT_EQ(std::string::npos, node.TraceText().find("SQL error")) << node.TraceText();

        // A healthy store is left where it is on the next start.
        node.Start({"standlone"});
        ASSERT_TRUE(WaitFor([&] { return StoredValue(db, "raft.currentterm") == "2"; }, kStartMs))
            << node.Output();
        // The count of moved-aside stores stays 1: the healthy store made on the first start is
        // not moved.
        EXPECT_EQ(AsideStores(node).size(), 1u);
        EXPECT_EQ(0, node.Stop()) << node.Output();
        node.ExpectNothingLeft();
    }
}

// A stored term that the node cannot use is reported loudly, and the node
// still runs.  An exhausted term says how the operator resets it.
TEST(ServiceSystem, StoredTermThatCannotBeUsedIsReportedAndTheNodeRuns) {
    struct Case {
        const char* stored;
        const char* message;
        const char* termAfter;  // what the lone node stores next
    };
    // An exhausted term stays as it is; a term that is not a number starts over at 1 once the lone
    // node leads.
    const Case cases[] = {
        {"2147483647", "is exhausted", "2147483647"},
        {"2146435071", "is exhausted", "2146435071"},
        {"twelve", "is not a term number", "1"},
        {"-3", "is not a term number", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        Node node;
        const std::string db = node.Path("system/vornservice.persis");
        MakeStore(db, c.stored);
        node.Start({"standlone"});
        ASSERT_TRUE(node.WaitOutput(c.message)) << node.Output();
        // For an exhausted term, the output gives the exact SQL that resets it. The next check
        // expects the stored term to stay unchanged for three seconds while the node runs.
        if (std::string(c.message) == "is exhausted") {
            EXPECT_NE(node.Output().find("DELETE FROM VORNDATA WHERE URL IN "
                                         "('raft.currentterm','raft.votedfor');"),
                      std::string::npos)
                << node.Output();
            // It keeps running; the operator's reset brings it back.
            EXPECT_FALSE(
                WaitFor([&] { return StoredValue(db, "raft.currentterm") != c.stored; }, 3000));
        } else {
            EXPECT_TRUE(WaitFor([&] { return StoredValue(db, "raft.currentterm") == c.termAfter; },
                                kStartMs))
                << node.Output();
        }
        EXPECT_EQ(0, node.Stop()) << node.Output();
        // The test runs that same SQL while the service is stopped, and the next start must then
        // store term 1.
        if (std::string(c.message) == "is exhausted") {
            sqlite3* h = nullptr;
            ASSERT_EQ(SQLITE_OK, sqlite3_open(db.c_str(), &h));
            ASSERT_EQ(SQLITE_OK, sqlite3_exec(h,
                                              "DELETE FROM VORNDATA WHERE URL IN "
                                              "('raft.currentterm','raft.votedfor');",
                                              nullptr, nullptr, nullptr));
            sqlite3_close(h);
            node.Start({"standlone"});
            EXPECT_TRUE(
                WaitFor([&] { return StoredValue(db, "raft.currentterm") == "1"; }, kStartMs))
                << node.Output();
            EXPECT_EQ(0, node.Stop()) << node.Output();
        }
        node.ExpectNothingLeft();
    }
}

TEST(ServiceSystem, NodeWhoseApplicationAlreadyRunsRefusesToStart) {
    Node node;
    WriteFile(node.Path("conf/apps.json"), "{\"apps\": [{\"ProcessName\": \"sysapp\"}]}\n");
    pid_t outside = -1;
    std::string bin = node.Bin("sysapp");
    char* argv[] = {&bin[0], nullptr};
    // sysapp is started straight from the node's bin/, before the service, so it is not the
    // service's child.
    ASSERT_EQ(0, posix_spawn(&outside, bin.c_str(), nullptr, nullptr, argv, environ));
    ASSERT_GT(node.WaitApp("sysapp"), 0);

    node.Start();
    // The service must end by itself with a code other than 0; -1000 would mean it was still
    // running.
    const int code = node.WaitExit(kStartMs);
    EXPECT_NE(0, code) << node.Output();
    EXPECT_NE(-1000, code) << node.Output();
    EXPECT_NE(std::string::npos, node.Output().find("process(sysapp) is running")) << node.Output();
    // The service must leave the running copy alone and start no second one: exactly one marker.
    EXPECT_TRUE(ProcessAlive(outside));
    EXPECT_EQ(1u, MarkerPids(node.Root(), "sysapp").size());
    kill(outside, SIGKILL);
    waitpid(outside, nullptr, 0);
    node.ExpectNothingLeft();
}

TEST(ServiceSystem, ShutdownPortInUseIsReportedLoudlyAndTheNodeRuns) {
    // The test holds 127.0.0.1:33333, so the node's own listener cannot have it.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(33333);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        // Another node holds it, and may share it with ours (see the
        // listener's socket options): nothing to show here.
        close(fd);
        GTEST_SKIP() << "127.0.0.1:33333 is held by another process";
    }

    Node node;
    WriteFile(node.Path("conf/apps.json"), "{\"apps\": [{\"ProcessName\": \"sysapp\"}]}\n");
    node.Start();
    EXPECT_TRUE(node.WaitOutput("ERROR: the shutdown listener on 127.0.0.1:33333 did not start"))
        << node.Output();
    // Start-up goes on: the application list is started all the same.
    const int app = node.WaitApp("sysapp");
    EXPECT_GT(app, 0) << node.Output();
    // WaitExit(0) == -1000 confirms that the service is still running after the error.
    EXPECT_EQ(-1000, node.WaitExit(0));
    // The port is released before the stop.
    close(fd);
    EXPECT_EQ(0, node.Stop()) << node.Output();
    if (app > 0) {
        KillForeign(app);
    }
    node.ExpectNothingLeft();
}

TEST(ServiceSystem, WithoutVornRootTheServiceEndsAtOnce) {
    Node node;
    node.Start({}, false);
    // Without VORN_ROOT the service ends with code 255.
    EXPECT_EQ(255, node.WaitExit(kStartMs));
    const std::string out = node.Output();
    EXPECT_EQ(0u, out.find("Detect Number Of CPU Cores :")) << out;
    EXPECT_NE(std::string::npos, out.find("\nVorn Service Starting......\n")) << out;
    // The output must end right after the 29 characters of "\nVorn Service Starting......\n":
    // nothing is printed after that line.
    EXPECT_EQ(out.find("\nVorn Service Starting......\n") + 29, out.size()) << out;
    // No folder was laid out, because the service ended before it knew its root.
    EXPECT_FALSE(vorntest::fs::exists(node.Path("system")));
}

// Files of the node are its user's own, a project listed several times puts
// its libs folder on the programs' path once, and the project list cannot be
// taken from outside conf/.
TEST(ServiceSystem, PrivateFilesOneLibsFolderPerProjectAndListsInsideConf) {
    {
        Node node;
        vorntest::MakeDirs(node.Path("extra/bin"));
        const std::string entry = "{\"location\": \"" + node.Path("extra") + "\"}";
        // The same project is listed three times.
        WriteFile(node.Path("conf/projects.json"),
                  "{\"projects\": [" + entry + ", " + entry + ", " + entry + "]}\n");
        WriteFile(node.Path("conf/apps.json"), "{\"apps\": [{\"ProcessName\": \"sysapp\"}]}\n");
        node.Start();
        const int app = node.WaitApp("sysapp");
        ASSERT_GT(app, 0) << node.Output();
        const std::string marker = vorntest::MarkerText(node.Root(), "sysapp", app);
        const std::string libs = node.Path("extra/libs");
        const size_t first = marker.find(libs);
        EXPECT_NE(std::string::npos, first) << marker;
        // The second search starts just past the first match, so any second copy of the libs path
        // fails the test.
        EXPECT_EQ(std::string::npos, marker.find(libs, first + libs.size())) << marker;

        struct stat st;
        ASSERT_EQ(0, stat(node.Path("system/vornservice.persis").c_str(), &st));
        // No group or other permission bits: for example 0600 passes and 0644 fails.
        EXPECT_EQ(0u, st.st_mode & 077) << std::oct << st.st_mode;
        EXPECT_EQ(0, node.Stop()) << node.Output();
        EXPECT_FALSE(ProcessAlive(app));
        node.ExpectNothingLeft();
    }
    // One relative path that leaves conf/ and one absolute path. outside.json holds a valid list,
    // so the missing "Load Project" line shows that no project was loaded at all, the root
    // included.
    for (const char* name : {"../outside.json", "/etc/passwd"}) {
        SCOPED_TRACE(name);
        Node node;
        WriteFile(node.Path("outside.json"),
                  "{\"projects\": [{\"location\": \"" + node.Path("extra") + "\"}]}\n");
        WriteFile(node.Path("conf/vornservice.cfg"), node.Cfg(std::string("Projects=") + name));
        node.Start();
        ASSERT_TRUE(node.WaitOutput(std::string("ERROR: the setting Projects=") + name +
                                    " names a file outside conf/"))
            << node.Output();
        EXPECT_EQ(std::string::npos, node.Output().find("Load Project")) << node.Output();
        // The refusal is traced: the trace files are the node user's too.
        ASSERT_TRUE(WaitFor(
            [&] { return node.TraceText().find("outside conf/") != std::string::npos; }, kStopMs));
        struct stat st;
        int logs = 0;
        std::error_code ec;
        for (vorntest::fs::directory_iterator it(node.Path("logs"), ec), end; !ec && it != end;
             it.increment(ec)) {
            if (it->path().extension() == ".log") {
                ++logs;
                ASSERT_EQ(0, stat(it->path().c_str(), &st));
                // The mask 027 lets the group read but not write, and gives others nothing: for
                // example 0640 passes and 0644 fails.
                EXPECT_EQ(0u, st.st_mode & 027) << it->path() << " " << std::oct << st.st_mode;
            }
        }
        // At least one trace file must exist, so the loop checked something.
        EXPECT_GT(logs, 0);
        EXPECT_EQ(0, node.Stop()) << node.Output();
    }
}

TEST(ServiceSystem, BadInputIsReportedAndTheServiceKeepsRunning) {
    struct Case {
        const char* what;
        const char* file;  // relative to the root; null: none
        std::string text;
        std::string expected;
        std::string traced;
    } cases[] = {
        {"malformed settings", "conf/vornservice.cfg", "[VornService\nVornPortInt",
         "(missing or malformed), every setting takes its default",
         ""},  // the trace settings live in the refused file
        {"missing project list", "conf/projects.json", "",
         "Start Process ,can not find the file,the filename is ", "can not read "},
        {"malformed project list", "conf/projects.json", "{\"projects\": [",
         "Start Process ,can not parser apps.json ,the filename is projects.json",
         "invalid JSON in "},
        {"projects is no array", "conf/projects.json", "{\"projects\": 5}",
         " error, json apps is not array", "\"projects\" is not an array"},
        {"project folder missing", "conf/projects.json",
         "{\"projects\": [{\"location\": \"/nonexistent/vorn-h9\"}]}",
         "the project folder /nonexistent/vorn-h9 does not exist",
         "/nonexistent/vorn-h9 does not exist"},
        {"application is no program", "conf/apps.json",
         "{\"apps\": [{\"ProcessName\": \"notexec\"}]}", "#   The Process File is not exist!",
         "no project holds it"},
        {"application ends at once", "conf/apps.json",
         "{\"apps\": [{\"ProcessName\": \"quitapp\"}]}", "ended with exit code 3",
         "ended with exit code 3"},
        {"application without name", "conf/apps.json",
         "{\"apps\": [{\"ProcessName\": \"sysapp\"}, {\"Title\": \"x\"}]}",
         "Error start process ,but have not process name", "an application without ProcessName"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Node node;
        // An empty text means the file is removed, as in "missing project list".
        if (c.text.empty()) {
            unlink(node.Path(c.file).c_str());
        } else {
            WriteFile(node.Path(c.file), c.text);
        }
        node.Start();
        ASSERT_TRUE(node.WaitOutput(c.expected)) << node.Output();
        // A short wait gives a service that ends on bad input time to do so before the checks
        // below.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // kill with signal 0 also succeeds on a child that has ended but is not yet reaped, so
        // WaitExit(0) below confirms that it has not ended.
        EXPECT_EQ(0, kill(node.Pid(), 0));
        EXPECT_EQ(-1000, node.WaitExit(0)) << node.Output();
        // An empty traced text skips the trace check.
        EXPECT_TRUE(
            c.traced.empty() ||
            WaitFor([&] { return node.TraceText().find(c.traced) != std::string::npos; }, kStopMs))
            << node.TraceText();
        // No sysapp marker appears in any case, including the one whose list names sysapp before
        // the nameless entry.
        EXPECT_TRUE(MarkerPids(node.Root(), "sysapp").empty());
        EXPECT_EQ(0, node.Stop()) << node.Output();
        node.ExpectNothingLeft();
    }
}

}  // namespace
