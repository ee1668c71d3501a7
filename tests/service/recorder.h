#pragma once
// Records what the shared state record publishes, in order.
#include "service/sinks.h"

#include <mutex>
#include <string>
#include <vector>

namespace velmo::testing {

struct Recorded {
    std::string name;
    service::SignalArgs args;
};

class SignalRecorder : public service::SignalSink {
public:
    void signal(const std::string& name, const service::SignalArgs& args) override {
        std::lock_guard<std::mutex> g(mu);
        got.push_back({name, args});
    }
    std::vector<std::string> names() {
        std::lock_guard<std::mutex> g(mu);
        std::vector<std::string> n;
        for (auto& r : got) n.push_back(r.name);
        return n;
    }
    std::vector<Recorded> take() {
        std::lock_guard<std::mutex> g(mu);
        // A moved-from vector has unspecified contents, hence the explicit clear. Each call
        // therefore returns only what arrived since the last one.
        auto out = std::move(got);
        got.clear();
        return out;
    }
    std::mutex mu;
    std::vector<Recorded> got;
};

class WebRecorder : public service::WebEventSink {
public:
    void send(const std::string& event, const json::Value& data) override {
        std::lock_guard<std::mutex> g(mu);
        events.push_back(event + " " + json::write(data));
    }
    void sendRaw(const std::string& text) override {
        std::lock_guard<std::mutex> g(mu);
        events.push_back("raw " + text);
    }
    std::mutex mu;
    std::vector<std::string> events;
};

// Takes no lock, so emit and read on the same thread.
class MprisRecorder : public service::MprisSink {
public:
    void setMetadata(const std::string& title, const std::string& artist, const std::string& album,
                     const std::string& artPath, int32_t durationMs) override {
        calls.push_back("meta " + title + "|" + artist + "|" + album + "|" + artPath + "|" + std::to_string(durationMs));
    }
    void setPlaybackStatus(const std::string& status) override { calls.push_back("status " + status); }
    void setCanGoNext(bool v) override { calls.push_back(std::string("canGoNext ") + (v ? "true" : "false")); }
    // Kept apart from calls, so position updates do not disturb the expected call lists. It stays
    // -1 until the first one.
    void setPosition(int32_t ms) override { lastPosition = ms; }
    void seeked(int32_t ms) override { calls.push_back("seeked " + std::to_string(ms)); }
    std::vector<std::string> calls;
    int32_t lastPosition = -1;
};

} // namespace velmo::testing
