// A page run by the real engine inside the host opens a SQLite database under
// the project home, creates a table, inserts and selects rows, and passes each
// "db.response" it gets on through "nimblang.PostEvent"; the test reads what
// the page got and the database file itself with the sqlite3 tool.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <mutex>
#include <string>
#include <vector>

#include "../httpweave/HttpTestSupport.h"
#include "pages_test_support.h"
#include "nimblang/DBAdapter.h"

namespace {

const std::string& g_root = hosttest::Root().Path();

using hosttest::CPageRun;
using hosttest::CReportHost;
using Map = CReportHost::Map;

const char kPage[] = R"PAGE(<nimblang scope="application">
<params name="p" type="string"/>
<params name="out" type="string"/>
<events>
<onevent event="bundleapp.startup">
  <set name="p" paramname="dbname" value="'pages.db'"/>
  <set name="p" paramname="dbtype" value="'sqlite'"/>
  <set name="p" paramname="transportid" value="'7'"/>
  <remotecall method="db.Open" params="p"/>
  <set name="p" paramname="stringsql" value="'CREATE TABLE t(id INTEGER, name TEXT)'"/>
  <remotecall method="db.ExecSql" params="p"/>
  <set name="p" paramname="stringsql" value="&quot;INSERT INTO t VALUES(1, 'one'); INSERT INTO t VALUES(2, 'two')&quot;"/>
  <remotecall method="db.ExecSql" params="p"/>
  <set name="p" paramname="stringsql" value="'SELECT id, name FROM t ORDER BY id'"/>
  <set name="p" paramname="bindlist" value="'k{id:n};v{name:v}'"/>
  <remotecall method="db.ExecSql" params="p"/>
  <set name="p" paramname="stringsql" value="'SELECT nosuch FROM t'"/>
  <remotecall method="db.ExecSql" params="p"/>
</onevent>
<onevent event="db.response">
  <set name="out" paramname="result" value="event.getParam('result').toString()"/>
  <set name="out" paramname="description" value="event.getParam('description').toString()"/>
  <set name="out" paramname="eventdata" value="event.getParam('eventdata').toString()"/>
  <set name="out" paramname="transportid" value="event.getParam('transportid').toString()"/>
  <set name="out" paramname="name" value="(function(t){ if (t === '') return ''; var d = JSON.parse(t).data; return d === null ? 'null' : d.map(function(r){ return JSON.parse(r).v; }).join(','); })(event.getParam('eventdata').toString())"/>
  <remotecall method="nimblang.PostEvent" params="out"/>
</onevent>
</events>
</nimblang>
)PAGE";

TEST(PagesDb, APageOpensCreatesInsertsAndSelectsAndGetsEachResponse) {
    {
        CPageRun run;
        CReportHost& host = run.Host();
        host.GetDBManager().SetHome(g_root);
        ASSERT_EQ(0, run.Start("db.xml", kPage));
        ASSERT_TRUE(hosttest::WaitUntil([&] { return host.Posts().size() >= 5; }))
            << host.Posts().size();
        const std::vector<Map> got = host.Posts();
        ASSERT_EQ(5u, got.size());
        for (const Map& r : got) {
            EXPECT_EQ("7", r.at("transportid"));
        }
        // Open, then the create and the insert: fine, and no rows asked for.
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ("0", got[i].at("result"));
            EXPECT_EQ("ok", got[i].at("description"));
        }
        EXPECT_EQ("", got[0].at("eventdata"));
        EXPECT_EQ("null", got[1].at("name"));
        // The select: each row shaped by the bindlist, read by the page's script.
        EXPECT_EQ("0", got[3].at("result"));
        EXPECT_EQ("one,two", got[3].at("name"));
        Json::Value root;
        Json::CharReaderBuilder reader;
        std::string errors;
        std::istringstream in(got[3].at("eventdata"));
        ASSERT_TRUE(Json::parseFromStream(reader, in, &root, &errors)) << errors;
        ASSERT_EQ(2u, root["data"].size());
        Json::Value row;
        std::istringstream rowText(root["data"][1].asString());
        ASSERT_TRUE(Json::parseFromStream(reader, rowText, &row, &errors)) << errors;
        EXPECT_EQ(2, row["k"].asInt());
        EXPECT_EQ("two", row["v"].asString());
        // A bad statement is answered with SQLite's own message.
        EXPECT_EQ("-1", got[4].at("result"));
        EXPECT_NE(std::string::npos, got[4].at("description").find("nosuch"));
        EXPECT_EQ("", got[4].at("eventdata"));
    }
    // The rows are in the file under the project home.
    std::string rows;
    EXPECT_EQ(0,
              httptest::RunCapture(
                  "sqlite3 '" + g_root + "/pages.db' 'SELECT id, name FROM t ORDER BY id'", rows));
    EXPECT_EQ("1|one\n2|two\n", rows);
}

}  // namespace
