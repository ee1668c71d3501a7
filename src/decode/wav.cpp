// RIFF/WAVE reader: 16-bit linear PCM passed through as stored, 8-bit G.711
// (A-law, µ-law) expanded to 16-bit on the fly.
#include "core/error.h"
#include "decode/readers.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace velmo::decode {
namespace {

// Walks the chunks of a RIFF file until the data chunk, then returns a reader whose output is
// 16-bit little-endian samples. parseWAV remembers the last fmt chunk and needs it before the data
// chunk, because it returns at the data chunk and reads nothing after it. The reader pulls bytes
// through a chunkSource, which enforces the chunk's end, and sends them through a g711Decoder when
// the samples are A-law or µ-law. All of them share one ByteSource and its current position, so
// the source must outlive the reader and nothing else should move it between reads.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift: a plain p[3] << 24 would be done in int and could reach
// the sign bit.
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// A fmt chunk is 16 bytes, 18 or 40 with the usual extensions; anything this
// large is a damaged size field, not a format description.
constexpr uint32_t kMaxFmtChunk = 64 * 1024;

// Size fields that recorders leave behind when they never fix the header.
constexpr uint32_t kUnknownSize = 0xFFFFFFFF;

// µ-law bytes are stored inverted, so exponent and mantissa come from the complement while the
// sign is tested on the original byte. 0xFF gives (0 + 132) - 132 = 0; 0x00 gives exponent 7,
// mantissa 15, (252 << 7) - 132 = 32124, returned as -32124.
int16_t ulawToLinear(uint8_t b) {
    const uint8_t u = static_cast<uint8_t>(~b);
    const int exponent = (u >> 4) & 7;
    const int mantissa = u & 0x0F;
    const int magnitude = ((mantissa * 8 + 132) << exponent) - 132;
    return static_cast<int16_t>((b & 0x80) ? magnitude : -magnitude);
}

// The XOR with 0x55 undoes the inversion of alternate bits and leaves bit 7 alone, so the sign can
// be read from b; a set bit means positive. 0xD5 becomes 0x80: segment 0, mantissa 0, result 8.
// 0xAA becomes 0xFF: segment 7, mantissa 15, result 504 << 6 = 32256.
int16_t alawToLinear(uint8_t b) {
    const uint8_t a = b ^ 0x55;
    const int segment = (a >> 4) & 7;
    const int mantissa = a & 0x0F;
    int t;
    if (segment == 0)
        t = mantissa * 16 + 8;
    else if (segment == 1)
        t = mantissa * 16 + 264;
    else
        t = (mantissa * 16 + 264) << (segment - 1);
    return static_cast<int16_t>((b & 0x80) ? t : -t);
}

// The data chunk as a byte stream: reads stop at the chunk's end when its size
// is trustworthy (limit >= 0), else at the end of the file.
class chunkSource {
public:
    chunkSource(ByteSource& f, int64_t start, int64_t limit) : f_(f), start_(start), limit_(limit) {}

    // Returns 0 only at the end of the chunk (or file). Throws on I/O errors.
    size_t read(uint8_t* buf, size_t n) {
        if (limit_ >= 0) {
            // Computed from the file's own position rather than a running count, so a seek made
            // through file() needs no update here.
            const int64_t left = start_ + limit_ - f_.tell();
            if (left <= 0) return 0;
            if (static_cast<uint64_t>(left) < n) n = static_cast<size_t>(left);
        }
        return f_.read(buf, n);
    }
    ByteSource& file() { return f_; }

private:
    ByteSource& f_;
    int64_t start_;
    int64_t limit_;
};

// Turns each stored byte into one two-byte sample. No decoded data is kept between calls, so a
// seek has nothing to flush.
class g711Decoder {
public:
    g711Decoder(chunkSource& src, bool ulaw) : src_(src), ulaw_(ulaw) {}

    ReadResult Read(uint8_t* buf, size_t len) {
        if (len < 2) return {0, Status::ok()};
        // One input byte fills two output bytes; with an odd len the last byte of buf stays
        // untouched.
        const size_t n = len / 2;
        if (tmp_.size() < n) tmp_.assign(n, 0);
        size_t got = 0;
        bool atEnd = false;
        Status st;
        try {
            // A short read is not the end of the data, so the loop goes on until the request is
            // filled or a read returns 0.
            while (got < n) {
                const size_t r = src_.read(tmp_.data() + got, n - got);
                if (r == 0) {
                    atEnd = true;
                    break;
                }
                got += r;
            }
        } catch (const std::exception& e) {
            st = Status::error(e.what());
        }
        // Runs even after a read error, so samples fetched before the failure are delivered
        // together with the error status.
        for (size_t i = 0; i < got; ++i) {
            const uint16_t v = static_cast<uint16_t>(ulaw_ ? ulawToLinear(tmp_[i]) : alawToLinear(tmp_[i]));
            buf[2 * i] = static_cast<uint8_t>(v & 0xFF);
            buf[2 * i + 1] = static_cast<uint8_t>(v >> 8);
        }
        if (!st.isOk()) return {2 * got, st};
        // If the end is met after some samples, they go out with an ok status and the next call
        // reports eof.
        if (atEnd && got == 0) return {0, Status::eof()};
        return {2 * got, Status::ok()};
    }

private:
    chunkSource& src_;
    bool ulaw_;
    std::vector<uint8_t> tmp_;
};

class wavReader : public audioReader {
public:
    wavReader(ByteSource& f, int sampleRate, int channels, int64_t dataSize, int64_t dataOffset, bool bounded,
              bool g711, bool g711Ulaw)
        : data_(f, dataOffset, bounded ? dataSize : -1),
          sampleRate_(sampleRate),
          channels_(channels),
          dataSize_(dataSize),
          dataOffset_(dataOffset),
          g711_(g711),
          g711Ulaw_(g711Ulaw) {
        // The decoder keeps a reference to data_, so this object must stay at the address where it
        // was built.
        if (g711_) dec_ = std::make_unique<g711Decoder>(data_, g711Ulaw_);
    }

    int Bitrate() const override {
        const int64_t bits = g711_ ? 8 : 16;
        return static_cast<int>(std::min<int64_t>(bits * sampleRate_ * channels_ / 1000, INT_MAX));
    }
    int Channels() const override { return channels_; }
    int DurationMs() const override {
        const int64_t perSecond = bytesPerFrame() * static_cast<int64_t>(sampleRate_);
        if (dataSize_ <= 0 || perSecond <= 0) return 0;
        return static_cast<int>(std::min<int64_t>(dataSize_ * 1000 / perSecond, INT_MAX));
    }
    ReadResult Read(uint8_t* buf, size_t len) override {
        if (dec_) return dec_->Read(buf, len);
        try {
            const size_t n = data_.read(buf, len);
            if (n == 0 && len > 0) return {0, Status::eof()};
            return {n, Status::ok()};
        } catch (const std::exception& e) {
            return {0, Status::error(e.what())};
        }
    }
    int SampleRate() const override { return sampleRate_; }
    Status SeekMs(int64_t ms) override {
        if (ms < 0) ms = 0;
        const int64_t bpf = bytesPerFrame();
        int64_t offset = 0;
        if (bpf > 0) offset = seekOffset(ms, bpf);
        try {
            data_.file().seek(dataOffset_ + offset);
        } catch (const std::exception& e) {
            return Status::error(e.what());
        }
        return Status::ok();
    }

private:
    int64_t bytesPerFrame() const { return (g711_ ? 1 : 2) * static_cast<int64_t>(channels_); }

    // Byte offset into the data of the frame at `ms`, clamped to the data's
    // end. ms * bytes-per-second is split at whole seconds so that the
    // result is exact wherever it fits in 64 bits; where it does not, the
    // position lies past any end and the clamp applies.
    int64_t seekOffset(int64_t ms, int64_t bpf) const {
        const int64_t cap = dataSize_ >= 0 ? dataSize_ : INT64_MAX - dataOffset_;
        const int64_t perSecond = bpf * sampleRate_;  // < 2^48: 65535 channels of 16 bits at INT_MAX Hz
        int64_t whole = 0, off = 0;
        if (__builtin_mul_overflow(ms / 1000, perSecond, &whole) ||
            __builtin_add_overflow(whole, ms % 1000 * perSecond / 1000, &off))
            return cap;
        off = off / bpf * bpf;
        return std::min(off, cap);
    }

    chunkSource data_;
    std::unique_ptr<g711Decoder> dec_;
    int sampleRate_;
    int channels_;
    int64_t dataSize_;  // bytes of sample data; -1 when unknown
    int64_t dataOffset_;
    bool g711_;
    bool g711Ulaw_;
};

} // namespace

std::unique_ptr<audioReader> parseWAV(ByteSource& src) {
    uint8_t hdr[12];
    src.readFull(hdr, sizeof hdr);
    if (std::memcmp(hdr, "RIFF", 4) != 0 || std::memcmp(hdr + 8, "WAVE", 4) != 0) throw Error("not a WAV file");

    unsigned format = 0;
    int channels = 0;
    uint32_t sampleRate = 0;
    unsigned bits = 0;
    for (;;) {
        uint8_t ch[8];
        src.readFull(ch, sizeof ch);
        const uint32_t size = le32(ch + 4);
        // Chunks are aligned to two bytes: an odd-sized one is followed by a pad byte that its
        // size field does not count.
        const uint32_t pad = size & 1;

        if (std::memcmp(ch, "fmt ", 4) == 0) {
            if (size < 16) throw Error("fmt chunk too short (" + std::to_string(size) + " bytes)");
            if (size > kMaxFmtChunk) throw Error("fmt chunk too large (" + std::to_string(size) + " bytes)");
            uint8_t fmt[16];
            src.readFull(fmt, sizeof fmt);
            // Skips any extension after the 16 bytes read; an 18-byte chunk moves on by 2. The
            // minimum check above keeps size - 16 from wrapping.
            src.seek(src.tell() + (size - 16) + pad);
            format = le16(fmt);
            if (format != 1 && format != 6 && format != 7)
                throw Error("unsupported WAV encoding (format " + std::to_string(format) + ")");
            channels = le16(fmt + 2);
            sampleRate = le32(fmt + 4);
            bits = le16(fmt + 14);
            // A rate beyond what any interface here can carry is a damaged field.
            if (sampleRate > static_cast<uint32_t>(INT_MAX))
                throw Error("invalid sample rate " + std::to_string(sampleRate));
            continue;
        }
        if (std::memcmp(ch, "data", 4) == 0) {
            // A zero rate doubles as the mark that no fmt chunk has been seen, so a fmt chunk
            // stating 0 Hz ends here too.
            if (sampleRate == 0) throw Error("data chunk before fmt chunk");
            const int64_t dataOffset = src.tell();
            // Trust the stated size when it is plausible; otherwise (a header
            // that was never fixed) the samples run to the end of the file.
            const int64_t fileSize = src.size();
            int64_t dataSize = size;
            bool bounded = true;
            // With data at offset 44 and a stated size of 1000, a 1044-byte file is bounded; a
            // 900-byte one is not, and dataSize becomes 856.
            if (size == 0 || size == kUnknownSize || (fileSize >= 0 && dataOffset + size > fileSize)) {
                bounded = false;
                dataSize = fileSize >= 0 ? std::max<int64_t>(fileSize - dataOffset, 0) : -1;
            }
            if (format == 6 || format == 7)
                return std::make_unique<wavReader>(src, static_cast<int>(sampleRate), channels, dataSize, dataOffset,
                                                   bounded, true, format == 7);
            // Checked for PCM only; the G.711 formats have returned by now, whatever their bits
            // field says.
            if (bits != 16)
                throw Error("unsupported bit depth " + std::to_string(bits) + " (only 16-bit PCM)");
            return std::make_unique<wavReader>(src, static_cast<int>(sampleRate), channels, dataSize, dataOffset,
                                               bounded, false, false);
        }
        src.seek(src.tell() + size + pad);
    }
}

} // namespace velmo::decode
