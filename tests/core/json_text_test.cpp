#include "core/error.h"
#include "core/json.h"
#include "core/text.h"

#include <gtest/gtest.h>

using namespace velmo;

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
    v.set("z", 1).set("a", json::Array{}).set("s", "<a & \"b\">\n").set("d", 2.5).set("n", nullptr).set("b", false);
    EXPECT_EQ(json::write(v), R"({"z":1,"a":[],"s":"<a & \"b\">\n","d":2.5,"n":null,"b":false})");
    EXPECT_EQ(json::write(v, {.htmlSafe = true}),
              R"({"z":1,"a":[],"s":"\u003ca \u0026 \"b\"\u003e\n","d":2.5,"n":null,"b":false})");
}

TEST(Json, ParseKeepsIntegersApartFromReals) {
    json::Value v = json::parse(R"({"i":5,"r":5.0,"e":1e2,"neg":-3,"s":"x","a":[true,null]})");
    EXPECT_TRUE(v.find("i")->isInt());
    EXPECT_FALSE(v.find("r")->isInt());
    EXPECT_FALSE(v.find("e")->isInt());
    EXPECT_EQ(v.find("neg")->asInt(), -3);
    EXPECT_EQ(v.find("a")->asArray().size(), 2u);
    EXPECT_THROW(json::parse("{\"a\":"), Error);
    EXPECT_THROW(json::parse(""), Error);
}

TEST(Text, QuoteEscapes) {
    EXPECT_EQ(quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

TEST(Text, QueryEscape) {
    EXPECT_EQ(queryEscape("/music/My Song (1).mp3"), "%2Fmusic%2FMy+Song+%281%29.mp3");
    EXPECT_EQ(queryEscape("a-b_c.d~e"), "a-b_c.d~e");
    EXPECT_EQ(queryEscape("\xc3\xa9"), "%C3%A9");
}

TEST(Text, CleanPath) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"/a/b/../c", "/a/c"}, {"a//b/./c/", "a/b/c"}, {"/../a", "/a"}, {"../a/..", ".."},
        {"", "."}, {"/", "/"}, {"./", "."}, {"a/../../b", "../b"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
    EXPECT_EQ(joinPath("/home/u", "Music"), "/home/u/Music");
    EXPECT_EQ(joinPath("/x/", "zq.orvane/velmo"), "/x/zq.orvane/velmo");
}
