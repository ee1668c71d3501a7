// The visualisation mailbox: frames in order, dropped (never waited for)
// when full or closed, and a consumer's wait ends for a frame or a close
// made from another thread, without the producer waking it.
#include "mix/viz_mailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace velmo::mix {
namespace {

using namespace std::chrono_literals;

VizFrame frame(double vu) {
    VizFrame f;
    f.VuL = vu;
    return f;
}

TEST(VizMailbox, KeepsOrderAndDropsWhenFull) {
    vizMailbox box(2);
    EXPECT_FALSE(box.tryRecv().has_value());
    EXPECT_TRUE(box.trySend(frame(1)));
    EXPECT_TRUE(box.trySend(frame(2)));
    EXPECT_FALSE(box.trySend(frame(3))) << "full: dropped";
    EXPECT_EQ(box.size(), 2u);
    EXPECT_EQ(box.tryRecv()->VuL, 1);
    EXPECT_TRUE(box.trySend(frame(4)));
    EXPECT_EQ(box.tryRecv()->VuL, 2);
    EXPECT_EQ(box.tryRecv()->VuL, 4);
    EXPECT_FALSE(box.tryRecv().has_value());
    box.close();
    EXPECT_FALSE(box.trySend(frame(5))) << "closed: dropped";
    EXPECT_FALSE(box.wait(1ms));
}

TEST(VizMailbox, ConsumerThreadGetsEveryFrameThenTheClose) {
    constexpr int kFrames = 2000;
    vizMailbox box(4);
    std::vector<double> got;
    std::thread consumer([&] {
        while (box.wait(1ms))
            while (auto f = box.tryRecv()) got.push_back(f->VuL);
    });
    for (int i = 0; i < kFrames; ++i)
        while (!box.trySend(frame(i))) std::this_thread::yield();
    box.close();
    consumer.join();
    ASSERT_EQ(got.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) ASSERT_EQ(got[i], i);
}

// The close comes from another thread while the consumer waits with a long
// interval: it ends the wait at once, not at the next look.
TEST(VizMailbox, CloseEndsALongWaitAtOnce) {
    vizMailbox box(4);
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        EXPECT_FALSE(box.wait(std::chrono::hours(1)));
        done = true;
    });
    box.close();
    consumer.join();
    EXPECT_TRUE(done);
}

} // namespace
} // namespace velmo::mix
