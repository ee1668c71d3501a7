#include "player/player.h"

#include "core/log.h"
#include "core/loudness.h"
#include "core/text.h"
#include "core/track_tags.h"
#include "player/track_loop.h"

#include <cmath>

namespace velmo::player {

// The tags are loaded once, so the check and the read see the same object even if new tags are
// stored meanwhile.
std::string displayTitle(const TrackInfo& t) {
    if (auto tags = t.Tags.load(); tags && !tags->Title.empty()) return tags->Title;
    return displayName(t.Path);
}

// "song.FLAC" gives "FLAC"; a path without a dot, or ending in one, gives an empty string.
std::string codecText(const std::string& path) {
    size_t dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

namespace detail {

namespace {
std::string xfadeLabel(int sec) { return std::to_string(sec) + "s XFADE"; }
} // namespace

// This and the settings readers below lock svc.mu themselves, so a caller must not already hold
// it.
int PlayerCore::crossfadeSec() const {
    std::lock_guard<std::mutex> g(svc.mu);
    return svc.settings->CrossfadeSec;
}

bool PlayerCore::skipSilence() const {
    std::lock_guard<std::mutex> g(svc.mu);
    return svc.settings->SkipSilence;
}

double PlayerCore::targetLUFS() const {
    std::lock_guard<std::mutex> g(svc.mu);
    return svc.settings->TargetLUFS;
}

double PlayerCore::volume() const {
    std::lock_guard<std::mutex> g(svc.mu);
    return svc.settings->Volume;
}

double PlayerCore::playbackSpeed() const {
    std::lock_guard<std::mutex> g(svc.mu);
    return svc.settings->PlaybackSpeed;
}

// Disabled and empty look the same to the caller, which then sets no filters.
std::optional<std::vector<EQBandDef>> PlayerCore::eqBands() const {
    std::lock_guard<std::mutex> g(svc.mu);
    if (!svc.settings->EQEnabled || svc.settings->EQBands.empty()) return std::nullopt;
    return svc.settings->EQBands;
}

// Combines a linear factor with a boost in decibels: 0.5 with a boost of 6 dB gives 0.5 * 1.995,
// about 1.0.
float PlayerCore::sourceGain() const {
    return static_cast<float>(trackNormGain * std::pow(10.0, speedBoostDB / 20));
}

void PlayerCore::sendEvent(int32_t type, int64_t payload) { ch.evt.send({type, payload}); }

void PlayerCore::emitTrackSignals(const TrackInfo& t, const mix::trackFormat& f, const ScanResult* scan) {
    auto tags = t.Tags.load();
    const std::string title = displayTitle(t);
    const std::string artist = tags ? tags->Artist : "";
    const std::string album = tags ? tags->Album : "";
    int32_t rate = f.sampleRate;
    int32_t duration = f.durationMs;
    const int32_t trackNum = tags ? tags->Track : 0;
    const double lufs = trackLoudness(tags.get(), scan).value_or(0);
    if (scan) {
        if (duration == 0) duration = scan->DurationMs;
        if (rate == 0) rate = scan->SampleRate;
    }
    const std::string art = hooks.bestArtPath ? hooks.bestArtPath(t) : "";
    svc.emitTrackInfo(title, artist, album, art, codecText(t.Path), rate, 16, duration, lufs);
    svc.emitFormatInfo(f.bitrate, f.channels, trackNum);
    svc.emitDuration(duration);
    svc.emitLUFS(lufs);
    svc.emitNextTrackInfo("", "", "", "");
    svc.emitBPM(scan && scan->BPM > 0 ? scan->BPM : 0);
    int32_t lead = 0, trail = 0;
    if (scan) {
        lead = (scan->StartOffsetMs + 500) / 1000;
        if (duration >= 1 && scan->EndOffsetMs >= 1) trail = (duration - scan->EndOffsetMs + 500) / 1000;
    }
    svc.emitSilenceInfo(lead, trail);
}

void PlayerCore::emitNextTrackInfo(const TrackRef& t) {
    if (!t) {
        svc.emitNextTrackInfo("", "", "", "");
        return;
    }
    auto tags = t->Tags.load();
    svc.emitNextTrackInfo(displayTitle(*t), tags ? tags->Artist : "", tags ? tags->Album : "",
                          hooks.bestArtPath ? hooks.bestArtPath(*t) : "");
}

void PlayerCore::maybeArmXfade(const ScanResult* curScan, const TrackRef& next, bool started) {
    // Once the fade has started its active state is showing, and announcing it as merely armed
    // would overwrite that.
    if (started || !next) return;
    const int sec = crossfadeSec();
    if (curScan && curScan->EndOffsetMs > 0 && sec >= 1) svc.emitCrossfadeState(xfadeLabel(sec), false);
}

void PlayerCore::startLyrics(const TrackRef& t) {
    // Hooks may be unset, and calling an empty std::function throws.
    if (hooks.emitLyricsForTrack) hooks.emitLyricsForTrack(t);
}

} // namespace detail

namespace {

// The task's outer loop: idle until a play command, then one track loop.
void run(detail::PlayerCore& core) {
    while (auto cmd = core.ch.cmd.recv()) {
        if (cmd->Type != PlayerCmdPlay) continue;  // nothing to act on while idle
        const auto* args = std::get_if<PlayArgs>(&cmd->Payload);
        if (!args || !args->Current) continue;
        logf("player: playing {}", args->Current->Path);
        try {
            detail::TrackLoop loop(core, args->Current, args->Next, args->StartPaused, args->StartMs);
            loop.start();
            loop.run();
        } catch (const std::exception& e) {
            // The loop's destructor has stopped and joined its helpers.
            logWarn("player: {}", e.what());
            core.svc.emitPlayingState(false);
        }
    }
}

} // namespace

void runPlayerWith(PlayerChannels ch, service::dbusService& svc, std::shared_ptr<mix::outputClient> client,
                   PlayerHooks hooks, Clock& clock) {
    {
        // The service gets its own reference first, because the client is moved into the core
        // below.
        std::lock_guard<std::mutex> g(svc.mu);
        svc.paClient = client;
    }
    detail::PlayerCore core(ch, svc, std::move(client), std::move(hooks), clock);
    run(core);
}

} // namespace velmo::player
