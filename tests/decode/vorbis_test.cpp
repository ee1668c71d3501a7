/*
 * Compares the Vorbis reader's output with raw reference decodes, sample by sample within kTol.
 * The reference samples pass through toStereo first, because the reader is expected to report and
 * deliver two channels whatever the file holds. The parameterized tests cover a straight decode
 * and seeking, and the two plain tests feed bytes from memory to check a halved file and input of
 * other kinds.
 */
#include "core/error.h"
#include "decode/readers.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velmo;
using namespace velmo::decode;
using namespace velmo::testutil;

namespace {

// oggdec rounds x × 32768 to nearest; the reader truncates x × 32767.
constexpr int kTol = 2;

struct VorbisCase {
    const char* name;  // NAME.ogg and oggdec's raw output NAME.ref.raw
    int channels, rate, durationMs;
};

// c.channels must be the channel count of the raw file, not the reader's 2: toStereo uses it as
// the stride, so a wrong value would mix frames.
std::vector<int16_t> reference(const VorbisCase& c) {
    return toStereo(readRawS16(fixturePath(std::string(c.name) + ".ref.raw")), c.channels);
}

class VorbisReaderFiles : public ::testing::TestWithParam<VorbisCase> {};

TEST_P(VorbisReaderFiles, MatchesTheReferenceDecode) {
    const auto& c = GetParam();
    auto a = openAudio(fixturePath(std::string(c.name) + ".ogg"));
    auto& r = *a.reader;
    EXPECT_EQ(r.SampleRate(), c.rate);
    EXPECT_EQ(r.Channels(), 2);
    EXPECT_EQ(r.DurationMs(), c.durationMs);
    EXPECT_EQ(r.Bitrate(), 0);
    EXPECT_EQ(r.Format(), kSampleS16LE);

    uint8_t buf[4096];
    const auto first = r.Read(buf, sizeof buf);
    ASSERT_TRUE(first.status.isOk());
    // 4094 bytes are 2047 samples, an odd count, so this read stops between the left and right
    // sample of a frame. The next read has to go on with the right one, or the joined samples no
    // longer line up with the reference.
    EXPECT_EQ(first.n, 4094u);
    auto got = bytesToS16(std::vector<uint8_t>(buf, buf + first.n));
    Status end;
    const auto rest = decodeAll(r, 4096, &end);
    EXPECT_TRUE(end.isEof()) << end.message();
    got.insert(got.end(), rest.begin(), rest.end());

    const auto ref = reference(c);
    ASSERT_EQ(got.size(), ref.size());
    EXPECT_EQ(firstMismatch(got, ref, kTol), -1);
}

TEST_P(VorbisReaderFiles, SeeksToTheExactSample) {
    const auto& c = GetParam();
    const auto ref = reference(c);
    auto a = openAudio(fixturePath(std::string(c.name) + ".ogg"));
    auto& r = *a.reader;
    // Each pass drains the reader, so the later seeks start from the end of the stream and go
    // backwards. The target -5 must act like 0.
    for (int64_t ms : {int64_t{500}, int64_t{901}, int64_t{13}, int64_t{-5}}) {
        SCOPED_TRACE(ms);
        ASSERT_TRUE(r.SeekMs(ms).isOk());
        // The division truncates to a whole frame before the doubling: 901 ms at 44100 Hz is
        // 39734.1, so frame 39734 and sample index 79468.
        const size_t at = static_cast<size_t>(std::max<int64_t>(ms, 0) * c.rate / 1000) * 2;
        const auto got = decodeAll(r);
        ASSERT_EQ(got.size(), ref.size() - at);
        EXPECT_EQ(firstMismatch(got, ref, kTol, 0, at), -1);
    }
    ASSERT_TRUE(r.SeekMs(3'600'000).isOk());
    uint8_t buf[64];
    const auto res = r.Read(buf, sizeof buf);
    EXPECT_EQ(res.n, 0u);
    EXPECT_TRUE(res.status.isEof());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, VorbisReaderFiles,
                         ::testing::Values(VorbisCase{"vorbis_stereo_44100", 2, 44100, 3000},
                                           VorbisCase{"vorbis_mono_48000", 1, 48000, 2000},
                                           // 5.1: the stream's own first two channels.
                                           VorbisCase{"vorbis_6ch_44100", 6, 44100, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VorbisReader, TruncatedFileEndsEarly) {
    const auto ref = reference({"vorbis_stereo_44100", 2, 44100, 3000});
    auto b = readFileBytes(fixturePath("vorbis_stereo_44100.ogg"));
    b.resize(b.size() / 2);
    MemorySource src(b);
    auto r = newVorbisReader(src);
    Status end;
    const auto got = decodeAll(*r, 4096, &end);
    EXPECT_TRUE(end.isEof()) << end.message();
    // Compressed bytes and samples are not proportional, so half the file only has to yield more
    // than a third of the samples.
    EXPECT_GT(got.size(), ref.size() / 3);
    EXPECT_LT(got.size(), ref.size());
    EXPECT_EQ(firstMismatch(got, ref, kTol), -1);
}

TEST(VorbisReader, RejectsWhatIsNotVorbis) {
    std::vector<uint8_t> noise(5000);
    // A fixed formula keeps the noise the same in every run.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>((i * 7919) >> 3);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"empty", {}},
        {"noise", noise},
        {"ogg opus", readFileBytes(fixturePath("vorbis_opus_payload.ogg"))},
        {"flac", readFileBytes(fixturePath("flac8_stereo_44100.flac"))},
    };
    for (const auto& c : cases) {
        MemorySource src(c.bytes);
        try {
            newVorbisReader(src);
            ADD_FAILURE() << c.name << " opened";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "vorbis: not a Vorbis stream") << c.name;
        }
    }
}

} // namespace
