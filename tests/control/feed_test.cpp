// The feed that carries playlists, folders and albums into the command
// queue: in order, one batch after another, never holding a worker while the
// queue is full, and leaving room for a user's commands.
#include "control/add_path.h"
#include "control/control.h"
#include "core/job_pool.h"
#include "core/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace velmo;
using namespace velmo::control;
using namespace std::chrono_literals;

namespace {

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return f();
}

class Feed : public ::testing::Test {
protected:
    Feed() : settings(defaultSettings()), svc(&settings), ctl(svc, pool) { svc.QueueCmdCh = &ch; }
    ~Feed() override {
        // Whatever is still fed is taken, so the pool can go idle.
        std::atomic<bool> stop{false};
        std::thread drainer([&] {
            while (!stop)
                if (!ch.tryRecv()) std::this_thread::sleep_for(1ms);
        });
        eventually([&] { return feedBacklog(svc) == 0; });
        pool.waitIdle();
        stop = true;
        drainer.join();
    }
    static std::vector<QueueCmd> batch(const std::string& name, int n) {
        std::vector<QueueCmd> out{{QueueCmdClear, {}}};
        for (int i = 0; i < n; ++i) out.push_back({QueueCmdAdd, name + std::to_string(i)});
        return out;
    }
    // Everything fed, in the order the queue got it.
    std::vector<QueueCmd> receive(size_t n) {
        std::vector<QueueCmd> got;
        eventually([&] {
            while (auto c = ch.tryRecv()) got.push_back(std::move(*c));
            return got.size() >= n;
        });
        return got;
    }

    Settings settings;
    service::dbusService svc;
    JobPool pool{"feed", 1};
    Control ctl;
    Chan<QueueCmd> ch{8};
};

} // namespace

TEST_F(Feed, ConcurrentBatchesArriveWholeOneAfterTheOther) {
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(ch.trySend({QueueCmdNext, {}}));
    std::thread a([&] { feedQueue(svc, pool, batch("a", 200)); });
    std::thread b([&] { feedQueue(svc, pool, batch("b", 200)); });
    a.join();
    b.join();
    const auto got = receive(8 + 402);
    ASSERT_EQ(got.size(), 410u);
    // After the eight commands already there: one clear and its 200 adds,
    // then the other's, never mixed.
    for (int k = 0; k < 2; ++k) {
        const size_t from = 8 + static_cast<size_t>(k) * 201;
        ASSERT_EQ(got[from].Type, QueueCmdClear);
        const char first = std::get<std::string>(got[from + 1].Payload)[0];
        for (int i = 0; i < 200; ++i)
            EXPECT_EQ(std::get<std::string>(got[from + 1 + static_cast<size_t>(i)].Payload),
                      first + std::to_string(i));
    }
}

// With the only worker of the pool feeding a full queue, other jobs still run.
TEST_F(Feed, AFullQueueHoldsNoWorker) {
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(ch.trySend({QueueCmdNext, {}}));
    feedQueue(svc, pool, batch("x", 50));
    std::atomic<bool> ran{false};
    pool.post([&] { ran = true; });
    EXPECT_TRUE(eventually([&] { return ran.load(); }, 5s)) << "the worker is stuck in the feed";
    EXPECT_EQ(ch.size(), 8u);
    EXPECT_EQ(receive(8 + 51).size(), 59u);
}

// A feed keeps two places free: a user's command gets in without waiting
// while a long playlist is being fed.
TEST_F(Feed, LeavesRoomForTheUsersCommands) {
    ctl.setCommandWait(0ms);
    feedQueue(svc, pool, batch("y", 100));
    ASSERT_TRUE(eventually([&] { return ch.size() == 6; }));
    EXPECT_NO_THROW(ctl.Next());
    EXPECT_NO_THROW(ctl.Seek(1000));
    EXPECT_THROW(ctl.Previous(), QueueBusy) << "a full queue fails the command, it is not dropped in silence";
    const auto got = receive(103);
    EXPECT_EQ(got.size(), 103u);
}

// A single batch that fits goes in before feedQueue returns, so it stays
// ahead of the caller's next command.
TEST_F(Feed, WhatFitsGoesInAtOnce) {
    feedQueue(svc, pool, batch("z", 3));
    EXPECT_EQ(ch.size(), 4u);
    ctl.Next();
    const auto got = receive(5);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got.back().Type, QueueCmdNext);
}
