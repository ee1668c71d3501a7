// The queue task against consumers that fall behind, at the daemon's real
// queue sizes: it never blocks on the scanner, never deadlocks with the
// player, and holds no thread per waiting request.
#include "core/job_pool.h"
#include "core/track_tags.h"
#include "queue/queue.h"
#include "../common/queue_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <set>
#include <thread>

using namespace velmo;
using namespace velmo::queue;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

int threadCount() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

template <class F>
bool eventually(F cond, std::chrono::seconds bound = 20s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return cond();
}

class QueueBackpressure : public velmo::testing::QueueTaskTest {
protected:
    QueueBackpressure() : QueueTaskTest("velmo-qbp") {
        hooks.spawn = [this](std::function<void()> job) {
            ++spawned;
            pool.post(std::move(job));
        };
    }
    ~QueueBackpressure() override {
        stop();
        pool.waitIdle();
    }
    int publications() { return count("queueList"); }

    std::atomic<int> spawned{0};
    JobPool pool{"test", 2};
};

} // namespace

// The player sends its events while the queue task sends it commands, both
// queues full: neither side may wait for the other for ever.
TEST_F(QueueBackpressure, FullPlayerQueuesBothWaysDoNotDeadlock) {
    start();
    // A client: three files, then PlayAt after PlayAt, each a stop and a
    // play: far more than the player's 4 places.
    std::atomic<bool> clientDone{false};
    std::thread client([&] {
        for (const char* p : {"/m/a.mp3", "/m/b.mp3", "/m/c.mp3"}) cmd.send({QueueCmdAdd, std::string(p)});
        for (int i = 0; i < 12; ++i) cmd.send({QueueCmdPlayAt, int64_t{i % 3}});
        clientDone = true;
    });
    ASSERT_TRUE(eventually([&] { return player.size() == 4; })) << "the player's queue never filled";
    // The player, busy, reports its position many times over before it
    // reads a command: its events queue fills too.
    std::atomic<bool> eventsSent{false};
    std::thread playerTask([&] {
        for (int i = 1; i <= 40; ++i) events.send({PlayerEvtPosition, int64_t{i * 1000}});
        eventsSent = true;
    });
    const bool unblocked = eventually([&] { return eventsSent.load(); });
    if (!unblocked) player.close();  // lets the test end after the failure
    ASSERT_TRUE(unblocked) << "the player stayed blocked on its events";
    playerTask.join();
    // Now it reads what the queue task had for it: nothing lost, nothing stuck.
    std::vector<PlayerCmd> got;
    EXPECT_TRUE(eventually([&] {
        while (auto c = player.tryRecv()) got.push_back(std::move(*c));
        return clientDone && got.size() >= 1 + 1 + 12 * 2;  // play, set-next, then stop+play per PlayAt
    })) << "got " << got.size() << " commands";
    client.join();
    // And it still serves commands.
    const int before = publications();
    cmd.send({QueueCmdShuffle, {}});
    EXPECT_TRUE(eventually([&] {
        while (player.tryRecv()) {
        }
        return publications() > before;
    }));
}

// Thousands of adds while the scanner takes nothing: the task keeps serving
// without a thread per waiting request, and once the scanner drains, every
// request arrives once, in priority order.
TEST_F(QueueBackpressure, ScanRequestsWaitInOrderWithoutThreads) {
    std::atomic<bool> stopPlayer{false};
    std::thread playerSink([&] {
        while (!stopPlayer) {
            while (player.tryRecv()) {
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    const int threadsBefore = threadCount();
    start();
    constexpr int n = 5000;
    int maxThreads = 0;
    for (int i = 0; i < n; ++i) {
        cmd.send({QueueCmdAdd, "/m/" + std::to_string(i) + ".mp3"});
        if (i % 250 == 0) maxThreads = std::max(maxThreads, threadCount());
    }
    // The last entry moves up to place 1: its request goes before the rest.
    cmd.send({QueueCmdMove, MoveArgs{n - 1, 1}});
    ASSERT_TRUE(eventually([&] { return cmd.size() == 0 && clock.waiters() > 0; }));
    maxThreads = std::max(maxThreads, threadCount());
    EXPECT_LE(maxThreads, threadsBefore + 3) << "threads grew with the number of waiting requests";
    EXPECT_EQ(spawned.load(), 0) << "no background job per scan request";

    std::vector<ScanRequest> got;
    ASSERT_TRUE(eventually([&] {
        while (auto r = scanReq.tryRecv()) got.push_back(*r);
        return got.size() >= static_cast<size_t>(n);
    })) << "only " << got.size() << " requests arrived";
    std::set<std::string> seen;
    for (auto& r : got) EXPECT_TRUE(seen.insert(r.Path).second) << r.Path << " requested twice";
    // The first 32 went straight in, in the order of the adds; the backlog
    // follows by priority, so the moved entry leads it.
    ASSERT_GT(got.size(), 33u);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(got[static_cast<size_t>(i)].Path, "/m/" + std::to_string(i) + ".mp3");
    EXPECT_EQ(got[32].Path, "/m/" + std::to_string(n - 1) + ".mp3");
    EXPECT_EQ(got[32].Priority, 1);
    for (size_t i = 34; i < got.size(); ++i) EXPECT_LE(got[i - 1].Priority, got[i].Priority);
    // Requests that went out from the backlog are with the scanner now: asking
    // again (a second add of the same files, a reorder) finds them pending.
    const int before = publications();
    for (int i = n - 40; i < n; ++i) cmd.send({QueueCmdAdd, "/m/" + std::to_string(i) + ".mp3"});
    cmd.send({QueueCmdShuffle, {}});
    EXPECT_TRUE(eventually([&] { return publications() > before; }));
    EXPECT_EQ(scanReq.size(), 0u) << "pending paths are not requested twice";
    stopPlayer = true;
    playerSink.join();
}

// Background jobs whose threads the system refuses: the queue task goes on.
TEST_F(QueueBackpressure, RefusedJobThreadsLeaveTheTaskRunning) {
    JobPool refusing("refusing", 2, [](std::function<void()>) -> bool {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    hooks.spawn = [&](std::function<void()> job) { refusing.post(std::move(job)); };
    hooks.deleteTempFile = [](const std::string&) {};
    std::thread playerSink([&] {
        while (!player.closed()) {
            while (player.tryRecv()) {
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    start();
    cmd.send({QueueCmdAdd, std::string("/m/a.mp3")});
    cmd.send({QueueCmdAdd, std::string("/m/b.mp3")});
    cmd.send({QueueCmdRemove, int64_t{1}});  // a temp-file deletion job
    const int before = publications();
    cmd.send({QueueCmdShuffle, {}});
    cmd.send({QueueCmdAdd, std::string("/m/c.mp3")});
    cmd.send({QueueCmdRemove, int64_t{0}});
    EXPECT_TRUE(eventually([&] { return publications() > before + 1; }));
    EXPECT_GE(refusing.queued(), 1u);
    cmd.close();
    task.join();
    player.close();
    playerSink.join();
}
