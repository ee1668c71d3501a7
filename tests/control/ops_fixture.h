/*
 * Builds and tears down what tests of control operations share, and shows their effects in two
 * ways: drain takes the commands out of the channel, and the log holds the signals the service
 * sent. Nothing else reads the channel, so commands pile up to its capacity, and a job waiting for
 * room depends on the test to drain.
 */
#pragma once
// A control layer over a service record with real channels and a settings
// folder of its own; signals are recorded.
#include "control/control.h"
#include "core/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace velmo::testing {

// Signals may come from a pool thread while the test reads, so access is locked and the readers
// return copies.
class SignalLog : public service::SignalSink {
public:
    void signal(const std::string& name, const service::SignalArgs& args) override {
        std::lock_guard<std::mutex> g(mu_);
        got_.push_back({name, args});
    }
    // The argument lists of every signal of that name, in order.
    std::vector<service::SignalArgs> of(const std::string& name) {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<service::SignalArgs> out;
        for (const auto& [n, a] : got_)
            if (n == name) out.push_back(a);
        return out;
    }
    size_t size() {
        std::lock_guard<std::mutex> g(mu_);
        return got_.size();
    }

private:
    std::mutex mu_;
    std::vector<std::pair<std::string, service::SignalArgs>> got_;
};

class OpsFixture : public ::testing::Test {
protected:
    explicit OpsFixture(size_t queueCap = 8) : settings(defaultSettings()), svc(&settings), ctl(svc, pool), ch(queueCap) {
        char tmpl[] = "/tmp/velmo-ops-XXXXXX";
        root = mkdtemp(tmpl);
        setenv("XDG_CONFIG_HOME", root.c_str(), 1);
        std::filesystem::create_directories(cfg());
        svc.QueueCmdCh = &ch;
        svc.addSignalSink(&log);
    }
    ~OpsFixture() override {
        // The order matters: running jobs may still send signals or use the folder, so they finish
        // first. The sink is removed here because log, declared last, is destroyed before svc.
        pool.waitIdle();
        svc.removeSignalSink(&log);
        unsetenv("XDG_CONFIG_HOME");
        std::filesystem::remove_all(root);
    }
    std::string cfg() const { return root + "/zq.orvane/velmo"; }
    // Takes what is there now and does not wait; when a job does the sending, wait for the pool
    // first.
    std::vector<QueueCmd> drain() {
        std::vector<QueueCmd> out;
        while (auto c = ch.tryRecv()) out.push_back(std::move(*c));
        return out;
    }

    std::string root;
    Settings settings;
    service::dbusService svc;
    JobPool pool{"test", 1};
    control::Control ctl;
    Chan<QueueCmd> ch;
    SignalLog log;
};

} // namespace velmo::testing
