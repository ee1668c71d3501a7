// WebM demuxer against ffmpeg's (and opusdec's) decodes of ffmpeg and
// mkvmerge files, plus containers built around real Opus packets to reach
// the unusual and damaged layouts.
#include "core/byte_source.h"
#include "core/error.h"
#include "decode/readers.h"
#include "opus_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>

namespace velmo::decode {
namespace {

using namespace velmo::testutil;

// Element IDs in the form they have in the file, with the length marker bits kept.
// withUnknownSizes compares them with IDs read without masking, so the marker must stay.
constexpr uint32_t kSegment = 0x18538067, kInfo = 0x1549A966, kTracks = 0x1654AE6B, kCluster = 0x1F43B675,
                   kTimestamp = 0xE7, kSimpleBlock = 0xA3, kBlockGroup = 0xA0, kBlock = 0xA1;

// Returns the message of the Error thrown on opening. "opened" equals none of the messages the
// tests expect, so an accepted file fails the comparison.
std::string openError(const Bytes& b) {
    MemorySource src(b);
    try {
        newWebmReader(src);
    } catch (const Error& e) {
        return e.what();
    }
    return "opened";
}

// Decodes a whole file held in memory. An Error from opening is not caught here, so callers pass
// data that is expected to open, and use openError for the rest.
std::vector<int16_t> decodeBytes(const Bytes& b, Status* last = nullptr) {
    MemorySource src(b);
    auto r = newWebmReader(src);
    return decodeAll(*r, 4096, last);
}

TEST(WebmReader, ReportsFormatAndDuration) {
    OpenedAudio a = openAudio(opusFixture("s48.webm"));
    EXPECT_EQ(a.reader->SampleRate(), 48000);
    EXPECT_EQ(a.reader->Channels(), 2);
    EXPECT_EQ(a.reader->Format(), kSampleS16LE);
    EXPECT_EQ(a.reader->Bitrate(), 0);
    EXPECT_NEAR(a.reader->DurationMs(), 12000, 20);

    // The track declares 16000 Hz (ffmpeg writes the encoder's input rate);
    // Opus in WebM plays at 48 kHz all the same.
    OpenedAudio m = openAudio(opusFixture("m16.webm"));
    EXPECT_EQ(m.reader->SampleRate(), 48000);
    EXPECT_EQ(m.reader->Channels(), 2);
}

template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    std::string n = info.param.file;
    for (char& ch : n)
        if (ch == '.') ch = '_';
    return n;
}

// Our decode against ffmpeg's libopus decode of the same file, which trimmed
// the codec delay (we play it) and is in the track's own channel count (we
// always give stereo). Both call libopus for 16-bit samples: no tolerance
// where they call the same libopus. A cross build's tests decode with the
// target's libopus, whose float code rounds a few samples in a million one
// step apart from the build machine's that made the reference.
#if defined(__x86_64__)
constexpr int kRefTolerance = 0;
#else
constexpr int kRefTolerance = 1;
#endif
void expectMatchesReference(const std::string& file, const std::string& refFile, int refChannels,
                            size_t delayFrames) {
    const auto ref = toStereo(readRawS16(opusFixture(refFile)), refChannels);
    ASSERT_GT(ref.size(), 16000u);
    OpenedAudio a = openAudio(opusFixture(file));
    Status last;
    const auto got = decodeAll(*a.reader, 4096, &last);
    EXPECT_TRUE(last.isEof()) << last.message();
    ASSERT_GE(got.size(), 2 * delayFrames + ref.size());
    EXPECT_EQ(firstMismatch(got, ref, kRefTolerance, 2 * delayFrames), -1);
    bool channelsDiffer = false;
    for (size_t i = 0; i < got.size(); i += 2) channelsDiffer |= got[i] != got[i + 1];
    // A mono track comes out on both channels; the stereo sources carry
    // different signals left and right.
    EXPECT_EQ(channelsDiffer, refChannels == 2);
}

struct RefCase {
    const char* file;
    const char* ref;
    int refChannels;
    size_t delayFrames;  // codec delay the reference trimmed and we play
};

// GoogleTest finds this by argument lookup and prints the file name for a failing case instead of
// the raw bytes of the struct.
void PrintTo(const RefCase& c, std::ostream* os) { *os << c.file; }

class WebmMatchesReference : public ::testing::TestWithParam<RefCase> {};

TEST_P(WebmMatchesReference, AfterCodecDelay) {
    const RefCase c = GetParam();
    expectMatchesReference(c.file, c.ref, c.refChannels, c.delayFrames);
}

INSTANTIATE_TEST_SUITE_P(
    Files, WebmMatchesReference,
    ::testing::Values(RefCase{"s48.webm", "s48.webm.ref.raw", 2, 312},
                      RefCase{"m48.webm", "m48.webm.ref.raw", 1, 312},
                      // Declares 16000 Hz.
                      RefCase{"m16.webm", "m16.webm.ref.raw", 1, 312},
                      // The second of two Opus tracks is the one played.
                      RefCase{"two.webm", "two.webm.ref.raw", 2, 312},
                      // mkvmerge with forced lacing and fixed-size lacing.
                      RefCase{"mkv_nolace.webm", "mkv_nolace.webm.ref.raw", 2, 312},
                      RefCase{"mkv_ebml.webm", "mkv_ebml.webm.ref.raw", 2, 312},
                      RefCase{"mkv_fixed.webm", "mkv_fixed.webm.ref.raw", 2, 312},
                      // Pinned to 1 ms ticks.
                      RefCase{"laced_xiph.webm", "laced_xiph.webm.ref.raw", 2, 312},
                      // WebM under the .opus extension.
                      RefCase{"s48_webm.opus", "s48.webm.ref.raw", 2, 312}),
    caseName<RefCase>);

// Top-level walk of a real file that rewrites the Segment's and every
// Cluster's size field as "unknown", as a live recorder writes them.
Bytes withUnknownSizes(Bytes b) {
    // The length of an EBML number is the position of the first set bit in its first byte: 0xA3
    // gives 1 and 0x1A gives 4. The byte must not be zero, as then no bit would end the loop.
    auto vlen = [](uint8_t first) {
        int n = 1;
        while (!(first & (0x80 >> (n - 1)))) ++n;
        return n;
    };
    // Clears the marker bit and joins the remaining bits, high byte first. The bytes 0x40 0x02
    // with n = 2 give 2.
    auto readSize = [&](size_t at, int n) {
        uint64_t v = b[at] & (0xFF >> n);
        for (int i = 1; i < n; ++i) v = (v << 8) | b[at + i];
        return v;
    };
    // All value bits set means "unknown". The field keeps its width, for example 0xFF for one byte
    // or 0x01 and seven times 0xFF for eight, so nothing after it moves and the file length stays
    // the same.
    auto markUnknown = [&](size_t at, int n) {
        b[at] = static_cast<uint8_t>(0xFF >> (n - 1));
        for (int i = 1; i < n; ++i) b[at + i] = 0xFF;
    };
    size_t at = 0;
    bool inSegment = false;
    while (at < b.size()) {
        const int idLen = vlen(b[at]);
        uint32_t id = 0;
        for (int i = 0; i < idLen; ++i) id = (id << 8) | b[at + i];
        const size_t sizeAt = at + idLen;
        const int sl = vlen(b[sizeAt]);
        // The size has to be read before markUnknown overwrites it, because the walk still needs
        // it to step over a Cluster's body.
        const uint64_t size = readSize(sizeAt, sl);
        at = sizeAt + sl;
        if (id == kSegment && !inSegment) {
            markUnknown(sizeAt, sl);
            inSegment = true;
            continue;  // walk its children
        }
        if (id == kCluster) markUnknown(sizeAt, sl);
        at += size;
    }
    return b;
}

TEST(WebmReader, UnknownSizeSegmentAndClustersPlayToTheEnd) {
    const Bytes orig = readFileBytes(opusFixture("s48.webm"));
    const Bytes live = withUnknownSizes(orig);
    // Guards against a walk that changed nothing, in which case the comparison below would hold
    // trivially.
    ASSERT_NE(live, orig);
    EXPECT_EQ(decodeBytes(live), decodeBytes(orig));
}

// --- containers built around the packets of short.opus ---

class SyntheticWebm : public ::testing::Test {
protected:
    // Runs before each test and prepares the packets together with the reference decode of the Ogg
    // file they come from. If an assertion fails here, GoogleTest skips the test body.
    void SetUp() override {
        const Bytes ogg = readFileBytes(opusFixture("short.opus"));
        const auto all = oggPackets(ogg);
        ASSERT_GT(all.size(), 20u);
        packets.assign(all.begin() + 2, all.end());  // without OpusHead and OpusTags
        MemorySource src(ogg);
        auto r = newOggOpusReader(src);
        oggDecode = decodeAll(*r);
        // Requires 20 ms per packet at 48 kHz, that is 960 frames or 1920 samples, with nothing
        // trimmed. The 20 ms block spacing and the prefix length in DamageDuringPlayback depend on
        // it.
        ASSERT_EQ(oggDecode.size(), packets.size() * 960 * 2);
    }

    static Bytes tracks() { return ebml(kTracks, opusTrackEntry(1, 2, 48000)); }
    // rel is the block's time in ms after its cluster's timestamp. The default flags 0x80 mark a
    // keyframe.
    static Bytes simple(int16_t rel, const Bytes& pkt, uint8_t flags = 0x80) {
        return ebml(kSimpleBlock, blockBody(rel, flags, pkt));
    }
    // The other way to store a packet: a Block inside a BlockGroup, where the keyframe flag is not
    // used and the flags are 0.
    static Bytes group(int16_t rel, const Bytes& pkt) { return ebml(kBlockGroup, ebml(kBlock, blockBody(rel, 0, pkt))); }
    // Nothing but the EBML header and one Segment. The caller decides the order of the Segment's
    // children, which some tests get wrong on purpose.
    static Bytes file(const Bytes& segment, bool unknownSegment = false) {
        return cat({ebmlHeader(), ebml(kSegment, segment, unknownSegment)});
    }

    // Clusters of `perCluster` packets, 20 ms apart; every third block is in
    // a BlockGroup. `edit(i, block)` may replace the block of packet i.
    template <class Edit>
    Bytes clusters(size_t perCluster, bool unknownSize, Edit edit) const {
        Bytes out;
        for (size_t c = 0; c < packets.size(); c += perCluster) {
            // Cluster times count from the first packet: with 8 packets per cluster, the second
            // cluster starts at packet 8 and is stamped 160.
            Bytes body = ebmlUint(kTimestamp, c * 20);
            for (size_t i = c; i < std::min(packets.size(), c + perCluster); ++i) {
                // The relative time is a signed 16-bit value. At 20 ms steps it can reach 1638
                // packets past the cluster start (32760), so perCluster must not go much above
                // that; the 1000 used below stays within it.
                const auto rel = static_cast<int16_t>((i - c) * 20);
                Bytes block = i % 3 == 2 ? group(rel, packets[i]) : simple(rel, packets[i]);
                // Called before the block is appended, so the cluster size covers the replacement.
                // The blocks after it keep their timestamps, which leaves a gap in time if the new
                // block is not playable.
                edit(i, block);
                body.insert(body.end(), block.begin(), block.end());
            }
            const Bytes cl = ebml(kCluster, body, unknownSize);
            out.insert(out.end(), cl.begin(), cl.end());
        }
        return out;
    }
    Bytes clusters(size_t perCluster = 8, bool unknownSize = false) const {
        return clusters(perCluster, unknownSize, [](size_t, Bytes&) {});
    }

    // Decode of the same packets without packet k, through an Ogg stream.
    std::vector<int16_t> withoutPacket(size_t k) const {
        // Makes the expected result by decoding again and not by cutting 1920 samples out of
        // oggDecode. The Opus decoder carries state from packet to packet, so the samples after
        // the gap differ from those of the full stream.
        const Bytes ogg = readFileBytes(opusFixture("short.opus"));
        const auto all = oggPackets(ogg);
        std::vector<Bytes> audio = packets;
        // Works on a copy, so the fixture's own packets stay complete for the file under test.
        audio.erase(audio.begin() + static_cast<std::ptrdiff_t>(k));
        OggWriter w;
        w.packet(all[0], 2, 0);
        w.packet(all[1], 0, 0);
        int64_t granule = 0;
        w.audio(audio, 10, granule);
        MemorySource src(w.out);
        auto r = newOggOpusReader(src);
        return decodeAll(*r);
    }

    std::vector<Bytes> packets;
    std::vector<int16_t> oggDecode;
};

// The container must not change the sound, so each layout has to give exactly the samples of the
// Ogg decode. An unknown-size cluster has no stored end: the reader has to notice the next
// Cluster, or the end of the file, by itself.
TEST_F(SyntheticWebm, DecodesLikeTheOggStreamOfTheSamePackets) {
    const struct {
        const char* what;
        Bytes data;
    } cases[] = {
        {"known sizes", file(cat({tracks(), clusters()}))},
        {"unknown-size segment and clusters", file(cat({tracks(), clusters(8, true)}), true)},
        {"one unknown-size cluster", file(cat({tracks(), clusters(1000, true)}), true)},
        // Elements of no interest, of unknown size, are entered.
        {"unknown-size wrapper", file(cat({ebml(0x1254C367, {}, true), tracks(), clusters()}))},
    };
    for (const auto& c : cases) {
        Status last;
        EXPECT_EQ(decodeBytes(c.data, &last), oggDecode) << c.what;
        EXPECT_TRUE(last.isEof()) << c.what;
    }
}

// Duration counts ticks, and a tick is 1 ms when the Info gives no scale. With a scale of 500000
// ns, 183456 ticks are 91728 ms. A missing duration, or one like 1e300 that fits no integer, gives
// 0.
TEST_F(SyntheticWebm, DurationComesFromInfo) {
    const struct {
        Bytes info;
        int ms;
    } cases[] = {
        {ebml(kInfo, ebmlFloat(0x4489, 183456.0)), 183456},
        {ebml(kInfo, cat({ebmlUint(0x2AD7B1, 500000), ebmlFloat(0x4489, 183456.0)})), 91728},
        {ebml(kInfo, ebmlUint(0x2AD7B1, 1000000)), 0},
        {ebml(kInfo, ebmlFloat(0x4489, 1e300)), 0},
    };
    for (const auto& c : cases) {
        MemorySource src(file(cat({c.info, tracks(), clusters()})));
        EXPECT_EQ(newWebmReader(src)->DurationMs(), c.ms);
    }
}

// Invisible blocks and blocks whose lace sizes do not fit are skipped; the
// rest of the stream plays.
TEST_F(SyntheticWebm, SkippedBlocks) {
    // Packet 5 lies in the first cluster at 5 × 20 = 100 ms, which is the relative time the
    // replacement blocks carry.
    const size_t k = 5;
    Bytes badLace = blockBody(100, 0x82, packets[k]);  // Xiph lacing, 2 frames
    // Inserted after the 4-byte block header of track, time and flags. The 1 announces two frames,
    // and the first frame's size is 8 × 255 + 10 = 2050 bytes, more than the block holds.
    badLace.insert(badLace.begin() + 4, {1, 255, 255, 255, 255, 255, 255, 255, 255, 10});
    const struct {
        const char* what;
        Bytes block;
    } cases[] = {
        {"invisible, flags 88", simple(100, packets[k], 0x88)},
        {"reserved bit 10", simple(100, packets[k], 0x90)},
        {"other track", ebml(kSimpleBlock, blockBody(100, 0x80, packets[k], 2))},
        {"lace sizes past the end", ebml(kSimpleBlock, badLace)},
        {"no header", ebml(kSimpleBlock, Bytes{0x81, 0})},
    };
    for (const auto& c : cases) {
        const Bytes data = file(cat({tracks(), clusters(8, false, [&](size_t i, Bytes& b) {
                                         if (i == k) b = c.block;
                                     })}));
        // A skipped block must leave no trace: no silence in its place, no repeated packet, and no
        // end of the stream.
        EXPECT_EQ(decodeBytes(data), withoutPacket(k)) << c.what;
    }
}

// SamplingFrequency is the source's rate, for information: whatever it says,
// even a rate Opus has no decoder for or no number at all, the track plays
// at 48 kHz.
TEST_F(SyntheticWebm, DeclaredRateIsIgnored) {
    for (double rate : {44100.0, 22050.0, 96000.0, 16000.0, 0.0, -1.0, 1e300, std::nan("")}) {
        MemorySource src(file(cat({ebml(kTracks, opusTrackEntry(1, 2, rate)), clusters()})));
        std::unique_ptr<audioReader> r;
        ASSERT_NO_THROW(r = newWebmReader(src)) << rate;
        EXPECT_EQ(r->SampleRate(), 48000) << rate;
        EXPECT_EQ(decodeAll(*r), oggDecode) << rate;
    }
}

TEST_F(SyntheticWebm, RejectedFiles) {
    const Bytes huge = ebml(kTracks, Bytes((16 << 20) + 1, 0));
    const Bytes whole = file(tracks());
    const Bytes cutTracks(whole.begin(), whole.end() - 3);
    const struct {
        const char* what;
        Bytes data;
        std::string err;
    } cases[] = {
        {"zero ID byte", Bytes{0, 1, 2, 3}, "webm: invalid element ID"},
        {"zero size byte", Bytes{0x1A, 0x45, 0xDF, 0xA3, 0}, "webm: invalid size VINT"},
        {"no segment", ebmlHeader(), "EOF"},
        {"no tracks", file(clusters()), "webm: no Tracks element found"},
        {"unknown-size cluster first", file(cat({clusters(1000, true), tracks()})),
         "webm: unknown-size Cluster before Tracks"},
        {"unknown-size info", file(cat({ebml(kInfo, {}, true), tracks()})), "webm: readN on unknown-size element"},
        // An Opus track the decoder refuses says so, whatever comes after it.
        {"3 channels", file(cat({ebml(kTracks, opusTrackEntry(1, 3, 48000)), clusters()})),
         "webm: Opus track 1 (3 channels): opus: invalid argument"},
        {"3 channels, then an unknown-size cluster",
         file(cat({ebml(kTracks, opusTrackEntry(4, 3, 48000)), clusters(1000, true)})),
         "webm: Opus track 4 (3 channels): opus: invalid argument"},
        {"vorbis", readFileBytes(opusFixture("vorbis.webm")), "webm: no Tracks element found"},
        {"tracks past the end", cutTracks, "unexpected EOF"},
        {"tracks beyond the size bound", file(huge), "webm: element too large"},
    };
    for (const auto& c : cases) EXPECT_EQ(openError(c.data), c.err) << c.what;
}

// Damage after the header: samples up to it are delivered, then the stream
// ends (end of file, an oversized block) or fails (a broken element header).
TEST_F(SyntheticWebm, DamageDuringPlayback) {
    // Packet 7 is the last one of the first cluster, so 7 × 1920 = 13440 samples come before the
    // damage.
    const size_t k = 7;
    // Puts raw bytes where the block of packet k was. They need not form a valid element, and
    // clusters() computes the cluster size with them included.
    auto replaceAt = [&](const Bytes& b) {
        return file(cat({tracks(), clusters(8, false, [&](size_t i, Bytes& blk) {
                             if (i == k) blk = b;
                         })}));
    };
    Bytes oversized = ebmlId(kSimpleBlock);
    // An 8-byte size field: the leading 0x01 is the length marker and the rest is 0x1000001, or
    // 16777217.
    putBE(oversized, 0x0100000001000001ull, 8);  // 16 MiB + 1
    Bytes bigFile = replaceAt(oversized);
    // Supplies as many bytes as the oversized block claims, so that its size alone ends the stream
    // and not a short file.
    bigFile.resize(bigFile.size() + (16 << 20) + 1);
    const std::vector<int16_t> prefix(oggDecode.begin(), oggDecode.begin() + static_cast<std::ptrdiff_t>(k * 1920));

    const struct {
        const char* what;
        Bytes data;
        Status::Code code;
        std::string msg;
    } cases[] = {
        {"zero ID byte", replaceAt(Bytes{0}), Status::Code::Error, "webm: invalid element ID"},
        {"unknown-size block", replaceAt(ebml(kSimpleBlock, {}, true)), Status::Code::Error,
         "webm: readN on unknown-size element"},
        {"block beyond the size bound", bigFile, Status::Code::Eof, "EOF"},
    };
    for (const auto& c : cases) {
        Status last;
        // The samples must match the prefix exactly: the reader delivers what it decoded before
        // the damage and reports the status afterwards.
        EXPECT_EQ(decodeBytes(c.data, &last), prefix) << c.what;
        EXPECT_EQ(last.code(), c.code) << c.what;
        EXPECT_EQ(last.message(), c.msg) << c.what;
    }
}

// Truncated at any point, a file either fails to open or plays a prefix and
// then reports end of data.
TEST(WebmReader, TruncatedFilesEndCleanly) {
    for (const char* name : {"short.webm", "mkv_short.webm"}) {
        const Bytes good = readFileBytes(opusFixture(name));
        const auto full = decodeBytes(good);
        int opened = 0;
        // Steps of 97 bytes put the cuts at varied places: inside headers, in size fields and in
        // the middle of packets.
        for (size_t cut = 0; cut < good.size(); cut += 97) {
            const Bytes part(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
            MemorySource src(part);
            std::unique_ptr<audioReader> r;
            try {
                r = newWebmReader(src);
            } catch (const Error&) {
                // A file cut within its headers may be refused; which message it gives is not
                // checked.
                continue;
            }
            ++opened;
            Status last;
            const auto got = decodeAll(*r, 4096, &last);
            EXPECT_TRUE(last.isEof()) << name << " cut " << cut << ": " << last.message();
            // Must stay fatal, because std::equal below takes its length from got and would read
            // past the end of full.
            ASSERT_LE(got.size(), full.size());
            EXPECT_TRUE(std::equal(got.begin(), got.end(), full.begin())) << name << " cut " << cut;
        }
        // Without this the test would also pass if the reader refused every cut file.
        EXPECT_GT(opened, 10) << name;
    }
}

// The blocks of a file as mkvinfo lists them: the timestamp in nanoseconds
// (ticks times the file's scale) and the number of frames laced in.
struct Block {
    int64_t ns;
    size_t frames;
};

std::vector<Block> readBlocks(const std::string& path) {
    std::ifstream in(path);
    std::vector<Block> out;
    Block b{};
    while (in >> b.ns >> b.frames) out.push_back(b);
    return out;
}

// A seek resumes with the first block stamped at or after the target,
// compared in the file's own ticks: with mkvmerge's sample-sized ticks a
// block stamped 160.010418 ms lies after a target of 160 ms, and one stamped
// 9999.99 ms before 10000. Every packet of the fixtures is 20 ms (960 frames).
void expectSeeksToBlocks(const std::string& file, const std::string& blocksFile) {
    const auto blocks = readBlocks(opusFixture(blocksFile));
    ASSERT_GT(blocks.size(), 20u);
    OpenedAudio a = openAudio(opusFixture(file));
    const auto full = decodeAll(*a.reader);
    std::vector<size_t> starts;  // first frame of each block
    size_t frames = 0;
    for (const Block& b : blocks) {
        starts.push_back(frames);
        frames += b.frames * 960;
    }
    ASSERT_EQ(full.size(), 2 * frames) << "the block list accounts for every sample";

    ASSERT_TRUE(a.reader->SeekMs(0).isOk());
    EXPECT_EQ(decodeAll(*a.reader), full);

    std::vector<int64_t> targets = {3333, 7777, 10000, 10001};
    // On and just after blocks' own stamps, whole milliseconds or not.
    for (size_t k : {size_t{1}, blocks.size() / 2}) {
        targets.push_back(blocks[k].ns / 1000000);
        targets.push_back(blocks[k].ns / 1000000 + 1);
    }
    for (int64_t ms : targets) {
        size_t land = 0;
        while (land < blocks.size() && blocks[land].ns < ms * 1000000) ++land;
        ASSERT_LT(land, blocks.size());
        ASSERT_TRUE(a.reader->SeekMs(ms).isOk());
        const auto after = decodeAll(*a.reader);
        EXPECT_EQ(bestFrameOffset(full, after, starts), starts[land]) << ms << " ms";
        EXPECT_EQ(after.size(), full.size() - 2 * starts[land]) << ms << " ms";
    }

    ASSERT_TRUE(a.reader->SeekMs(3600 * 1000).isOk());
    uint8_t buf[4096];
    const ReadResult r = a.reader->Read(buf, sizeof buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.status.isEof());
}

struct SeekCase {
    const char* file;
    const char* blocks;
};

void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.file; }

class WebmSeek : public ::testing::TestWithParam<SeekCase> {};

// One 20 ms packet per block, in 1 ms ticks (ffmpeg) and in mkvmerge's
// sample-sized ticks.
TEST_P(WebmSeek, ResumesAtTheFirstBlockAtOrAfterTheTarget) {
    expectSeeksToBlocks(GetParam().file, GetParam().blocks);
}

INSTANTIATE_TEST_SUITE_P(Files, WebmSeek,
                         ::testing::Values(SeekCase{"s48.webm", "s48.webm.blocks"},
                                           SeekCase{"mkv_nolace.webm", "mkv_nolace.webm.blocks"}),
                         caseName<SeekCase>);

// mkvmerge with its defaults (8 packets laced per block, a scale of about
// one sample, the source's rate as the track's SamplingFrequency) from
// 44.1 kHz and 48 kHz Ogg Opus, mono and stereo.
struct MkvCase {
    const char* file;
    int channels;      // of the track
    int declaredRate;  // its SamplingFrequency
    uint64_t scale;    // its TimestampScale, ns per tick
};

void PrintTo(const MkvCase& c, std::ostream* os) { *os << c.file; }

class MkvmergeDefaults : public ::testing::TestWithParam<MkvCase> {};

TEST_P(MkvmergeDefaults, OpensAt48kHz) {
    const MkvCase c = GetParam();
    // The fixture is the case it stands for.
    std::ifstream declared(opusFixture(std::string(c.file) + ".declared"));
    int rate = 0;
    uint64_t scale = 0;
    ASSERT_TRUE(declared >> rate >> scale);
    EXPECT_EQ(rate, c.declaredRate);
    EXPECT_EQ(scale, c.scale);

    OpenedAudio a = openAudio(opusFixture(c.file));
    EXPECT_EQ(a.reader->SampleRate(), 48000);
    EXPECT_EQ(a.reader->Channels(), 2);
    EXPECT_EQ(a.reader->Format(), kSampleS16LE);
    // Info's Duration counts in the file's ticks.
    EXPECT_NEAR(a.reader->DurationMs(), 12000, 30);
}

TEST_P(MkvmergeDefaults, MatchesFfmpeg) {
    const MkvCase c = GetParam();
    expectMatchesReference(c.file, std::string(c.file) + ".ref.raw", c.channels, 312);
}

TEST_P(MkvmergeDefaults, Seeks) {
    const MkvCase c = GetParam();
    expectSeeksToBlocks(c.file, std::string(c.file) + ".blocks");
}

INSTANTIATE_TEST_SUITE_P(Files, MkvmergeDefaults,
                         ::testing::Values(MkvCase{"mkv_default.webm", 2, 48000, 20832},
                                           MkvCase{"mkv_m48.webm", 1, 48000, 20832},
                                           MkvCase{"mkv_s44.webm", 2, 44100, 22674},
                                           MkvCase{"mkv_m44.webm", 1, 44100, 22674}),
                         caseName<MkvCase>);

// These files use different tick lengths, from 1 ms down to about one sample. A reader that
// assumed 1 ms would be far off the 12 seconds for the finer ones, while the 30 ms margin covers a
// partial last packet.
TEST(WebmReader, DurationFollowsTheFileScale) {
    for (const char* f : {"mkv_default.webm", "mkv_nolace.webm", "laced_xiph.webm", "s48.webm"}) {
        OpenedAudio a = openAudio(opusFixture(f));
        EXPECT_NEAR(a.reader->DurationMs(), 12000, 30) << f;
    }
}

} // namespace
} // namespace velmo::decode
