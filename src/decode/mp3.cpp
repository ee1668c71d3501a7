// MP3 reader on libmpg123: the decoder reads the open file through our own
// I/O callbacks, always delivers 16-bit stereo, and knows the exact length
// from a full frame scan, which also makes its seeks sample-exact.
#include "core/error.h"
#include "decode/io_failure.h"
#include "decode/readers.h"

#include <mpg123.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace velmo::decode {
namespace {

// What the decoder's I/O callbacks work on. The decoder turns a failed read
// into a plain end of track, and no exception may cross its C frames, so the
// failure is kept here to be reported.
// The decoder asks for a few hundred bytes at a time; the source it is given
// is expected to buffer (openAudio's does), so nothing is buffered here and
// the source's position is the decoder's.
struct IoCtx {
    ByteSource* src;
    ioFailure failure;
};

mpg123_ssize_t ioRead(void* h, void* out, size_t n) noexcept {
    auto* io = static_cast<IoCtx*>(h);
    try {
        auto* dst = static_cast<uint8_t*>(out);
        size_t got = 0;
        while (got < n) {
            const size_t r = io->src->read(dst + got, n - got);
            if (r == 0) break;
            got += r;
        }
        return static_cast<mpg123_ssize_t>(got);
    } catch (const std::exception& e) {
        io->failure.record(e.what());
    } catch (...) {
        io->failure.record("mp3: read failed");
    }
    return -1;
}

off_t ioSeek(void* h, off_t off, int whence) noexcept {
    auto* io = static_cast<IoCtx*>(h);
    auto* s = io->src;
    try {
        int64_t base = 0;
        if (whence == SEEK_CUR)
            base = s->tell();
        else if (whence == SEEK_END) {
            base = s->size();
            if (base < 0) return -1;
        } else if (whence != SEEK_SET)
            return -1;
        const int64_t to = base + static_cast<int64_t>(off);
        if (to < 0) return -1;
        s->seek(to);
        return static_cast<off_t>(to);
    } catch (const std::exception& e) {
        io->failure.record(e.what());
    } catch (...) {
        io->failure.record("mp3: seek failed");
    }
    return -1;
}

struct HandleDeleter {
    void operator()(mpg123_handle* h) const {
        mpg123_close(h);
        mpg123_delete(h);
    }
};
using Handle = std::unique_ptr<mpg123_handle, HandleDeleter>;

std::string mpgError(mpg123_handle* h, int code) {
    if (code == MPG123_ERR && h) return std::string("mp3: ") + mpg123_strerror(h);
    return std::string("mp3: ") + mpg123_plain_strerror(code);
}

// A decoder opened on src from its current position (the start of the file),
// with the whole file scanned so that length and seeks are exact.
struct Decoder {
    std::unique_ptr<IoCtx> io;  // declared first: outlives the handle using it
    Handle h;
    long rate = 0;
    int64_t totalBytes = 0;  // 16-bit stereo bytes of the whole decoded stream
};

Decoder openDecoder(ByteSource& src) {
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });

    int err = MPG123_OK;
    Decoder d;
    d.io = std::make_unique<IoCtx>();
    d.io->src = &src;
    d.h.reset(mpg123_new(nullptr, &err));
    if (!d.h) throw Error(mpgError(nullptr, err));
    mpg123_handle* h = d.h.get();
    // Tags are skipped unparsed: their declared size could be anything, and
    // tag reading is done elsewhere. The daemon's log is not the library's.
    mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_SKIP_ID3V2 | MPG123_FORCE_STEREO, 0.);
    mpg123_format_none(h);
    const long* rates = nullptr;
    size_t nrates = 0;
    mpg123_rates(&rates, &nrates);
    for (size_t i = 0; i < nrates; ++i) mpg123_format(h, rates[i], MPG123_STEREO, MPG123_ENC_SIGNED_16);

    if ((err = mpg123_replace_reader_handle(h, ioRead, ioSeek, nullptr)) != MPG123_OK) throw Error(mpgError(h, err));
    if ((err = mpg123_open_handle(h, d.io.get())) != MPG123_OK)
        throw Error(d.io->failure.failed() ? d.io->failure.message() : mpgError(h, err));
    int channels = 0, enc = 0;
    err = mpg123_getformat(h, &d.rate, &channels, &enc);
    if (d.io->failure.failed()) throw Error(d.io->failure.message());
    // The decoder reports the end of the file when it found no frame at all.
    if (err == MPG123_DONE) throw Error("mp3: no MPEG audio frames found");
    if (err != MPG123_OK) throw Error(mpgError(h, err));
    if (d.rate <= 0) throw Error("mp3: no sample rate");
    err = mpg123_scan(h);
    if (d.io->failure.failed()) throw Error(d.io->failure.message());
    if (err != MPG123_OK) throw Error(mpgError(h, err));
    const off_t len = mpg123_length(h);
    d.totalBytes = len > 0 ? static_cast<int64_t>(len) * 4 : 0;
    return d;
}

class mp3Reader : public audioReader {
public:
    mp3Reader(ByteSource& f, Decoder d) : f_(f), dec_(std::move(d)) {}

    int Bitrate() const override {
        const int64_t size = f_.size();
        if (size < 0) return 0;
        const double seconds = DurationMs() / 1000.0;
        if (seconds < 0.1) return 0;
        return static_cast<int>(static_cast<double>(size) * 8 / seconds / 1000);
    }
    int Channels() const override { return 2; }
    int DurationMs() const override {
        return static_cast<int>(std::min<int64_t>(dec_.totalBytes * 1000 / dec_.rate / 4, INT_MAX));
    }
    ReadResult Read(uint8_t* buf, size_t len) override {
        for (;;) {
            size_t done = 0;
            const int err = mpg123_read(dec_.h.get(), buf, len, &done);
            if (err == MPG123_OK) return {done, Status::ok()};
            if (dec_.io->failure.failed()) return {done, Status::error(dec_.io->failure.message())};
            if (err == MPG123_DONE) return {done, Status::eof()};
            // The output format is fixed, so a format change only needs a retry.
            if (err == MPG123_NEW_FORMAT && done == 0) continue;
            if (err == MPG123_NEW_FORMAT) return {done, Status::ok()};
            return {done, Status::error(mpgError(dec_.h.get(), err))};
        }
    }
    int SampleRate() const override { return static_cast<int>(dec_.rate); }
    Status SeekMs(int64_t ms) override {
        ms = std::clamp<int64_t>(ms, 0, DurationMs());
        // The old decoder stays in charge when anything below fails; it must
        // then find the file where it left it.
        const int64_t resume = f_.tell();
        auto restore = [&](const std::string& msg) {
            try {
                f_.seek(resume);
            } catch (const std::exception&) {
            }
            return Status::error(msg);
        };
        Decoder nd;
        try {
            f_.seek(0);
            nd = openDecoder(f_);
        } catch (const std::exception& e) {
            return restore(e.what());
        }
        int64_t pos = ms * nd.rate * 4 / 1000;
        pos = pos / 4 * 4;
        pos = std::min(pos, nd.totalBytes);
        if (pos > 0) {
            const off_t r = mpg123_seek(nd.h.get(), static_cast<off_t>(pos / 4), SEEK_SET);
            if (r < 0)
                return restore(nd.io->failure.failed() ? nd.io->failure.message()
                                                       : mpgError(nd.h.get(), static_cast<int>(r)));
        }
        // The old handle closes before the I/O context it reads through goes.
        Decoder old = std::exchange(dec_, std::move(nd));
        return Status::ok();
    }

private:
    ByteSource& f_;
    Decoder dec_;
};

} // namespace

std::unique_ptr<audioReader> newMP3Reader(ByteSource& src) {
    return std::make_unique<mp3Reader>(src, openDecoder(src));
}

} // namespace velmo::decode
