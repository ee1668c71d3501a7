/*
 * Pins the exact text of the JSON writer and parser and of the helpers for quoting, query
 * escaping, UTF-8 repair and path cleaning. Most tests walk a table of inputs and wanted outputs.
 * One table of byte strings serves both the repair test and the writer test, so the writer must
 * replace bad bytes just as repairUTF8 does.
 */
#include "core/error.h"
#include "core/json.h"
#include "core/text.h"

#include <gtest/gtest.h>

using namespace velmo;

// The digits are the fewest that read back as the same double, so 0.1 + 0.2 needs all seventeen.
// Exponent form starts at 1e21 and below 0.000001; 1e20 is still written out in full.
TEST(Json, RealsInShortestForm) {
    const std::vector<std::pair<double, const char*>> cases = {
        {-14, "-14"}, {1, "1"}, {0.9, "0.9"}, {1.41, "1.41"}, {0, "0"}, {-0.25, "-0.25"},
        {16000, "16000"}, {0.1 + 0.2, "0.30000000000000004"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"},
        {1e-7, "1e-07"}, {0.000001, "0.000001"}, {123456.789, "123456.789"}, {-3.26, "-3.26"},
    };
    for (auto [v, want] : cases) EXPECT_EQ(json::formatReal(v), want) << v;
}

TEST(Json, CompactOrderedAndEscaped) {
    json::Value v = json::Value::object();
    // Keys come out in the order they were set, with z first, not sorted.
    v.set("z", 1).set("a", json::Array{}).set("s", "<a & \"b\">\n").set("d", 2.5).set("n", nullptr).set("b", false);
    EXPECT_EQ(json::write(v), R"({"z":1,"a":[],"s":"<a & \"b\">\n","d":2.5,"n":null,"b":false})");
    // Only <, > and & change in this mode, so the result can sit inside a page's script without
    // closing it.
    EXPECT_EQ(json::write(v, {.htmlSafe = true}),
              R"({"z":1,"a":[],"s":"\u003ca \u0026 \"b\"\u003e\n","d":2.5,"n":null,"b":false})");
}

TEST(Json, ParseKeepsIntegersApartFromReals) {
    // The spelling decides, not the value: 5.0 and 1e2 are whole numbers but count as reals
    // because of the point and the exponent.
    json::Value v = json::parse(R"({"i":5,"r":5.0,"e":1e2,"neg":-3,"s":"x","a":[true,null]})");
    EXPECT_TRUE(v.find("i")->isInt());
    EXPECT_FALSE(v.find("r")->isInt());
    EXPECT_FALSE(v.find("e")->isInt());
    EXPECT_EQ(v.find("neg")->asInt(), -3);
    EXPECT_EQ(v.find("a")->asArray().size(), 2u);
    EXPECT_THROW(json::parse("{\"a\":"), Error);
    EXPECT_THROW(json::parse(""), Error);
}

// Byte strings as they come from file names and tags, and the valid UTF-8
// that leaves the process for each.
const std::pair<std::string, std::string> kUtf8Cases[] = {
    {"plain ASCII", "plain ASCII"},
    {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},  // 2, 3, 4 bytes
    {"a\x80z", "a\xEF\xBF\xBDz"},                      // lone continuation byte
    {"x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},        // sequence cut short at the end
    {"\xE2\x82y", "\xEF\xBF\xBD\xEF\xBF\xBDy"},        // cut short before an ASCII byte
    {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong '/'
    {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // UTF-16 surrogate
    {"caf\xE9", "caf\xEF\xBF\xBD"},                    // Latin-1
    {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
    {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
};

TEST(Utf8, RepairReplacesEveryBadByte) {
    for (const auto& [in, want] : kUtf8Cases) {
        // Each bad byte gives its own U+FFFD: a three-byte sequence cut after two bytes becomes
        // two of them, not one.
        EXPECT_EQ(repairUTF8(in), want) << quote(in);
        EXPECT_EQ(isValidUTF8(in), in == want) << quote(in);
        EXPECT_TRUE(isValidUTF8(repairUTF8(in))) << quote(in);
    }
}

TEST(Utf8, JsonWriterWritesValidUtf8Only) {
    for (const auto& [in, want] : kUtf8Cases) {
        json::Value v = json::Value::object();
        // The same bytes serve as key and value, since both have to be repaired on the way out.
        v.set(in, in);
        const std::string text = json::write(v);
        EXPECT_EQ(text, "{\"" + want + "\":\"" + want + "\"}") << quote(in);
        // What was written reads back.
        EXPECT_EQ(json::parse(text).find(want)->asString(), want) << quote(in);
    }
    // The line separators stay escaped for pages, and only valid ones count.
    EXPECT_EQ(json::quoteString("\xE2\x80\xA8|\xE2\x80\xA9", true), "\"\\u2028|\\u2029\"");
    // These are the first two bytes of both separators; without the third they are plain bad
    // bytes.
    EXPECT_EQ(json::quoteString("\xE2\x80", true), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(Json, NestingDeeperThan64IsRefused) {
    auto nested = [](size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    EXPECT_NO_THROW(json::parse(nested(64, '[', ']')));
    std::string objects;
    for (int i = 0; i < 64; ++i) objects += "{\"a\":";
    EXPECT_NO_THROW(json::parse(objects + "1" + std::string(64, '}')));
    // Brackets inside strings are text.
    EXPECT_NO_THROW(json::parse("[\"" + std::string(200, '[') + "\\\"[\"]"));

    // Arrays and objects share one count: an object around 64 arrays is 65 levels. The unclosed
    // run of brackets must fail on depth, not on its missing ends.
    for (const std::string& deep : {nested(65, '[', ']'), "{\"a\":" + nested(64, '[', ']') + "}",
                                    std::string(100000, '['), nested(100000, '[', ']')}) {
        try {
            json::parse(deep);
            ADD_FAILURE() << "accepted " << deep.size() << " bytes of nesting";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "json: nesting deeper than 64 levels");
        }
    }
}

TEST(Text, QuoteEscapes) {
    EXPECT_EQ(quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

TEST(Text, QueryEscape) {
    // A space becomes +, and other reserved bytes become % with two upper-case hex digits.
    EXPECT_EQ(queryEscape("/music/My Song (1).mp3"), "%2Fmusic%2FMy+Song+%281%29.mp3");
    EXPECT_EQ(queryEscape("a-b_c.d~e"), "a-b_c.d~e");
    EXPECT_EQ(queryEscape("\xc3\xa9"), "%C3%A9");
}

TEST(Text, CleanPath) {
    // Works on the text alone. In "a/../../b" the first ".." cancels a and the second has nothing
    // left to cancel, so it stays; at the root it is dropped instead. An empty path becomes ".".
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"/a/b/../c", "/a/c"}, {"a//b/./c/", "a/b/c"}, {"/../a", "/a"}, {"../a/..", ".."},
        {"", "."}, {"/", "/"}, {"./", "."}, {"a/../../b", "../b"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
    EXPECT_EQ(joinPath("/home/u", "Music"), "/home/u/Music");
    EXPECT_EQ(joinPath("/x/", "zq.orvane/velmo"), "/x/zq.orvane/velmo");
}
