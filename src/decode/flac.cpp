// FLAC reader on libFLAC's stream decoder: frames are decoded one at a time
// and converted to 16-bit stereo in `pending`, so memory stays at one block.
#include "core/error.h"
#include "decode/io_failure.h"
#include "decode/pcm.h"
#include "decode/readers.h"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace velmo::decode {
namespace {

class flacReader : public audioReader {
public:
    explicit flacReader(ByteSource& f) : f_(f) {
        stream_ = FLAC__stream_decoder_new();
        if (!stream_) throw Error("flac: out of memory");
    }
    ~flacReader() override { FLAC__stream_decoder_delete(stream_); }
    flacReader(const flacReader&) = delete;
    flacReader& operator=(const flacReader&) = delete;

    void open() {
        const auto st = FLAC__stream_decoder_init_stream(stream_, readCb, seekCb, tellCb, lengthCb, eofCb, writeCb,
                                                         metadataCb, errorCb, this);
        if (st != FLAC__STREAM_DECODER_INIT_STATUS_OK)
            throw Error(std::string("flac: ") + FLAC__StreamDecoderInitStatusString[st]);
        const bool parsed = FLAC__stream_decoder_process_until_end_of_metadata(stream_);
        if (io_.failed()) throw Error(io_.message());
        // Without a FLAC signature the decoder hunts for frames to the end of
        // the file and comes back without stream information.
        if (!haveInfo_) throw Error("flac: not a FLAC file");
        if (!parsed) throw Error("flac: " + stateString());
        if (bits_ < 4 || bits_ > 32) throw Error("flac: unsupported bits per sample " + std::to_string(bits_));
        if (totalSamples_ > 0 && rate_ > 0) {
            const uint64_t ms = totalSamples_ * 1000 / rate_;
            dur_ = static_cast<int>(std::min<uint64_t>(ms, INT_MAX));
        }
        // Anything reported while reading the header belongs to the header.
        damaged_ = false;
    }

    int Bitrate() const override { return 0; }
    int Channels() const override { return 2; }
    int DurationMs() const override { return dur_; }
    int SampleRate() const override { return static_cast<int>(rate_); }

    ReadResult Read(uint8_t* buf, size_t len) override {
        // Stops once fewer than four bytes remain: a stereo frame may be split
        // across calls, the next call goes on with the very next sample.
        const size_t room = len >= 4 ? (len - 2) / 2 : 0;
        size_t written = 0;
        while (written < room) {
            if (pos_ == pending_.size()) {
                if (!nextFrame()) break;
            }
            const size_t take = std::min(room - written, pending_.size() - pos_);
            putSamplesLE(buf + 2 * written, pending_.data() + pos_, take);
            written += take;
            pos_ += take;
        }
        // A file that cannot be read is an error; a damaged one just ends.
        if (written == 0 && len >= 4) return {0, io_.failed() ? Status::error(io_.message()) : Status::eof()};
        return {2 * written, Status::ok()};
    }

    Status SeekMs(int64_t ms) override {
        if (rate_ == 0) return Status::error("no sample rate");
        pending_.clear();
        pos_ = 0;
        ended_ = false;
        damaged_ = false;
        io_.clear();
        ms = std::clamp<int64_t>(ms, 0, INT64_MAX / rate_);
        const uint64_t sample = static_cast<uint64_t>(ms) * rate_ / 1000;
        // The decoder refuses targets at or past the end; there is simply
        // nothing left to play from there.
        if (totalSamples_ > 0 && sample >= totalSamples_) {
            ended_ = true;
            return Status::ok();
        }
        // A failed read left the decoder aborted; it seeks again only once
        // flushed.
        if (FLAC__stream_decoder_get_state(stream_) == FLAC__STREAM_DECODER_ABORTED) FLAC__stream_decoder_flush(stream_);
        // The decoder hunts for frame syncs from arbitrary byte offsets while
        // seeking; the sync losses it reports then are not damage.
        seeking_ = true;
        const bool sought = FLAC__stream_decoder_seek_absolute(stream_, sample);
        seeking_ = false;
        damaged_ = false;
        if (sought && !io_.failed()) return Status::ok();
        std::string msg = io_.failed() ? io_.message() : "flac: seek to sample " + std::to_string(sample) + " failed";
        // A failed seek leaves the decoder unusable until flushed.
        FLAC__stream_decoder_flush(stream_);
        pending_.clear();
        pos_ = 0;
        return Status::error(msg);
    }

private:
    // Decodes until one audio frame lands in pending_. False at the end of the
    // stream and on damage: a damaged file stops early rather than erroring.
    bool nextFrame() {
        pending_.clear();
        pos_ = 0;
        while (!ended_) {
            if (!FLAC__stream_decoder_process_single(stream_) || damaged_ || io_.failed()) {
                ended_ = true;
                pending_.clear();
                break;
            }
            if (!pending_.empty()) return true;
            const auto st = FLAC__stream_decoder_get_state(stream_);
            if (st == FLAC__STREAM_DECODER_END_OF_STREAM || st == FLAC__STREAM_DECODER_ABORTED) ended_ = true;
        }
        return false;
    }

    std::string stateString() const {
        return FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(stream_)];
    }

    void convert(const FLAC__Frame* frame, const FLAC__int32* const buffer[]) {
        const unsigned n = frame->header.blocksize;
        const unsigned chans = frame->header.channels;
        pending_.resize(2 * static_cast<size_t>(n));
        pos_ = 0;
        // Scaled by the stream's declared depth, not the frame's.
        const int bits = static_cast<int>(bits_);
        auto scale = [bits](FLAC__int32 v) -> int16_t {
            // Unsigned shift: a damaged frame may hold values wider than the
            // declared depth, and only their low bits matter.
            if (bits < 16) return static_cast<int16_t>(static_cast<uint32_t>(v) << (16 - bits));
            if (bits > 16) return static_cast<int16_t>(v >> (bits - 16));
            return static_cast<int16_t>(v);
        };
        for (unsigned i = 0; i < n; ++i) {
            const FLAC__int32 l = chans > 0 ? buffer[0][i] : 0;
            const FLAC__int32 r = chans > 1 ? buffer[1][i] : l;
            pending_[2 * i] = scale(l);
            pending_[2 * i + 1] = scale(r);
        }
    }

    // libFLAC is C: nothing may leave these callbacks. A failure is kept in
    // io_ and the decoder told to stop; Read, SeekMs and open report it.
    static FLAC__StreamDecoderReadStatus readCb(const FLAC__StreamDecoder*, FLAC__byte buf[], size_t* n,
                                                void* d) noexcept {
        auto* self = static_cast<flacReader*>(d);
        try {
            const size_t got = self->f_.read(buf, *n);
            *n = got;
            return got == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                            : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
        } catch (const std::exception& e) {
            self->io_.record(e.what());
        } catch (...) {
            self->io_.record("flac: read failed");
        }
        *n = 0;
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    static FLAC__StreamDecoderSeekStatus seekCb(const FLAC__StreamDecoder*, FLAC__uint64 off, void* d) noexcept {
        auto* self = static_cast<flacReader*>(d);
        try {
            self->f_.seek(static_cast<int64_t>(off));
            return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
        } catch (const std::exception& e) {
            self->io_.record(e.what());
        } catch (...) {
            self->io_.record("flac: seek failed");
        }
        return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    }
    static FLAC__StreamDecoderTellStatus tellCb(const FLAC__StreamDecoder*, FLAC__uint64* off, void* d) noexcept {
        auto* self = static_cast<flacReader*>(d);
        try {
            *off = static_cast<FLAC__uint64>(self->f_.tell());
            return FLAC__STREAM_DECODER_TELL_STATUS_OK;
        } catch (const std::exception& e) {
            self->io_.record(e.what());
        } catch (...) {
            self->io_.record("flac: tell failed");
        }
        return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
    }
    static FLAC__StreamDecoderLengthStatus lengthCb(const FLAC__StreamDecoder*, FLAC__uint64* len, void* d) noexcept {
        auto* self = static_cast<flacReader*>(d);
        try {
            const int64_t size = self->f_.size();
            if (size < 0) return FLAC__STREAM_DECODER_LENGTH_STATUS_UNSUPPORTED;
            *len = static_cast<FLAC__uint64>(size);
            return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
        } catch (const std::exception& e) {
            self->io_.record(e.what());
        } catch (...) {
            self->io_.record("flac: size failed");
        }
        return FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR;
    }
    static FLAC__bool eofCb(const FLAC__StreamDecoder*, void* d) noexcept {
        auto* self = static_cast<flacReader*>(d);
        try {
            const int64_t size = self->f_.size();
            return size >= 0 && self->f_.tell() >= size;
        } catch (const std::exception& e) {
            self->io_.record(e.what());
        } catch (...) {
            self->io_.record("flac: size failed");
        }
        return true;  // nothing more can be read
    }
    static FLAC__StreamDecoderWriteStatus writeCb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                  const FLAC__int32* const buffer[], void* d) noexcept {
        auto* self = static_cast<flacReader*>(d);
        try {
            // libFLAC hands over a frame that failed its CRC as silence; the
            // stream ends there instead.
            if (!self->damaged_ || self->seeking_) self->convert(frame, buffer);
            return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
        } catch (const std::exception& e) {
            self->io_.record(e.what());
        } catch (...) {
            self->io_.record("flac: frame conversion failed");
        }
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    static void metadataCb(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* d) noexcept {
        auto* self = static_cast<flacReader*>(d);
        if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
        self->haveInfo_ = true;
        self->rate_ = m->data.stream_info.sample_rate;
        self->bits_ = m->data.stream_info.bits_per_sample;
        self->totalSamples_ = m->data.stream_info.total_samples;
    }
    static void errorCb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* d) noexcept {
        auto* self = static_cast<flacReader*>(d);
        if (!self->seeking_) self->damaged_ = true;
    }

    ByteSource& f_;
    FLAC__StreamDecoder* stream_ = nullptr;
    std::vector<int16_t> pending_;
    size_t pos_ = 0;  // next sample of pending_ to hand out
    int dur_ = 0;
    bool haveInfo_ = false;
    unsigned rate_ = 0;
    unsigned bits_ = 0;
    uint64_t totalSamples_ = 0;
    bool ended_ = false;
    bool damaged_ = false;
    bool seeking_ = false;
    ioFailure io_;
};

} // namespace

std::unique_ptr<audioReader> newFLACReader(ByteSource& src) {
    auto r = std::make_unique<flacReader>(src);
    r->open();
    return r;
}

} // namespace velmo::decode
