// End to end: the demo node root is staged from this build the way
// scripts/demo.sh stages it (demo/stage-root.sh: install, fresh self-signed
// certificate), started on free ports, and the README's demo lines are run
// against it for real (curl over HTTP and HTTPS, python3 websockets), each
// giving the output the README shows.  Then the edges the README does not
// show, concurrent writers, the database file read with the sqlite3 tool,
// and vornshutdown, after which no process of the node is left and its
// ports are closed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "node_root.h"

// The test's environment, copied into each spawned child without its VORN_ variables.
extern char** environ;

namespace {

using vorntest::FreePort;
using vorntest::ReadFile;
using vorntest::WaitExit;
using vorntest::WaitFor;
using vorntest::WriteFile;

const int kStartMs = 90000;  // a sanitized engine starts slowly
// Bound for the service to exit after vornshutdown, for every process under the root to vanish,
// and for the destructor's cleanup wait.
const int kStopMs = 30000;

bool Listening(int aPort) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(aPort));
    const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return up;
}

// Runs a command line with bash; its standard output, and its exit status.
std::string Shell(const std::string& aCommand, int* aStatus = nullptr) {
    // The command reaches bash -c as one single-quoted word. Each single quote inside becomes
    // quote, backslash, quote, quote, which closes the quoting, adds a literal quote and reopens
    // it, so any README line passes through unchanged.
    std::string quoted = "'";
    for (char c : aCommand) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    quoted += "'";
    std::string out;
    FILE* pipe = popen(("bash -c " + quoted).c_str(), "r");
    // When popen fails, the result is empty and aStatus keeps its old value.
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    size_t n;
    // Reads to end of file, so the call returns only once the command has closed its output,
    // normally by ending.
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, n);
    }
    // pclose waits for the child; an end by signal rather than a normal exit is reported as -1.
    const int status = pclose(pipe);
    if (aStatus != nullptr) {
        *aStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return out;
}

// Counts overlapping hits, because the search resumes one past each hit: "aa" occurs twice in
// "aaa".
size_t Count(const std::string& aText, const std::string& aWhat) {
    size_t n = 0;
    for (size_t at = aText.find(aWhat); at != std::string::npos; at = aText.find(aWhat, at + 1)) {
        ++n;
    }
    return n;
}

// Strips only trailing newlines, so outputs compare without the shell's final newline; a trailing
// carriage return stays.
std::string Chomp(std::string aText) {
    while (!aText.empty() && aText.back() == '\n') {
        aText.pop_back();
    }
    return aText;
}

// The search resumes after the inserted text, so a replacement that itself contains aFrom is not
// replaced again and the loop ends.
void Replace(std::string& aText, const std::string& aFrom, const std::string& aTo) {
    for (size_t at = aText.find(aFrom); at != std::string::npos;
         at = aText.find(aFrom, at + aTo.size())) {
        aText.replace(at, aFrom.size(), aTo);
    }
}

// Starts aProgram with no arguments and standard input from /dev/null. Standard output and
// standard error both go to aOut, which is truncated first. The environment is the test's own
// minus every VORN_ variable, plus aEnv. Returns -1 when the spawn fails.
pid_t Spawn(const std::string& aProgram, const std::string& aOut,
            const std::vector<std::string>& aEnv) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        // Dropping inherited VORN_ variables leaves the root and ports to aEnv alone.
        if (strncmp(*e, "VORN_", 5) != 0) {
            env.emplace_back(*e);
        }
    }
    env.insert(env.end(), aEnv.begin(), aEnv.end());
    std::vector<char*> envp;
    for (auto& s : env) {
        // These pointers point into env, which must stay unchanged until posix_spawn has returned.
        envp.push_back(&s[0]);
    }
    envp.push_back(nullptr);
    std::string program = aProgram;
    char* argv[] = {&program[0], nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, aOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Makes descriptor 2 a copy of descriptor 1, so both streams land in aOut in the order they
    // are written.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// The command lines of the README's demo block with the output each shows
// after its "  # ".
std::vector<std::pair<std::string, std::string>> ReadmeDemoLines() {
    std::vector<std::pair<std::string, std::string>> lines;
    const std::string readme = ReadFile(std::string(VORN_SOURCE_DIR) + "/README.md");
    // The block is the first sh fence after the Demo heading. With no heading, no opening fence or
    // no closing fence, the list is empty, and the test rejects that.
    const size_t section = readme.find("\n## Demo\n");
    const size_t begin = readme.find("```sh\n", section == std::string::npos ? 0 : section);
    const size_t end = readme.find("```\n", begin + 6);
    if (section == std::string::npos || begin == std::string::npos || end == std::string::npos) {
        return lines;
    }
    std::istringstream block(readme.substr(begin + 6, end - begin - 6));
    std::string line;
    while (std::getline(block, line)) {
        // rfind takes the last two-space mark, so a command may contain "  # " itself. For
        // example, 'curl -s x  # {"id":1}' gives the command 'curl -s x' and the expected output
        // '{"id":1}'. Lines without the mark are skipped.
        const size_t mark = line.rfind("  # ");
        if (mark == std::string::npos) {
            continue;
        }
        std::string command = line.substr(0, mark);
        while (!command.empty() && command.back() == ' ') {
            command.pop_back();
        }
        lines.emplace_back(command, line.substr(mark + 4));
    }
    return lines;
}

class DemoNode {
public:
    // The two demo server ports must differ, so the HTTPS one is drawn again while it is equal to
    // the HTTP one.
    DemoNode() : m_http(FreePort()), m_https(FreePort()) {
        while (m_https == m_http) {
            m_https = FreePort();
        }
        int status = -1;
        // Stages the root with the demo script, from this build's binary directory into this
        // temporary root. A failure is reported, but construction goes on.
        const std::string out =
            Shell("bash '" VORN_SOURCE_DIR "/demo/stage-root.sh' '" VORN_BINARY_DIR "' '" + Root() +
                      "' 2>&1",
                  &status);
        EXPECT_EQ(0, status) << out;
        // The node's own ports are free ones too.
        std::string cfg = ReadFile(Path("conf/vornservice.cfg"));
        // Only the spelling "Name = number" matches; a config written otherwise keeps its ports.
        cfg = std::regex_replace(cfg, std::regex("VornPortInt = [0-9]+"),
                                 "VornPortInt = " + std::to_string(FreePort()));
        cfg = std::regex_replace(cfg, std::regex("VornPortExt = [0-9]+"),
                                 "VornPortExt = " + std::to_string(FreePort()));
        WriteFile(Path("conf/vornservice.cfg"), cfg);
    }
    // Kills the service, then every process still running under the root, and waits up to kStopMs
    // for none to be left.
    ~DemoNode() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        for (int pid : vorntest::ProcessesUnder(Root())) {
            kill(pid, SIGKILL);
        }
        WaitFor([&] { return vorntest::ProcessesUnder(Root()).empty(); }, kStopMs);
    }

    const std::string& Root() const { return m_root.Path(); }
    std::string Path(const std::string& aRel) const { return m_root / aRel; }
    std::string Out() const { return ReadFile(Path("service.out")); }
    bool Saw(const std::string& aText) const { return Out().find(aText) != std::string::npos; }
    int HttpPort() const { return m_http; }
    int HttpsPort() const { return m_https; }

    bool Start() {
        // The demo server ports reach the service only through these environment variables.
        m_pid = Spawn(Path("bin/vornservice"), Path("service.out"),
                      {"VORN_ROOT=" + Root(), "VORN_DEMO_HTTP_PORT=" + std::to_string(m_http),
                       "VORN_DEMO_HTTPS_PORT=" + std::to_string(m_https)});
        return m_pid > 0;
    }
    int WaitServiceExit(int aMs) {
        // -1000 means the service is still running. m_pid is then kept, so the destructor still
        // kills it.
        const int rv = WaitExit(m_pid, aMs);
        if (rv != -1000) {
            m_pid = -1;
        }
        return rv;
    }
    // A README line made to reach this node.
    std::string Local(std::string aLine) const {
        // Only ":8080/" and ":8443/" with their slash are rewritten, so other numbers in a line
        // stay as they are.
        Replace(aLine, ":8080/", ":" + std::to_string(m_http) + "/");
        Replace(aLine, ":8443/", ":" + std::to_string(m_https) + "/");
        Replace(aLine, "build/demo-root", Root());
        // The system's Python, which has the websockets package.
        if (aLine.compare(0, 8, "python3 ") == 0) {
            // A README line starting with "python3 " runs /usr/bin/python3 instead.
            aLine = "/usr/bin/" + aLine;
        }
        return aLine;
    }

private:
    vorntest::TempRoot m_root;
    // Fixed once drawn; m_https alone may be drawn again in the constructor.
    const int m_http;
    int m_https;
    pid_t m_pid = -1;
};

// Many clients at once, each posting its own note and reading it back: every
// answer must belong to its own request.
const char kWriters[] = R"(import http.client, sys, threading
port = int(sys.argv[1])
bad = []
def writer(i):
    text = 'note %d from writer %d' % (i * 7, i)
    c = http.client.HTTPConnection('127.0.0.1', port, timeout=30)
    c.request('POST', '/notes', body=text.encode())
    r = c.getresponse()
    body = r.read().decode()
    if r.status != 201:
        bad.append('post %d: %d %s' % (i, r.status, body)); return
    nid = int(body.split(':')[1].rstrip('}'))
    c = http.client.HTTPConnection('127.0.0.1', port, timeout=30)
    c.request('GET', '/notes/%d' % nid)
    got = c.getresponse().read().decode()
    if got != '{"id":%d,"text":"%s"}' % (nid, text):
        bad.append('note %d: %s' % (nid, got))
threads = [threading.Thread(target=writer, args=(i,)) for i in range(40)]
for t in threads: t.start()
for t in threads: t.join()
print('\n'.join(bad) if bad else 'all answered')
)";

// Sends each argument after the URL and the CA file as a text message and prints each echo,
// waiting at most 10 s per reply. The CA file lets TLS verify the demo certificate.
const char kWssEcho[] = R"(import asyncio, ssl, sys, websockets
async def main():
    ctx = ssl.create_default_context(cafile=sys.argv[2])
    async with websockets.connect(sys.argv[1], ssl=ctx) as ws:
        for m in sys.argv[3:]:
            await ws.send(m)
            print(await asyncio.wait_for(ws.recv(), 10))
asyncio.run(main())
)";

TEST(DemoSystem, ReadmeLinesWorkAgainstTheDemoNodeAndShutdownLeavesNothing) {
    const auto readme = ReadmeDemoLines();
    ASSERT_FALSE(readme.empty()) << "no demo block in README.md";

    DemoNode node;
    ASSERT_TRUE(node.Start());
    const std::string http = std::to_string(node.HttpPort());
    const std::string https = std::to_string(node.HttpsPort());
    // Each server's creation is logged with its outcome.
    ASSERT_TRUE(WaitFor(
        [&] {
            // Waits for both creation lines whatever their outcome, then requires "ok". A server
            // that failed ends the wait at once, and its logged outcome is shown instead of a
            // timeout.
            return node.Saw("HTTP server on port " + http + ": ") &&
                   node.Saw("HTTPS server on port " + https + ": ");
        },
        kStartMs))
        << node.Out();
    ASSERT_TRUE(node.Saw("HTTP server on port " + http + ": ok")) << node.Out();
    ASSERT_TRUE(node.Saw("HTTPS server on port " + https + ": ok")) << node.Out();

    for (const auto& line : readme) {
        SCOPED_TRACE(line.first);
        // Each README command runs against this node's ports and root. Its output, with trailing
        // newlines stripped, must equal the text after the mark.
        EXPECT_EQ(line.second, Chomp(Shell(node.Local(line.first))));
    }

    // What the README does not show: JSON stays valid for quotes,
    // backslashes, newlines and non-ASCII text; bad bodies, paths and ids.
    const std::string url = "http://127.0.0.1:" + http;
    struct Case {
        const char* what;
        std::string command;
        std::string expected;
    };
    // The expected ids follow from the README lines having made notes 1 and 2 and deleted note 1.
    // Each case that posts takes the next id, so the order of the cases matters. 4097 bytes are
    // refused with 413 while 4096 bytes are stored as note 6, which the HTTPS case later deletes
    // with 204.
    const std::vector<Case> cases = {
        {"quotes, backslash, newline",
         "printf 'say \"hi\" \\\\ then\\nstop' | curl -s --data-binary @- " + url + "/notes",
         "{\"id\":3}"},
        {"read back as valid JSON", "curl -s " + url + "/notes/3",
         "{\"id\":3,\"text\":\"say \\\"hi\\\" \\\\ then\\nstop\"}"},
        {"UTF-8 text", "curl -s --data-binary 'grüße ✓ 😀' " + url + "/notes", "{\"id\":4}"},
        {"UTF-8 read back", "curl -s " + url + "/notes/4", "{\"id\":4,\"text\":\"grüße ✓ 😀\"}"},
        {"post answers its location",
         "curl -s -D - -o /dev/null --data-binary x " + url +
             "/notes | grep -i '^location' | tr -d '\\r'",
         "Location: /notes/5"},
        {"no body", "curl -s -X POST -w ' %{http_code}' " + url + "/notes",
         "{\"error\":\"the body is the note text and may not be empty\"} 400"},
        {"body too long",
         "head -c 4097 /dev/zero | tr '\\0' a | curl -s -w ' %{http_code}' --data-binary @- " +
             url + "/notes",
         "{\"error\":\"a note holds at most 4096 bytes\"} 413"},
        {"longest body",
         "head -c 4096 /dev/zero | tr '\\0' a | curl -s --data-binary @- " + url + "/notes",
         "{\"id\":6}"},
        {"not UTF-8",
         "printf 'bad \\xff\\xfe' | curl -s -w ' %{http_code}' --data-binary @- " + url + "/notes",
         "{\"error\":\"a note is UTF-8 text\"} 400"},
        {"id too long", "curl -s -w ' %{http_code}' " + url + "/notes/1234567890123456789",
         "{\"error\":\"a note id is a decimal number\"} 400"},
        {"negative id", "curl -s -w ' %{http_code}' " + url + "/notes/-1",
         "{\"error\":\"a note id is a decimal number\"} 400"},
        {"deleted twice", "curl -s -X DELETE -w ' %{http_code}' " + url + "/notes/1",
         "{\"error\":\"no note 1\"} 404"},
        {"unknown path", "curl -s -w ' %{http_code}' " + url + "/nothing",
         "{\"error\":\"no such resource\"} 404"},
        {"wrong method on a note",
         "curl -s -X POST -w ' %{http_code}' -D - " + url +
             "/notes/2 | tr -d '\\r' | grep -E '^Allow|^\\{'",
         "Allow: GET, DELETE\n{\"error\":\"method not allowed\"} 405"},
        {"echo without upgrade", "curl -s -w '%{http_code}' --max-time 20 " + url + "/echo",
         "WebSocket upgrade expected\n400"},
        {"HTTPS delete",
         "curl -s -X DELETE -w '%{http_code}' --cacert " + node.Path("conf/demo.crt") +
             " https://localhost:" + https + "/notes/6",
         "204"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, Chomp(Shell(c.command)));
    }

    // Forty threads each post their own text and read it back by the returned id. Any status other
    // than 201, or an answer that is not its own note, is printed.
    WriteFile(node.Path("writers.py"), kWriters);
    EXPECT_EQ("all answered",
              Chomp(Shell("/usr/bin/python3 " + node.Path("writers.py") + " " + http + " 2>&1")));
    // Both servers still listen, in the same host process: a refused
    // connection below would otherwise not tell a server that stopped (or a
    // host that was restarted, which the log shows) from a client fault.
    EXPECT_TRUE(Listening(node.HttpsPort())) << node.Out();
    WriteFile(node.Path("wss.py"), kWssEcho);
    EXPECT_EQ("one\ntwo ✓",
              Chomp(Shell("/usr/bin/python3 " + node.Path("wss.py") + " wss://localhost:" + https +
                          "/echo " + node.Path("conf/demo.crt") + " one 'two ✓' 2>&1")))
        << node.Out();
    // Exactly one creation line for the HTTPS port shows the server host was not started again
    // during the test.
    EXPECT_EQ(1u, Count(node.Out(), "HTTPS server on port " + https + ": ")) << node.Out();

    // The rows as SQLite holds them: the injection attempt is a note's text.
    EXPECT_EQ("2|it's'); DROP TABLE notes; --\n4|grüße ✓ 😀\n",
              Shell("sqlite3 '" + node.Path("data/notes.db") +
                    "' 'SELECT id, text FROM notes WHERE id IN (2, 4)'"));

    // vornshutdown gets the same root and must exit 0 within 10 s. The service must then exit 0
    // too, leave no process under its root and close both ports.
    pid_t tool = Spawn(VORN_SHUTDOWN_BIN, node.Path("tool.out"), {"VORN_ROOT=" + node.Root()});
    ASSERT_GT(tool, 0);
    EXPECT_EQ(0, WaitExit(tool, 10000));
    EXPECT_EQ(0, node.WaitServiceExit(kStopMs)) << node.Out();
    EXPECT_TRUE(WaitFor([&] { return vorntest::ProcessesUnder(node.Root()).empty(); }, kStopMs));
    EXPECT_FALSE(Listening(node.HttpPort()));
    EXPECT_FALSE(Listening(node.HttpsPort()));
    // Any sanitizer report in the service output fails the test, even though every earlier step
    // passed.
    for (const char* fault : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
        EXPECT_FALSE(node.Saw(fault)) << node.Out();
    }
}

}  // namespace
