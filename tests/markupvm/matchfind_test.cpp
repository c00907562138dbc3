// URL route matching over a hash map of patterns: the choice among patterns,
// captured segments, query parameters, the pattern cache and the native.
#include "MarkupvmTestHarness.h"

#include <memory>
#include <string>
#include <vector>

#include "values/DataTypeHashMap.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeParams.h"
#include "values/DataTypeString.h"
#include "values/DataTypeVector.h"
#include "values/UrlRouteMatch.h"

namespace {

// Fixture for route matching. It holds a map of string patterns to int32 route numbers, a string
// vector for captures and a string-to-string map for query parameters; all three are created in
// SetUp and destroyed in TearDown.
class MatchFindTest : public MarkupvmTest {
protected:
    void SetUp() override {
        // Base setup runs first and base teardown last, so the fixture's values live inside the
        // harness's lifetime.
        MarkupvmTest::SetUp();
        m_pRoutes = NewMap("string", "int32");
        m_pVector = Create<CDataTypeVector>(VALUE_TYPE_VECTOR);
        ASSERT_EQ(AW_OK, m_pVector->Evaluate(nullptr, "v", "", "", "string", ""));
        m_pQuery = NewMap("string", "string");
    }
    void TearDown() override {
        m_pEngine->DestroyDataType(m_pRoutes);
        m_pEngine->DestroyDataType(m_pVector);
        m_pEngine->DestroyDataType(m_pQuery);
        MarkupvmTest::TearDown();
    }

    // Creates a hash map with the given key and value type names and expects Evaluate to accept
    // them.
    CDataTypeHashMap* NewMap(const char* keyType, const char* valueType) {
        CDataTypeHashMap* map = Create<CDataTypeHashMap>(VALUE_TYPE_HASHMAP);
        EXPECT_EQ(AW_OK, map->Evaluate(nullptr, "m", "", keyType, valueType, ""));
        return map;
    }
    // Routes get the numbers 0, 1, 2, ... in the order given.
    void Routes(const std::vector<std::string>& patterns) {
        // Clears the map first, so each case sees only its own patterns. A route's number is its
        // position in the list.
        m_pRoutes->Clear();
        int n = 0;
        for (const std::string& pattern : patterns) {
            CDataTypeString* key = Create<CDataTypeString>(VALUE_TYPE_STRING);
            key->SetValue(pattern.c_str());
            CDataTypeInt32* value = Create<CDataTypeInt32>(VALUE_TYPE_INT32);
            value->SetInt32(n++);
            // An ASSERT inside this void helper only returns from Routes. The calling test
            // continues, with the failure recorded.
            ASSERT_EQ(AW_OK, m_pRoutes->Insert(key, value)) << pattern;
        }
    }
    // "route#capture,capture|query-json", or "none".
    std::string Match(const std::string& url) {
        // Both outputs are cleared because MatchFind appends to whatever they already hold.
        m_pVector->Clear();
        m_pQuery->Clear();
        CValueObject* result = m_pRoutes->MatchFind(url.c_str(), m_pVector, m_pQuery);
        // On no match the outputs must stay empty, so a failed match writes nothing.
        if (result == nullptr) {
            EXPECT_EQ(0u, m_pVector->Size()) << url;
            EXPECT_EQ(0u, m_pQuery->Size()) << url;
            return "none";
        }
        // Builds the route number, "#", the captures joined by commas, then "|" and the query JSON
        // when there are parameters. For example, route 1 matching "/a/c" over "/a/{x}" gives
        // "1#c".
        std::string out = std::to_string(static_cast<CDataTypeInt32*>(result)->GetInt32()) + "#";
        for (uint32_t i = 0; i < m_pVector->Size(); ++i) {
            CValueObject* element = nullptr;
            EXPECT_EQ(AW_OK, m_pVector->GetIndexOf(static_cast<int32_t>(i), element));
            out += (i > 0 ? "," : "");
            out += static_cast<CDataTypeBase*>(element)->ToString().c_str();
        }
        if (!m_pQuery->Empty()) {
            out += "|";
            out += m_pQuery->ToJson().c_str();
        }
        return out;
    }

    CDataTypeHashMap* m_pRoutes = nullptr;
    CDataTypeVector* m_pVector = nullptr;
    CDataTypeHashMap* m_pQuery = nullptr;
};

TEST_F(MatchFindTest, ChoosesTheMostLiteralFittingPattern) {
    struct Case {
        std::vector<std::string> patterns;
        const char* url;
        const char* expected;
    };
    // Each row replaces the whole table, so the route numbers refer only to that row's patterns.
    const Case cases[] = {
        {{"/a/b", "/a/{x}"}, "/a/b", "0#"},
        {{"/a/{x}", "/a/b"}, "/a/b", "1#"},
        {{"/a/b", "/a/{x}"}, "/a/c", "1#c"},
        {{"/a/b"}, "/a/b/", "0#"},  // a trailing slash on the URL is dropped
        {{"/a/b/"}, "/a/b", "0#"},  // a pattern's trailing slash adds no segment
        {{"", "/"}, "/", "0#"},     // no segments
        {{"", "/"}, "//", "1#"},    // one empty segment
        {{"/a/b"}, "/a", "none"},
        {{"/a/b"}, "", "none"},
        // Later literals are compared after a placeholder too.
        {{"/a/{x}/c"}, "/a/b/d", "none"},
        {{"/a/{x}/c", "/a/{y}/{z}"}, "/a/b/c", "0#b"},
        {{"/a/{x}/c", "/a/{y}/{z}"}, "/a/b/d", "1#b,d"},
        // The first segment that differs decides, then the table order.
        {{"/{x}/b", "/a/{y}"}, "/a/b", "1#b"},
        {{"/a/{y}", "/{x}/b"}, "/a/b", "0#b"},
        {{"/a/{x}", "/a/{y}"}, "/a/q", "0#q"},
        {{"/a/{y}", "/a/{x}"}, "/a/q", "0#q"},
        // A URL segment written like the placeholder is a literal match.
        {{"/a/{x}"}, "/a/{x}", "0#"},
        {{"/{a}/{b}/{c}"}, "/1//3", "0#1,,3"},
        {{"/{}"}, "/z", "0#z"},
        {{"/{"}, "/z", "none"},
        {{"a/b"}, "a/b", "0#"},
        {{"a/b"}, "/a/b", "none"},
    };
    // The failure message names only the first pattern of the row.
    for (const Case& c : cases) {
        Routes(c.patterns);
        EXPECT_EQ(c.expected, Match(c.url)) << c.url << " over " << c.patterns.front();
    }
}

// Covers splitting and decoding the query, a repeated name, appending to outputs that already hold
// entries, and null outputs.
TEST_F(MatchFindTest, QueryParametersAreSplitAndDecoded) {
    Routes({"/p"});
    // "b" has no "=" and "c=2=3" has two, and neither appears in the result. "=4" is kept under
    // the empty name.
    EXPECT_EQ("0#|{\"a\":\"1\",\"\":\"4\"}", Match("/p?a=1&b&c=2=3&=4"));
    // "%20" and "+" become spaces and "%2F" becomes a slash. The broken escapes "%zz" and "%4"
    // stay as written.
    EXPECT_EQ("0#|{\"a b\":\"c/d e\",\"x\":\"%zz%4\"}", Match("/p?a%20b=c%2Fd+e&x=%zz%4"));
    // A name already present keeps its first value.
    EXPECT_EQ("0#|{\"a\":\"1\"}", Match("/p?a=1&a=2"));
    // Only the first "?" splits; a trailing slash goes before the split.
    EXPECT_EQ("0#|{\"q\":\"x?y\"}", Match("/p?q=x?y/"));
    // A query cannot rescue an unmatched path, because "/q" fits no route.
    EXPECT_EQ("none", Match("/q?a=1"));
    // Captures and parameters are appended after what the outputs held.
    m_pVector->Clear();
    m_pQuery->Clear();
    // Pre-fills one capture, "kept", and the parameter a=old.
    CAWStringVector kept;
    kept.push_back("kept");
    m_pVector->AppendStrings(kept);
    ASSERT_EQ(AW_OK, m_pQuery->AddString("a", "old"));
    Routes({"/{x}"});
    ASSERT_NE(nullptr, m_pRoutes->MatchFind("/new?a=1&b=2", m_pVector, m_pQuery));
    // The vector holds "kept" plus the new capture. a keeps "old", and only b is added.
    EXPECT_EQ(2u, m_pVector->Size());
    EXPECT_STREQ("{\"a\":\"old\",\"b\":\"2\"}", m_pQuery->ToJson().c_str());
    // A null output of either kind makes MatchFind return nullptr, even though "/new" fits "/{x}".
    EXPECT_EQ(nullptr, m_pRoutes->MatchFind("/new", nullptr, m_pQuery));
    EXPECT_EQ(nullptr, m_pRoutes->MatchFind("/new", m_pVector, nullptr));
}

// The match result must track each later Insert, RemoveValue and Clear on the map.
TEST_F(MatchFindTest, PatternsFollowTheMapsChanges) {
    Routes({"/a/{x}"});
    EXPECT_EQ("0#b", Match("/a/b"));
    CDataTypeString* key = Create<CDataTypeString>(VALUE_TYPE_STRING);
    key->SetValue("/a/b");
    CDataTypeInt32* value = Create<CDataTypeInt32>(VALUE_TYPE_INT32);
    value->SetInt32(7);
    // The literal route "/a/b" numbered 7 now beats the placeholder route.
    ASSERT_EQ(AW_OK, m_pRoutes->Insert(key, value));
    EXPECT_EQ("7#", Match("/a/b"));
    // A string value made with a null argument serves only as the lookup key for RemoveValue.
    CDataTypeString probe(nullptr);
    probe.SetValue("/a/b");
    ASSERT_EQ(AW_OK, m_pRoutes->RemoveValue(&probe));
    EXPECT_EQ("0#b", Match("/a/b"));
    m_pRoutes->Clear();
    EXPECT_EQ("none", Match("/a/b"));
}

// With an integer key in the table, no URL matches, not even ones that spell the key's number.
TEST_F(MatchFindTest, AKeyThatIsNotAStringSpoilsTheTable) {
    CDataTypeHashMap* routes = NewMap("int32", "int32");
    CDataTypeInt32* key = Create<CDataTypeInt32>(VALUE_TYPE_INT32);
    key->SetInt32(1);
    CDataTypeInt32* value = Create<CDataTypeInt32>(VALUE_TYPE_INT32);
    ASSERT_EQ(AW_OK, routes->Insert(key, value));
    for (const char* url : {"1", "/1", "", "/"}) {
        EXPECT_EQ(nullptr, routes->MatchFind(url, m_pVector, m_pQuery)) << url;
    }
    m_pEngine->DestroyDataType(routes);
}

// Uses a parameter set as the route table through MatchFindByName, then through the set's own
// MatchFind and its script native.
TEST_F(MatchFindTest, ParameterSetEntriesServeAsRoutes) {
    CDataTypeParams* params = Create<CDataTypeParams>(VALUE_TYPE_PARAMS);
    ASSERT_NE(nullptr, params);
    // The test owns the cache, which starts empty and is passed to every MatchFindByName call.
    std::unique_ptr<CUrlRouteTable> cache;
    auto put = [&](const char* name, int32_t n) {
        CDataTypeInt32* value = Create<CDataTypeInt32>(VALUE_TYPE_INT32);
        value->SetInt32(n);
        // An ASSERT in this lambda returns only from the lambda.
        ASSERT_EQ(AW_OK, params->SetParam(name, value));
    };
    auto match = [&](const char* url) -> int {
        CValueObject* result = MatchFindByName(cache, params, url, m_pVector, m_pQuery);
        return result != nullptr ? static_cast<CDataTypeInt32*>(result)->GetInt32() : -1;
    };
    put("/a/{y}", 1);
    put("/a/{x}", 2);
    put("/a/{x}/c", 3);
    // "/a/{x}/c" is the only three-segment pattern, so it wins with the one capture "b" and the
    // parameter k=v.
    EXPECT_EQ(3, match("/a/b/c?k=v"));
    EXPECT_EQ(1u, m_pVector->Size());
    EXPECT_STREQ("{\"k\":\"v\"}", m_pQuery->ToJson().c_str());
    // The three-segment pattern fails on its literal "c".
    EXPECT_EQ(-1, match("/a/b/d"));
    // Equally fitting names are chosen in text order.
    EXPECT_EQ(2, match("/a/q"));
    // The split patterns follow the set's names.
    put("/a/q", 4);
    // The new literal "/a/q" beats both placeholder routes.
    EXPECT_EQ(4, match("/a/q"));
    ASSERT_EQ(AW_OK, params->DeleteParam("/a/q"));
    ASSERT_EQ(AW_OK, params->DeleteParam("/a/{x}"));
    // With "/a/q" and "/a/{x}" deleted, only "/a/{y}" is left to fit.
    EXPECT_EQ(1, match("/a/q"));
    // A replaced value is the one found.
    put("/a/{y}", 5);
    EXPECT_EQ(5, match("/a/q"));
    // A null capture vector gives nullptr here, just as it does for the map.
    EXPECT_EQ(nullptr, MatchFindByName(cache, params, "/a/q", nullptr, m_pQuery));
    // The set's own operation and native.
    m_pVector->Clear();
    m_pQuery->Clear();
    // The set's own MatchFind takes no cache argument. "%41" in the query must decode to "A".
    EXPECT_EQ(5, static_cast<CDataTypeInt32*>(params->MatchFind("/a/z?p=%41", m_pVector, m_pQuery))
                     ->GetInt32());
    EXPECT_STREQ("{\"p\":\"A\"}", m_pQuery->ToJson().c_str());
    Expose("params", params);
    Expose("caps", m_pVector);
    Expose("query", m_pQuery);
    // The native returns the stored value, whose toLong gives the route number.
    EXPECT_EQ(3, Number("params.matchFind('/a/b/c', caps, query).toLong()"));
    EXPECT_TRUE(Boolean("params.matchFind('/x', caps, query) === undefined"));
    // Too few arguments, and a map and vector in swapped places, are both refused.
    EXPECT_TRUE(Fails("params.matchFind('/a/b/c', caps)"));
    EXPECT_TRUE(Fails("params.matchFind('/a/b/c', query, caps)"));
    // A null set gives nullptr.
    EXPECT_EQ(nullptr, MatchFindByName(cache, nullptr, "/a/q", m_pVector, m_pQuery));
    m_pEngine->DestroyDataType(params);
}

TEST_F(MatchFindTest, DecodingHelper) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Plus becomes a space, and valid escapes decode in either letter case. Incomplete or non-hex
    // escapes are copied as written, and "%00" yields a real NUL byte.
    const Case cases[] = {{"", ""},         {"a+b", "a b"}, {"%41%62", "Ab"},
                          {"%", "%"},       {"%4", "%4"},   {"%g1", "%g1"},
                          {"100%", "100%"}, {"%2b", "+"},   {"%00x", "\0x"}};
    for (const Case& c : cases) {
        CAWString decoded = CUrlRouteTable::UrlDecode(c.in);
        // "\0x" read as a C string would be empty, so the expected value is built with an explicit
        // length of 2.
        std::string expected = c.in == std::string("%00x") ? std::string("\0x", 2) : c.out;
        // Compares using decoded.size(), so an embedded NUL counts.
        EXPECT_EQ(expected, std::string(decoded.c_str(), decoded.size())) << c.in;
    }
}

TEST_F(MatchFindTest, ScriptNative) {
    // Route 1, the literal "/users/me/orders", must beat route 0's placeholder for that URL.
    Routes({"/users/{id}/orders", "/users/me/orders"});
    Expose("routes", m_pRoutes);
    Expose("caps", m_pVector);
    Expose("query", m_pQuery);
    EXPECT_EQ(0, Number("routes.matchFind('/users/42/orders?x=1', caps, query).toLong()"));
    EXPECT_EQ(1u, m_pVector->Size());
    EXPECT_STREQ("{\"x\":\"1\"}", m_pQuery->ToJson().c_str());
    EXPECT_EQ(1, Number("routes.matchFind('/users/me/orders', caps, query).toLong()"));
    EXPECT_TRUE(Boolean("routes.matchFind('/nothing', caps, query) === undefined"));
    // A string value as the URL works like a script string.
    CDataTypeString* url = Create<CDataTypeString>(VALUE_TYPE_STRING);
    url->SetValue("/users/7/orders");
    Expose("url", url);
    // A string value exposed to the script works as the URL, giving route 0 for "/users/7/orders".
    EXPECT_EQ(0, Number("routes.matchFind(url, caps, query).toLong()"));
    // Argument count and kinds.
    EXPECT_TRUE(Fails("routes.matchFind('/users/1/orders', caps)"));
    EXPECT_TRUE(Fails("routes.matchFind('/users/1/orders', caps, query, 1)"));
    // An output slot given the wrong container kind is refused in either position.
    EXPECT_TRUE(Fails("routes.matchFind('/users/1/orders', query, query)"));
    EXPECT_TRUE(Fails("routes.matchFind('/users/1/orders', caps, caps)"));
    EXPECT_TRUE(Fails("routes.matchFind('/users/1/orders', {}, query)"));
    // A call whose receiver is a string value rather than a map fails.
    EXPECT_TRUE(Fails("routes.matchFind.call(url, '/users/1/orders', caps, query)"));
    m_pEngine->DestroyDataType(url);
}

}  // namespace
