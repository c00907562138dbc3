// Database sessions: real SQLite files in a temporary home, the answers
// checked against the sqlite3 command-line tool and Python's json module.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
#include <json/json.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include "RecordingHost.h"
#include "nimblang/DBAdapter.h"

namespace fs = std::filesystem;

namespace {

// Runs the command through the shell with popen and returns everything it wrote to standard
// output. If popen fails, the result is an empty string. The exit status from pclose is dropped,
// so callers detect failure only through the output they compare.
std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    size_t n;
    // Reads in 4096-byte chunks until fread returns 0 at end of stream; appending exactly n bytes
    // keeps any zero bytes in the output.
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, n);
    }
    pclose(pipe);
    return out;
}

// A parse failure is recorded as a non-fatal test failure, with the reader's errors and the text.
// The value is still returned, so the test goes on with whatever was parsed.
Json::Value ParseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    Json::Value value;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        << errors << " in: " << text;
    return value;
}

std::string Param(const SRecordedEvent& event, const char* key) {
    return event.params.GetParam(key).GetRawData();
}

// Each test gets a temporary directory as the manager's home, a recording host that collects every
// event the manager posts, and a manager bound to that host.
class DBTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing six X characters in place, so the pattern must be a
        // writable array; each test gets its own fresh directory, and no files are shared between
        // tests or runs.
        char pattern[] = "/tmp/vorn-db-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_home = pattern;
        // Database names given to Open are resolved against this home; the first test finds
        // "app.db" at m_home + "/app.db".
        m_manager.SetHome(m_home);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps TearDown from throwing when removal fails.
        fs::remove_all(m_home, ec);
    }

    // Calls one host function and returns its one answer.
    SRecordedEvent Call(const std::string& function, const std::map<std::string, std::string>& in,
                        int64_t session = 3, uint64_t object = 11) {
        // Each value is passed with its data and size, so its length is kept exactly.
        XMLParams params;
        for (const auto& pair : in) {
            params.AddParam(pair.first.c_str(), CAWString(pair.second.data(), pair.second.size()));
        }
        // Counting events before the call lets the check below prove that this call added exactly
        // one answer, not just that some answer exists.
        const size_t before = m_host.Events().size();
        int rc;
        // Any name other than db.Open and db.Close goes to ExecSql, so "db.ExecSql" is only a
        // label here.
        if (function == "db.Open") {
            rc = m_manager.Open(session, object, &params);
        } else if (function == "db.Close") {
            rc = m_manager.Close(session, object, &params);
        } else {
            rc = m_manager.ExecSql(session, object, &params);
        }
        // The return code is 0 even when a request fails; failures are reported in the event's
        // "result" and "description" parameters, as the failure test below shows.
        EXPECT_EQ(rc, 0);
        std::vector<SRecordedEvent> events = m_host.Events();
        EXPECT_EQ(events.size(), before + 1) << function << " must answer exactly once";
        // On a missing or extra answer, an empty event is returned so the caller's Param lookups
        // still run, with the failure already recorded.
        if (events.size() != before + 1) {
            return SRecordedEvent();
        }
        const SRecordedEvent& event = events.back();
        // Every answer must be a posted, not sent, "db.response" to the same session and object,
        // with no binary payload and four parameters.
        EXPECT_EQ(event.name, "db.response");
        EXPECT_EQ(event.sessionId, session);
        EXPECT_EQ(event.objectId, object);
        EXPECT_FALSE(event.sent);
        EXPECT_TRUE(event.data.empty());
        EXPECT_EQ(event.params.GetCount(), 4u);
        // The transportid is echoed unchanged, and an absent one must come back empty.
        auto id = in.find("transportid");
        EXPECT_EQ(Param(event, "transportid"), id == in.end() ? "" : id->second);
        return event;
    }
    SRecordedEvent Open(const std::string& name, const std::string& id) {
        return Call("db.Open", {{"dbname", name},
                                {"transportid", id},
                                {"dbtype", "sqlite"},
                                {"username", "u"},
                                {"password", "secret"}});
    }
    // An empty bindlist yields an answer whose "data" is null, as the bindlist cases check.
    SRecordedEvent Exec(const std::string& id, const std::string& sql,
                        const std::string& bindlist = "") {
        return Call("db.ExecSql",
                    {{"transportid", id}, {"stringsql", sql}, {"bindlist", bindlist}});
    }
    // The rows of a statement as the sqlite3 tool reports them in JSON mode.
    Json::Value Tool(const std::string& file, const std::string& sql) {
        // The SQL goes through a script file redirected into the tool, so quotes inside statements
        // need no shell escaping; only the paths are single-quoted.
        const std::string script = m_home + "/tool.sql";
        std::ofstream(script) << sql << "\n";
        return ParseJson(RunCommand("sqlite3 -json '" + file + "' < '" + script + "'"));
    }
    // The rows of "db.response"'s eventdata, each parsed from its own text.
    static std::vector<Json::Value> Rows(const SRecordedEvent& event) {
        std::vector<Json::Value> rows;
        const Json::Value root = ParseJson(Param(event, "eventdata"));
        EXPECT_TRUE(root.isObject());
        EXPECT_EQ(root.size(), 1u);
        const Json::Value& data = root["data"];
        // Iterating a null "data" yields nothing, so a null answer gives an empty vector.
        EXPECT_TRUE(data.isNull() || data.isArray());
        for (const Json::Value& row : data) {
            EXPECT_TRUE(row.isString());
            rows.push_back(ParseJson(row.asString()));
        }
        return rows;
    }

    std::string m_home;
    CRecordingHost m_host;
    // Declared after m_host, so the host exists when the manager receives its address and is
    // destroyed only after the manager.
    CDBAdapterManager m_manager{&m_host};
};

TEST_F(DBTest, RowsWrittenAndReadThroughThePageAgreeWithTheSqliteTool) {
    SRecordedEvent e = Open("app.db", "7");
    EXPECT_EQ(Param(e, "result"), "0");
    EXPECT_EQ(Param(e, "description"), "ok");
    // A successful Open carries no eventdata.
    EXPECT_EQ(Param(e, "eventdata"), "");
    const std::string file = m_home + "/app.db";
    ASSERT_TRUE(fs::exists(file));

    e = Exec("7", "CREATE TABLE t(id INTEGER, name TEXT, score INTEGER)");
    EXPECT_EQ(Param(e, "result"), "0");
    // A statement that returns no rows gives null data, not an empty array.
    EXPECT_TRUE(Rows(e).empty());
    EXPECT_TRUE(ParseJson(Param(e, "eventdata"))["data"].isNull());

    // Texts that a careless writer would break JSON with.
    e = Exec("7",
             "INSERT INTO t VALUES(1, 'plain', 5000000000);"
             "INSERT INTO t VALUES(2, 'q\"uote \\back/slash', -1);"
             "INSERT INTO t VALUES(3, 'ctl' || char(1, 9, 10, 13, 31, 127) || 'end', 0);"
             "INSERT INTO t VALUES(4, 'caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80', 42);"
             "INSERT INTO t VALUES(5, '', -9223372036854775808);");
    // All five inserts ran in one call. 5000000000 needs more than 32 bits and the last score is
    // the smallest 64-bit integer, so "n" columns must keep 64 bits.
    EXPECT_EQ(Param(e, "result"), "0");
    EXPECT_EQ(Param(e, "description"), "ok");

    const std::string select = "SELECT id, name, score FROM t ORDER BY id";
    // Each entry maps an output key to a column and a kind: a reads id as a number, b reads name
    // as text with v, and c reads score as a number. Rows are keyed by a, b and c, not by column
    // names.
    e = Exec("7", select, "a{id:n};b{name:v};c{score:n}");
    EXPECT_EQ(Param(e, "result"), "0");
    const std::vector<Json::Value> rows = Rows(e);
    // The tool reads the same file on its own, so any disagreement points at the adapter's
    // conversion, not at the stored data.
    const Json::Value tool = Tool(file, select + ";");
    ASSERT_EQ(tool.size(), 5u);
    ASSERT_EQ(rows.size(), tool.size());
    for (Json::ArrayIndex i = 0; i < tool.size(); ++i) {
        EXPECT_EQ(rows[i].size(), 3u);
        // isIntegral proves the id came out as a JSON number, not as a quoted string.
        EXPECT_TRUE(rows[i]["a"].isIntegral());
        EXPECT_EQ(rows[i]["a"].asInt64(), tool[i]["id"].asInt64());
        EXPECT_EQ(rows[i]["b"].asString(), tool[i]["name"].asString()) << "row " << i;
        EXPECT_EQ(rows[i]["c"].asInt64(), tool[i]["score"].asInt64()) << "row " << i;
    }

    // Python's json module in strict mode takes the answer and every row.
    const std::string answer = m_home + "/answer.json";
    // The raw eventdata is written to a file so Python decodes exactly the adapter's bytes as
    // UTF-8.
    std::ofstream(answer) << Param(e, "eventdata");
    // Python loads the outer object, then each row with json.loads. It compares the names of rows
    // 3 and 2 (ids 4 and 3) with the inserted texts, and both comparisons must print True.
    EXPECT_EQ(RunCommand("/usr/bin/python3 -c 'import json,sys\n"
                         "d = json.load(open(sys.argv[1], encoding=\"utf-8\"))\n"
                         "rows = [json.loads(r) for r in d[\"data\"]]\n"
                         "print(rows[3][\"b\"] == \"caf\\u00e9 \\u4e2d \\U0001F600\", "
                         "rows[2][\"b\"] == \"ctl\\x01\\t\\n\\r\\x1f\\x7fend\")' '" +
                         answer + "'"),
              "True True\n");

    EXPECT_EQ(Param(Call("db.Close", {{"transportid", "7"}}), "result"), "0");
}

// One row (id 5, name x); how the bindlist shapes it and what it reports.
TEST_F(DBTest, BindlistShapesEachRow) {
    ASSERT_EQ(Param(Open("b.db", "1"), "result"), "0");
    ASSERT_EQ(Param(Exec("1",
                         "CREATE TABLE t(id INTEGER, name TEXT);"
                         "INSERT INTO t VALUES(5, 'x')"),
                    "result"),
              "0");
    struct Case {
        const char* bindlist;
        const char* result;
        const char* description;
        const char* rows;  // the rows as one JSON array; null: "data" is null
    };
    // From these cases: a trailing semicolon is ignored, and a repeated key keeps the last column
    // read into it. An entry with no column (k{n}) or an unknown column is left out of the row,
    // and a row with no matching entry is null. Entry counts other than the two columns, or a
    // leading empty entry, give 1. Bad braces, a second colon, a kind other than lowercase n or v,
    // or an empty kind give -1.
    const Case cases[] = {
        {"a{id:n};b{name:v}", "0", "ok", R"([{"a":5,"b":"x"}])"},
        {"a{id:n};b{name:v};", "0", "ok", R"([{"a":5,"b":"x"}])"},
        {"", "0", "ok", nullptr},
        {"a{id:n};a{name:v}", "0", "ok", R"([{"a":"x"}])"},
        {"k{n};b{name:v}", "0", "ok", R"([{"b":"x"}])"},
        {"a{id:n};b{other:v}", "0", "ok", R"([{"a":5}])"},
        {"a{x:n};b{y:v}", "0", "ok", R"([null])"},
        {"a{id:n}", "1", "error bindlist colum size error", nullptr},
        {"a{id:n};b{name:v};c{z:v}", "1", "error bindlist colum size error", nullptr},
        {";a{id:n};b{name:v}", "1", "error bindlist colum size error", nullptr},
        {"aid:n;b{name:v}", "-1", "bandlist format error", nullptr},
        {"a}id:n{;b{name:v}", "-1", "bandlist format error", nullptr},
        {"a{id:n;b{name:v}", "-1", "bandlist format error", nullptr},
        {"a{id:x:n};b{name:v}", "-1", "bandlist format error", nullptr},
        {"a{id:N};b{name:v}", "-1", "bandlist format error", nullptr},
        {"a{id:num};b{name:v}", "-1", "bandlist format error", nullptr},
        {"a{id:n};b{name:}", "-1", "bandlist format error", nullptr},
    };
    // SCOPED_TRACE tags each failure with its bindlist, since all cases share one loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bindlist);
        const SRecordedEvent e = Exec("1", "SELECT id, name FROM t", c.bindlist);
        EXPECT_EQ(Param(e, "result"), c.result);
        EXPECT_EQ(Param(e, "description"), c.description);
        const std::vector<Json::Value> rows = Rows(e);
        if (c.rows == nullptr) {
            EXPECT_TRUE(rows.empty());
            EXPECT_TRUE(ParseJson(Param(e, "eventdata"))["data"].isNull());
            continue;
        }
        // Comparing parsed values makes key order and spacing in the adapter's row text
        // irrelevant.
        const Json::Value expected = ParseJson(c.rows);
        // A count mismatch ends the whole test, skipping the remaining cases.
        ASSERT_EQ(rows.size(), expected.size());
        for (Json::ArrayIndex i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(rows[i], expected[i]);
        }
    }
}

// "n" reads the text in 64 bits as atoi would, held at the range's ends.
TEST_F(DBTest, NumberColumnsReadIn64Bits) {
    ASSERT_EQ(Param(Open("n.db", "2"), "result"), "0");
    struct Case {
        const char* sql;
        Json::Int64 number;
        const char* text;
    };
    // Each expression is read both as a number and as text. '  12abc' gives 12, skipping leading
    // spaces and stopping at the first non-digit. 'abc' gives 0. NULL gives 0 but reads as "NULL"
    // text. Twenty nines clamp to INT64_MAX, or to INT64_MIN when negative.
    const Case cases[] = {
        {"NULL", 0, "NULL"},
        {"-1", -1, "-1"},
        {"4294967296", 4294967296LL, "4294967296"},
        {"9223372036854775807", INT64_MAX, "9223372036854775807"},
        {"'99999999999999999999'", INT64_MAX, "99999999999999999999"},
        {"'-99999999999999999999'", INT64_MIN, "-99999999999999999999"},
        {"'  12abc'", 12, "  12abc"},
        {"'abc'", 0, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        // A SELECT with no table yields one row per case.
        const SRecordedEvent e = Exec(
            "2", std::string("SELECT ") + c.sql + " AS v, " + c.sql + " AS w", "n{v:n};t{w:v}");
        EXPECT_EQ(Param(e, "result"), "0");
        const std::vector<Json::Value> rows = Rows(e);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["n"].asInt64(), c.number);
        EXPECT_EQ(rows[0]["t"].asString(), c.text);
    }
}

TEST_F(DBTest, EveryFailureIsAnswered) {
    ASSERT_EQ(Param(Open("first.db", "5"), "result"), "0");
    ASSERT_EQ(Param(Exec("5", "CREATE TABLE kept(x)"), "result"), "0");
    // sub is a real directory used for the "sub/../../x.db" escape and for opening a directory.
    // link points at a sibling directory, so a name that stays inside by its text but resolves
    // outside is tested too.
    fs::create_directory(m_home + "/sub");
    const std::string outside = m_home + "-outside";
    fs::create_directory(outside);
    fs::create_symlink(outside, m_home + "/link");

    struct Case {
        const char* what;
        std::map<std::string, std::string> params;
        const char* result;
        const char* description;
    };
    // dbtype must be exactly lowercase sqlite. Escapes by "..", by absolute path or by symlink are
    // refused before any file is made. A missing parent or a directory fails inside SQLite.
    // 99999999999 is an invalid transportid, and 5 is already taken. SQLite's own messages become
    // descriptions. Closing an unknown id still answers 0.
    const std::vector<Case> cases = {
        {"db.Open",
         {{"dbname", "x.db"}, {"transportid", "6"}, {"dbtype", "SQLite"}},
         "1",
         "can not support db type =SQLite"},
        {"db.Open", {{"dbname", "x.db"}, {"transportid", "6"}}, "1", "can not support db type ="},
        {"db.Open",
         {{"dbname", "../x.db"}, {"transportid", "6"}, {"dbtype", "sqlite"}},
         "-1",
         "database path outside the project home"},
        {"db.Open",
         {{"dbname", "sub/../../x.db"}, {"transportid", "6"}, {"dbtype", "sqlite"}},
         "-1",
         "database path outside the project home"},
        {"db.Open",
         {{"dbname", outside + "/x.db"}, {"transportid", "6"}, {"dbtype", "sqlite"}},
         "-1",
         "database path outside the project home"},
        {"db.Open",
         {{"dbname", "link/x.db"}, {"transportid", "6"}, {"dbtype", "sqlite"}},
         "-1",
         "database path outside the project home"},
        {"db.Open",
         {{"dbname", "missing/x.db"}, {"transportid", "6"}, {"dbtype", "sqlite"}},
         "-1",
         "unable to open database file"},
        {"db.Open",
         {{"dbname", "sub"}, {"transportid", "6"}, {"dbtype", "sqlite"}},
         "-1",
         "unable to open database file"},
        {"db.Open",
         {{"dbname", "x.db"}, {"transportid", "99999999999"}, {"dbtype", "sqlite"}},
         "-1",
         "invalid transportid"},
        {"db.Open",
         {{"dbname", "second.db"}, {"transportid", "5"}, {"dbtype", "sqlite"}},
         "-1",
         "transportid already in use"},
        {"db.ExecSql",
         {{"transportid", "6"}, {"stringsql", "SELECT 1"}},
         "-1",
         "no database open under this transportid"},
        {"db.ExecSql",
         {{"transportid", "5"}, {"stringsql", "SELECT * FROM nope"}},
         "-1",
         "no such table: nope"},
        {"db.ExecSql",
         {{"transportid", "5"}, {"stringsql", "CREATE TABLE kept(x)"}},
         "-1",
         "table kept already exists"},
        {"db.Close", {{"transportid", "6"}}, "0", "ok"},
    };
    for (const Case& c : cases) {
        // The first parameter in map order is dbname for Open, stringsql for ExecSql and
        // transportid for Close.
        SCOPED_TRACE(std::string(c.what) + " " + c.params.begin()->second);
        const SRecordedEvent e = Call(c.what, c.params);
        EXPECT_EQ(Param(e, "result"), c.result);
        EXPECT_EQ(Param(e, "description"), c.description);
        // No failure carries eventdata.
        EXPECT_EQ(Param(e, "eventdata"), "");
    }
    // Nothing was made outside the home.
    EXPECT_FALSE(fs::exists(m_home + "/../x.db"));
    // is_empty shows that neither the absolute path nor the symlink created x.db outside. The
    // directory is removed here because TearDown removes only the home.
    EXPECT_TRUE(fs::is_empty(outside));
    fs::remove_all(outside);
    // The first database stayed filed under 5.
    const SRecordedEvent e = Exec("5", "SELECT name FROM sqlite_master", "n{name:v}");
    ASSERT_EQ(Rows(e).size(), 1u);
    EXPECT_EQ(Rows(e)[0]["n"].asString(), "kept");

    // Closing twice answers twice; after that the transportid is unknown
    // and free again.
    EXPECT_EQ(Param(Call("db.Close", {{"transportid", "5"}}), "result"), "0");
    // The second close of the same id still answers "ok".
    EXPECT_EQ(Param(Call("db.Close", {{"transportid", "5"}}), "description"), "ok");
    // Once closed, id 5 no longer runs statements.
    EXPECT_EQ(Param(Exec("5", "SELECT 1"), "result"), "-1");
    // The freed id can be opened again, even on another file.
    EXPECT_EQ(Param(Open("second.db", "5"), "result"), "0");
}

TEST_F(DBTest, ALockedDatabaseWaitsBrieflyThenFails) {
    ASSERT_EQ(Param(Open("lock.db", "1"), "result"), "0");
    // Two transportids open the same file as two separate connections.
    ASSERT_EQ(Param(Open("lock.db", "2"), "result"), "0");
    // No COMMIT runs, so connection 1 still holds the exclusive lock after this call returns.
    ASSERT_EQ(
        Param(Exec("1", "CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES(1)"), "result"),
        "0");
    const auto start = std::chrono::steady_clock::now();
    SRecordedEvent e = Exec("2", "SELECT x FROM t", "x{x:n}");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(Param(e, "result"), "-1");
    EXPECT_EQ(Param(e, "description"), "database is locked");
    // Only a lower bound is checked: the wait must be at most 100 ms shorter than the adaptor's
    // busy timeout.
    EXPECT_GE(waited, std::chrono::milliseconds(CDBSqliteAdaptor::kBusyTimeoutMs - 100));
    // Once COMMIT releases the lock, the same read succeeds and sees the one inserted row.
    ASSERT_EQ(Param(Exec("1", "COMMIT"), "result"), "0");
    e = Exec("2", "SELECT x FROM t", "x{x:n}");
    EXPECT_EQ(Param(e, "result"), "0");
    EXPECT_EQ(Rows(e).size(), 1u);
}

TEST_F(DBTest, AnOversizedResultFailsWithinItsBound) {
    // Built directly rather than through the manager. With 1000 given to the constructor, 100 rows
    // are rejected below while 3 are returned.
    CAWAutoPtr<IDBAdapter> adapter(
        new CDBSqliteAdaptor(CAWString((m_home + "/big.db").c_str()), 1000));
    ASSERT_EQ(adapter->Open(), 0);
    // The recursive CTE counts i from 1 to 100 and inserts all 100 rows in one call.
    adapter->ExecSql(
        "CREATE TABLE t(v);"
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 100) "
        "INSERT INTO t SELECT i FROM c",
        "");
    ASSERT_EQ(adapter->GetResult(), "0");
    // An oversized result returns an empty string and -1, not a truncated set of rows.
    EXPECT_EQ(adapter->ExecSql("SELECT v FROM t", "v{v:n}"), "");
    EXPECT_EQ(adapter->GetResult(), "-1");
    EXPECT_EQ(adapter->GetDescription(), "result too large");
    EXPECT_NE(adapter->ExecSql("SELECT v FROM t LIMIT 3", "v{v:n}"), "");
    EXPECT_EQ(adapter->GetResult(), "0");
    EXPECT_EQ(adapter->GetType(), "sqlite");
    // A closed adapter does not claim that a statement ran.
    adapter->Close();
    EXPECT_EQ(adapter->ExecSql("SELECT 1", ""), "");
    EXPECT_EQ(adapter->GetResult(), "-1");
}

// Calls on one database from several threads while it is closed: every call
// is answered, no row is lost before the close.
TEST_F(DBTest, ConcurrentCallsOnOneDatabase) {
    ASSERT_EQ(Param(Open("many.db", "9"), "result"), "0");
    ASSERT_EQ(Param(Exec("9", "CREATE TABLE t(x)"), "result"), "0");
    // 4 threads times 25 inserts is 100 rows.
    constexpr int kThreads = 4;
    constexpr int kInserts = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread uses its index as the session id and inserts that index as the value.
        threads.emplace_back([this, t] {
            XMLParams params;
            params.AddParam("transportid", "9");
            params.AddParam("stringsql",
                            CAWString(("INSERT INTO t VALUES(" + std::to_string(t) + ")").c_str()));
            for (int i = 0; i < kInserts; ++i) {
                // Return codes are ignored; the answers are counted from the recorded events.
                m_manager.ExecSql(t, 0, &params);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<SRecordedEvent> events = m_host.Events();
    int ok = 0;
    for (const SRecordedEvent& e : events) {
        ok += Param(e, "result") == "0" ? 1 : 0;
    }
    // The extra 2 are the Open and CREATE answers; every one of the 100 inserts must also succeed.
    EXPECT_EQ(ok, 2 + kThreads * kInserts);
    EXPECT_EQ(Tool(m_home + "/many.db", "SELECT count(*) AS n FROM t;")[0]["n"].asInt(),
              kThreads * kInserts);

    // Now a close races with the statements: each is answered either way.
    const size_t before = m_host.Events().size();
    // Clearing is allowed only because every earlier thread was joined.
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this] {
            XMLParams params;
            params.AddParam("transportid", "9");
            params.AddParam("stringsql", "SELECT count(*) FROM t");
            for (int i = 0; i < kInserts; ++i) {
                m_manager.ExecSql(1, 0, &params);
            }
        });
    }
    XMLParams close;
    close.AddParam("transportid", "9");
    // Close runs on this thread while the readers run, so each read lands before or after it.
    m_manager.Close(1, 0, &close);
    for (std::thread& thread : threads) {
        thread.join();
    }
    events = m_host.Events();
    // One answer per call: 100 reads plus the close.
    EXPECT_EQ(events.size(), before + kThreads * kInserts + 1);
    for (size_t i = before; i < events.size(); ++i) {
        const std::string result = Param(events[i], "result");
        // Reads before the close give 0 and reads after it give -1; no other result is allowed.
        EXPECT_TRUE(result == "0" || result == "-1") << result;
    }
}

}  // namespace
