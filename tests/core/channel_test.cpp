#include "common/waiting.h"
#include "core/channel.h"
#include "core/select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

using namespace velmo;
using namespace std::chrono_literals;
using velmo::testing::eventually;
using velmo::testing::ParkingClock;

TEST(Chan, HoldsUpToCapacityAndTrySendDropsWhenFull) {
    Chan<int> ch(4);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(ch.trySend(i));
    EXPECT_FALSE(ch.trySend(99));  // dropped
    EXPECT_EQ(ch.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ch.tryRecv(), i);  // FIFO, the dropped value never shows
    EXPECT_FALSE(ch.tryRecv().has_value());
}

TEST(Chan, BlockingSendIsReleasedByAReceiver) {
    Chan<int> ch(1);
    ASSERT_TRUE(ch.send(1));
    std::atomic<bool> sent{false};
    std::thread t([&] {
        ch.send(2);
        sent = true;
    });
    // A blocked sender shows nowhere: this is a window for a send that
    // wrongly goes through (a slow machine only narrows it).
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(sent.load()) << "send must wait while the channel is full";
    EXPECT_EQ(ch.recv(), 1);
    t.join();
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(ch.recv(), 2);
}

TEST(Chan, CloseWakesBlockedSendersAndReceiversAndDrains) {
    Chan<int> full(1);
    full.send(7);
    Chan<int> empty(1);
    std::atomic<int> senderResult{-1};
    std::optional<int> recvResult = 5;
    std::thread s([&] { senderResult = full.send(8) ? 1 : 0; });
    std::thread r([&] { recvResult = empty.recv(); });
    // Mostly the two block before the close; either way they must end with
    // the close's answers.
    std::this_thread::sleep_for(30ms);
    full.close();
    empty.close();
    s.join();
    r.join();
    EXPECT_EQ(senderResult.load(), 0);
    EXPECT_FALSE(recvResult.has_value());
    // Values sent before the close are still delivered, then the close shows.
    EXPECT_EQ(full.recv(), 7);
    EXPECT_FALSE(full.recv().has_value());
    EXPECT_FALSE(full.trySend(1));
    full.close();  // a second close is harmless
}

TEST(Chan, UnbufferedSendWaitsForTheReceiver) {
    Chan<int> ch(0);
    std::atomic<bool> sent{false};
    std::thread t([&] {
        ch.send(3);
        sent = true;
    });
    // The value is in: the sender waits for a receiver to take it.
    ASSERT_TRUE(eventually([&] { return ch.size() == 1; }));
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(ch.recv(), 3);
    t.join();
    EXPECT_TRUE(sent.load());
    EXPECT_FALSE(ch.trySend(4)) << "nobody is receiving";
}

TEST(Chan, ManyProducersManyConsumersLoseNothing) {
    Chan<int> ch(3);
    constexpr int kProducers = 4, kPerProducer = 2000;
    std::vector<std::thread> threads;
    std::mutex mu;
    std::multiset<int> got;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) ch.send(p * kPerProducer + i);
        });
    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; ++c)
        consumers.emplace_back([&] {
            while (auto v = ch.recv()) {
                std::lock_guard<std::mutex> g(mu);
                got.insert(*v);
            }
        });
    for (auto& t : threads) t.join();
    ch.close();
    for (auto& t : consumers) t.join();
    ASSERT_EQ(got.size(), size_t(kProducers * kPerProducer));
    int expect = 0;
    for (int v : got) EXPECT_EQ(v, expect++);
}

TEST(Chan, SendUntilTimesOutOnTheInjectedClock) {
    ParkingClock clock;
    Chan<int> ch(1);
    ch.send(1);
    std::atomic<int> result{-1};
    std::thread t([&] { result = ch.sendUntil(2, clock, clock.now() + 100ms) ? 1 : 0; });
    ASSERT_TRUE(clock.waitParked(t.get_id()));
    clock.advance(99ms);
    // Parked again after it saw the new time: it did not give up early.
    ASSERT_TRUE(clock.waitParked(t.get_id()));
    EXPECT_EQ(result.load(), -1);
    clock.advance(1ms);
    t.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(ch.size(), 1u);
}

TEST(Select, FiresTheReadyCaseAndReportsItsIndex) {
    Chan<int> a(2);
    Chan<std::string> b(2);
    Select sel;
    int gotA = 0;
    std::string gotB;
    sel.recv(a, [&](int v) { gotA = v; });
    sel.recv(b, [&](std::string v) { gotB = v; });
    b.send("x");
    EXPECT_EQ(sel.wait(), 1);
    EXPECT_EQ(gotB, "x");
    a.send(5);
    EXPECT_EQ(sel.wait(), 0);
    EXPECT_EQ(gotA, 5);
    EXPECT_EQ(sel.poll(), -1);
}

TEST(Select, ReadyCasesTakeTurns) {
    Chan<int> a(100), b(100);
    for (int i = 0; i < 100; ++i) {
        a.send(i);
        b.send(i);
    }
    Select sel;
    int na = 0, nb = 0;
    sel.recv(a, [&](int) { ++na; });
    sel.recv(b, [&](int) { ++nb; });
    for (int i = 0; i < 50; ++i) sel.poll();
    EXPECT_EQ(na, 25);
    EXPECT_EQ(nb, 25);
}

TEST(Select, DeadlineOnFakeClock) {
    ParkingClock clock;
    Chan<int> a(1);
    Select sel(clock);
    sel.recv(a, [](int) {});
    std::atomic<int> result{-2};
    std::thread t([&] { result = sel.wait(clock.now() + 150ms); });
    ASSERT_TRUE(clock.waitParked(t.get_id()));
    clock.advance(100ms);
    ASSERT_TRUE(clock.waitParked(t.get_id()));
    EXPECT_EQ(result.load(), -2) << "must not time out before the deadline";
    clock.advance(50ms);
    t.join();
    EXPECT_EQ(result.load(), -1);
}

TEST(Select, DeadlineOnRealClock) {
    Chan<int> a(1);
    Select sel;
    sel.recv(a, [](int) {});
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(sel.waitFor(60ms), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 60ms);
}

TEST(Select, ClosedCaseFiresOnClose) {
    ParkingClock clock;  // never moved: only to see the select wait
    Chan<int> shutdown(0);
    Chan<int> sig(1);
    Select sel(clock);
    bool closed = false;
    sel.closed(shutdown, [&] { closed = true; });
    sel.recv(sig, [](int) {});
    const auto waiter = std::this_thread::get_id();
    std::thread t([&] {
        // The close comes while the select waits.
        EXPECT_TRUE(clock.waitParked(waiter));
        shutdown.close();
    });
    EXPECT_EQ(sel.wait(), 0);
    EXPECT_TRUE(closed);
    t.join();
}

// A sender racing with the consumer's look-then-sleep must never be missed:
// every one of many single sends wakes the waiting select.
TEST(Select, NoLostWakeUps) {
    Chan<int> a(1), b(1);
    Select sel;
    int received = 0;
    sel.recv(a, [&](int) { ++received; });
    sel.recv(b, [&](int) { ++received; });
    constexpr int kRounds = 3000;
    std::thread producer([&] {
        for (int i = 0; i < kRounds; ++i) (i % 2 ? a : b).send(i);
    });
    for (int i = 0; i < kRounds; ++i) {
        // A generous deadline: a lost wake-up shows as a time-out.
        ASSERT_GE(sel.waitFor(velmo::testing::kPatience), 0) << "round " << i;
    }
    producer.join();
    EXPECT_EQ(received, kRounds);
}

TEST(Select, ManySelectorsOnOneChannelEachValueOnce) {
    Chan<int> ch(8);
    std::atomic<int> total{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; ++c)
        consumers.emplace_back([&] {
            Select sel;
            sel.recv(ch, [&](int v) { total += v; });
            while (!stop) sel.waitFor(5ms);
            while (sel.poll() >= 0) {
            }
        });
    for (int i = 1; i <= 1000; ++i) ch.send(i);
    EXPECT_TRUE(eventually([&] { return ch.size() == 0; }));
    stop = true;
    for (auto& t : consumers) t.join();
    EXPECT_EQ(total.load(), 1000 * 1001 / 2);
}
