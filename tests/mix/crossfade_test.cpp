#include "mix/crossfade.h"
#include "mem_reader.h"
#include "../common/waiting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace velmo::mix {
namespace {

using namespace std::chrono_literals;
using velmo::testing::ParkingClock;

SourceRef silentSource() {
    return std::make_shared<source>(std::make_unique<mixtest::MemReader>(std::vector<int16_t>(200, 0), 48000, 2),
                                    48000);
}

bool waitGain(const SourceRef& s, float want) {
    return velmo::testing::eventually([&] { return s->gain() == want; });
}

struct RampCase {
    std::string name;
    float startGain;
    Duration duration;
    Duration step;
};

class CrossfadeRamp : public ::testing::TestWithParam<RampCase> {};

TEST_P(CrossfadeRamp, FortyStepsThenRemoval) {
    const RampCase c = GetParam();
    ParkingClock clock;
    pipeline p(48000);
    auto from = silentSource(), to = silentSource();
    from->setGain(c.startGain);
    to->setGain(0);
    p.add(from);
    p.add(to);

    ::testing::internal::CaptureStdout();
    std::thread ramp([&] { crossfade(p, from, to, c.duration, clock); });
    bool inStep = true;
    for (int i = 1; i <= kCrossfadeSteps && inStep; ++i) {
        const float t = float(i) / 40.0f;
        // Step i is in place at once, before its sleep.
        inStep = waitGain(to, t * c.startGain) && clock.waitParked(ramp.get_id());
        EXPECT_TRUE(inStep) << "step " << i;
        EXPECT_FLOAT_EQ(from->gain(), (1 - t) * c.startGain) << "step " << i;
        if (i == 20) {
            EXPECT_FLOAT_EQ(from->gain(), c.startGain / 2);
            EXPECT_FLOAT_EQ(to->gain(), c.startGain / 2);
        }
        EXPECT_EQ(p.sourceCount(), 2u);
        // Nothing moves before a whole step has passed: the ramp saw the
        // time just short of it and went back to sleep.
        clock.advance(c.step - 1ns);
        EXPECT_TRUE(clock.waitParked(ramp.get_id())) << "step " << i;
        EXPECT_EQ(to->gain(), t * c.startGain) << "step " << i;
        clock.advance(1ns);
    }
    if (!inStep) clock.advance(std::chrono::hours(1));  // let the ramp finish
    ramp.join();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "crossfade complete\n");
    EXPECT_EQ(p.sources(), std::vector<SourceRef>{to});
    EXPECT_EQ(from->gain(), 0.0f);
    EXPECT_FLOAT_EQ(to->gain(), c.startGain);
}

INSTANTIATE_TEST_SUITE_P(Ramps, CrossfadeRamp,
                         ::testing::Values(RampCase{"unity_5s", 1.0f, 5s, 125ms},
                                           RampCase{"half_gain_5s", 0.5f, 5s, 125ms},
                                           RampCase{"boosted_3s", 1.995f, 3s, 75ms}),
                         [](const auto& info) { return info.param.name; });

TEST(Crossfade, RealTimeTakesItsDuration) {
    pipeline p(48000);
    auto from = silentSource(), to = silentSource();
    p.add(from);
    p.add(to);
    ::testing::internal::CaptureStdout();
    const auto t0 = std::chrono::steady_clock::now();
    crossfade(p, from, to, 400ms);
    const auto took = std::chrono::steady_clock::now() - t0;
    ::testing::internal::GetCapturedStdout();
    EXPECT_GE(took, 400ms);
    EXPECT_EQ(p.sourceCount(), 1u);
}

// Each step is due a whole number of steps after the start, so a step
// taken late does not push the ones after it back.
TEST(Crossfade, LateStepDoesNotDelayTheNext) {
    ParkingClock clock;
    pipeline p(48000);
    auto from = silentSource(), to = silentSource();
    p.add(from);
    p.add(to);
    ::testing::internal::CaptureStdout();
    std::thread ramp([&] { crossfade(p, from, to, 4000ms, clock); });  // 100 ms steps
    EXPECT_TRUE(waitGain(to, 1.0f / 40));
    clock.advance(150ms);  // step 2 was due at 100 ms
    EXPECT_TRUE(waitGain(to, 2.0f / 40));
    EXPECT_TRUE(clock.waitParked(ramp.get_id()));
    clock.advance(50ms);
    EXPECT_TRUE(waitGain(to, 3.0f / 40)) << "step 3 at 200 ms";
    clock.advance(std::chrono::hours(1));
    ramp.join();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "crossfade complete\n");
}

// The owner of a ramp (a track loop that ends mid-crossfade) stops it at
// once instead of waiting out the crossfade: the mixer is left alone.
TEST(Crossfade, StopEndsTheRampAtOnce) {
    ParkingClock clock;
    pipeline p(48000);
    auto from = silentSource(), to = silentSource();
    p.add(from);
    p.add(to);
    Notifier stop;
    bool completed = true;
    ::testing::internal::CaptureStdout();
    std::thread ramp([&] { completed = crossfade(p, from, to, 10s, clock, stop); });
    EXPECT_TRUE(waitGain(to, 1.0f / 40));
    EXPECT_TRUE(clock.waitParked(ramp.get_id()));
    clock.advance(250ms);  // steps 2 and 3 (250 ms each)
    EXPECT_TRUE(waitGain(to, 2.0f / 40));
    stop.notify();
    ramp.join();  // no further clock movement needed
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(completed);
    EXPECT_EQ(p.sourceCount(), 2u) << "the outgoing source stays for its owner to remove";
    EXPECT_FLOAT_EQ(to->gain(), 2.0f / 40);
}

} // namespace
} // namespace velmo::mix
