// Ogg Opus reader: pulls whole pages from the file, decodes the Opus packets
// of each page at 48 kHz and hands out 16-bit stereo. Seeking re-reads the
// file from its start and skips pages by their granule positions.
#include "core/error.h"
#include "decode/pcm.h"
#include "decode/readers.h"

#include <ogg/ogg.h>
#include <opus.h>

#include <cstring>
#include <string>
#include <vector>

namespace velmo::decode {
namespace {

constexpr int kRate = 48000;
// Longest Opus packet duration: 120 ms at 48 kHz.
constexpr int kMaxFrameSamples = 5760;
// A packet still being assembled across pages is dropped beyond this size.
// Audio packets are far smaller (at most 48 frames of 1275 bytes per stream);
// only the comment header can legitimately grow (embedded cover art), and it
// is never decoded, so dropping it costs nothing while a stream of endless
// continuation pages can no longer exhaust memory.
constexpr long kMaxPacketBytes = 1 << 20;
constexpr size_t kReadChunk = 4096;

// Page reader over the file: libogg's sync layer finds and checksums pages,
// its stream layer reassembles packets that span pages.
class PageReader {
public:
    explicit PageReader(ByteSource& src) : src_(src) {
        ogg_sync_init(&sync_);
        ogg_stream_init(&stream_, 0);
    }
    ~PageReader() {
        ogg_sync_clear(&sync_);
        ogg_stream_clear(&stream_);
    }
    PageReader(const PageReader&) = delete;
    PageReader& operator=(const PageReader&) = delete;

    // Reads the identification page: it must begin a stream and carry an
    // OpusHead packet. Throws on anything else.
    void open(int& channels, int& preSkip) {
        ogg_page page;
        std::string err;
        if (!nextPage(page, err)) throw Error(err);
        if (!ogg_page_bos(&page)) throw Error("ogg: first page does not begin a stream");
        ogg_stream_reset_serialno(&stream_, ogg_page_serialno(&page));
        ogg_packet pkt;
        if (ogg_stream_pagein(&stream_, &page) != 0 || ogg_stream_packetout(&stream_, &pkt) != 1 ||
            pkt.bytes < 19 || std::memcmp(pkt.packet, "OpusHead", 8) != 0) {
            throw Error("ogg: missing OpusHead identification header");
        }
        channels = pkt.packet[9];
        preSkip = pkt.packet[10] | (pkt.packet[11] << 8);
    }

    // Next page of the file, checksum verified. False with a reason at the
    // end of the file, on a short page, a missing capture pattern or a
    // checksum mismatch.
    bool nextPage(ogg_page& page, std::string& err) {
        for (;;) {
            // The sync buffer holds unparsed bytes; a page must start exactly
            // at its head, since pages are read back to back.
            const bool capture = sync_.fill - sync_.returned >= 4 &&
                                 std::memcmp(sync_.data + sync_.returned, "OggS", 4) == 0;
            long r = ogg_sync_pageseek(&sync_, &page);
            if (r > 0) return true;
            if (r < 0) {
                err = capture ? "ogg: page checksum mismatch" : "ogg: missing capture pattern";
                return false;
            }
            char* buf = ogg_sync_buffer(&sync_, kReadChunk);
            if (buf == nullptr) {
                err = "ogg: out of memory";
                return false;
            }
            size_t n = 0;
            try {
                n = src_.read(buf, kReadChunk);
            } catch (const std::exception& e) {
                err = e.what();
                return false;
            }
            if (n == 0) {
                err = sync_.fill > sync_.returned ? "ogg: short page" : "ogg: unexpected end of file";
                return false;
            }
            ogg_sync_wrote(&sync_, static_cast<long>(n));
        }
    }

    // Feeds a page to the packet assembler; packetOut then yields the
    // packets that end on it.
    void pageIn(ogg_page& page) {
        if (ogg_stream_pagein(&stream_, &page) != 0) return;  // another logical stream
        if (stream_.body_fill - stream_.body_returned > kMaxPacketBytes) {
            // Forget the oversized partial packet; the stream layer then skips
            // its continuation on the following pages.
            ogg_stream_reset(&stream_);
        }
    }

    // 1 packet, 0 none left on this page. Gaps (pages skipped by a seek) are
    // passed over.
    bool packetOut(ogg_packet& pkt) {
        for (;;) {
            int r = ogg_stream_packetout(&stream_, &pkt);
            if (r == 1) return true;
            if (r == 0) return false;
        }
    }

private:
    ByteSource& src_;
    ogg_sync_state sync_{};
    ogg_stream_state stream_{};
};

struct DecoderDeleter {
    void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};
using DecoderPtr = std::unique_ptr<OpusDecoder, DecoderDeleter>;

DecoderPtr makeDecoder(int channels) {
    int err = OPUS_OK;
    OpusDecoder* d = opus_decoder_create(kRate, channels, &err);
    if (err != OPUS_OK || d == nullptr) {
        throw Error("opus: decoder for " + std::to_string(channels) + " channels: " + opus_strerror(err));
    }
    return DecoderPtr(d);
}

class opusReader final : public audioReader {
public:
    explicit opusReader(ByteSource& src) : f_(src) {
        auto ogg = std::make_unique<PageReader>(f_);
        int hdrCh = 0;
        ogg->open(hdrCh, preSkip_);
        ch_ = hdrCh == 0 ? 2 : hdrCh;
        dec_ = makeDecoder(ch_);
        ogg_ = std::move(ogg);
        pcmBuf_.resize(static_cast<size_t>(kMaxFrameSamples) * ch_);
    }

    int Bitrate() const override { return 0; }
    int Channels() const override { return 2; }
    int DurationMs() const override { return 0; }
    int SampleRate() const override { return kRate; }

    ReadResult Read(uint8_t* buf, size_t len) override {
        // Samples are written only while at least four bytes remain.
        const size_t room = len >= 4 ? (len - 2) / 2 : 0;
        size_t written = 0;
        while (written < room) {
            if (pendPos_ == pending_.size()) {
                pending_.clear();
                pendPos_ = 0;
                ogg_page page;
                if (!fetchPage(page) || page.header[26] == 0) {
                    ended_ = true;
                    if (written == 0) return {0, Status::eof()};
                    break;
                }
                decodePage(page);
                continue;
            }
            size_t n = std::min(room - written, pending_.size() - pendPos_);
            putSamplesLE(buf + 2 * written, pending_.data() + pendPos_, n);
            written += n;
            pendPos_ += n;
        }
        return {written * 2, Status::ok()};
    }

    Status SeekMs(int64_t ms) override {
        try {
            f_.seek(0);
            auto ogg = std::make_unique<PageReader>(f_);
            int hdrCh = 0;
            int preSkip = 0;
            ogg->open(hdrCh, preSkip);
            auto dec = makeDecoder(ch_);
            ogg_ = std::move(ogg);
            dec_ = std::move(dec);
            preSkip_ = preSkip;
        } catch (const std::exception& e) {
            return Status::error(e.what());
        }
        pending_.clear();
        pendPos_ = 0;
        ended_ = false;
        if (ms <= 0) return Status::ok();

        // Granule positions count 48 kHz samples including the pre-skip.
        const int64_t target = ms * kRate / 1000;
        ogg_page page;
        for (;;) {
            if (!fetchPage(page)) {
                // Target beyond the end: the next Read reports end of data.
                ended_ = true;
                return Status::ok();
            }
            const int64_t g = ogg_page_granulepos(&page);
            if (g != -1 && g > preSkip_ && g - preSkip_ >= target) break;
        }
        decodePage(page);
        return Status::ok();
    }

private:
    // Once a page fails the stream is over until the next seek, so a damaged
    // page in the middle cannot make playback resume somewhere later.
    bool fetchPage(ogg_page& page) {
        if (ended_) return false;
        std::string err;
        if (!ogg_->nextPage(page, err)) {
            ended_ = true;
            return false;
        }
        return true;
    }

    void decodePage(ogg_page& page) {
        ogg_->pageIn(page);
        ogg_packet pkt;
        while (ogg_->packetOut(pkt)) {
            if (pkt.bytes <= 0) continue;
            // Header packets carry no audio.
            if (pkt.bytes >= 8 && (std::memcmp(pkt.packet, "OpusTags", 8) == 0 ||
                                   std::memcmp(pkt.packet, "OpusHead", 8) == 0)) {
                continue;
            }
            const int n = opus_decode(dec_.get(), pkt.packet, static_cast<opus_int32>(pkt.bytes),
                                      pcmBuf_.data(), kMaxFrameSamples, 0);
            if (n <= 0) continue;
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
    }

    ByteSource& f_;
    std::unique_ptr<PageReader> ogg_;
    DecoderPtr dec_;
    int ch_ = 2;
    int preSkip_ = 0;
    std::vector<opus_int16> pcmBuf_;
    std::vector<int16_t> pending_;
    size_t pendPos_ = 0;
    bool ended_ = false;
};

} // namespace

std::unique_ptr<audioReader> newOggOpusReader(ByteSource& src) {
    return std::make_unique<opusReader>(src);
}

} // namespace velmo::decode
