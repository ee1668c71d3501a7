#include "player/player.h"

#include "core/error.h"
#include "core/log.h"
#include "core/scan_result.h"
#include "core/select.h"
#include "core/text.h"
#include "core/track_tags.h"
#include "decode/audio_reader.h"
#include "dsp/biquad.h"
#include "mix/crossfade.h"
#include "mix/pipeline.h"
#include "mix/source.h"
#include "player/viz.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace velmo::player {

using namespace std::chrono_literals;
using mix::SourceRef;

std::string displayTitle(const TrackInfo& t) {
    if (auto tags = t.Tags.load(); tags && !tags->Title.empty()) return tags->Title;
    return displayName(t.Path);
}

std::string codecText(const std::string& path) {
    size_t dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

namespace {

constexpr int64_t kLeadInMs = 1000;
constexpr int64_t kStaleDistanceMs = 3000;
constexpr int64_t kNaturalEndWindowMs = 1500;
constexpr int64_t kDiedEarlyMarginMs = 5000;
constexpr auto kWatchEvery = 100ms;
constexpr auto kDrainWait = 3s;
constexpr auto kFinishedRetry = 200ms;

// The settings a loop reads, copied under the service lock.
struct PlaySettings {
    int crossfadeSec = 0;
    bool skipSilence = false;
    double targetLUFS = 0;
    double volume = 1;
    bool eqEnabled = false;
    std::vector<EQBandDef> eqBands;
    double speed = 1;
};

// The end the stale and stream checks use: the audible end, else the
// duration; 0 without an analysis.
int64_t endOf(const ScanResult* s) {
    if (!s) return 0;
    return s->EndOffsetMs > 0 ? s->EndOffsetMs : s->DurationMs;
}

double normFactor(const ScanResult* s, double target, double* normDB) {
    *normDB = 0;
    if (!s || !s->HasLUFS || target == 0) return 1;
    *normDB = target - s->LUFS;
    return std::pow(10.0, *normDB / 20);
}

std::string xfadeLabel(int sec) { return std::to_string(sec) + "s XFADE"; }

// A signal closed once, from whichever side gets there first.
using Signal = std::shared_ptr<Chan<int>>;
Signal newSignal() { return std::make_shared<Chan<int>>(0); }

class Player {
public:
    Player(PlayerChannels ch, service::dbusService& svc, std::shared_ptr<mix::outputClient> client, PlayerHooks hooks,
           Clock& clock)
        : ch_(ch), svc_(svc), client_(std::move(client)), hooks_(std::move(hooks)), clock_(clock) {}

    void run() {
        while (auto cmd = ch_.cmd.recv()) {
            if (cmd->Type != PlayerCmdPlay) continue;  // nothing to act on while idle
            const auto* args = std::get_if<PlayArgs>(&cmd->Payload);
            if (!args || !args->Current) continue;
            logf("player: playing {}", args->Current->Path);
            try {
                playTrack(args->Current, args->Next, args->StartPaused, args->StartMs);
            } catch (const std::exception& e) {
                logf("player: {}", e.what());
                svc_.emitPlayingState(false);
            }
        }
    }

private:
    PlaySettings settings() {
        std::lock_guard<std::mutex> g(svc_.mu);
        const Settings& s = *svc_.settings;
        return {s.CrossfadeSec, s.SkipSilence, s.TargetLUFS, s.Volume, s.EQEnabled, s.EQBands, s.PlaybackSpeed};
    }

    float gainFor(double norm) const { return static_cast<float>(norm * std::pow(10.0, speedBoostDB_ / 20)); }

    void sendEvent(int32_t type, int64_t payload = 0) { ch_.evt.send({type, payload}); }

    // --- track signals
    std::string artOf(const TrackInfo& t) { return hooks_.bestArtPath ? hooks_.bestArtPath(t) : ""; }

    void emitTrackSignals(const TrackInfo& t, decode::audioReader& r, const ScanResult* scan) {
        auto tags = t.Tags.load();
        const std::string title = displayTitle(t);
        const std::string artist = tags ? tags->Artist : "";
        const std::string album = tags ? tags->Album : "";
        int32_t rate = r.SampleRate();
        int32_t duration = r.DurationMs();
        const int32_t trackNum = tags ? tags->Track : 0;
        double lufs = 0;
        if (scan) {
            lufs = scan->HasLUFS ? scan->LUFS : 0;
            if (duration == 0) duration = scan->DurationMs;
            if (rate == 0) rate = scan->SampleRate;
        }
        svc_.emitTrackInfo(title, artist, album, artOf(t), codecText(t.Path), rate, 16, duration, lufs);
        svc_.emitFormatInfo(r.Bitrate(), r.Channels(), trackNum);
        svc_.emitDuration(duration);
        svc_.emitLUFS(lufs);
        svc_.emitNextTrackInfo("", "", "", "");
        svc_.emitBPM(scan && scan->BPM > 0 ? scan->BPM : 0);
        int32_t lead = 0, trail = 0;
        if (scan) {
            lead = (scan->StartOffsetMs + 500) / 1000;
            if (duration >= 1 && scan->EndOffsetMs >= 1) trail = (duration - scan->EndOffsetMs + 500) / 1000;
        }
        svc_.emitSilenceInfo(lead, trail);
    }

    void emitNextTrackInfo(const TrackRef& t) {
        if (!t) {
            svc_.emitNextTrackInfo("", "", "", "");
            return;
        }
        auto tags = t->Tags.load();
        svc_.emitNextTrackInfo(displayTitle(*t), tags ? tags->Artist : "", tags ? tags->Album : "", artOf(*t));
    }

    void maybeArmXfade(const ScanResult* curScan, const TrackRef& next, bool started, int crossfadeSec) {
        if (started || !next) return;
        if (curScan && curScan->EndOffsetMs > 0 && crossfadeSec >= 1)
            svc_.emitCrossfadeState(xfadeLabel(crossfadeSec), false);
    }

    void startLyrics(const TrackRef& t) {
        if (hooks_.emitLyricsForTrack) hooks_.emitLyricsForTrack(t);
    }

    // --- one track loop
    void playTrack(TrackRef current, TrackRef next, bool startPaused, int64_t startMs);

    PlayerChannels ch_;
    service::dbusService& svc_;
    std::shared_ptr<mix::outputClient> client_;
    PlayerHooks hooks_;
    Clock& clock_;
    double speedBoostDB_ = 0;
    double trackNormGain_ = 0;
    RefPeaks refPeaks_;
};

void Player::playTrack(TrackRef current, TrackRef next, bool startPaused, int64_t startMs) {
    PlaySettings ps = settings();

    // 1. open
    decode::OpenedAudio opened;
    try {
        opened = decode::openAudio(current->Path);
    } catch (const std::exception& e) {
        throw Error("open " + current->Path + ": " + e.what());
    }
    decode::audioReader* reader = opened.reader.get();

    // 2-3. normalisation, mixer at the track's own rate
    auto curScan = std::make_shared<std::atomic<std::shared_ptr<const ScanResult>>>(current->Scan.load());
    double normDB = 0;
    const double norm = normFactor(curScan->load().get(), ps.targetLUFS, &normDB);
    const int outRate = reader->SampleRate();
    auto vizCh = std::make_shared<mix::VizChan>(1);
    auto pipe = std::make_shared<mix::pipeline>(outRate, vizCh);
    // 4. equaliser
    if (ps.eqEnabled && !ps.eqBands.empty()) pipe->setEQ(dsp::buildEQFilters(mix::eqBands(ps.eqBands), outRate));
    // 5-6. source
    trackNormGain_ = norm;
    auto active = std::make_shared<std::atomic<SourceRef>>(std::make_shared<mix::source>(std::move(opened), outRate));
    SourceRef src = active->load();
    src->SetSpeed(ps.speed);
    src->setGain(gainFor(trackNormGain_));
    // 7. reference peaks
    if (auto s = curScan->load()) refPeaks_.set(dsp::Bands(s->BandPeaks));
    // 8. leading silence
    if (auto s = curScan->load(); startMs == 0 && ps.skipSilence && s && s->StartOffsetMs > kLeadInMs)
        startMs = s->StartOffsetMs - kLeadInMs;
    if (startMs > 0) (void)src->SeekMs(startMs);
    // 9. into the mixer
    pipe->add(src);
    // 10. stream
    auto eof = std::make_shared<mix::eofReader>(pipe);
    auto volCh = std::make_shared<mix::VolumeChan>(1);
    std::shared_ptr<mix::outputStream> stream;
    try {
        stream = mix::newStream(*client_, eof, outRate, ps.volume, volCh);
    } catch (const std::exception& e) {
        throw Error(std::string("stream: ") + e.what());
    }
    // 11. start
    stream->Start();
    // 12-14. publish
    svc_.emitPosition(static_cast<int32_t>(startMs));
    {
        std::lock_guard<std::mutex> g(svc_.mu);
        svc_.stream = stream;
        svc_.pipe = pipe;
        svc_.activeSource = src;
    }
    svc_.emitPlayingState(true);
    // 15-17. track signals
    emitTrackSignals(*current, src->reader(), curScan->load().get());
    emitNextTrackInfo(next);
    startLyrics(current);
    svc_.emitNormDB(normDB);

    // 18-19. the loop's own tasks
    Signal loopEnded = newSignal();
    Signal vizStop = newSignal();
    auto pausedFlag = std::make_shared<std::atomic<bool>>(false);
    Signal diedEarly = newSignal();
    // A value, not a close: when the end-of-data watcher has already reported
    // the end, this input must not keep firing while the loop waits on.
    auto stoppedNoEnd = std::make_shared<Chan<int>>(1);
    auto xfadeDone = std::make_shared<Chan<int>>(1);
    // One PlayerEvtFinished per loop. After the data runs out the position
    // freezes, so the tick's stale check and the end-of-data watcher both
    // conclude that the track ended, about a second apart; a second event
    // would make the queue skip a track. Whoever claims this first reports.
    auto finishClaimed = std::make_shared<std::atomic<bool>>(false);

    const size_t vizDelay = std::max<size_t>(stream->TargetLengthBytes() / 4096, 1);
    std::thread vizTask([vizCh, vizStop, vizDelay, this] {
        runViz(*vizCh, *vizStop, vizDelay, refPeaks_, svc_, clock_);
    });
    std::thread streamWatcher([=, this] {
        Select sel(clock_);
        bool ended = false;
        sel.closed(*loopEnded, [&] { ended = true; });
        for (;;) {
            sel.waitFor(kWatchEvery);
            if (ended) return;
            // Running first: the loop marks a pause before it corks, so a
            // stream seen corked here is seen marked when it was a pause.
            if (stream->Running() || pausedFlag->load()) continue;
            const int64_t pos = active->load()->PositionMs();
            const int64_t end = endOf(curScan->load().get());
            logf("player: stream stopped at {}ms (end={}ms)", pos, end);
            if (end > 0 && pos < end - kDiedEarlyMarginMs)
                diedEarly->close();
            else if (end == 0)
                stoppedNoEnd->trySend(1);
            return;
        }
    });
    std::thread eofWatcher([=, this, &evt = ch_.evt] {
        Select sel(clock_);
        bool ended = false, eofSeen = false;
        sel.closed(*loopEnded, [&] { ended = true; });
        sel.closed(eof->eofCh(), [&] { eofSeen = true; });
        while (!ended && !eofSeen) sel.wait();
        if (ended) return;
        logf("player: EOF \u2014 waiting for PA buffer to drain");
        Select drain(clock_);
        drain.closed(*loopEnded, [&] { ended = true; });
        const TimePoint until = clock_.now() + kDrainWait;
        while (!ended && clock_.now() < until) drain.wait(until);
        if (ended) return;
        if (finishClaimed->exchange(true)) return;  // the loop reported the end itself
        logf("player: track finished (EOF drain complete)");
        while (!evt.trySend({PlayerEvtFinished, 0})) {
            drain.waitFor(kFinishedRetry);
            if (ended) return;
        }
    });

    bool paused = startPaused;
    if (startPaused) {
        pausedFlag->store(true);
        stream->Pause();
        logf("player: started paused (waiting for scan data)");
        svc_.emitPlayingState(false);
    }

    // Crossfade state of the current track.
    bool xfadeStarted = false;
    SourceRef incoming;
    TrackRef incomingTrack;
    bool rampRunning = false;
    int64_t lastPos = -1;
    int stale = 0;

    bool done = false;
    auto finish = [&] {
        if (finishClaimed->exchange(true)) return;  // the end-of-data watcher has it
        sendEvent(PlayerEvtFinished);
        done = true;
    };
    auto currentScan = [&] { return curScan->load(); };

    // End-of-track checks and the crossfade trigger, on each tick.
    auto tickChecks = [&](int64_t pos) {
        if (pos == lastPos) {
            ++stale;
        } else {
            lastPos = pos;
            stale = 0;
        }
        // Once the end-of-data watcher has reported the end, the loop only
        // waits for the queue's answer.
        if (xfadeStarted || finishClaimed->load()) return;
        auto scan = currentScan();
        const int64_t end = endOf(scan.get());
        if (stale > 2 && end > 0 && end - pos <= kStaleDistanceMs) {
            logf("player: track finished (stale position at {}ms)", pos);
            finish();
            return;
        }
        if (scan && scan->EndOffsetMs == 0 && scan->DurationMs > 0 && scan->DurationMs - pos >= 0 &&
            scan->DurationMs - pos <= kNaturalEndWindowMs) {
            logf("player: track finished (natural end at {}ms)", pos);
            finish();
            return;
        }
        if (ps.crossfadeSec == 0 && ps.skipSilence && scan && scan->EndOffsetMs > 0 && pos >= scan->EndOffsetMs) {
            logf("player: silence skip hard cut at {}ms", pos);
            finish();
            return;
        }
        if (next && scan && scan->EndOffsetMs > 0 && ps.crossfadeSec > 0) {
            const int64_t t = scan->EndOffsetMs - 1000 * static_cast<int64_t>(ps.crossfadeSec);
            if (t > 0 && pos >= t) {
                logf("player: crossfade trigger at {}ms", pos);
                const TrackRef target = next;
                sendEvent(PlayerEvtNeedNext);
                svc_.emitCrossfadeState(xfadeLabel(ps.crossfadeSec), true);
                xfadeStarted = true;
                decode::OpenedAudio in;
                try {
                    in = decode::openAudio(target->Path);
                } catch (const std::exception& e) {
                    logf("player: open next: {}", e.what());
                    return;
                }
                // The source resamples by incoming rate / output rate.
                incoming = std::make_shared<mix::source>(std::move(in), outRate);
                incoming->SetSpeed(1);
                incoming->setGain(0);
                incomingTrack = target;
                pipe->add(incoming);
                rampRunning = true;
                // The ramp owns references to everything it touches, so it
                // may outlive the loop (a stop during a crossfade).
                std::thread([pipe, from = active->load(), to = incoming, sec = ps.crossfadeSec, xfadeDone,
                             &clock = clock_] {
                    mix::crossfade(*pipe, from, to, std::chrono::seconds(sec), clock);
                    xfadeDone->trySend(1);
                }).detach();
            }
        }
    };

    // Silence checks when a new analysis arrives (pos taken before any seek).
    auto newScanChecks = [&](const ScanResult& s, int64_t pos) {
        if (ps.skipSilence && s.StartOffsetMs > kLeadInMs && pos < s.StartOffsetMs - kLeadInMs) {
            const int64_t to = s.StartOffsetMs - kLeadInMs;
            if (active->load()->SeekMs(to).isOk()) svc_.emitPosition(static_cast<int32_t>(to));
        }
        if (!xfadeStarted && ps.crossfadeSec == 0 && ps.skipSilence && s.EndOffsetMs > 0 && pos >= s.EndOffsetMs)
            finish();
    };

    Select sel(clock_);
    bool cmdClosed = false;
    sel.closed(*diedEarly, [&] {
        svc_.emitPlayingState(false);
        done = true;
    });
    sel.recv(*stoppedNoEnd, [&](int) { finish(); });
    sel.recv(*volCh, [&](mix::ChannelVolumes v) {
        if (v.empty()) return;
        const double f = static_cast<double>(v[0]) / 65536.0;
        Settings copy;
        {
            std::lock_guard<std::mutex> g(svc_.mu);
            svc_.settings->Volume = f;
            copy = *svc_.settings;
        }
        if (hooks_.saveSettings) hooks_.saveSettings(copy);
        svc_.emitVolume(f);
    });
    sel.recv(*xfadeDone, [&](int) {
        rampRunning = false;
        svc_.emitCrossfadeState(xfadeLabel(ps.crossfadeSec), false);
        active->store(incoming);
        {
            std::lock_guard<std::mutex> g(svc_.mu);
            svc_.activeSource = incoming;
        }
        sendEvent(PlayerEvtNextStarted);
        auto inScan = incomingTrack->Scan.load();
        emitTrackSignals(*incomingTrack, incoming->reader(), inScan.get());
        startLyrics(incomingTrack);
        svc_.emitPosition(static_cast<int32_t>(incoming->PositionMs()));
        current = incomingTrack;
        curScan->store(inScan);
        next = nullptr;
        xfadeStarted = false;
        incoming = nullptr;
        incomingTrack = nullptr;
        lastPos = -1;
        stale = 0;
    });
    sel.closed(ch_.cmd, [&] { cmdClosed = true; });
    sel.recv(ch_.cmd, [&](PlayerCmd c) {
        switch (c.Type) {
        case PlayerCmdPlay:
            logf("player: new play command, stopping current");
            done = true;
            break;
        case PlayerCmdPause:
            logf("player: pause (paused={})", paused);
            if (!paused) {
                pausedFlag->store(true);  // before the cork: see the stream watcher
                stream->Pause();
                svc_.emitPlayingState(false);
            }
            paused = true;
            break;
        case PlayerCmdResume:
            logf("player: resume (paused={})", paused);
            if (paused) {
                // Stop then start: the start flushes what the server still
                // held from before the pause, so that audio is skipped.
                stream->Stop();
                try {
                    stream->Start();
                } catch (const std::exception& e) {
                    // The server ended the stream while it was paused: there
                    // is nothing left to resume. As for a stream that died,
                    // the loop ends without an event and the queue stays on
                    // this track.
                    logf("player: resume: {}", e.what());
                    done = true;
                    break;
                }
                pausedFlag->store(false);
                svc_.emitPlayingState(true);
                logf("player: resumed");
            }
            paused = false;
            break;
        case PlayerCmdSeek: {
            const auto* ms = std::get_if<int64_t>(&c.Payload);
            if (!ms) break;
            logf("player: seek to {}ms", *ms);
            Status st = active->load()->SeekMs(*ms);
            if (!st.isOk()) {
                logf("player: seek error: {}", st.message());
            } else {
                svc_.emitSeeked(static_cast<int32_t>(*ms));
                logf("player: seek complete");
            }
            break;
        }
        case PlayerCmdStop:
            logf("player: stop");
            done = true;
            break;
        case PlayerCmdSetNext: {
            const auto* t = std::get_if<TrackRef>(&c.Payload);
            TrackRef nt = t ? *t : nullptr;
            if (nt) {
                logf("player: next track pre-loaded: {}", nt->Path);
                emitNextTrackInfo(nt);
            } else {
                svc_.emitNextTrackInfo("", "", "", "");
            }
            maybeArmXfade(currentScan().get(), nt, xfadeStarted, ps.crossfadeSec);
            next = nt;
            break;
        }
        case PlayerCmdScanResult: {
            const auto* sp = std::get_if<std::shared_ptr<const ScanResult>>(&c.Payload);
            if (!sp || !*sp) break;
            auto s = *sp;
            curScan->store(s);
            refPeaks_.set(dsp::Bands(s->BandPeaks));
            logf("player: current track scan updated \u2014 {:.1f} LUFS, end={}ms, {:.0f} BPM", s->LUFS,
                 s->EndOffsetMs, s->BPM);
            if (s->HasLUFS) {
                svc_.emitLUFS(s->LUFS);
                if (ps.targetLUFS != 0) svc_.emitNormDB(ps.targetLUFS - s->LUFS);
            }
            if (s->BPM > 0) svc_.emitBPM(s->BPM);
            maybeArmXfade(s.get(), next, xfadeStarted, ps.crossfadeSec);
            const int64_t pos = active->load()->PositionMs();
            if (s->HasLUFS && ps.targetLUFS != 0) {
                double db;
                trackNormGain_ = normFactor(s.get(), ps.targetLUFS, &db);
                active->load()->setGain(gainFor(trackNormGain_));
            }
            newScanChecks(*s, pos);
            break;
        }
        case PlayerCmdVolume: {
            const auto* v = std::get_if<double>(&c.Payload);
            if (!v) break;
            const uint32_t vol = mix::volumeFromFraction(*v);
            stream->SetSinkInputVolume({vol, vol});
            break;
        }
        case PlayerCmdSpeedBoost: {
            const auto* db = std::get_if<double>(&c.Payload);
            if (!db) break;
            speedBoostDB_ = *db;
            active->load()->setGain(gainFor(trackNormGain_));
            break;
        }
        default: break;
        }
    });

    TimePoint nextTick = clock_.now() + 1s;
    try {
        while (!done && !cmdClosed) {
            if (sel.wait(nextTick) >= 0) continue;
            const TimePoint now = clock_.now();
            if (now < nextTick) continue;
            // Ticks missed while the loop was held up are dropped, not run in
            // a burst: back-to-back ticks all read the same position, which
            // the stale check would take for a stuck track.
            while (nextTick <= now) nextTick += 1s;
            if (paused) continue;
            // Settings are read afresh each second: a changed speed takes effect at once.
            ps = settings();
            if (ps.speed > 0) pipe->SetSpeed(ps.speed);
            const int64_t pos = active->load()->PositionMs();
            svc_.emitPosition(static_cast<int32_t>(pos));
            ch_.evt.trySend({PlayerEvtPosition, pos});
            tickChecks(pos);
        }
    } catch (const std::exception& e) {
        // A failure while the loop runs ends this loop only: its helpers are
        // stopped and joined below and the player waits for the next command.
        logf("player: {}", e.what());
    }

    // End of the loop.
    loopEnded->close();
    vizStop->close();
    if (rampRunning && incoming) pipe->remove(incoming);
    svc_.emitPlayingState(false);
    stream->Close();
    vizTask.join();
    streamWatcher.join();
    eofWatcher.join();
}

} // namespace

void runPlayerWith(PlayerChannels ch, service::dbusService& svc, std::shared_ptr<mix::outputClient> client,
                   PlayerHooks hooks, Clock& clock) {
    {
        std::lock_guard<std::mutex> g(svc.mu);
        svc.paClient = client;
    }
    Player(ch, svc, std::move(client), std::move(hooks), clock).run();
}

} // namespace velmo::player
