#pragma once
// Where the shared state record sends what its emitters publish. The record
// knows no bus: the D-Bus object, the MPRIS object and the web event hub
// plug in here, and tests plug in a recorder.
#include "core/json.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace velmo::service {

// One signal argument: s, i, b, d or ad.
using SignalArg = std::variant<std::string, int32_t, bool, double, std::vector<double>>;
using SignalArgs = std::vector<SignalArg>;

class SignalSink {
public:
    virtual ~SignalSink() = default;
    // name is the member ("trackInfo"); failures are the sink's to ignore.
    virtual void signal(const std::string& name, const SignalArgs& args) = 0;
};

class WebEventSink {
public:
    virtual ~WebEventSink() = default;
    // "event: NAME\ndata: JSON\n\n" with object keys in alphabetical order.
    virtual void send(const std::string& event, const json::Value& data) = 0;
    // An event already framed as text.
    virtual void sendRaw(const std::string& text) = 0;
};

class MprisSink {
public:
    virtual ~MprisSink() = default;
    virtual void setMetadata(const std::string& title, const std::string& artist, const std::string& album,
                             const std::string& artPath, int32_t durationMs) = 0;
    // "Playing", "Paused" or "Stopped".
    virtual void setPlaybackStatus(const std::string& status) = 0;
    virtual void setCanGoNext(bool canGoNext) = 0;
    // The playback position as it is published (readable, never announced).
    virtual void setPosition(int32_t ms) = 0;
    // A seek reached the player, whoever asked for it.
    virtual void seeked(int32_t ms) = 0;
};

} // namespace velmo::service
