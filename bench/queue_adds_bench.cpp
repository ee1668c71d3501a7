// Adds per second taken by the queue task at queue lengths 1,000, 20,000 and
// 200,000 (or the lengths given on the command line): the queue is filled to
// the length, then a run of further adds is timed from the first send to the
// moment the task has taken the last and its tags are in. Tags are read on a
// job pool as in the daemon (a fixed record, so the figure is the task's own
// cost); scan requests and player commands are taken by stand-ins; the
// session file is written to a temporary folder. An add's cost should not
// depend on the length of the queue.
#include "core/channel.h"
#include "core/clock.h"
#include "core/job_pool.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/track_tags.h"
#include "queue/queue.h"
#include "service/service.h"
#include "../tests/common/queue_channels.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace velmo;
namespace fs = std::filesystem;

namespace {

struct Run : velmo::testing::QueueTaskChannels {
    Settings settings = defaultSettings();
    service::dbusService svc{&settings};
    JobPool pool{"bench", 4};
    std::atomic<long> tagReads{0};
    std::atomic<bool> stop{false};
    std::thread task, standIns;

    Run() {
        settings.NoAutoplay = true;
        queue::QueueHooks h;
        auto record = std::make_shared<TrackTags>();
        record->Title = "A title";
        record->Artist = "An artist";
        std::shared_ptr<const TrackTags> tags = record;
        h.readTags = [this, tags](const std::string&) {
            ++tagReads;
            return tags;
        };
        h.artPaths = [](const std::vector<TrackRef>& t) { return std::vector<std::string>(t.size()); };
        h.spawn = [this](std::function<void()> job) { pool.post(std::move(job)); };
        h.spawnTagRead = h.spawn;
        task = std::thread([this, h] { queue::runQueue(channels(), svc, h); });
        // The scanner and the player take what they are sent and do nothing.
        standIns = std::thread([this] {
            while (!stop) {
                bool any = false;
                while (scanReq.tryRecv()) any = true;
                while (player.tryRecv()) any = true;
                if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~Run() {
        cmd.close();
        stop = true;
        standIns.join();
        player.close();
        task.join();
        pool.waitIdle();
    }
    // Waits for the publication of a list of n entries.
    void published(size_t n) {
        for (;;) {
            {
                std::lock_guard<std::mutex> g(svc.mu);
                if (svc.stQueuePaths.size() == n) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Sends n adds and waits until the task took them all and their tags are in.
    void add(long from, long n) {
        const long want = tagReads + n;
        for (long i = from; i < from + n; ++i)
            cmd.send({QueueCmdAdd, "/music/album" + std::to_string(i / 12) + "/track" + std::to_string(i) + ".flac",
                      false, true});
        while (cmd.size() > 0 || tagReads < want) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
};

} // namespace

int main(int argc, char** argv) {
    std::vector<long> lengths = {1000, 20000, 200000};
    if (argc > 1) {
        lengths.clear();
        for (int i = 1; i < argc; ++i) lengths.push_back(std::atol(argv[i]));
    }
    const long timed = std::getenv("VELMO_BENCH_ADDS") ? std::atol(std::getenv("VELMO_BENCH_ADDS")) : 5000;
    char tmpl[] = "/tmp/velmo-qadds-XXXXXX";
    const std::string root = mkdtemp(tmpl);
    setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    setenv("XDG_DATA_HOME", root.c_str(), 1);
    std::printf("%10s %12s %10s %14s\n", "length", "adds/s", "ms/add", "then list (ms)");
    for (long len : lengths) {
        Run r;
        r.add(0, len);
        // The publication the fill arms has gone out before the timed run.
        r.published(static_cast<size_t>(len));
        const auto t0 = std::chrono::steady_clock::now();
        r.add(len, timed);
        const auto t1 = std::chrono::steady_clock::now();
        // The one publication the run causes, once the adds pause.
        r.published(static_cast<size_t>(len + timed));
        const auto t2 = std::chrono::steady_clock::now();
        const double s = std::chrono::duration<double>(t1 - t0).count();
        const double pub = std::chrono::duration<double, std::milli>(t2 - t1).count();
        std::printf("%10ld %12.0f %10.4f %14.0f\n", len, timed / s, 1000 * s / timed, pub);
        std::fflush(stdout);
    }
    fs::remove_all(root);
}
