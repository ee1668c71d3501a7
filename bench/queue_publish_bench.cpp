// What one queue publication costs at 10,000 entries: the queue task with
// the daemon's real hooks (art lookups in the cache and in the files), the
// session file, the queue list JSON and the signals, timed from a command to
// the queueList it causes. With DBUS_SESSION_BUS_ADDRESS set (use a private
// bus: scripts/services.sh start) the signals go out on the real bus object
// as well. The parts are timed on their own beside it.
//
// Entries are real (tiny WAV files without pictures, in 100 album folders)
// so the art lookup does what it does for a user's library. Files and the
// XDG folders live in a temporary folder made for the run.
#include "core/channel.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/track_tags.h"
#include "library/art.h"
#include "queue/queue.h"
#include "wiring/wiring.h"
#include "queue/session.h"
#include "service/dbus/service_object.h"
#include "service/service.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace velmo;

namespace {

// Counts queueList signals and lets the bench wait for the next one.
class ListWatch : public service::SignalSink {
public:
    void signal(const std::string& name, const service::SignalArgs&) override {
        if (name != "queueList") return;
        std::lock_guard<std::mutex> g(mu);
        ++lists;
        cv.notify_all();
    }
    void waitFor(long n) {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return lists >= n; });
    }
    long count() {
        std::lock_guard<std::mutex> g(mu);
        return lists;
    }
    std::mutex mu;
    std::condition_variable cv;
    long lists = 0;
};

std::string tinyWav() {
    // 44-byte header, 16-bit mono 8 kHz, 400 samples of silence.
    const uint32_t data = 800;
    std::string h = "RIFF";
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) h += static_cast<char>(v >> (8 * i) & 0xff);
    };
    auto u16 = [&](uint16_t v) {
        h += static_cast<char>(v & 0xff);
        h += static_cast<char>(v >> 8);
    };
    u32(36 + data);
    h += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(8000);
    u32(16000);
    u16(2);
    u16(16);
    h += "data";
    u32(data);
    h.append(data, '\0');
    return h;
}

// One queue task holding `n` entries, shared by the benchmarks of that size.
struct Fixture {
    explicit Fixture(int n) : settings(defaultSettings()), svc(&settings) {
        root = fs::temp_directory_path() / ("velmo-qbench-" + std::to_string(::getpid()) + "-" + std::to_string(n));
        fs::create_directories(root / "music");
        setenv("XDG_CONFIG_HOME", (root / "cfg").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        const std::string wav = tinyWav();
        for (int i = 0; i < n; ++i) {
            const fs::path dir = root / "music" / ("Artist " + std::to_string(i / 1000)) /
                                 ("Album " + std::to_string(i / 100));
            if (i % 100 == 0) fs::create_directories(dir);
            const std::string p = (dir / ("Track " + std::to_string(i) + " - A \"Title\" & more.wav")).string();
            std::ofstream(p, std::ios::binary) << wav;
            paths.push_back(p);
        }
        svc.addSignalSink(&watch);
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
            try {
                bus = std::make_unique<dbus::ServiceObject>(svc);
            } catch (const std::exception&) {
                bus.reset();  // no bus after all: the recording sink alone
            }
        }
        queue::QueueHooks hooks = wiring::realQueueHooks(svc);
        // Tags as a tagged library would give them, without reading 10,000
        // files here: the bench is about publishing, not adding.
        hooks.readTags = [](const std::string& p) {
            auto t = std::make_shared<TrackTags>();
            t->Title = fs::path(p).stem().string();
            t->Artist = "Artist";
            t->Album = "Album";
            return std::shared_ptr<const TrackTags>(t);
        };
        task = std::thread([this, hooks] {
            queue::runQueue({cmd, player, events, scanReq, scanResults, scanStart, enrichDone}, svc, hooks);
        });
        for (const auto& p : paths) cmd.send(QueueCmd{QueueCmdAdd, p, false, true});
        // The burst ends with one publication of the whole list.
        for (;;) {
            {
                std::lock_guard<std::mutex> g(svc.mu);
                if (svc.stQueuePaths.size() == paths.size()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Sends one command and waits for the publication that follows it (the
    // queue task publishes after every command that is not an add).
    void publishAfter(QueueCmd c) {
        const long before = watch.count();
        cmd.send(std::move(c));
        watch.waitFor(before + 1);
    }

    fs::path root;
    std::vector<std::string> paths;
    Settings settings;
    service::dbusService svc;
    ListWatch watch;
    std::unique_ptr<dbus::ServiceObject> bus;
    // Wide enough that nobody has to play the player or the scanner.
    Chan<QueueCmd> cmd{8};
    Chan<PlayerCmd> player{1 << 16};
    Chan<PlayerEvent> events{4};
    Chan<ScanRequest> scanReq{1 << 16};
    Chan<TrackRef> scanResults{4};
    Chan<std::string> scanStart{4};
    Chan<std::string> enrichDone{4};
    std::thread task;
};

Fixture& fixture(int n) {
    // One per size for the whole run; the task never ends, like the daemon's.
    static std::map<int, Fixture*> made;
    auto& f = made[n];
    if (!f) f = new Fixture(n);
    return *f;
}

// A command that changes nothing (an unknown kind): the list is published
// as it is, as after a scan start or a change of the current entry.
void BM_Publication(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    for (auto _ : state) f.publishAfter(QueueCmd{99, {}});
    state.counters["entries"] = static_cast<double>(state.range(0));
    state.counters["dbus"] = f.bus ? 1 : 0;
}

// The last entry moved to the front: a new order, so "session.m3u" is
// rewritten too. A command that edits the list publishes twice (the edit
// publishes, and the task publishes again after every command that is not
// an add), and the move's own work (rescheduling the analyses) is included.
void BM_PublicationAfterMove(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    const int last = static_cast<int>(state.range(0)) - 1;
    for (auto _ : state) f.publishAfter(QueueCmd{QueueCmdMove, MoveArgs{last, 0}});
    state.counters["entries"] = static_cast<double>(state.range(0));
    state.counters["dbus"] = f.bus ? 1 : 0;
}

void BM_QueueListJSON(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    std::vector<queue::QueueItemView> items;
    for (const auto& p : f.paths) items.push_back({fs::path(p).stem().string(), "Artist", "", p, "queued"});
    size_t bytes = 0;
    for (auto _ : state) {
        std::string s = queue::queueListJSON(items, 3);
        bytes = s.size();
        benchmark::DoNotOptimize(s);
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
}

void BM_SaveSession(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    for (auto _ : state) queue::saveSession(f.paths);
}

void BM_ArtLookupsOfTheList(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)));
    std::vector<TrackRef> tracks;
    for (const auto& p : f.paths) {
        auto t = std::make_shared<TrackInfo>(p);
        auto tags = std::make_shared<TrackTags>();
        tags->Artist = "Artist";
        tags->Album = "Album";
        t->Tags = std::shared_ptr<const TrackTags>(tags);
        tracks.push_back(t);
    }
    auto hook = wiring::realQueueHooks(f.svc).artPaths;
    hook(tracks);  // the first call opens every file once; the bench is about the calls after it
    for (auto _ : state) benchmark::DoNotOptimize(hook(tracks));
}

} // namespace

BENCHMARK(BM_Publication)->Arg(10000)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PublicationAfterMove)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueueListJSON)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveSession)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ArtLookupsOfTheList)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fflush(stdout);
    // The queue tasks still run; leave without tearing them down, and clear
    // up the files first.
    for (int n : {10000, 2000}) {
        std::error_code ec;
        fs::remove_all(fs::temp_directory_path() / ("velmo-qbench-" + std::to_string(::getpid()) + "-" + std::to_string(n)), ec);
    }
    std::_Exit(0);
}
