// WebM Opus demuxer: a small streaming walker over the EBML element tree that
// decodes the selected Opus track block by block. It knows only what
// audio-only WebM needs (Segment, Info, Tracks, Cluster, SimpleBlock,
// BlockGroup) and has no index: a seek re-reads the file from its start.
#include "core/error.h"
#include "decode/pcm.h"
#include "decode/readers.h"

#include <opus.h>

#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::decode {
namespace {

// Element IDs with their length-marker bits, as they appear in the file.
constexpr uint32_t kIdSegment = 0x18538067;
constexpr uint32_t kIdInfo = 0x1549A966;
constexpr uint32_t kIdTimestampScale = 0x2AD7B1;
constexpr uint32_t kIdDuration = 0x4489;
constexpr uint32_t kIdTracks = 0x1654AE6B;
constexpr uint32_t kIdTrackEntry = 0xAE;
constexpr uint32_t kIdTrackType = 0x83;
constexpr uint32_t kIdCodecID = 0x86;
constexpr uint32_t kIdTrackNumber = 0xD7;
constexpr uint32_t kIdAudio = 0xE1;
constexpr uint32_t kIdChannels = 0x9F;
constexpr uint32_t kIdCluster = 0x1F43B675;
constexpr uint32_t kIdTimestamp = 0xE7;
constexpr uint32_t kIdSimpleBlock = 0xA3;
constexpr uint32_t kIdBlockGroup = 0xA0;
constexpr uint32_t kIdBlock = 0xA1;

constexpr int64_t kUnknownSize = -1;
constexpr int kMaxFrameSamples = 5760;  // 120 ms at 48 kHz
// Opus in WebM is decoded at 48 kHz whatever SamplingFrequency says: that
// field records the rate of the source before encoding (mkvmerge copies
// 44100 from an Ogg Opus header), which the decoder may not even offer.
constexpr int kOpusRate = 48000;
// Largest element read whole into memory. Real Info, Tracks and audio blocks
// are a few kilobytes; a damaged size field beyond this fails the open or
// ends the stream instead of allocating whatever it claims.
constexpr int64_t kMaxWholeElement = 16 << 20;

// The file ended inside or before an element.
class EndOfFile : public Error {
public:
    using Error::Error;
};
// An element too large to read whole: treated like a damaged end of file.
class ElementTooLarge : public Error {
public:
    using Error::Error;
};

struct Elem {
    uint32_t id = 0;
    int64_t size = kUnknownSize;
    int64_t dataStart = 0;
};

// Length in bytes (1..8) of a variable-size integer from its first byte.
int vintLength(uint8_t first) { return std::countl_zero(first) + 1; }

uint64_t readUint(std::string_view b) {
    uint64_t v = 0;
    for (unsigned char c : b) v = (v << 8) | c;
    return v;
}

double readFloat(std::string_view b) {
    uint64_t raw = readUint(b);
    if (b.size() == 4) return static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(raw)));
    if (b.size() == 8) return std::bit_cast<double>(raw);
    return 0;
}

// webmBR: reads children of an element already in memory. Any malformed
// child ends the walk of that buffer.
class webmBR {
public:
    explicit webmBR(std::string_view b) : b_(b) {}

    size_t remaining() const { return b_.size() - pos_; }
    std::string_view rest() const { return b_.substr(pos_); }
    bool readByte(uint8_t& v) {
        if (pos_ >= b_.size()) return false;
        v = static_cast<uint8_t>(b_[pos_++]);
        return true;
    }

    // Variable-size integer with its length marker removed; `len` receives
    // its byte length.
    bool readVint(uint64_t& v, int* len = nullptr) {
        uint8_t first = 0;
        if (!readByte(first) || first == 0) return false;
        const int n = vintLength(first);
        if (remaining() < static_cast<size_t>(n - 1)) return false;
        v = first & (0xFFu >> n);
        for (int i = 1; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(b_[pos_++]);
        if (len) *len = n;
        return true;
    }

    // Next child: its ID and its data, cut at the end of this buffer when its
    // size runs past it (or is unknown).
    bool child(uint32_t& id, std::string_view& data) {
        uint8_t first = 0;
        if (!readByte(first) || first == 0) return false;
        const int n = vintLength(first);
        if (remaining() < static_cast<size_t>(n - 1)) return false;
        uint64_t raw = first;
        for (int i = 1; i < n; ++i) raw = (raw << 8) | static_cast<uint8_t>(b_[pos_++]);
        id = static_cast<uint32_t>(raw);
        uint64_t size = 0;
        int sl = 0;
        if (!readVint(size, &sl)) return false;
        const bool unknown = size == (uint64_t{1} << (7 * sl)) - 1;
        const size_t take = unknown || size > remaining() ? remaining() : static_cast<size_t>(size);
        data = b_.substr(pos_, take);
        pos_ += take;
        return true;
    }

private:
    std::string_view b_;
    size_t pos_ = 0;
};

struct DecoderDeleter {
    void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};
using DecoderPtr = std::unique_ptr<OpusDecoder, DecoderDeleter>;

DecoderPtr makeDecoder(int channels, std::string& err) {
    int e = OPUS_OK;
    OpusDecoder* d = opus_decoder_create(kOpusRate, channels, &e);
    if (e != OPUS_OK || d == nullptr) {
        err = std::string("opus: ") + opus_strerror(e);
        return nullptr;
    }
    return DecoderPtr(d);
}

class webmReader final : public audioReader {
public:
    explicit webmReader(ByteSource& src) : f_(src) { parseHeader(); }

    int Bitrate() const override { return 0; }
    int Channels() const override { return 2; }
    int DurationMs() const override { return dur_; }
    int SampleRate() const override { return kOpusRate; }

    ReadResult Read(uint8_t* buf, size_t len) override {
        // Samples are written only while at least four bytes remain.
        const size_t room = len >= 4 ? (len - 2) / 2 : 0;
        if (room > 0 && deferred_.isError()) {
            Status st = std::move(deferred_);
            deferred_ = Status::ok();
            return {0, st};
        }
        size_t written = 0;
        while (written < room) {
            if (pendPos_ == pending_.size()) {
                Status st = nextBlock();
                if (!st.isOk()) {
                    if (written == 0) return {0, st};
                    // The samples go out now and the error with the next
                    // call, so a damaged element is never read past.
                    if (st.isError()) deferred_ = st;
                    break;
                }
                continue;
            }
            const size_t n = std::min(room - written, pending_.size() - pendPos_);
            putSamplesLE(buf + 2 * written, pending_.data() + pendPos_, n);
            written += n;
            pendPos_ += n;
        }
        return {written * 2, Status::ok()};
    }

    Status SeekMs(int64_t ms) override {
        try {
            f_.seek(0);
        } catch (const std::exception& e) {
            return Status::error(e.what());
        }
        std::string err;
        DecoderPtr dec = makeDecoder(ch_, err);
        if (!dec) return Status::error(err);
        dec_ = std::move(dec);
        clearPending();
        deferred_ = Status::ok();
        clusterTime_ = blockTimeNs_ = seekUntilNs_ = 0;
        phase_ = 0;
        segEnd_ = clusterEnd_ = kUnknownSize;
        try {
            parseHeader();
        } catch (const std::exception& e) {
            return Status::error(e.what());
        }
        if (ms > 0) {
            // Blocks before the target are parsed but not decoded, so the
            // decoder starts fresh at the landing block. Compared in the
            // file's own units: with a sample-precise scale a block stamped
            // 9999.99 ms lies before a target of 10000 ms.
            const int64_t target = ms > std::numeric_limits<int64_t>::max() / 1000000
                                       ? std::numeric_limits<int64_t>::max()
                                       : ms * 1000000;
            seekUntilNs_ = target;
            while (blockTimeNs_ < target) {
                if (!nextBlock().isOk()) break;
                if (blockTimeNs_ < target) clearPending();
            }
            seekUntilNs_ = 0;
        }
        return Status::ok();
    }

private:
    // --- reading elements from the file ---

    // One byte, or -1 at the end of the file.
    int readByte() {
        uint8_t b = 0;
        return f_.read(&b, 1) == 1 ? b : -1;
    }

    int peekByte() {
        const int64_t at = f_.tell();
        const int b = readByte();
        if (b >= 0) f_.seek(at);
        return b;
    }

    // ID and size of the next element; the file is left at its data.
    Elem readElem() {
        Elem e;
        int b = readByte();
        if (b < 0) throw EndOfFile("EOF");
        if (b == 0) throw Error("webm: invalid element ID");
        int n = vintLength(static_cast<uint8_t>(b));
        uint64_t id = static_cast<uint8_t>(b);
        for (int i = 1; i < n; ++i) {
            b = readByte();
            if (b < 0) throw EndOfFile("EOF");
            id = (id << 8) | static_cast<uint8_t>(b);
        }
        e.id = static_cast<uint32_t>(id);

        b = readByte();
        if (b < 0) throw EndOfFile("EOF");
        if (b == 0) throw Error("webm: invalid size VINT");
        n = vintLength(static_cast<uint8_t>(b));
        uint64_t size = static_cast<uint8_t>(b) & (0xFFu >> n);
        for (int i = 1; i < n; ++i) {
            b = readByte();
            if (b < 0) throw EndOfFile("EOF");
            size = (size << 8) | static_cast<uint8_t>(b);
        }
        e.size = size == (uint64_t{1} << (7 * n)) - 1 ? kUnknownSize : static_cast<int64_t>(size);
        e.dataStart = f_.tell();
        return e;
    }

    // An element's data, read whole.
    std::string readN(const Elem& e) {
        if (e.size == kUnknownSize) throw Error("webm: readN on unknown-size element");
        if (e.size > kMaxWholeElement) throw ElementTooLarge("webm: element too large");
        const int64_t total = f_.size();
        if (total >= 0 && e.size > total - f_.tell()) throw EndOfFile("unexpected EOF");
        std::string data(static_cast<size_t>(e.size), '\0');
        size_t got = 0;
        while (got < data.size()) {
            const size_t r = f_.read(data.data() + got, data.size() - got);
            if (r == 0) throw EndOfFile("unexpected EOF");
            got += r;
        }
        return data;
    }

    // Skips a known-size element; an unknown-size one is entered, so its
    // children are read as if they stood at its parent's level.
    void skipOrEnter(const Elem& e) {
        if (e.size == kUnknownSize) return;
        int64_t to = e.dataStart + e.size;
        const int64_t total = f_.size();
        if (total >= 0 && to > total) to = total;
        f_.seek(to);
    }

    // --- header ---

    // Walks top-level elements up to the Segment's data; the EBML header and
    // anything else before it are skipped (the document type is not checked).
    void scanToSegment() {
        for (;;) {
            const Elem e = readElem();
            if (e.id == kIdSegment) {
                segEnd_ = e.size == kUnknownSize ? kUnknownSize : e.dataStart + e.size;
                return;
            }
            skipOrEnter(e);
        }
    }

    void parseHeader() {
        scanToSegment();
        while (!dec_) {
            Elem e;
            try {
                e = readElem();
            } catch (const EndOfFile&) {
                throw Error(noTrackError("webm: no Tracks element found"));
            }
            switch (e.id) {
            case kIdInfo:
                parseInfo(readN(e));
                break;
            case kIdTracks:
                parseTracks(readN(e));
                break;
            case kIdCluster:
                // Blocks can only be told apart once the track is known.
                if (e.size == kUnknownSize) throw Error(noTrackError("webm: unknown-size Cluster before Tracks"));
                skipOrEnter(e);
                break;
            default:
                skipOrEnter(e);
            }
        }
        phase_ = 1;
    }

    // Why no track could be played: an Opus track the decoder refused says
    // more than the generic message.
    std::string noTrackError(const char* generic) const {
        return rejectedTrack_.empty() ? std::string(generic) : rejectedTrack_;
    }

    void parseInfo(std::string_view data) {
        uint64_t scale = 1000000;
        double duration = 0;
        webmBR br(data);
        uint32_t id = 0;
        std::string_view v;
        while (br.child(id, v)) {
            if (id == kIdTimestampScale) scale = readUint(v);
            else if (id == kIdDuration) duration = readFloat(v);
        }
        // Every timestamp of the file counts in this unit (nanoseconds per
        // tick): muxers pick one sample long, such as 20833 ns at 48 kHz.
        // 0 is no unit at all; the default stands then.
        if (scale > 0) timestampScale_ = scale;
        if (duration > 0 && scale > 0) {
            const double ms = duration * static_cast<double>(scale) / 1e6;
            // A value no int can hold is a damaged field: duration unknown.
            dur_ = ms < static_cast<double>(std::numeric_limits<int>::max()) ? static_cast<int>(ms) : 0;
        }
    }

    void parseTracks(std::string_view data) {
        webmBR br(data);
        uint32_t id = 0;
        std::string_view v;
        while (br.child(id, v)) {
            if (id == kIdTrackEntry) parseTrackEntry(v);
        }
    }

    // Takes an Opus audio track whose decoder can be created; a later
    // qualifying entry replaces an earlier one. SamplingFrequency is not
    // read (see kOpusRate).
    void parseTrackEntry(std::string_view data) {
        uint64_t type = 0, number = 0, channels = 0;
        std::string_view codec;
        webmBR br(data);
        uint32_t id = 0;
        std::string_view v;
        while (br.child(id, v)) {
            switch (id) {
            case kIdTrackType: type = readUint(v); break;
            case kIdCodecID: codec = v; break;
            case kIdTrackNumber: number = readUint(v); break;
            case kIdAudio: {
                webmBR ab(v);
                uint32_t aid = 0;
                std::string_view av;
                while (ab.child(aid, av)) {
                    if (aid == kIdChannels) channels = readUint(av);
                }
                break;
            }
            default: break;
            }
        }
        if (type != 2 || codec != "A_OPUS") return;
        if (channels == 0) channels = 2;
        // Out-of-range values become counts the decoder refuses.
        const int ch = channels > 255 ? -1 : static_cast<int>(channels);
        std::string err;
        DecoderPtr dec = makeDecoder(ch, err);
        if (!dec) {
            rejectedTrack_ = "webm: Opus track " + std::to_string(number) + " (" + std::to_string(channels) +
                             " channels): " + err;
            return;
        }
        audioTrack_ = number;
        ch_ = ch;
        dec_ = std::move(dec);
        pcmBuf_.assign(static_cast<size_t>(kMaxFrameSamples) * ch_, 0);
    }

    // --- demuxer phases ---

    // Runs the phases until pending holds samples; end of stream and read
    // errors come back as the status.
    Status nextBlock() {
        if (pendPos_ == pending_.size()) clearPending();
        try {
            while (pendPos_ == pending_.size()) {
                switch (phase_) {
                case 0:
                    scanToSegment();
                    phase_ = 1;
                    break;
                case 1: scanSegment(); break;
                case 2: scanCluster(); break;
                default: return Status::eof();
                }
            }
        } catch (const EndOfFile&) {
            phase_ = 3;
            return Status::eof();
        } catch (const ElementTooLarge&) {
            phase_ = 3;
            return Status::eof();
        } catch (const std::exception& e) {
            return Status::error(e.what());
        }
        return Status::ok();
    }

    void scanSegment() {
        if (segEnd_ != kUnknownSize && f_.tell() >= segEnd_) throw EndOfFile("EOF");
        const Elem e = readElem();
        switch (e.id) {
        case kIdTracks: parseTracks(readN(e)); break;
        case kIdInfo: parseInfo(readN(e)); break;  // after Tracks: still before any block
        case kIdCluster:
            clusterEnd_ = e.size == kUnknownSize ? kUnknownSize : e.dataStart + e.size;
            phase_ = 2;
            break;
        default: skipOrEnter(e);
        }
    }

    void scanCluster() {
        if (clusterEnd_ != kUnknownSize) {
            if (f_.tell() >= clusterEnd_) {
                phase_ = 1;
                return;
            }
        } else {
            const int b = peekByte();
            if (b < 0) throw EndOfFile("EOF");
            // First byte of a 4-byte ID: a top-level element such as the
            // next Cluster ends an unknown-size one.
            if (b >= 0x10 && b <= 0x1F) {
                phase_ = 1;
                return;
            }
        }
        const Elem e = readElem();
        switch (e.id) {
        case kIdTimestamp: clusterTime_ = static_cast<int64_t>(readUint(readN(e))); break;
        case kIdSimpleBlock: processBlock(readN(e)); break;
        case kIdBlockGroup: processBlockGroup(readN(e)); break;
        default: skipOrEnter(e);
        }
    }

    // --- blocks ---

    void processBlockGroup(std::string_view data) {
        webmBR br(data);
        uint32_t id = 0;
        std::string_view v;
        while (br.child(id, v)) {
            if (id == kIdBlock) processBlock(v);
        }
    }

    void processBlock(std::string_view data) {
        webmBR br(data);
        uint64_t track = 0;
        if (!br.readVint(track) || track != audioTrack_ || !dec_) return;
        if (br.remaining() < 3) return;
        uint8_t hi = 0, lo = 0, flags = 0;
        br.readByte(hi);
        br.readByte(lo);
        br.readByte(flags);
        const auto rel = static_cast<int16_t>((hi << 8) | lo);
        blockTimeNs_ = toNs(clusterTime_, rel);
        if (flags & 0x18) return;  // invisible or reserved
        if (seekUntilNs_ != 0 && blockTimeNs_ < seekUntilNs_) return;

        const int lacing = (flags >> 1) & 3;
        if (lacing == 0) {
            decodeOpus(br.rest());
            return;
        }
        std::vector<std::string_view> frames;
        if (!splitLaced(br, lacing, frames)) return;
        for (auto fr : frames) decodeOpus(fr);
    }

    // Splits a laced block into its frames (Xiph = 1, fixed-size = 2,
    // EBML = 3). False for inconsistent lace sizes: the block is dropped.
    static bool splitLaced(webmBR& br, int lacing, std::vector<std::string_view>& frames) {
        uint8_t count = 0;
        if (!br.readByte(count)) return false;
        const size_t n = size_t{count} + 1;
        std::vector<uint64_t> sizes;
        sizes.reserve(n);
        if (lacing == 1) {
            for (size_t i = 0; i + 1 < n; ++i) {
                uint64_t s = 0;
                uint8_t b = 0;
                do {
                    if (!br.readByte(b)) return false;
                    s += b;
                } while (b == 255);
                sizes.push_back(s);
            }
        } else if (lacing == 3) {
            uint64_t s = 0;
            if (n > 1) {
                if (!br.readVint(s)) return false;
                sizes.push_back(s);
            }
            for (size_t i = 1; i + 1 < n; ++i) {
                uint64_t raw = 0;
                int len = 0;
                if (!br.readVint(raw, &len)) return false;
                // Signed difference to the previous size, stored with a bias.
                const int64_t bias = (int64_t{1} << (7 * len - 1)) - 1;
                const int64_t next = static_cast<int64_t>(s) + (static_cast<int64_t>(raw) - bias);
                if (next < 0) return false;
                s = static_cast<uint64_t>(next);
                sizes.push_back(s);
            }
        } else {
            if (br.remaining() % n != 0) return false;
            sizes.assign(n - 1, br.remaining() / n);
        }
        std::string_view rest = br.rest();
        uint64_t used = 0;
        for (uint64_t s : sizes) {
            if (s > rest.size() - used) return false;
            frames.push_back(rest.substr(used, s));
            used += s;
        }
        frames.push_back(rest.substr(used));
        return true;
    }

    // A block's time in nanoseconds: (cluster + relative) ticks of the file's
    // scale. A damaged file's values saturate rather than wrap.
    // The scale is at least 1, so a tick count that overflows gives a time
    // that overflows the same way.
    int64_t toNs(int64_t cluster, int16_t rel) const {
        constexpr auto hi = std::numeric_limits<int64_t>::max(), lo = std::numeric_limits<int64_t>::min();
        int64_t ticks = 0, ns = 0;
        if (__builtin_add_overflow(cluster, int64_t{rel}, &ticks)) return rel < 0 ? lo : hi;
        if (__builtin_mul_overflow(ticks, timestampScale_, &ns)) return ticks < 0 ? lo : hi;
        return ns;
    }

    void decodeOpus(std::string_view pkt) {
        if (pkt.empty()) return;
        const int n = opus_decode(dec_.get(), reinterpret_cast<const unsigned char*>(pkt.data()),
                                  static_cast<opus_int32>(pkt.size()), pcmBuf_.data(), kMaxFrameSamples, 0);
        if (n <= 0) return;
        const size_t frames = static_cast<size_t>(n);
        if (ch_ == 1) {
            for (size_t i = 0; i < frames; ++i) {
                pending_.push_back(pcmBuf_[i]);
                pending_.push_back(pcmBuf_[i]);
            }
        } else {
            pending_.insert(pending_.end(), pcmBuf_.begin(), pcmBuf_.begin() + frames * 2);
        }
    }

    void clearPending() {
        pending_.clear();
        pendPos_ = 0;
    }

    ByteSource& f_;
    DecoderPtr dec_;
    int ch_ = 2;
    int dur_ = 0;
    uint64_t audioTrack_ = 0;
    std::string rejectedTrack_;  // why the last Opus track passed over was refused
    int phase_ = 0;
    int64_t segEnd_ = kUnknownSize;
    int64_t clusterEnd_ = kUnknownSize;
    uint64_t timestampScale_ = 1000000;  // ns per tick, from Info
    int64_t clusterTime_ = 0;            // ticks
    int64_t blockTimeNs_ = 0;
    int64_t seekUntilNs_ = 0;
    std::vector<int16_t> pending_;
    size_t pendPos_ = 0;
    std::vector<opus_int16> pcmBuf_;
    Status deferred_;  // read error held back while samples were handed out
};

} // namespace

std::unique_ptr<audioReader> newWebmReader(ByteSource& src) {
    return std::make_unique<webmReader>(src);
}

} // namespace velmo::decode
