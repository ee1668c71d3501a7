#include "player/track_loop.h"

#include "core/error.h"
#include "core/log.h"
#include "core/loudness.h"
#include "core/select.h"
#include "core/settings_save.h"
#include "core/thread_name.h"
#include "decode/audio_reader.h"
#include "dsp/biquad.h"
#include "mix/crossfade.h"

#include <cmath>

namespace velmo::player::detail {

using namespace std::chrono_literals;
using mix::SourceRef;

namespace {

constexpr int64_t kLeadInMs = 1000;
constexpr int64_t kStaleDistanceMs = 3000;
constexpr int64_t kDiedEarlyMarginMs = 5000;
constexpr auto kWatchEvery = 100ms;
constexpr auto kFinishedRetry = 200ms;

// The end the stale and stream checks use: the audible end, else the
// duration; 0 without an analysis.
int64_t endOf(const ScanResult* s) {
    if (!s) return 0;
    return s->EndOffsetMs > 0 ? s->EndOffsetMs : s->DurationMs;
}

std::string xfadeLabel(int sec) { return std::to_string(sec) + "s XFADE"; }

} // namespace

double normFactor(const TrackInfo& t, const ScanResult* s, double target, double* normDB) {
    *normDB = 0;
    const auto lufs = trackLoudness(t.Tags.load().get(), s);
    if (!lufs || target == 0) return 1;
    *normDB = target - *lufs;
    return std::pow(10.0, *normDB / 20);
}

TrackLoop::TrackLoop(PlayerCore& core, TrackRef current, TrackRef next, bool startPaused, int64_t startMs)
    : p_(core), current_(std::move(current)), next_(std::move(next)), startPaused_(startPaused), startMs_(startMs),
      paused_(startPaused) {}

TrackLoop::~TrackLoop() { end(); }

void TrackLoop::start() {
    // 1. open
    decode::OpenedAudio opened;
    try {
        opened = decode::openAudio(current_->Path);
    } catch (const std::exception& e) {
        throw Error("open " + current_->Path + ": " + e.what());
    }

    // 2-3. normalisation, mixer at the track's own rate
    curScan_.store(current_->Scan.load());
    const auto scan = curScan_.load();
    double normDB = 0;
    // A track with a gain tag is normalised from the start, before any
    // analysis arrives.
    const double norm = normFactor(*current_, scan.get(), p_.targetLUFS(), &normDB);
    const int outRate = opened.reader->SampleRate();
    // Room for the burst of frames that filling the server's whole buffer
    // makes, at the start and after a seek.
    vizCh_ = std::make_shared<mix::vizMailbox>(32);
    pipe_ = std::make_shared<mix::pipeline>(outRate, vizCh_);
    // 4. equaliser
    if (auto bands = p_.eqBands()) pipe_->setEQ(dsp::buildEQFilters(mix::eqBands(*bands), outRate));
    // 5-6. source
    p_.trackNormGain = norm;
    auto src = std::make_shared<mix::source>(std::move(opened), outRate);
    src->SetSpeed(p_.playbackSpeed());
    src->setGain(p_.sourceGain());
    active_.store(src);
    // 7. reference peaks
    if (scan) p_.refPeaks.set(dsp::Bands(scan->BandPeaks));
    // 8. leading silence
    if (startMs_ == 0 && scan && scan->StartOffsetMs > kLeadInMs && p_.skipSilence())
        startMs_ = scan->StartOffsetMs - kLeadInMs;
    if (startMs_ > 0) (void)src->SeekMs(startMs_);
    // 9. into the mixer
    pipe_->add(src);
    // 10. stream
    eof_ = std::make_shared<mix::eofReader>(pipe_);
    volCh_ = std::make_shared<mix::VolumeChan>(1);
    try {
        stream_ = mix::newStream(*p_.client, eof_, outRate, p_.volume(), volCh_);
    } catch (const std::exception& e) {
        throw Error(std::string("stream: ") + e.what());
    }
    // 11. A loop that starts paused stays corked until it is resumed: not
    // a single buffer may sound before that.
    if (startPaused_) {
        pausedFlag_.store(true);
    } else {
        stream_->Start();
        streamStarted_ = true;
    }
    // 12-14. publish
    p_.svc.emitPosition(static_cast<int32_t>(startMs_));
    {
        std::lock_guard<std::mutex> g(p_.svc.mu);
        p_.svc.stream = stream_;
        p_.svc.pipe = pipe_;
        p_.svc.activeSource = src;
    }
    p_.svc.emitPlayingState(true);
    // 15-17. track signals
    p_.emitTrackSignals(*current_, src->format(), scan.get());
    p_.emitNextTrackInfo(next_);
    p_.startLyrics(current_);
    p_.svc.emitNormDB(normDB);

    // 18-19. the loop's own tasks
    const size_t vizDelay = std::max<size_t>(stream_->TargetLengthBytes() / 4096, 1);
    // Looked for once per frame interval: the frames come in bursts, one
    // burst per request of the server, and each look costs a wake-up.
    const auto vizEvery = pipe_->vizInterval();
    vizTask_ = namedThread("viz", [this, vizDelay, vizEvery] {
        runViz(*vizCh_, vizDelay, vizEvery, p_.refPeaks, p_.svc);
    });
    streamWatcher_ = namedThread("watch-stream", [this] { watchStream(); });
    eofWatcher_ = namedThread("watch-eof", [this] { watchEndOfData(); });

    // 20.
    if (startPaused_) {
        logf("player: started paused (waiting for scan data)");
        p_.svc.emitPlayingState(false);
    }
}

void TrackLoop::run() {
    Select sel(p_.clock);
    bool cmdClosed = false;
    sel.closed(diedEarly_, [&] {
        p_.svc.emitPlayingState(false);
        done_ = true;
    });
    sel.recv(stoppedNoEnd_, [&](int) { finish(); });
    sel.recv(*volCh_, [&](mix::ChannelVolumes v) { onVolumeNotification(v); });
    sel.recv(xfadeDone_, [&](int) { handOver(); });
    sel.closed(p_.ch.cmd, [&] { cmdClosed = true; });
    sel.recv(p_.ch.cmd, [&](PlayerCmd c) { onCommand(c); });

    TimePoint nextTick = p_.clock.now() + 1s;
    try {
        while (!done_ && !cmdClosed) {
            if (sel.wait(nextTick) >= 0) continue;
            const TimePoint now = p_.clock.now();
            if (now < nextTick) continue;
            // Ticks missed while the loop was held up are dropped, not run in
            // a burst: back-to-back ticks all read the same position, which
            // the stale check would take for a stuck track.
            while (nextTick <= now) nextTick += 1s;
            onTick();
        }
    } catch (const std::exception& e) {
        // A failure while the loop runs ends this loop only: its helpers are
        // stopped and joined by end() and the player waits for the next
        // command.
        logWarn("player: {}", e.what());
    }
    end();
}

void TrackLoop::end() {
    if (ended_) return;
    ended_ = true;
    loopEnded_.close();
    if (vizCh_) vizCh_->close();
    rampStop_.notify();
    if (ramp_.joinable()) ramp_.join();
    // An incoming track that has not taken over leaves with the loop.
    if (incoming_ && pipe_) pipe_->remove(incoming_);
    incoming_ = nullptr;
    incomingTrack_ = nullptr;
    if (stream_) {
        p_.svc.emitPlayingState(false);
        stream_->Close();
    }
    if (vizTask_.joinable()) vizTask_.join();
    if (streamWatcher_.joinable()) streamWatcher_.join();
    if (eofWatcher_.joinable()) eofWatcher_.join();
    // Every track of the loop leaves the mixer, and with the last reference
    // to its source its file closes: nothing the loop opened stays open
    // (a memory card can be unmounted after the queue ends).
    if (pipe_)
        for (const SourceRef& s : pipe_->sources()) pipe_->remove(s);
    const SourceRef active = active_.exchange(nullptr);
    if (active) {
        std::lock_guard<std::mutex> g(p_.svc.mu);
        if (p_.svc.activeSource == active) p_.svc.activeSource = nullptr;
    }
}

// --- inputs

void TrackLoop::onTick() {
    if (paused_) return;
    // A changed speed setting takes effect within a second, on all sources.
    if (const double speed = p_.playbackSpeed(); speed > 0) pipe_->SetSpeed(speed);
    const int64_t pos = active_.load()->PositionMs();
    p_.svc.emitPosition(static_cast<int32_t>(pos));
    p_.ch.evt.trySend({PlayerEvtPosition, pos});
    endOfTrackChecks(pos);
}

void TrackLoop::onCommand(const PlayerCmd& c) {
    switch (c.Type) {
    case PlayerCmdPlay:
        logf("player: new play command, stopping current");
        done_ = true;
        break;
    case PlayerCmdPause: pause(); break;
    case PlayerCmdResume: resume(); break;
    case PlayerCmdSeek:
        if (const auto* ms = std::get_if<int64_t>(&c.Payload)) seek(*ms);
        break;
    case PlayerCmdStop:
        logf("player: stop");
        done_ = true;
        break;
    case PlayerCmdSetNext: {
        const auto* t = std::get_if<TrackRef>(&c.Payload);
        setNext(t ? *t : nullptr);
        break;
    }
    case PlayerCmdScanResult: {
        const auto* sp = std::get_if<std::shared_ptr<const ScanResult>>(&c.Payload);
        if (sp && *sp) scanResult(*sp);
        break;
    }
    case PlayerCmdVolume:
        if (const auto* v = std::get_if<double>(&c.Payload)) setVolume(*v);
        break;
    case PlayerCmdSpeedBoost:
        if (const auto* db = std::get_if<double>(&c.Payload)) speedBoost(*db);
        break;
    default: break;
    }
}

void TrackLoop::onVolumeNotification(const mix::ChannelVolumes& v) {
    if (v.empty()) return;
    const double f = static_cast<double>(v[0]) / 65536.0;
    {
        std::lock_guard<std::mutex> g(p_.svc.mu);
        p_.svc.settings->Volume = f;
    }
    // Saved as the control methods save: a setting changed meanwhile by a
    // client is written with it, never overwritten by an older copy.
    if (p_.hooks.saveSettings) saveSharedSettings(p_.svc.mu, *p_.svc.settings, p_.hooks.saveSettings);
    p_.svc.emitVolume(f);
}

// --- commands

void TrackLoop::pause() {
    logf("player: pause (paused={})", paused_);
    if (!paused_) {
        pausedFlag_.store(true);  // before the cork: see watchStream
        stream_->Pause();
        p_.svc.emitPlayingState(false);
    }
    paused_ = true;
}

void TrackLoop::resume() {
    logf("player: resume (paused={})", paused_);
    if (paused_) {
        // Stop then start: the start flushes what the server still held from
        // before the pause, so that audio is skipped. A loop that started
        // paused has nothing held: it starts for the first time.
        if (streamStarted_) stream_->Stop();
        try {
            stream_->Start();
        } catch (const std::exception& e) {
            // The server ended the stream while it was paused: there is
            // nothing left to resume. As for a stream that died, the loop
            // ends without an event and the queue stays on this track.
            logWarn("player: resume: {}", e.what());
            done_ = true;
            return;
        }
        streamStarted_ = true;
        pausedFlag_.store(false);
        p_.svc.emitPlayingState(true);
        logf("player: resumed");
    }
    paused_ = false;
}

void TrackLoop::seek(int64_t ms) {
    logf("player: seek to {}ms", ms);
    // During a crossfade the active source is still the outgoing track.
    Status st = active_.load()->SeekMs(ms);
    if (!st.isOk()) {
        logWarn("player: seek error: {}", st.message());
        return;
    }
    // The output still holds half a second mixed from the old place. During
    // a crossfade it stays: dropping it would skip that much of the
    // incoming track, which the seek does not move.
    if (!incoming_) stream_->Flush();
    p_.svc.emitSeeked(static_cast<int32_t>(ms));
    logf("player: seek complete");
}

void TrackLoop::setNext(TrackRef t) {
    // The next track may be the very entry that plays (repeat one): it
    // plays again from a reader of its own when its turn comes.
    if (t) {
        logf("player: next track pre-loaded: {}", t->Path);
        p_.emitNextTrackInfo(t);
    } else {
        p_.svc.emitNextTrackInfo("", "", "", "");
    }
    p_.maybeArmXfade(curScan_.load().get(), t, xfadeStarted_);
    next_ = std::move(t);
}

void TrackLoop::scanResult(std::shared_ptr<const ScanResult> s) {
    curScan_.store(s);
    p_.refPeaks.set(dsp::Bands(s->BandPeaks));
    logf("player: current track scan updated \u2014 {:.1f} LUFS, end={}ms, {:.0f} BPM", s->LUFS, s->EndOffsetMs,
         s->BPM);
    const double target = p_.targetLUFS();
    // With a gain tag the loudness stays the tag's, whatever the analysis
    // measured.
    double db = 0;
    const double norm = normFactor(*current_, s.get(), target, &db);
    if (const auto lufs = trackLoudness(current_->Tags.load().get(), s.get())) {
        p_.svc.emitLUFS(*lufs);
        if (target != 0) p_.svc.emitNormDB(db);
    }
    if (s->BPM > 0) p_.svc.emitBPM(s->BPM);
    p_.maybeArmXfade(s.get(), next_, xfadeStarted_);
    const SourceRef active = active_.load();
    const int64_t pos = active->PositionMs();
    // The track's own factor, 1 without a loudness: never a factor left
    // over from the track before a crossfade.
    p_.trackNormGain = norm;
    active->setGain(p_.sourceGain());
    newScanChecks(*s, pos);
}

void TrackLoop::setVolume(double v) {
    const uint32_t vol = mix::volumeFromFraction(v);
    stream_->SetSinkInputVolume({vol, vol});
}

void TrackLoop::speedBoost(double dB) {
    p_.speedBoostDB = dB;
    active_.load()->setGain(p_.sourceGain());
}

// --- transitions

int64_t TrackLoop::heardFrom(int64_t pos) const {
    // Track time runs at the playback speed; the held audio is wall time.
    const double heldMs = static_cast<double>(stream_->Latency().count()) / 1000.0 * active_.load()->speed();
    return std::max<int64_t>(0, pos - static_cast<int64_t>(heldMs));
}

void TrackLoop::endOfTrackChecks(int64_t pos) {
    if (pos == lastPos_) {
        ++stale_;
    } else {
        lastPos_ = pos;
        stale_ = 0;
    }
    // Once the end-of-data watcher has reported the end, the loop only waits
    // for the queue's answer.
    if (xfadeStarted_ || finishClaimed_.load()) return;
    const auto scan = curScan_.load();
    const int64_t end = endOf(scan.get());
    const bool skip = p_.skipSilence();
    const int crossfade = p_.crossfadeSec();
    // Once the data has ended, what the output holds is the end of the track:
    // the end-of-data watcher lets it play out. A frozen position then is no
    // sign of a stuck output.
    const bool drained = dataEnded();
    if (!drained && stale_ > 2 && end > 0 && end - pos <= kStaleDistanceMs) {
        logf("player: track finished (stale position at {}ms)", pos);
        finish();
        return;
    }
    // The hard cut and the natural end compare what is heard, not what the
    // mixer has read ahead.
    const int64_t heard = heardFrom(pos);
    if (!drained && scan && scan->EndOffsetMs == 0 && scan->DurationMs > 0 && heard >= scan->DurationMs) {
        logf("player: track finished (natural end at {}ms)", heard);
        finish();
        return;
    }
    if (crossfade == 0 && skip && scan && scan->EndOffsetMs > 0 && heard >= scan->EndOffsetMs) {
        logf("player: silence skip hard cut at {}ms", heard);
        finish();
        return;
    }
    if (next_ && scan && scan->EndOffsetMs > 0 && crossfade > 0) {
        const int64_t t = scan->EndOffsetMs - 1000 * static_cast<int64_t>(crossfade);
        if (t > 0 && pos >= t) {
            logf("player: crossfade trigger at {}ms", pos);
            startCrossfade(crossfade);
        }
    }
}

void TrackLoop::startCrossfade(int sec) {
    const TrackRef target = next_;
    p_.sendEvent(PlayerEvtNeedNext);
    xfadeSec_ = sec;
    p_.svc.emitCrossfadeState(xfadeLabel(sec), true);
    xfadeStarted_ = true;
    // A reader of its own even when the next track is the one playing.
    decode::OpenedAudio in;
    try {
        in = decode::openAudio(target->Path);
    } catch (const std::exception& e) {
        logWarn("player: open next: {}", e.what());
        return;
    }
    // The source resamples by incoming rate / output rate.
    incoming_ = std::make_shared<mix::source>(std::move(in), pipe_->SampleRate());
    incoming_->SetSpeed(1);
    incoming_->setGain(0);
    incomingTrack_ = target;
    pipe_->add(incoming_);
    if (ramp_.joinable()) ramp_.join();  // an earlier ramp, long finished
    ramp_ = namedThread("crossfade", [this, from = active_.load(), to = incoming_, sec] {
        if (mix::crossfade(*pipe_, from, to, std::chrono::seconds(sec), p_.clock, rampStop_)) xfadeDone_.trySend(1);
    });
}

void TrackLoop::handOver() {
    // The ramp has removed the outgoing source; it ends right after this
    // signal, and with it the last reference to the outgoing file.
    if (ramp_.joinable()) ramp_.join();
    p_.svc.emitCrossfadeState(xfadeLabel(xfadeSec_), false);
    active_.store(incoming_);
    {
        std::lock_guard<std::mutex> g(p_.svc.mu);
        p_.svc.activeSource = incoming_;
    }
    p_.ch.evt.send({PlayerEvtNextStarted, 0, incomingTrack_});
    auto inScan = incomingTrack_->Scan.load();
    p_.emitTrackSignals(*incomingTrack_, incoming_->format(), inScan.get());
    p_.startLyrics(incomingTrack_);
    p_.svc.emitPosition(static_cast<int32_t>(incoming_->PositionMs()));
    // The incoming track plays at its own loudness from here on (factor 1
    // without one), as it would had it started directly; its analysis,
    // when the queue sends it, confirms or corrects it.
    double normDB = 0;
    p_.trackNormGain = normFactor(*incomingTrack_, inScan.get(), p_.targetLUFS(), &normDB);
    incoming_->setGain(p_.sourceGain());
    p_.svc.emitNormDB(normDB);
    current_ = incomingTrack_;
    curScan_.store(inScan);
    next_ = nullptr;
    xfadeStarted_ = false;
    incoming_ = nullptr;
    incomingTrack_ = nullptr;
    lastPos_ = -1;
    stale_ = 0;
}

void TrackLoop::newScanChecks(const ScanResult& s, int64_t pos) {
    const bool skip = p_.skipSilence();
    if (skip && s.StartOffsetMs > kLeadInMs && pos < s.StartOffsetMs - kLeadInMs) {
        const int64_t to = s.StartOffsetMs - kLeadInMs;
        if (active_.load()->SeekMs(to).isOk()) p_.svc.emitPosition(static_cast<int32_t>(to));
    }
    if (!xfadeStarted_ && p_.crossfadeSec() == 0 && skip && s.EndOffsetMs > 0 && heardFrom(pos) >= s.EndOffsetMs)
        finish();
}

void TrackLoop::finish() {
    if (finishClaimed_.exchange(true)) return;  // the end-of-data watcher has it
    p_.sendEvent(PlayerEvtFinished);
    done_ = true;
}

// --- helper tasks

void TrackLoop::watchStream() {
    Select sel(p_.clock);
    bool ended = false;
    sel.closed(loopEnded_, [&] { ended = true; });
    for (;;) {
        sel.waitFor(kWatchEvery);
        if (ended) return;
        // Running first: the loop marks a pause before it corks, so a stream
        // seen corked here is seen marked when it was a pause.
        if (stream_->Running() || pausedFlag_.load()) continue;
        // The data ran out: the end-of-data watcher lets the output play
        // what it holds and reports the end.
        if (dataEnded()) return;
        const int64_t pos = active_.load()->PositionMs();
        const int64_t end = endOf(curScan_.load().get());
        logf("player: stream stopped at {}ms (end={}ms)", pos, end);
        if (end > 0 && pos < end - kDiedEarlyMarginMs)
            diedEarly_.close();
        else if (end == 0)
            stoppedNoEnd_.trySend(1);
        return;
    }
}

void TrackLoop::watchEndOfData() {
    Select sel(p_.clock);
    bool ended = false, eofSeen = false;
    sel.closed(loopEnded_, [&] { ended = true; });
    sel.closed(eof_->eofCh(), [&] { eofSeen = true; });
    while (!ended && !eofSeen) sel.wait();
    if (ended) return;
    logf("player: EOF \u2014 waiting for PA buffer to drain");
    // The output's own word that the last sound was played, not a timer:
    // the next track starts (or the stream closes) only after it.
    auto drained = std::make_shared<Chan<int>>(1);
    stream_->Drain([drained](bool played) { drained->trySend(played ? 1 : 0); });
    Select drain(p_.clock);
    int played = -1;
    drain.closed(loopEnded_, [&] { ended = true; });
    drain.recv(*drained, [&](int v) { played = v; });
    while (!ended && played < 0) drain.wait();
    if (ended) return;
    if (finishClaimed_.exchange(true)) return;  // the loop reported the end itself
    if (played)
        logf("player: track finished (EOF drain complete)");
    else
        logf("player: track finished (EOF, the output ended before its drain)");
    while (!p_.ch.evt.trySend({PlayerEvtFinished, 0})) {
        drain.waitFor(kFinishedRetry);
        if (ended) return;
    }
}

} // namespace velmo::player::detail
