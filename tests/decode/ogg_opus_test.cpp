// Ogg Opus reader against opusdec's decodes of opusenc files, plus damaged
// and re-paged streams built from the same packets.
#include "core/byte_source.h"
#include "core/error.h"
#include "decode/readers.h"
#include "opus_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmo::decode {
namespace {

using namespace velmo::testutil;

// opusdec converts its float output with its own rounding.
constexpr int kRoundingTol = 1;

// The suffix stands in for a file name when the container is chosen. The source is passed by
// reference and must outlive the reader.
std::unique_ptr<audioReader> openBytes(MemorySource& src) { return openReader(src, ".opus"); }

// Gives the error text, or "opened" when nothing was thrown, so a table of cases can compare plain
// strings and an unexpected success shows up as a mismatch.
std::string openError(const Bytes& b) {
    MemorySource src(b);
    try {
        openBytes(src);
    } catch (const Error& e) {
        return e.what();
    }
    return "opened";
}

// Decodes everything in one go; `last` receives the status that ended the stream, for callers that
// care how it ended.
std::vector<int16_t> decodeBytes(const Bytes& b, Status* last = nullptr) {
    MemorySource src(b);
    auto r = openBytes(src);
    return decodeAll(*r, 4096, last);
}

TEST(OggOpusReader, ReportsFixedFormat) {
    OpenedAudio a = openAudio(opusFixture("s44.opus"));
    EXPECT_EQ(a.reader->SampleRate(), 48000);  // the header's 44100 is only informative
    EXPECT_EQ(a.reader->Channels(), 2);
    EXPECT_EQ(a.reader->Format(), kSampleS16LE);
    // Length and bit rate are reported as 0, meaning unknown, although the file has both.
    EXPECT_EQ(a.reader->DurationMs(), 0);
    EXPECT_EQ(a.reader->Bitrate(), 0);
}

// refChannels describes the .ref.raw file only; the reader itself delivers stereo for mono input
// too.
struct RefCase {
    const char* name;
    int refChannels;
};

// GoogleTest finds this by argument lookup and prints the fixture name in failures instead of the
// struct's raw bytes.
void PrintTo(const RefCase& c, std::ostream* os) { *os << c.name; }

class OggOpusMatchesOpusdec : public ::testing::TestWithParam<RefCase> {};

// The pre-skip is played, so our stream is the reference shifted by it, and
// it runs on past the reference's end trimming.
TEST_P(OggOpusMatchesOpusdec, AfterPreSkip) {
    const RefCase c = GetParam();
    const Bytes file = readFileBytes(opusFixture(c.name));
    const size_t preSkip = static_cast<size_t>(oggPreSkip(file));
    const auto ref = toStereo(readRawS16(opusFixture(std::string(c.name) + ".ref.raw")), c.refChannels);
    // Half a second of stereo at least, so an empty or stunted reference cannot make the
    // comparison pass.
    ASSERT_GT(ref.size(), 48000u);

    OpenedAudio a = openAudio(opusFixture(c.name));
    Status last;
    const auto got = decodeAll(*a.reader, 4096, &last);
    EXPECT_TRUE(last.isEof()) << last.message();
    // Pre-skip counts frames, hence the factor 2 for interleaved samples. The bound is a minimum
    // because the untrimmed end may add more.
    ASSERT_GE(got.size(), 2 * preSkip + ref.size());
    EXPECT_EQ(firstMismatch(got, ref, kRoundingTol, 2 * preSkip), -1);
    if (c.refChannels == 1) {
        // A mono file must come out with the same sample on both sides.
        for (size_t i = 0; i < got.size(); i += 2) ASSERT_EQ(got[i], got[i + 1]) << "frame " << i / 2;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, OggOpusMatchesOpusdec,
                         ::testing::Values(RefCase{"s48.opus", 2}, RefCase{"m48.opus", 1},
                                           RefCase{"s44.opus", 2}, RefCase{"cbr.opus", 2}),
                         [](const auto& info) {
                             // Test names may not contain a dot, so "s48.opus" becomes "s48".
                             std::string n = info.param.name;
                             return n.substr(0, n.find('.'));
                         });

TEST(OggOpusReader, HardCbrPacketsSpanTwoLacingValues) {
    // Guards the fixture that the cbr.opus case above relies on.
    const Bytes file = readFileBytes(opusFixture("cbr.opus"));
    const auto pages = oggPages(file);
    ASSERT_GT(pages.size(), 2u);
    // Pages 0 and 1 hold the two headers, so page 2 is the first with audio. Lacing values 255 and
    // 65 make one packet of 320 bytes, since a value below 255 ends a packet.
    const Bytes& l = pages[2].lacing;
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[0], 255);
    EXPECT_EQ(l[1], 65);
}

TEST(OggOpusReader, OutputIsOneSampleStreamWhateverTheBufferSize) {
    OpenedAudio big = openAudio(opusFixture("short.opus"));
    std::vector<uint8_t> buf(4096);
    std::vector<int16_t> whole;
    for (;;) {
        const ReadResult r = big.reader->Read(buf.data(), buf.size());
        ASSERT_LE(r.n, 4094u);
        ASSERT_EQ(r.n % 2, 0u);
        // The bytes are taken before the status is looked at, so data delivered together with the
        // end status still counts.
        whole.insert(whole.end(), reinterpret_cast<int16_t*>(buf.data()),
                     reinterpret_cast<int16_t*>(buf.data() + r.n));
        if (!r.status.isOk()) break;
    }
    // Odd sizes cannot be filled with whole 16-bit samples, so they would expose a reader that
    // splits or drops one.
    for (size_t bufSize : {5, 7, 1000}) {
        OpenedAudio a = openAudio(opusFixture("short.opus"));
        EXPECT_EQ(decodeAll(*a.reader, bufSize), whole) << "buffer " << bufSize;
    }
    OpenedAudio a = openAudio(opusFixture("short.opus"));
    // Three bytes would hold one sample, yet the read gives nothing and stays ok. A caller must
    // not take zero bytes alone as the end of the stream.
    const ReadResult tiny = a.reader->Read(buf.data(), 3);
    EXPECT_EQ(tiny.n, 0u);
    EXPECT_TRUE(tiny.status.isOk());
}

TEST(OggOpusReader, RejectsFilesThatAreNotOpusStreams) {
    const Bytes good = readFileBytes(opusFixture("short.opus"));
    const auto pages = oggPages(good);
    ASSERT_GE(pages.size(), 3u);

    Bytes badCrc = good;
    // Byte 30 lies inside the packet, and the checksum is left stale on purpose.
    badCrc[pages[0].offset + 30] ^= 0xFF;
    Bytes notFirst = good;
    // Clears the flag that marks a stream's first page. The checksum is then renewed, as otherwise
    // the reader would stop at that check and never reach the one tested here.
    notFirst[pages[0].offset + 5] &= ~2;
    oggFixCrc(notFirst, pages[0]);
    Bytes notOpus = good;
    // The page header takes 27 bytes and one lacing value, so the packet starts at 28 and its
    // eighth letter is at 35.
    notOpus[pages[0].offset + 28 + 7] = 'X';  // "OpusHeaX"
    oggFixCrc(notOpus, pages[0]);
    // A 3-channel file (mapping family 1) is refused by the stereo decoder.
    const Bytes threeCh = readFileBytes(opusFixture("c3.opus"));

    const struct {
        const char* what;
        Bytes data;
        std::string err;
    } cases[] = {
        {"empty", Bytes{'O', 'g', 'g', 'S'}, "ogg: short page"},
        {"text", Bytes(100, 'x'), "ogg: missing capture pattern"},
        {"cut first page", Bytes(good.begin(), good.begin() + 40), "ogg: short page"},
        {"checksum", badCrc, "ogg: page checksum mismatch"},
        {"no stream start", notFirst, "ogg: first page does not begin a stream"},
        {"not OpusHead", notOpus, "ogg: missing OpusHead identification header"},
        {"3 channels", threeCh, "opus: decoder for 3 channels: invalid argument"},
    };
    for (const auto& c : cases) EXPECT_EQ(openError(c.data), c.err) << c.what;

    // With no bytes at all the message differs from that of a page cut short, which needs at least
    // the beginning of a page.
    MemorySource none(Bytes{});
    try {
        newOggOpusReader(none);
        ADD_FAILURE() << "empty source opened";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "ogg: unexpected end of file");
    }
}

// Truncated or corrupted streams play the intact pages and then report end
// of data; they never fail, hang or crash.
TEST(OggOpusReader, DamagedStreamsEndAtTheLastGoodPage) {
    const Bytes good = readFileBytes(opusFixture("short.opus"));
    const auto full = decodeBytes(good);
    const auto pages = oggPages(good);
    ASSERT_GE(pages.size(), 4u);

    // Samples before page i: the granule of the page before it.
    auto samplesBefore = [&](size_t i) { return static_cast<size_t>(pages[i - 1].granule) * 2; };

    // Starting at 60 keeps the first page whole so that opening succeeds; the step of 211 puts the
    // cuts at varying places within headers and bodies.
    for (size_t cut = 60; cut < good.size(); cut += 211) {
        Status last;
        const auto got = decodeBytes(Bytes(good.begin(), good.begin() + cut), &last);
        EXPECT_TRUE(last.isEof()) << "cut " << cut << ": " << last.message();
        // This has to come before std::equal, which would read past the end of `full` if more had
        // been decoded.
        ASSERT_LE(got.size(), full.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), full.begin())) << "cut " << cut;
    }

    // The last page but one, so that an intact page follows and must stay unplayed.
    const size_t victim = pages.size() - 2;
    Bytes corrupt = good;
    corrupt[pages[victim].offset + pages[victim].size - 3] ^= 0x55;
    Status last;
    const auto got = decodeBytes(corrupt, &last);
    EXPECT_TRUE(last.isEof());
    EXPECT_EQ(got, std::vector<int16_t>(full.begin(), full.begin() + samplesBefore(victim)));

    // A page without segments ends the stream as well.
    Bytes empty = good;
    const OggPage& p = pages[victim];
    // Keeps the page's 27 fixed header bytes, with their granule and sequence number, and sets the
    // segment count to 0. Only the missing segments then set it apart from the page it replaces.
    Bytes emptyPage(good.begin() + p.offset, good.begin() + p.offset + 27);
    emptyPage[26] = 0;
    empty.erase(empty.begin() + p.offset, empty.begin() + p.offset + p.size);
    empty.insert(empty.begin() + p.offset, emptyPage.begin(), emptyPage.end());
    OggPage ep = p;
    // The checksum covers the page's new length, so the helper needs a description with size 27;
    // the old size would take in the following page.
    ep.size = 27;
    oggFixCrc(empty, ep);
    EXPECT_EQ(decodeBytes(empty), std::vector<int16_t>(full.begin(), full.begin() + samplesBefore(victim)));
}

// A packet that keeps growing over continuation pages (here a 3 MiB comment
// header, as with embedded cover art) is dropped instead of held in memory;
// the audio after it plays unchanged.
TEST(OggOpusReader, OversizedPacketIsDropped) {
    const Bytes orig = readFileBytes(opusFixture("short.opus"));
    const auto packets = oggPackets(orig);
    ASSERT_GT(packets.size(), 3u);
    // The first two packets are the headers; the rest is sound.
    const std::vector<Bytes> audio(packets.begin() + 2, packets.end());

    OggWriter w;
    w.packet(packets[0], 2, 0);
    // A page carries at most 255 × 255 = 65025 bytes, so these 3145728 bytes are spread over 49
    // pages.
    Bytes tags(3 << 20, 'A');
    std::memcpy(tags.data(), "OpusTags", 8);
    w.packet(tags, 0, 0);
    int64_t granule = 0;
    w.audio(audio, 50, granule);

    // The control stream has the same audio in the same page layout but keeps the original comment
    // header, so the two differ only in that packet and in the page numbers after it.
    OggWriter plain;
    plain.packet(packets[0], 2, 0);
    plain.packet(packets[1], 0, 0);
    // audio() advances the counter it is given, so it has to start from 0 again.
    granule = 0;
    plain.audio(audio, 50, granule);

    const auto expect = decodeBytes(plain.out);
    // Each packet is 960 frames, or 20 ms. Checking the full count first makes sure that the
    // comparison below is not between two streams that both broke off.
    ASSERT_EQ(expect.size(), audio.size() * 960 * 2);
    EXPECT_EQ(decodeBytes(w.out), expect);
}

TEST(OggOpusReader, SeekLandsOnThePageThatReachesTheTarget) {
    const Bytes file = readFileBytes(opusFixture("s48.opus"));
    const auto pages = oggPages(file);
    const int64_t preSkip = oggPreSkip(file);
    // Pins the fixture's value that the worked number in the loop relies on.
    ASSERT_EQ(preSkip, 312);

    OpenedAudio a = openAudio(opusFixture("s48.opus"));
    const auto full = decodeAll(*a.reader);

    // Back to the start: the same stream again.
    ASSERT_TRUE(a.reader->SeekMs(0).isOk());
    EXPECT_EQ(decodeAll(*a.reader), full);

    std::vector<size_t> pageStarts;
    // A page's granule is also the frame where the next page starts, which makes these the
    // possible landing points. Header pages at 0 and pages on which no packet ends (-1) are left
    // out.
    for (const OggPage& p : pages)
        if (p.granule > 0) pageStarts.push_back(static_cast<size_t>(p.granule));

    for (int64_t ms : {10000, 4321}) {
        const int64_t target = ms * 48 + preSkip;  // e.g. 480312 for 10 s
        // Finds the first page whose granule reaches the target; 4321 ms gives 207408 + 312 =
        // 207720.
        size_t land = 0;
        while (land < pages.size() && pages[land].granule < target) ++land;
        ASSERT_LT(land, pages.size());
        // If it did, the start of that packet would lie on the page before, and the sound would
        // not begin at the frame computed below.
        ASSERT_FALSE(pages[land].flags & 1) << "landing page starts with a continued packet";

        ASSERT_TRUE(a.reader->SeekMs(ms).isOk());
        const auto after = decodeAll(*a.reader);
        const size_t expectFrame = static_cast<size_t>(pages[land - 1].granule);
        // The decoder starts without history after a seek, so the samples are not identical at
        // first. The best-fitting page start is looked for instead of an exact match.
        EXPECT_EQ(bestFrameOffset(full, after, pageStarts), expectFrame) << ms << " ms";
        // The remaining length is exact even where the samples differ, so it confirms the landing
        // page independently.
        EXPECT_EQ(after.size(), full.size() - 2 * expectFrame);
    }

    // Beyond the end: success, then end of data.
    ASSERT_TRUE(a.reader->SeekMs(3600 * 1000).isOk());
    uint8_t buf[4096];
    const ReadResult r = a.reader->Read(buf, sizeof buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.status.isEof());
}

} // namespace
} // namespace velmo::decode
