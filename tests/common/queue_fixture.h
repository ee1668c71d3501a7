#pragma once
// The queue task on a fake clock, with a recording signal sink and its
// settings in a folder of their own: what the queue tests share. Each
// fixture sets the hooks it needs, then a test calls start().
#include "core/clock.h"
#include "core/json.h"
#include "core/settings.h"
#include "queue/queue.h"
#include "service/service.h"
#include "../service/recorder.h"
#include "queue_channels.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace velmo::testing {

class QueueTaskTest : public ::testing::Test, protected QueueTaskChannels {
protected:
    explicit QueueTaskTest(const std::string& tmpPrefix) : settings(defaultSettings()), svc(&settings) {
        std::string tmpl = "/tmp/" + tmpPrefix + "-XXXXXX";
        root = mkdtemp(tmpl.data());
        setenv("XDG_CONFIG_HOME", root.c_str(), 1);
        svc.addSignalSink(&rec);
    }
    // By the time this runs a fixture's own members are gone: one whose hooks
    // reach them calls stop() in its own destructor.
    ~QueueTaskTest() override {
        stop();
        unsetenv("XDG_CONFIG_HOME");
        std::filesystem::remove_all(root);
    }
    void start() {
        task = std::thread([this] { queue::runQueue(channels(), svc, hooks, clock); });
    }
    void stop() {
        cmd.close();
        player.close();  // a task still waiting for room gives up
        if (task.joinable()) task.join();
    }
    bool idle() {
        return cmd.size() == 0 && events.size() == 0 && scanResults.size() == 0 && scanStart.size() == 0 &&
               player.size() == 0 && clock.waiters() > 0;
    }
    // The test is the player: its queue has the real four places, so what the
    // task sends is taken as it comes while the test waits.
    void drainPlayer() {
        while (auto c = player.tryRecv()) gotPlayer.push_back(std::move(*c));
    }
    // Waits until the task is parked in its select after everything sent so
    // far: nothing left in its channels, and parked again since the last
    // advance of the clock (so it has seen the new time).
    void settle() {
        using namespace std::chrono_literals;
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            drainPlayer();
            if (idle() && clock.parks() > clock.parksAtLastAdvance()) {
                std::this_thread::sleep_for(2ms);
                drainPlayer();
                std::this_thread::sleep_for(1ms);
                if (idle()) return;
            }
            std::this_thread::sleep_for(1ms);
        }
        FAIL() << "queue task did not settle";
    }
    void send(QueueCmd c) {
        cmd.send(std::move(c));
        settle();
    }
    std::vector<PlayerCmd> takePlayer() {
        drainPlayer();
        std::vector<PlayerCmd> out;
        out.swap(gotPlayer);
        return out;
    }
    std::vector<int32_t> playerTypes() {
        std::vector<int32_t> t;
        for (auto& c : takePlayer()) t.push_back(c.Type);
        return t;
    }
    json::Value queueList() {
        std::lock_guard<std::mutex> g(svc.mu);
        return json::parse(svc.stQueueList);
    }
    std::vector<std::string> column(const char* key) {
        std::vector<std::string> out;
        const json::Value list = queueList();
        for (auto& it : list.find("items")->asArray()) out.push_back(it.find(key)->asString());
        return out;
    }
    int count(const std::string& signal) {
        std::lock_guard<std::mutex> g(rec.mu);
        int n = 0;
        for (auto& r : rec.got) n += r.name == signal;
        return n;
    }
    static const PlayArgs& play(const PlayerCmd& c) { return std::get<PlayArgs>(c.Payload); }

    std::string root;
    Settings settings;
    service::dbusService svc;
    SignalRecorder rec;
    queue::QueueHooks hooks;
    FakeClock clock;
    std::vector<PlayerCmd> gotPlayer;
    std::thread task;
};

} // namespace velmo::testing
