// The injected read stalls: only a well-formed "STALL_MS/EVERY_MS" switches
// them on, and the stalling source passes bytes and positions through as is.
#include "core/stalling_source.h"
#include "core/error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace velmo;
using namespace std::chrono_literals;

// Each row pairs an input with the expected outcome. A zero stall is accepted while a zero period
// is refused, and signs, blanks or trailing text make the whole input fail.
TEST(ReadStall, ParsesOnlyTheTwoNumbers) {
    struct Case {
        const char* text;
        bool ok;
        long long stall, every;
    };
    // The 20-digit row checks that a number too large to hold yields no value instead of a wrapped
    // one. The period's upper bound is 86400000: that value passes and 86400001 is refused.
    const Case cases[] = {
        {"300/5000", true, 300, 5000}, {"0/1", true, 0, 1},     {"300/0", false, 0, 0}, {"300", false, 0, 0},
        {"/5000", false, 0, 0},        {"300/", false, 0, 0},    {"-1/5000", false, 0, 0}, {"300/5000x", false, 0, 0},
        {" 300/5000", false, 0, 0},    {"300/5000/1", false, 0, 0}, {"", false, 0, 0},
        {"99999999999999999999/1", false, 0, 0}, {"1/86400001", false, 0, 0}, {"86400000/86400000", true, 86400000, 86400000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = parseReadStall(c.text);
        ASSERT_EQ(r.has_value(), c.ok);
        if (r) {
            EXPECT_EQ(r->stall.count(), c.stall);
            EXPECT_EQ(r->every.count(), c.every);
        }
    }
}

TEST(ReadStall, PassesBytesAndPositionsThrough) {
    std::vector<uint8_t> data(1000);
    // The cast keeps the value modulo 256, so the pattern repeats only every 256 bytes and a read
    // from a wrong offset is likely to show. For example data[990] is 6930 mod 256, which is 18.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    // Due at once: every read stalls for nothing.
    StallingSource s(std::make_unique<MemorySource>(data), ReadStall{0ms, 1ms});
    EXPECT_EQ(s.size(), 1000);
    std::vector<uint8_t> got(600);
    EXPECT_EQ(s.read(got.data(), 600), 600u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    s.seek(990);
    EXPECT_EQ(s.tell(), 990);
    // Only 1000 - 990 = 10 bytes are left, so a request for 600 comes back short, and the next one
    // returns 0 at the end of the data.
    EXPECT_EQ(s.read(got.data(), 600), 10u);
    EXPECT_EQ(got[0], data[990]);
    EXPECT_EQ(s.read(got.data(), 600), 0u);
    // A missing inner source is refused at construction, not at the first read.
    EXPECT_THROW(StallingSource(nullptr, ReadStall{0ms, 1ms}), Error);
}
