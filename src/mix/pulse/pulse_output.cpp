#include "mix/pulse/pulse_output.h"

#include "core/error.h"
#include "core/log.h"
#include "core/thread_priority.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include <unistd.h>

namespace velmo::mix::pulse {

namespace {

// Requests that are answered by a live server in milliseconds; the limit
// only keeps a hung server from hanging the caller for ever.
constexpr std::chrono::milliseconds kOpTimeout(5000);
// How long Start waits for the server's first request after a flush.
constexpr std::chrono::milliseconds kRefillTimeout(500);
// A request of the server is served a slice at a time, one slice per turn
// of the main loop: a sink that takes 200 ms at once would otherwise hold
// the loop (every other event of this client, and the lock the player
// waits on) for the whole mix of that much audio.
constexpr size_t kSliceBytes = 2048 * 4;

class mainloopLock {
public:
    explicit mainloopLock(pa_threaded_mainloop* ml) : ml_(ml) { pa_threaded_mainloop_lock(ml_); }
    ~mainloopLock() { pa_threaded_mainloop_unlock(ml_); }
    mainloopLock(const mainloopLock&) = delete;
    mainloopLock& operator=(const mainloopLock&) = delete;

private:
    pa_threaded_mainloop* ml_;
};

// libpulse is C: an exception unwinding through its frames ends the process.
// Every callback that runs code of ours catches here and logs instead.
void logCallbackFailure(const char* where, const char* what) noexcept {
    try {
        logWarn("player: {}: {}", where, what);
    } catch (...) {
        // nothing left to tell it with
    }
}

template <class F>
void guarded(const char* where, F&& body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        logCallbackFailure(where, e.what());
    } catch (...) {
        logCallbackFailure(where, "unknown exception");
    }
}

struct timeoutFlag {
    pa_threaded_mainloop* ml;
    bool fired = false;
};

void onTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) noexcept {
    auto* t = static_cast<timeoutFlag*>(ud);
    t->fired = true;
    pa_threaded_mainloop_signal(t->ml, 0);
}

void signalLoop(pa_threaded_mainloop* ml) noexcept { pa_threaded_mainloop_signal(ml, 0); }

// Waits (main loop lock held) until done() or the time-out. Every callback
// that can change what done() looks at signals the loop.
template <class Pred>
bool waitFor(pa_threaded_mainloop* ml, pa_context* ctx, Pred done, std::chrono::milliseconds timeout) {
    if (done()) return true;
    timeoutFlag t{ml};
    pa_time_event* ev = pa_context_rttime_new(
        ctx, pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC, onTimeout, &t);
    while (!done() && !t.fired) pa_threaded_mainloop_wait(ml);
    if (ev) pa_threaded_mainloop_get_api(ml)->time_free(ev);
    return done();
}

void onOpState(pa_operation*, void* ud) noexcept { signalLoop(static_cast<pa_threaded_mainloop*>(ud)); }

// Waits for an operation to finish; false when it was cancelled (the server
// went away) or timed out. Always releases the operation.
bool waitOp(pa_threaded_mainloop* ml, pa_context* ctx, pa_operation* op) {
    if (!op) return false;
    pa_operation_set_state_callback(op, onOpState, ml);
    const bool finished =
        waitFor(ml, ctx, [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, kOpTimeout);
    if (!finished) pa_operation_cancel(op);
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_set_state_callback(op, nullptr, nullptr);
    pa_operation_unref(op);
    return finished && done;
}

void forget(pa_operation* op) {
    if (op) pa_operation_unref(op);
}

std::string contextError(pa_context* ctx) { return pa_strerror(pa_context_errno(ctx)); }

pa_cvolume toCVolume(const ChannelVolumes& v) {
    pa_cvolume cv;
    pa_cvolume_init(&cv);
    cv.channels = static_cast<uint8_t>(std::min<size_t>(v.size(), PA_CHANNELS_MAX));
    for (unsigned i = 0; i < cv.channels; ++i) cv.values[i] = std::min<uint32_t>(v[i], PA_VOLUME_MAX);
    return cv;
}

ChannelVolumes fromCVolume(const pa_cvolume& cv) { return ChannelVolumes(cv.values, cv.values + cv.channels); }

} // namespace

struct pulseClient::Impl {
    // On the loop's thread, without the lock (pa_threaded_mainloop_once_unlocked).
    static void tryRealTimeOnLoop(pa_threaded_mainloop* ml, void* ud) noexcept {
        auto* self = static_cast<pulseClient*>(ud);
        guarded("real time", [&] {
            std::string why;
            const bool granted = tryRealTime(kSoundCallbackPriority, why);
            mainloopLock lock(ml);
            self->realTimeGranted_ = granted;
            self->realTimeRefused_ = why;
            self->loopTid_ = gettid();
            self->realTimeTried_ = true;
            signalLoop(ml);
        });
    }
    static void onContextState(pa_context* c, void* ud) noexcept {
        auto* self = static_cast<pulseClient*>(ud);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) self->dead_ = true;
        signalLoop(self->ml_);
    }
    static void onSubscribe(pa_context* c, pa_subscription_event_type_t t, uint32_t idx, void* ud) noexcept;
    static void onSinkInputInfo(pa_context* c, const pa_sink_input_info* info, int eol, void* ud) noexcept;
};

// One playback stream. Its state flags are atomics so Running() (polled by
// the player's watcher) never waits for the main loop lock, which the write
// callback holds while it pulls the mixer.
class pulseStream final : public outputStream {
public:
    pulseStream(std::shared_ptr<pulseClient> c, std::shared_ptr<eofReader> src, const StreamParams& p,
                std::shared_ptr<VolumeChan> notify)
        : client_(std::move(c)), src_(std::move(src)), notify_(std::move(notify)), lastVolumes_{p.volume, p.volume} {}
    ~pulseStream() override { Close(); }

    // Main loop lock held. Throws velmo::Error.
    void connect(const StreamParams& p);

    void Start() override;
    void Stop() override;
    void Pause() override;
    void Flush() override;
    bool Running() const override {
        return started_ && !paused_ && !ended_ && !closed_ && !dead_;
    }
    void Close() override;
    uint32_t SinkInputIndex() const override { return index_; }
    void SetSinkInputVolume(const ChannelVolumes& v) override {
        client_->setSinkInputVolume(index_, v);
    }
    uint32_t TargetLengthBytes() const override { return tlength_; }
    void Drain(std::function<void(bool played)> done) override;
    std::chrono::microseconds Latency() const override;

    // Main loop thread (lock held): the sink input's current volumes.
    void volumeSeen(const pa_cvolume& cv) {
        ChannelVolumes v = fromCVolume(cv);
        if (v == lastVolumes_ || closed_) return;
        lastVolumes_ = v;
        if (notify_) offerLatest(*notify_, std::move(v));
    }

private:
    static void onState(pa_stream* s, void* ud) noexcept {
        auto* self = static_cast<pulseStream*>(ud);
        const pa_stream_state_t st = pa_stream_get_state(s);
        if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) self->dead_ = true;
        signalLoop(self->client_->ml_);
    }
    static void onWrite(pa_stream*, size_t, void* ud) noexcept { static_cast<pulseStream*>(ud)->serve(); }
    static void onMore(pa_mainloop_api*, pa_defer_event*, void* ud) noexcept { static_cast<pulseStream*>(ud)->serve(); }
    // The next turn of the loop after the callback that read the end.
    static void onEnd(pa_mainloop_api* api, pa_defer_event* e, void* ud) noexcept {
        api->defer_enable(e, 0);
        static_cast<pulseStream*>(ud)->announceEnd();
    }
    // Main loop lock held.
    void announceEnd() noexcept {
        if (!endPending_) return;
        endPending_ = false;
        guarded("end of data", [&] { src_->announceEnd(); });
    }
    // Main loop thread: one slice of what the server asked for; the rest on
    // the next turn of the loop.
    void serve() noexcept {
        const auto t0 = std::chrono::steady_clock::now();
        guarded("write callback", [&] { fillSlice(); });
        // How long the loop is held is what other events wait for: kept per
        // stream and logged when it closes.
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
        ++callbacks_;
        if (took > longestCallback_) longestCallback_ = took;
    }
    static void onBufferAttr(pa_stream* s, void* ud) noexcept {
        if (const pa_buffer_attr* a = pa_stream_get_buffer_attr(s)) static_cast<pulseStream*>(ud)->tlength_ = a->tlength;
    }
    static void onSuccess(pa_stream*, int, void*) noexcept {}

    // One drain request: the server's answer, or the operation's end
    // without one (cancelled when the stream goes away), reports it once.
    struct drainRequest {
        std::function<void(bool)> done;
        bool reported = false;
        void report(bool played) noexcept {
            if (reported) return;
            reported = true;
            guarded("drain", [&] { done(played); });
        }
    };
    static void onDrained(pa_stream*, int success, void* ud) noexcept {
        static_cast<drainRequest*>(ud)->report(success != 0);
    }
    static void onDrainOpState(pa_operation* op, void* ud) noexcept {
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) return;
        auto* req = static_cast<drainRequest*>(ud);
        req->report(false);
        pa_operation_set_state_callback(op, nullptr, nullptr);
        delete req;
    }

    // Main loop lock held. Pulls up to nbytes from the mixer; the server's
    // buffer may grant less per write than asked, so it loops.
    void fill(size_t nbytes);
    // Main loop thread: fills one slice of the open request and arms the
    // continuation while more is asked for and the slice wrote something.
    void fillSlice();
    // Main loop lock held: cork or uncork and wait for the server.
    bool cork(bool on);
    // Main loop lock held: drops what the server holds and
    // refills from the mixer (waiting, bounded, for the server's request).
    // False when the flush failed.
    bool flushAndRefill();
    void requireLive() const;

    std::shared_ptr<pulseClient> client_;
    std::shared_ptr<eofReader> src_;
    std::shared_ptr<VolumeChan> notify_;
    pa_stream* s_ = nullptr;
    pa_defer_event* more_ = nullptr;  // main loop lock: the next slice
    pa_defer_event* end_ = nullptr;   // main loop lock: tells the end of data
    bool endPending_ = false;         // main loop lock: read, not yet told
    std::atomic<bool> started_{false}, paused_{false}, ended_{false}, closed_{false}, dead_{false};
    std::atomic<uint32_t> index_{PA_INVALID_INDEX};
    std::atomic<uint32_t> tlength_{0};
    ChannelVolumes lastVolumes_;  // main loop lock
    uint64_t written_ = 0;        // main loop lock: bytes written since the last Start
    uint64_t callbacks_ = 0;      // main loop lock
    std::chrono::microseconds longestCallback_{0};  // main loop lock
};

void pulseStream::connect(const StreamParams& p) {
    pa_context* ctx = client_->ctx_;
    pa_sample_spec ss;
    ss.format = PA_SAMPLE_S16LE;
    ss.rate = static_cast<uint32_t>(p.rate > 0 ? p.rate : 0);
    ss.channels = 2;
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    if (!pa_sample_spec_valid(&ss)) throw Error(pa_strerror(PA_ERR_INVALID));

    pa_proplist* pl = pa_proplist_new();
    pa_proplist_sets(pl, PA_PROP_MEDIA_ROLE, p.mediaRole.c_str());
    s_ = pa_stream_new_with_proplist(ctx, "velmo", &ss, &map, pl);
    pa_proplist_free(pl);
    if (!s_) throw Error(contextError(ctx));
    pa_stream_set_state_callback(s_, onState, this);
    pa_stream_set_write_callback(s_, onWrite, this);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(client_->ml_);
    more_ = api->defer_new(api, onMore, this);
    end_ = api->defer_new(api, onEnd, this);
    if (!more_ || !end_) throw Error("cannot create a main loop event");
    api->defer_enable(more_, 0);
    api->defer_enable(end_, 0);
    pa_stream_set_buffer_attr_callback(s_, onBufferAttr, this);

    pa_buffer_attr ba;
    ba.maxlength = p.maxlength;
    ba.tlength = p.tlength;
    ba.prebuf = p.prebuf;
    ba.minreq = static_cast<uint32_t>(-1);
    ba.fragsize = static_cast<uint32_t>(-1);
    pa_cvolume cv;
    pa_cvolume_set(&cv, 2, p.volume);
    // Timing updates keep the latency the player subtracts from its read
    // position current without a request of its own.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_playback(s_, nullptr, &ba, flags, &cv, nullptr) < 0) throw Error(contextError(ctx));

    const bool settled = waitFor(
        client_->ml_, ctx, [&] { return pa_stream_get_state(s_) != PA_STREAM_CREATING; }, kOpTimeout);
    if (!settled) throw Error(pa_strerror(PA_ERR_TIMEOUT));
    if (pa_stream_get_state(s_) != PA_STREAM_READY) throw Error(contextError(ctx));

    index_ = pa_stream_get_index(s_);
    if (const pa_buffer_attr* a = pa_stream_get_buffer_attr(s_)) tlength_ = a->tlength;
    client_->streams_[index_] = this;
}

void pulseStream::fillSlice() {
    if (!s_) return;
    size_t want = pa_stream_writable_size(s_);
    if (want == static_cast<size_t>(-1)) want = 0;
    const uint64_t before = written_;
    fill(std::min(want, kSliceBytes));
    const size_t left = pa_stream_writable_size(s_);
    // Only while it moves: a stream that wrote nothing would spin the loop.
    const bool more = written_ > before && Running() && left != static_cast<size_t>(-1) && left >= 4;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(client_->ml_);
    api->defer_enable(more_, more ? 1 : 0);
}

void pulseStream::fill(size_t nbytes) {
    if (!started_ || paused_ || ended_ || closed_ || !s_) return;
    while (nbytes >= 4) {
        void* data = nullptr;
        size_t n = nbytes;
        if (pa_stream_begin_write(s_, &data, &n) < 0 || !data) return;
        n &= ~size_t{3};
        if (n == 0) {
            pa_stream_cancel_write(s_);
            return;
        }
        decode::ReadResult res;
        try {
            res = src_->readQuietly(static_cast<uint8_t*>(data), n);
        } catch (const std::exception& e) {
            // The mixer failed: this request gets silence and the stream
            // ends, as it does on a read error.
            logCallbackFailure("write callback", e.what());
            std::memset(data, 0, n);
            res = {n, Status::error(e.what())};
        }
        const size_t w = std::min(res.n, n) & ~size_t{3};
        // The frames delivered together with end of data are the last of
        // the track (then silence): they are played, then reading stops.
        if (w > 0) {
            pa_stream_write(s_, data, w, nullptr, 0, PA_SEEK_RELATIVE);
            written_ += w;
            signalLoop(client_->ml_);
        } else {
            pa_stream_cancel_write(s_);
        }
        if (!res.status.isOk()) {
            ended_ = true;
            if (res.status.isEof()) {
                endPending_ = true;
                pa_threaded_mainloop_get_api(client_->ml_)->defer_enable(end_, 1);
            }
            return;
        }
        if (w == 0) return;
        nbytes -= w;
    }
}

void pulseStream::requireLive() const {
    if (closed_) throw Error("stream is closed");
    if (dead_ || !s_) throw Error(pa_strerror(PA_ERR_CONNECTIONTERMINATED));
}

bool pulseStream::cork(bool on) {
    return waitOp(client_->ml_, client_->ctx_, pa_stream_cork(s_, on ? 1 : 0, onSuccess, nullptr));
}

bool pulseStream::flushAndRefill() {
    written_ = 0;
    if (!waitOp(client_->ml_, client_->ctx_, pa_stream_flush(s_, onSuccess, nullptr))) return false;
    const size_t writable = pa_stream_writable_size(s_);
    if (writable != static_cast<size_t>(-1) && writable > 0) fill(writable);
    // With an empty buffer the server asks for data only after the flush;
    // playing before that request is served would start on an empty buffer,
    // and with no prebuffering the server skips ahead over what arrives
    // late. So the refill lands before the uncork.
    waitFor(client_->ml_, client_->ctx_, [&] { return written_ > 0 || ended_ || dead_; }, kRefillTimeout);
    return true;
}

void pulseStream::Start() {
    mainloopLock lock(client_->ml_);
    requireLive();
    started_ = true;
    paused_ = false;
    ended_ = false;
    // Drop what the server still holds (audio from before a pause), refill
    // from the mixer, then play.
    if (!flushAndRefill()) {
        started_ = false;
        requireLive();
        throw Error("flush: " + contextError(client_->ctx_));
    }
    if (!cork(false)) {
        started_ = false;
        requireLive();
        throw Error("uncork: " + contextError(client_->ctx_));
    }
}

void pulseStream::Stop() {
    mainloopLock lock(client_->ml_);
    started_ = false;
    if (!closed_ && !dead_ && s_) cork(true);
}

void pulseStream::Pause() {
    mainloopLock lock(client_->ml_);
    paused_ = true;
    if (!closed_ && !dead_ && s_) cork(true);
}

void pulseStream::Flush() {
    mainloopLock lock(client_->ml_);
    if (!Running() || !s_) return;
    // Corked while it refills: a flushed stream without prebuffering that
    // kept playing would run ahead of the refill and skip its start.
    if (!cork(true)) {
        logWarn("player: flush: cork: {}", contextError(client_->ctx_));
        return;
    }
    if (!flushAndRefill()) logWarn("player: flush: {}", contextError(client_->ctx_));
    if (!closed_ && !dead_ && !cork(false)) logWarn("player: flush: uncork: {}", contextError(client_->ctx_));
}

void pulseStream::Drain(std::function<void(bool played)> done) {
    {
        mainloopLock lock(client_->ml_);
        if (!closed_ && !dead_ && s_) {
            // Without prebuffering the server fills a run-dry stream with
            // silence and never sees it empty, so a drain would not
            // complete: a prebuffer of one frame lets the stream run dry
            // once its data has been played. The server handles the two
            // requests in order.
            if (const pa_buffer_attr* cur = pa_stream_get_buffer_attr(s_)) {
                pa_buffer_attr a = *cur;
                a.prebuf = 4;
                forget(pa_stream_set_buffer_attr(s_, &a, nullptr, nullptr));
            }
            auto* req = new drainRequest{std::move(done)};
            if (pa_operation* op = pa_stream_drain(s_, onDrained, req)) {
                // The operation's end frees the request, answered or not.
                pa_operation_set_state_callback(op, onDrainOpState, req);
                pa_operation_unref(op);
                return;
            }
            done = std::move(req->done);
            delete req;
        }
    }
    if (done) done(false);
}

std::chrono::microseconds pulseStream::Latency() const {
    mainloopLock lock(client_->ml_);
    if (closed_ || dead_ || !s_) return std::chrono::microseconds(0);
    pa_usec_t us = 0;
    int negative = 0;
    if (pa_stream_get_latency(s_, &us, &negative) < 0 || negative) return std::chrono::microseconds(0);
    return std::chrono::microseconds(static_cast<int64_t>(us));
}

void pulseStream::Close() {
    mainloopLock lock(client_->ml_);
    if (closed_.exchange(true)) return;
    started_ = false;
    // Closed before the loop came round to it: the end is still told.
    announceEnd();
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(client_->ml_);
    for (pa_defer_event** e : {&more_, &end_})
        if (*e) {
            api->defer_free(*e);
            *e = nullptr;
        }
    if (!s_) return;
    if (callbacks_ > 0)
        logf("pulse: stream closed after {} write callbacks, longest {} us", callbacks_, longestCallback_.count());
    auto it = client_->streams_.find(index_);
    if (it != client_->streams_.end() && it->second == this) client_->streams_.erase(it);
    pa_stream_set_state_callback(s_, nullptr, nullptr);
    pa_stream_set_write_callback(s_, nullptr, nullptr);
    pa_stream_set_buffer_attr_callback(s_, nullptr, nullptr);
    if (pa_stream_get_state(s_) == PA_STREAM_READY || pa_stream_get_state(s_) == PA_STREAM_CREATING)
        pa_stream_disconnect(s_);
    pa_stream_unref(s_);
    s_ = nullptr;
}

void pulseClient::Impl::onSubscribe(pa_context* c, pa_subscription_event_type_t t, uint32_t idx, void* ud) noexcept {
    guarded("server event", [&] {
        auto* self = static_cast<pulseClient*>(ud);
        if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
        if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE) return;
        if (!self->streams_.count(idx)) return;
        forget(pa_context_get_sink_input_info(c, idx, onSinkInputInfo, self));
    });
}

void pulseClient::Impl::onSinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* ud) noexcept {
    if (eol || !info) return;
    guarded("stream volume", [&] {
        auto* self = static_cast<pulseClient*>(ud);
        // The stream may have been closed since the event arrived.
        auto it = self->streams_.find(info->index);
        if (it != self->streams_.end()) it->second->volumeSeen(info->volume);
    });
}

pulseClient::pulseClient() = default;

std::shared_ptr<pulseClient> pulseClient::connect(const std::string& appName, const std::string& server,
                                                  std::chrono::milliseconds timeout) {
    std::shared_ptr<pulseClient> c(new pulseClient());
    c->ml_ = pa_threaded_mainloop_new();
    if (!c->ml_) throw Error("cannot create the PulseAudio main loop");
    pa_proplist* pl = pa_proplist_new();
    pa_proplist_sets(pl, PA_PROP_APPLICATION_NAME, appName.c_str());
    c->ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->ml_), appName.c_str(), pl);
    pa_proplist_free(pl);
    if (!c->ctx_) throw Error("cannot create the PulseAudio context");
    pa_context_set_state_callback(c->ctx_, Impl::onContextState, c.get());
    pa_context_set_subscribe_callback(c->ctx_, Impl::onSubscribe, c.get());
    if (pa_context_connect(c->ctx_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) throw Error(contextError(c->ctx_));
    if (pa_threaded_mainloop_start(c->ml_) < 0) throw Error("cannot start the PulseAudio main loop");

    bool tried = false, granted = false;
    pid_t tid = 0;
    std::string refused;
    {
        mainloopLock lock(c->ml_);
        // The loop's thread is the one that serves the server's requests. (This
        // adds an event to the loop: the lock is needed.)
        pa_threaded_mainloop_once_unlocked(c->ml_, Impl::tryRealTimeOnLoop, c.get());
        const bool settled = waitFor(
            c->ml_, c->ctx_,
            [&] {
                const pa_context_state_t st = pa_context_get_state(c->ctx_);
                return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
            },
            timeout);
        if (!settled) throw Error(pa_strerror(PA_ERR_TIMEOUT));
        if (pa_context_get_state(c->ctx_) != PA_CONTEXT_READY) throw Error(contextError(c->ctx_));
        if (!waitOp(c->ml_, c->ctx_, pa_context_subscribe(c->ctx_, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr)))
            throw Error("subscribe: " + contextError(c->ctx_));
        // Long done by now (it ran on the loop's first turn).
        waitFor(c->ml_, c->ctx_, [&] { return c->realTimeTried_; }, timeout);
        tried = c->realTimeTried_;
        granted = c->realTimeGranted_;
        tid = c->loopTid_;
        refused = c->realTimeRefused_;
    }
    constexpr const char* kWhat = "pulse: write callbacks";
    if (granted) {
        logf("{}: running in real time at priority {}", kWhat, kSoundCallbackPriority);
    } else if (tried) {
        // Asked of the broker from here, not from the loop: the request is a
        // round trip on another bus, and the loop has the server to serve.
        std::string why;
        if (askRealTimeBroker(tid, kSoundCallbackPriority, why))
            logf("{}: running in real time at priority {} through {}", kWhat, kSoundCallbackPriority, why);
        else
            logWarn("{}: cannot run in real time: {}; {}", kWhat, refused, why);
    }
    return c;
}

pulseClient::~pulseClient() {
    if (!ml_) return;
    if (ctx_) {
        {
            mainloopLock lock(ml_);
            pa_context_set_state_callback(ctx_, nullptr, nullptr);
            pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
            pa_context_disconnect(ctx_);
        }
        pa_threaded_mainloop_stop(ml_);
        pa_context_unref(ctx_);
    } else {
        pa_threaded_mainloop_stop(ml_);
    }
    pa_threaded_mainloop_free(ml_);
}

std::shared_ptr<outputStream> pulseClient::createStream(std::shared_ptr<eofReader> src, const StreamParams& p,
                                                        std::shared_ptr<VolumeChan> notify) {
    auto s = std::make_shared<pulseStream>(shared_from_this(), std::move(src), p, std::move(notify));
    {
        mainloopLock lock(ml_);
        if (dead_) throw Error(pa_strerror(PA_ERR_CONNECTIONTERMINATED));
        s->connect(p);
    }
    return s;
}

SinkInfo pulseClient::getSinkInfo(uint32_t index) {
    struct result {
        bool found = false;
        bool failed = false;
        SinkInfo info;
    } r;
    auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* ud) noexcept {
        if (eol || !i) return;
        auto* res = static_cast<result*>(ud);
        res->failed = true;  // until the copy below is complete
        guarded("sink info", [&] {
            res->info.index = i->index;
            res->info.name = i->name ? i->name : "";
            res->info.volumes = fromCVolume(i->volume);
            res->found = true;
            res->failed = false;
        });
    };
    mainloopLock lock(ml_);
    if (dead_) throw Error(pa_strerror(PA_ERR_CONNECTIONTERMINATED));
    // The default sink is asked for by name: the server resolves the
    // special name to whatever sink is the default right now.
    pa_operation* op = index == kDefaultSink ? pa_context_get_sink_info_by_name(ctx_, "@DEFAULT_SINK@", cb, &r)
                                             : pa_context_get_sink_info_by_index(ctx_, index, cb, &r);
    if (!waitOp(ml_, ctx_, op)) throw Error(contextError(ctx_));
    if (r.failed) throw Error("sink info: cannot copy the server's answer");
    if (!r.found) throw Error(contextError(ctx_));
    return r.info;
}

void pulseClient::setSinkVolume(uint32_t index, const ChannelVolumes& v) {
    if (v.empty()) return;
    const pa_cvolume cv = toCVolume(v);
    mainloopLock lock(ml_);
    if (dead_) return;
    forget(pa_context_set_sink_volume_by_index(ctx_, index, &cv, nullptr, nullptr));
}

void pulseClient::setSinkInputVolume(uint32_t index, const ChannelVolumes& v) {
    if (v.empty() || index == PA_INVALID_INDEX) return;
    const pa_cvolume cv = toCVolume(v);
    mainloopLock lock(ml_);
    if (dead_) return;
    forget(pa_context_set_sink_input_volume(ctx_, index, &cv, nullptr, nullptr));
}

} // namespace velmo::mix::pulse
