#pragma once
// The PulseAudio output: one connection (threaded main loop) for the life of
// the process, and playback streams whose write callback pulls the mixer on
// the main loop's thread.
#include "mix/output.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <sys/types.h>

struct pa_threaded_mainloop;
struct pa_context;

namespace velmo::mix::pulse {

class pulseStream;

class pulseClient final : public outputClient, public std::enable_shared_from_this<pulseClient> {
public:
    // Connects with the client property "application.name" = appName, to
    // the server libpulse finds (PULSE_SERVER, the user's runtime
    // directory, ...) unless server names one ("unix:/path/to/socket").
    // Never spawns a server. Throws velmo::Error with the server's reason
    // ("Connection refused", "Timeout", ...).
    static std::shared_ptr<pulseClient> connect(const std::string& appName = "velmo", const std::string& server = "",
                                                std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~pulseClient() override;
    pulseClient(const pulseClient&) = delete;
    pulseClient& operator=(const pulseClient&) = delete;

    std::shared_ptr<outputStream> createStream(std::shared_ptr<eofReader> src, const StreamParams& p,
                                               std::shared_ptr<VolumeChan> notify) override;
    SinkInfo getSinkInfo(uint32_t index = kDefaultSink) override;
    void setSinkVolume(uint32_t index, const ChannelVolumes& v) override;
    void setSinkInputVolume(uint32_t index, const ChannelVolumes& v) override;

    // False once the server has gone away.
    bool connected() const { return !dead_.load(); }

    // Internal (used by the streams and the C callbacks).
    struct Impl;

private:
    friend class pulseStream;
    pulseClient();

    pa_threaded_mainloop* ml_ = nullptr;
    pa_context* ctx_ = nullptr;
    std::atomic<bool> dead_{false};
    // The loop thread's own attempt at real time, made once it runs: the
    // thread's id, whether it was granted and why not (main loop lock once
    // `realTimeTried_` is set).
    bool realTimeTried_ = false, realTimeGranted_ = false;
    pid_t loopTid_ = 0;
    std::string realTimeRefused_;
    // Live streams by sink-input index; touched under the main loop lock.
    std::map<uint32_t, pulseStream*> streams_;
};

} // namespace velmo::mix::pulse
