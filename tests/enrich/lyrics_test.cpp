/*
 * Pins how LRC text becomes timed lines and then JSON, where -1 ms marks a line without a time.
 */
#include "enrich/lyrics.h"

#include <gtest/gtest.h>

using namespace velmo::enrich;

TEST(Lyrics, Timestamps) {
    // Digits after the point count as whole hundredths, however many there are: 00:12.345 gives
    // 12000 + 345 * 10 = 15450.
    const std::vector<std::pair<const char*, int64_t>> cases = {
        {"00:12.34", 12340}, {"00:12.345", 15450}, {"1:02.5", 62050}, {" 1: 2. 5x", 62050},
        {"ar:Someone", -1}, {"00:12", -1}, {"", -1}, {"-1:00.00", -60000},
    };
    for (auto [in, want] : cases) EXPECT_EQ(parseLRCTimestamp(in), want) << in;
}

TEST(Lyrics, ParseLRC) {
    auto lines = parseLRC("[ar:Someone]\n[00:12.34] Hello\n[1:02.5]x\n[00:01.00][00:05.00]Twice\n[00:02.00]  two\nnoise");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].Ms, 12340);
    EXPECT_EQ(lines[0].Text, "Hello");
    EXPECT_EQ(lines[1].Ms, 1000);
    EXPECT_EQ(lines[1].Text, "[00:05.00]Twice");
    EXPECT_EQ(lines[2].Text, " two") << "only one leading space is removed";
    EXPECT_TRUE(parseLRC("").empty());
}

TEST(Lyrics, JSON) {
    EXPECT_EQ(lyricsJSON("", ""), "[]");
    // One valid timed line is enough for the plain text to be ignored.
    EXPECT_EQ(lyricsJSON("[00:12.34] Hi & <you>", "ignored"), R"([{"ms":12340,"text":"Hi \u0026 \u003cyou\u003e"}])");
    EXPECT_EQ(lyricsJSON("[xx] no valid line", "One\n\nTwo\n"),
              R"([{"ms":-1,"text":"One"},{"ms":-1,"text":""},{"ms":-1,"text":"Two"}])");
}
