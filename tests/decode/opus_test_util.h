#pragma once
// Helpers for the Ogg Opus and WebM tests: an independent look at Ogg pages
// (granules, lacing, packets), an Ogg page writer and a minimal EBML writer
// for building damaged or unusual containers around real Opus packets.
#include "decode/audio_reader.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace velmo::testutil {

using Bytes = std::vector<uint8_t>;

inline std::string opusFixture(const std::string& name) { return fixturePath("opus/" + name); }

// Index in `full` (in frames) where `part` fits best among the candidates:
// a seek resumes on a page boundary with a decoder that has no history, so
// the first milliseconds differ and only the later part is compared.
inline size_t bestFrameOffset(const std::vector<int16_t>& full, const std::vector<int16_t>& part,
                       const std::vector<size_t>& candidates) {
    size_t best = SIZE_MAX;
    double bestErr = 1e300;
    const size_t from = 2 * 9600, to = 2 * 19200;  // 200..400 ms after landing
    for (size_t c : candidates) {
        if (2 * c + to > full.size() || to > part.size()) continue;
        double err = 0;
        for (size_t i = from; i < to; ++i) err += std::abs(full[2 * c + i] - part[i]);
        if (err < bestErr) {
            bestErr = err;
            best = c;
        }
    }
    return best;
}

// --- Ogg ---

inline uint32_t oggCrc(const uint8_t* p, size_t n) {
    static const auto table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ p[i]) & 0xFF];
    return crc;
}

struct OggPage {
    size_t offset = 0;  // of the capture pattern
    size_t size = 0;    // header + body
    uint8_t flags = 0;  // 1 continued, 2 first, 4 last
    int64_t granule = 0;
    uint32_t seq = 0;
    Bytes lacing;
};

// Pages of a well-formed file, in order.
inline std::vector<OggPage> oggPages(const Bytes& b) {
    std::vector<OggPage> pages;
    size_t at = 0;
    while (at + 27 <= b.size() && std::memcmp(&b[at], "OggS", 4) == 0) {
        OggPage p;
        p.offset = at;
        p.flags = b[at + 5];
        uint64_t g = 0;
        for (int i = 7; i >= 0; --i) g = (g << 8) | b[at + 6 + i];
        p.granule = static_cast<int64_t>(g);
        p.seq = b[at + 18] | (b[at + 19] << 8) | (b[at + 20] << 16) | (uint32_t(b[at + 21]) << 24);
        const size_t nseg = b[at + 26];
        p.lacing.assign(b.begin() + at + 27, b.begin() + at + 27 + nseg);
        size_t body = 0;
        for (uint8_t l : p.lacing) body += l;
        p.size = 27 + nseg + body;
        pages.push_back(p);
        at += p.size;
    }
    return pages;
}

// Packets of a well-formed single-stream file, headers included, in order.
inline std::vector<Bytes> oggPackets(const Bytes& b) {
    std::vector<Bytes> packets;
    Bytes cur;
    for (const OggPage& p : oggPages(b)) {
        size_t at = p.offset + 27 + p.lacing.size();
        for (uint8_t l : p.lacing) {
            cur.insert(cur.end(), b.begin() + at, b.begin() + at + l);
            at += l;
            if (l < 255) {
                packets.push_back(cur);
                cur.clear();
            }
        }
    }
    return packets;
}

// Pre-skip from the OpusHead packet on the first page.
inline int oggPreSkip(const Bytes& b) { return b.size() > 39 ? b[38] | (b[39] << 8) : -1; }

// Recomputes the checksum of the page at `offset` after an edit.
inline void oggFixCrc(Bytes& b, const OggPage& p) {
    std::memset(&b[p.offset + 22], 0, 4);
    const uint32_t crc = oggCrc(&b[p.offset], p.size);
    for (int i = 0; i < 4; ++i) b[p.offset + 22 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

// Writes a packet sequence as pages: each page takes at most `perPage`
// packets (a packet larger than one page continues on the next ones). Audio
// pages carry granule positions of 960 samples per packet.
class OggWriter {
public:
    void page(const Bytes& lacing, const Bytes& body, uint8_t flags, int64_t granule) {
        Bytes h = {'O', 'g', 'g', 'S', 0, flags};
        for (int i = 0; i < 8; ++i) h.push_back(static_cast<uint8_t>(static_cast<uint64_t>(granule) >> (8 * i)));
        for (uint32_t v : {serial_, seq_++})
            for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(v >> (8 * i)));
        h.insert(h.end(), {0, 0, 0, 0, static_cast<uint8_t>(lacing.size())});
        h.insert(h.end(), lacing.begin(), lacing.end());
        h.insert(h.end(), body.begin(), body.end());
        const uint32_t crc = oggCrc(h.data(), h.size());
        for (int i = 0; i < 4; ++i) h[22 + i] = static_cast<uint8_t>(crc >> (8 * i));
        out.insert(out.end(), h.begin(), h.end());
    }

    // One packet that may span several pages.
    void packet(const Bytes& pkt, uint8_t firstFlags, int64_t granule) {
        size_t at = 0;
        bool first = true;
        for (;;) {
            Bytes lacing, body;
            while (lacing.size() < 255) {
                const size_t n = std::min<size_t>(255, pkt.size() - at);
                lacing.push_back(static_cast<uint8_t>(n));
                body.insert(body.end(), pkt.begin() + at, pkt.begin() + at + n);
                at += n;
                if (n < 255) break;
            }
            const bool done = lacing.back() < 255;
            page(lacing, body, static_cast<uint8_t>((first ? firstFlags : 1)), done ? granule : -1);
            first = false;
            if (done) return;
        }
    }

    void audio(const std::vector<Bytes>& pkts, size_t perPage, int64_t& granule) {
        for (size_t i = 0; i < pkts.size(); i += perPage) {
            Bytes lacing, body;
            for (size_t k = i; k < std::min(pkts.size(), i + perPage); ++k) {
                size_t n = pkts[k].size();
                while (n >= 255) {
                    lacing.push_back(255);
                    n -= 255;
                }
                lacing.push_back(static_cast<uint8_t>(n));
                body.insert(body.end(), pkts[k].begin(), pkts[k].end());
                granule += 960;
            }
            page(lacing, body, i + perPage >= pkts.size() ? 4 : 0, granule);
        }
    }

    Bytes out;

private:
    uint32_t serial_ = 0x1234;
    uint32_t seq_ = 0;
};

// --- EBML ---

inline void putBE(Bytes& b, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline Bytes ebmlId(uint32_t id) {
    Bytes b;
    putBE(b, id, id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1);
    return b;
}

// Element with an 8-byte size field, or the unknown-size marker.
inline Bytes ebml(uint32_t id, const Bytes& payload, bool unknownSize = false) {
    Bytes b = ebmlId(id);
    b.push_back(0x01);
    putBE(b, unknownSize ? 0xFFFFFFFFFFFFFFull : payload.size(), 7);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
inline Bytes ebmlUint(uint32_t id, uint64_t v) {
    Bytes p;
    putBE(p, v, 8);
    return ebml(id, p);
}
inline Bytes ebmlFloat(uint32_t id, double v) {
    uint64_t raw;
    std::memcpy(&raw, &v, 8);
    Bytes p;
    putBE(p, raw, 8);
    return ebml(id, p);
}
inline Bytes ebmlString(uint32_t id, const std::string& s) { return ebml(id, Bytes(s.begin(), s.end())); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Block payload: track 1, relative time, flags, then the frame data.
inline Bytes blockBody(int16_t rel, uint8_t flags, const Bytes& data, uint8_t track = 1) {
    Bytes b = {static_cast<uint8_t>(0x80 | track), static_cast<uint8_t>(rel >> 8), static_cast<uint8_t>(rel & 0xFF),
               flags};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

inline Bytes opusTrackEntry(uint64_t number, uint64_t channels, double rate, const std::string& codec = "A_OPUS") {
    return ebml(0xAE, cat({ebmlUint(0xD7, number), ebmlUint(0x83, 2), ebmlString(0x86, codec),
                           ebml(0xE1, cat({ebmlUint(0x9F, channels), ebmlFloat(0xB5, rate)}))}));
}

inline Bytes ebmlHeader() { return ebml(0x1A45DFA3, ebmlString(0x4282, "webm")); }

} // namespace velmo::testutil
