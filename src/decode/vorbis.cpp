// Ogg Vorbis reader on vorbisfile: float blocks of at most 4096 values are
// converted to 16-bit stereo in `pending` one at a time.
#include "core/error.h"
#include "decode/io_failure.h"
#include "decode/pcm.h"
#include "decode/readers.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace velmo::decode {
namespace {

constexpr size_t kFloatBuf = 4096;

std::string ovError(int code) {
    switch (code) {
    case OV_EREAD: return "vorbis: read error";
    case OV_ENOTVORBIS: return "vorbis: not a Vorbis stream";
    case OV_EVERSION: return "vorbis: unsupported Vorbis version";
    case OV_EBADHEADER: return "vorbis: invalid Vorbis header";
    case OV_EFAULT: return "vorbis: internal decoder error";
    case OV_ENOSEEK: return "vorbis: stream not seekable";
    case OV_EINVAL: return "vorbis: invalid argument";
    case OV_EBADLINK: return "vorbis: invalid stream section";
    case OV_HOLE: return "vorbis: interruption in the data";
    default: return "vorbis: error " + std::to_string(code);
    }
}

// What the decoder's I/O callbacks work on. vorbisfile is C: nothing may
// leave the callbacks, and it reports a failed read only as a generic code,
// so the failure is kept here to be reported.
struct IoCtx {
    ByteSource* src;
    ioFailure failure;
};

size_t ioRead(void* buf, size_t size, size_t nmemb, void* h) noexcept {
    auto* io = static_cast<IoCtx*>(h);
    const size_t want = size * nmemb;
    if (want == 0) return 0;
    try {
        return io->src->read(buf, want) / size;
    } catch (const std::exception& e) {
        io->failure.record(e.what());
    } catch (...) {
        io->failure.record("vorbis: read failed");
    }
    errno = EIO;  // vorbisfile tells a read error from the end by errno
    return 0;
}

int ioSeek(void* h, ogg_int64_t off, int whence) noexcept {
    auto* io = static_cast<IoCtx*>(h);
    ByteSource* s = io->src;
    try {
        int64_t base = 0;
        if (whence == SEEK_CUR)
            base = s->tell();
        else if (whence == SEEK_END) {
            base = s->size();
            if (base < 0) return -1;
        } else if (whence != SEEK_SET)
            return -1;
        const int64_t to = base + off;
        if (to < 0) return -1;
        s->seek(to);
        return 0;
    } catch (const std::exception& e) {
        io->failure.record(e.what());
    } catch (...) {
        io->failure.record("vorbis: seek failed");
    }
    return -1;
}

long ioTell(void* h) noexcept {
    auto* io = static_cast<IoCtx*>(h);
    try {
        // libvorbisfile takes positions as long: 32 bits on 32-bit targets.
        // A position it cannot hold fails the call instead of wrapping.
        const int64_t pos = io->src->tell();
        if constexpr (sizeof(long) < sizeof(int64_t)) {
            if (pos > LONG_MAX) {
                const std::string what =
                    "vorbis: position " + std::to_string(pos) + " is past what libvorbisfile can hold here";
                io->failure.record(what.c_str());
                return -1;
            }
        }
        return static_cast<long>(pos);
    } catch (const std::exception& e) {
        io->failure.record(e.what());
    } catch (...) {
        io->failure.record("vorbis: tell failed");
    }
    return -1;
}

class vorbisReader : public audioReader {
public:
    explicit vorbisReader(ByteSource& f) : io_{&f, {}} {
        errno = 0;
        // No close callback: the file belongs to whoever opened it.
        const ov_callbacks cb{ioRead, ioSeek, nullptr, ioTell};
        const int err = ov_open_callbacks(&io_, &dec_, nullptr, 0, cb);
        // vorbisfile has already cleaned up.
        if (err != 0) throw Error(io_.failure.failed() ? io_.failure.message() : ovError(err));
        const vorbis_info* vi = ov_info(&dec_, -1);
        if (!vi) {
            ov_clear(&dec_);
            throw Error("vorbis: no stream information");
        }
        sr_ = static_cast<int>(vi->rate);
        ch_ = vi->channels;
        total_ = ov_pcm_total(&dec_, -1);
        if (total_ > 0 && sr_ > 0) dur_ = static_cast<int>(std::min<ogg_int64_t>(total_ * 1000 / sr_, INT_MAX));
        fbuf_.resize(kFloatBuf);
    }
    ~vorbisReader() override { ov_clear(&dec_); }
    vorbisReader(const vorbisReader&) = delete;
    vorbisReader& operator=(const vorbisReader&) = delete;

    int Bitrate() const override { return 0; }
    int Channels() const override { return 2; }
    int DurationMs() const override { return dur_; }
    int SampleRate() const override { return sr_; }

    ReadResult Read(uint8_t* buf, size_t len) override {
        // Stops once fewer than four bytes remain: a stereo frame may be split
        // across calls, the next call goes on with the very next sample.
        const size_t room = len >= 4 ? (len - 2) / 2 : 0;
        size_t written = 0;
        while (written < room) {
            if (pos_ == pending_.size() && !nextBlock()) break;
            const size_t take = std::min(room - written, pending_.size() - pos_);
            putSamplesLE(buf + 2 * written, pending_.data() + pos_, take);
            written += take;
            pos_ += take;
        }
        // A file that cannot be read is an error; a damaged one just ends.
        if (written == 0 && len >= 4)
            return {0, io_.failure.failed() ? Status::error(io_.failure.message()) : Status::eof()};
        return {2 * written, Status::ok()};
    }

    Status SeekMs(int64_t ms) override {
        if (sr_ <= 0) return Status::error("no sample rate");
        pending_.clear();
        pos_ = 0;
        io_.failure.clear();
        ms = std::clamp<int64_t>(ms, 0, INT64_MAX / sr_);
        ogg_int64_t target = ms * sr_ / 1000;
        // The decoder refuses positions past the end; landing on the end
        // itself gives the same result as playing to it.
        if (total_ >= 0 && target > total_) target = total_;
        const int err = ov_pcm_seek(&dec_, target);
        if (err == 0 && !io_.failure.failed()) return Status::ok();
        return Status::error(io_.failure.failed() ? io_.failure.message() : ovError(err));
    }

private:
    // Reads one float block into pending_; false when the decoder gives
    // nothing more (end, or a damaged stream, which simply ends early).
    bool nextBlock() {
        pending_.clear();
        pos_ = 0;
        // A chained file may change its channel count between sections; each
        // block is read in whole frames of its own section.
        const vorbis_info* vi = ov_info(&dec_, -1);
        const int ch = vi && vi->channels > 0 ? vi->channels : ch_;
        const int frames = static_cast<int>(std::max<size_t>(kFloatBuf / static_cast<size_t>(ch), 1));
        float** pcm = nullptr;
        int section = 0;
        const long n = ov_read_float(&dec_, &pcm, frames, &section);
        if (n <= 0) return false;
        // The section may have changed inside the read.
        const vorbis_info* cur = ov_info(&dec_, section);
        const int c = cur && cur->channels > 0 ? cur->channels : ch;
        const size_t count = static_cast<size_t>(n) * static_cast<size_t>(c);
        if (fbuf_.size() < count) fbuf_.resize(count);
        for (long i = 0; i < n; ++i)
            for (int k = 0; k < c; ++k) fbuf_[static_cast<size_t>(i) * c + k] = pcm[k][i];
        pending_ = floatToStereoInt16(fbuf_.data(), count, c);
        return !pending_.empty();
    }

    IoCtx io_;  // before the decoder that reads through it
    OggVorbis_File dec_{};
    int sr_ = 0;
    int ch_ = 0;
    ogg_int64_t total_ = 0;
    int dur_ = 0;
    std::vector<float> fbuf_;
    std::vector<int16_t> pending_;
    size_t pos_ = 0;
};

} // namespace

std::unique_ptr<audioReader> newVorbisReader(ByteSource& src) { return std::make_unique<vorbisReader>(src); }

} // namespace velmo::decode
