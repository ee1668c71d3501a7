#pragma once
// The sound output behind one interface: a playback stream that pulls the
// mixer (through an eofReader) on its own thread, its controls, and the few
// sound-server requests the daemon makes. Two implementations: PulseAudio
// (mix/pulse/pulse_output.h) and a capture output for tests (capture.h).
#include "core/channel.h"
#include "decode/audio_reader.h"
#include "mix/pipeline.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmo::mix {

// Per-channel volumes, 65536 = 100 %.
using ChannelVolumes = std::vector<uint32_t>;
// Capacity 1, always holding the latest value (see offerLatest).
using VolumeChan = Chan<ChannelVolumes>;
// Closing is the message.
using SignalChan = Chan<int>;

constexpr uint32_t kVolumeNorm = 65536;
constexpr uint32_t kDefaultSink = 0xFFFFFFFFu;

// Puts v into a capacity-1 queue, replacing an unread older value. Never
// waits; does nothing once the queue is closed.
void offerLatest(VolumeChan& ch, ChannelVolumes v);

// uint32(65536 * max(fraction, 0)); NaN counts as 0, huge values saturate at
// the server's maximum.
uint32_t volumeFromFraction(double fraction);

// Wraps the mixer as the stream's data source and raises a one-shot signal
// the first time the mixer reports that every source has ended.
class eofReader {
public:
    explicit eofReader(std::shared_ptr<pipeline> r);
    decode::ReadResult Read(uint8_t* buf, size_t len);
    // Read without raising the signal, for the sound server's callback:
    // waking the threads that wait for it is a system call, which the
    // callback leaves to announceEnd() after it has returned.
    decode::ReadResult readQuietly(uint8_t* buf, size_t len) { return r_->Read(buf, len); }
    // Raises the signal (once); for the caller of readQuietly that read the end.
    void announceEnd();
    uint8_t Format() const { return decode::kSampleS16LE; }
    int SampleRate() const { return r_->SampleRate(); }
    // Closed once, at the first end of data; never sent on.
    SignalChan& eofCh() { return *eofCh_; }
    const std::shared_ptr<SignalChan>& eofChRef() const { return eofCh_; }
    const std::shared_ptr<pipeline>& pipe() const { return r_; }

private:
    std::shared_ptr<pipeline> r_;
    std::shared_ptr<SignalChan> eofCh_;
    std::once_flag once_;
};

// The fixed playback-stream parameters for a rate and an initial volume.
struct StreamParams {
    int rate = 0;
    uint32_t tlength = 0;    // half a second, bytes
    uint32_t maxlength = 0;  // 6 x tlength
    uint32_t prebuf = 0;     // playback starts as soon as data arrives
    uint32_t volume = 0;     // both channels
    std::string mediaRole = "x-maemo";
};
StreamParams streamParams(int sampleRate, double volume);

class outputStream {
public:
    virtual ~outputStream() = default;
    // Flushes what the output still holds, refills from the data source and
    // plays; returns once playback runs. Throws velmo::Error on failure.
    virtual void Start() = 0;
    // No more data is read until the next Start (the stream is corked).
    virtual void Stop() = 0;
    // Corks; buffered audio stays.
    virtual void Pause() = 0;
    // While playing: drops what the output holds and has not played yet and
    // refills it from the data source, so a change of what the mixer gives
    // (a seek) is heard now, not after the buffered half second. Does
    // nothing otherwise (Start flushes anyway). Best effort: a failure is
    // logged and the old audio plays out.
    virtual void Flush() = 0;
    // True only while started and neither paused, stopped, ended nor closed.
    virtual bool Running() const = 0;
    // Deletes the stream; notifications end. Safe to call twice.
    virtual void Close() = 0;
    virtual uint32_t SinkInputIndex() const = 0;
    // Best effort; the result is not reported.
    virtual void SetSinkInputVolume(const ChannelVolumes& v) = 0;
    // Target buffer length the output granted, in bytes.
    virtual uint32_t TargetLengthBytes() const = 0;
    // Lets the output play out everything it holds. done(true) comes once
    // the output reports that the last byte written has been played;
    // done(false) once that can no longer happen (closed, killed, server
    // error). Called exactly once, on the output's own thread or, for a
    // stream that is already gone, before Drain returns: it must not wait.
    // A corked stream drains only after it is uncorked.
    virtual void Drain(std::function<void(bool played)> done) = 0;
    // How long audio written now takes until it is heard, as the output
    // reports it; 0 when unknown.
    virtual std::chrono::microseconds Latency() const = 0;
};

struct SinkInfo {
    uint32_t index = kDefaultSink;
    std::string name;
    ChannelVolumes volumes;
};

class outputClient {
public:
    virtual ~outputClient() = default;
    // Creates a corked playback stream pulling from src. Volume changes of
    // the stream are delivered to notify (may be null). Throws velmo::Error
    // with the client's message.
    virtual std::shared_ptr<outputStream> createStream(std::shared_ptr<eofReader> src, const StreamParams& p,
                                                       std::shared_ptr<VolumeChan> notify) = 0;
    // kDefaultSink means the default sink. Throws velmo::Error on failure.
    virtual SinkInfo getSinkInfo(uint32_t index = kDefaultSink) = 0;
    // Best effort; failures are ignored.
    virtual void setSinkVolume(uint32_t index, const ChannelVolumes& v) = 0;
    virtual void setSinkInputVolume(uint32_t index, const ChannelVolumes& v) = 0;
};

// The playback stream for one track loop: the parameters for sampleRate and
// volume, corked until Start. Throws velmo::Error with the client's error.
std::shared_ptr<outputStream> newStream(outputClient& client, std::shared_ptr<eofReader> src, int sampleRate,
                                        double volume, std::shared_ptr<VolumeChan> notify);

} // namespace velmo::mix
