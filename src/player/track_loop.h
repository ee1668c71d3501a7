#pragma once
// One track loop of the player task: a mixer and a playback stream, the
// tracks that play on them one after another (a crossfade hands over on the
// same stream), and the helper tasks that watch the stream. Internal to the
// player; the task itself is in player.h.
#include "core/channel.h"
#include "core/clock.h"
#include "core/messages.h"
#include "core/notifier.h"
#include "core/scan_result.h"
#include "core/settings.h"
#include "mix/output.h"
#include "mix/pipeline.h"
#include "mix/source.h"
#include "player/player.h"
#include "player/viz.h"
#include "service/service.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace velmo::player::detail {

// The player's lasting state, shared by its track loops: connections,
// hooks, the boost and normalisation that carry over, and the signal
// helpers. Settings are read under the service lock each time a decision
// needs one, never kept.
class PlayerCore {
public:
    PlayerCore(PlayerChannels ch, service::dbusService& svc, std::shared_ptr<mix::outputClient> client,
               PlayerHooks hooks, Clock& clock)
        : ch(ch), svc(svc), client(std::move(client)), hooks(std::move(hooks)), clock(clock) {}

    int crossfadeSec() const;
    bool skipSilence() const;
    double targetLUFS() const;
    double volume() const;
    double playbackSpeed() const;
    // The equaliser bands when the equaliser is on and has bands.
    std::optional<std::vector<EQBandDef>> eqBands() const;

    // trackNormGain times the speed boost: the playing source's gain.
    float sourceGain() const;
    // Waits for room.
    void sendEvent(int32_t type, int64_t payload = 0);

    void emitTrackSignals(const TrackInfo& t, const mix::trackFormat& f, const ScanResult* scan);
    void emitNextTrackInfo(const TrackRef& t);
    void maybeArmXfade(const ScanResult* curScan, const TrackRef& next, bool started);
    void startLyrics(const TrackRef& t);

    PlayerChannels ch;
    service::dbusService& svc;
    std::shared_ptr<mix::outputClient> client;
    PlayerHooks hooks;
    Clock& clock;
    double speedBoostDB = 0;
    double trackNormGain = 0;
    RefPeaks refPeaks;
};

// The loudness factor of a track for a target: by its gain tag, else its
// analysis (trackLoudness); 1 without a loudness or with target 0. normDB
// receives the correction in dB (0 then).
double normFactor(const TrackInfo& t, const ScanResult* s, double target, double* normDB);

class TrackLoop {
public:
    TrackLoop(PlayerCore& core, TrackRef current, TrackRef next, bool startPaused, int64_t startMs);
    // Ends the loop if run() did not: stops and joins every helper and the
    // ramp, closes the stream and lets go of every track file.
    ~TrackLoop();
    TrackLoop(const TrackLoop&) = delete;
    TrackLoop& operator=(const TrackLoop&) = delete;

    // Opens the track, builds the mixer and the stream and starts them
    // (corked when the loop starts paused). Throws velmo::Error
    // ("open %s: %s", "stream: %s").
    void start();
    // Waits for the loop's inputs until it ends.
    void run();

private:
    // --- inputs
    void onTick();
    void onCommand(const PlayerCmd& c);
    void onVolumeNotification(const mix::ChannelVolumes& v);

    // --- commands
    void pause();
    void resume();
    void seek(int64_t ms);
    void setNext(TrackRef t);
    void scanResult(std::shared_ptr<const ScanResult> s);
    void setVolume(double v);
    void speedBoost(double dB);

    // --- transitions
    void endOfTrackChecks(int64_t pos);
    void startCrossfade(int sec);
    void handOver();
    void newScanChecks(const ScanResult& s, int64_t pos);
    // Reports the end once per loop (unless the end-of-data watcher did)
    // and ends the loop.
    void finish();
    // A read position minus what the output still holds: what is heard.
    int64_t heardFrom(int64_t pos) const;
    bool dataEnded() const { return eof_ && eof_->eofCh().closed(); }

    // --- helper tasks
    void watchStream();
    void watchEndOfData();
    // Idempotent end of the loop.
    void end();

    PlayerCore& p_;
    TrackRef current_;
    TrackRef next_;
    const bool startPaused_;
    int64_t startMs_;

    // Read by the helper tasks.
    std::atomic<std::shared_ptr<const ScanResult>> curScan_;
    std::atomic<std::shared_ptr<mix::source>> active_;
    std::atomic<bool> pausedFlag_{false};
    // One PlayerEvtFinished per loop: after the data runs out the position
    // freezes, so the tick's checks and the end-of-data watcher may both
    // conclude that the track ended; a second event would make the queue
    // skip a track. Whoever claims this first reports.
    std::atomic<bool> finishClaimed_{false};

    std::shared_ptr<mix::pipeline> pipe_;
    std::shared_ptr<mix::vizMailbox> vizCh_;
    std::shared_ptr<mix::eofReader> eof_;
    std::shared_ptr<mix::VolumeChan> volCh_;
    std::shared_ptr<mix::outputStream> stream_;

    Chan<int> loopEnded_{0};
    Chan<int> diedEarly_{0};
    // A value, not a close: when the end-of-data watcher has already
    // reported the end, this input must not keep firing.
    Chan<int> stoppedNoEnd_{1};
    Chan<int> xfadeDone_{1};
    Notifier rampStop_;

    std::thread vizTask_;
    std::thread streamWatcher_;
    std::thread eofWatcher_;
    std::thread ramp_;

    // Player task only.
    bool paused_;
    bool streamStarted_ = false;
    bool done_ = false;
    bool ended_ = false;
    bool xfadeStarted_ = false;
    int xfadeSec_ = 0;  // the running crossfade's length, for its label
    mix::SourceRef incoming_;
    TrackRef incomingTrack_;
    int64_t lastPos_ = -1;
    int stale_ = 0;
};

} // namespace velmo::player::detail
