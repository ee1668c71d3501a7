/*
 * Checks the FLAC reader sample by sample against the PCM its fixtures were made from. expected()
 * turns a source dump into 16-bit stereo, and the tests compare a decode with all of it, with the
 * tail after a seek, or with the prefix before damage. Intact files go through openAudio, while
 * altered or invented bytes sit in a MemorySource handed to newFLACReader. That source is declared
 * before its reader, so it is destroyed after it. Bad input must throw on opening, but trouble
 * after that comes back as a Status.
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

// The durationMs value is what the reader must report, so it is 0 when the file states no length,
// even though the file does hold audio.
struct FlacCase {
    const char* name;  // NAME.flac and its source PCM NAME.src.raw
    int bits;          // depth of the source samples as stored in .src.raw
    int channels, rate, durationMs;
};

// The source PCM as the reader must deliver it: 16-bit, first two channels.
std::vector<int16_t> expected(const FlacCase& c) {
    const auto b = readFileBytes(fixturePath(std::string(c.name) + ".src.raw"));
    std::vector<int16_t> s;
    if (c.bits == 8) {
        // Bytes are signed here, so 0xFF is -1 and becomes -256, and 0x80 becomes -32768.
        for (uint8_t v : b) s.push_back(static_cast<int16_t>(static_cast<int8_t>(v) * 256));
    } else if (c.bits == 24) {
        for (size_t i = 0; i + 3 <= b.size(); i += 3) {
            // The three little-endian bytes go into the top of the word so that the shift back
            // down extends the sign: 56 34 12 gives 0x123456.
            const int32_t v = static_cast<int32_t>((b[i] << 8) | (b[i + 1] << 16) | (b[i + 2] << 24)) >> 8;
            // Dropping the low byte truncates and does not round: 0x123456 becomes 0x1234. The
            // reader has to narrow the same way to match exactly.
            s.push_back(static_cast<int16_t>(v >> 8));
        }
    } else {
        s = bytesToS16(b);  // 16-bit, and 12-bit already left-justified
    }
    return toStereo(s, c.channels);
}

class FlacReaderFiles : public ::testing::TestWithParam<FlacCase> {};

TEST_P(FlacReaderFiles, DecodesTheSourceExactly) {
    const auto& c = GetParam();
    auto a = openAudio(fixturePath(std::string(c.name) + ".flac"));
    auto& r = *a.reader;
    EXPECT_EQ(r.SampleRate(), c.rate);
    EXPECT_EQ(r.Channels(), 2);
    EXPECT_EQ(r.DurationMs(), c.durationMs);
    EXPECT_EQ(r.Bitrate(), 0);
    EXPECT_EQ(r.Format(), kSampleS16LE);

    // A 4096-byte buffer takes 4094 bytes; the split frame goes on next time.
    uint8_t buf[4096];
    const auto first = r.Read(buf, sizeof buf);
    ASSERT_TRUE(first.status.isOk());
    // 4094 bytes are 1023 whole frames of 4 bytes plus one left sample, so the next read must
    // begin with the matching right sample.
    EXPECT_EQ(first.n, 4094u);
    auto got = bytesToS16(std::vector<uint8_t>(buf, buf + first.n));
    Status end;
    const auto rest = decodeAll(r, 4096, &end);
    EXPECT_TRUE(end.isEof()) << end.message();
    // Joining both parts before comparing shows that nothing is lost or repeated at the split
    // frame.
    got.insert(got.end(), rest.begin(), rest.end());

    const auto want = expected(c);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(firstMismatch(got, want), -1);
}

// The 12-bit fixture is listed with 16 bits because expected() picks its conversion by how the
// source is stored, not by the encoded depth.
INSTANTIATE_TEST_SUITE_P(Fixtures, FlacReaderFiles,
                         ::testing::Values(FlacCase{"flac16_stereo_44100", 16, 2, 44100, 3000},
                                           FlacCase{"flac24_stereo_44100", 24, 2, 44100, 2000},
                                           FlacCase{"flac8_stereo_44100", 8, 2, 44100, 2000},
                                           FlacCase{"flac12_mono_48000", 16, 1, 48000, 2000},
                                           FlacCase{"flac16_6ch_48000", 16, 6, 48000, 1000},
                                           // Encoded into a pipe: no length known.
                                           FlacCase{"flac16_nolength", 16, 2, 44100, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FlacReader, SeekLandsOnTheRequestedSample) {
    struct Case {
        FlacCase file;
        int64_t ms;
    };
    // The cases cover a target that falls between samples, a negative one that counts as 0, one 48
    // frames before the end, and a file without a known length.
    const Case cases[] = {
        {{"flac16_stereo_44100", 16, 2, 44100, 3000}, 1500},
        {{"flac16_stereo_44100", 16, 2, 44100, 3000}, 3},
        {{"flac16_stereo_44100", 16, 2, 44100, 3000}, -10},
        {{"flac24_stereo_44100", 24, 2, 44100, 2000}, 333},
        {{"flac16_6ch_48000", 16, 6, 48000, 1000}, 999},
        {{"flac16_nolength", 16, 2, 44100, 0}, 2500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file.name) + " @" + std::to_string(c.ms));
        const auto want = expected(c.file);
        auto a = openAudio(fixturePath(std::string(c.file.name) + ".flac"));
        // Read into the stream first, so the seek has state to throw away.
        uint8_t buf[4096];
        ASSERT_TRUE(a.reader->Read(buf, sizeof buf).status.isOk());
        ASSERT_TRUE(a.reader->SeekMs(c.ms).isOk());
        // Multiplying before dividing keeps the precision, and the result rounds down to a frame:
        // 3 ms at 44100 is 132.3, so frame 132 and index 264 in the interleaved samples.
        const size_t at = static_cast<size_t>(std::max<int64_t>(c.ms, 0) * c.file.rate / 1000) * 2;
        const auto got = decodeAll(*a.reader);
        // The exact count proves that the seek stopped on the sample itself and not at the start
        // of its FLAC frame.
        ASSERT_EQ(got.size(), want.size() - at);
        EXPECT_EQ(firstMismatch(got, want, 0, 0, at), -1);
    }
}

TEST(FlacReader, SeekAfterTheEndAndBackAgain) {
    const FlacCase c{"flac16_stereo_44100", 16, 2, 44100, 3000};
    const auto want = expected(c);
    auto a = openAudio(fixturePath("flac16_stereo_44100.flac"));
    auto& r = *a.reader;
    // 3000 ms is exactly the file's length: the seek succeeds and only the read after it reports
    // the end.
    ASSERT_TRUE(r.SeekMs(3000).isOk());
    uint8_t buf[64];
    auto res = r.Read(buf, sizeof buf);
    EXPECT_EQ(res.n, 0u);
    EXPECT_TRUE(res.status.isEof());
    decodeAll(r);
    // Once drained, a seek still brings the stream back.
    ASSERT_TRUE(r.SeekMs(1000).isOk());
    const auto got = decodeAll(r);
    // One second is 44100 frames, or 88200 interleaved samples.
    ASSERT_EQ(got.size(), want.size() - 88200);
    EXPECT_EQ(firstMismatch(got, want, 0, 0, 88200), -1);
}

TEST(FlacReader, DamagedFilesEndEarly) {
    const FlacCase c{"flac16_stereo_44100", 16, 2, 44100, 3000};
    const auto want = expected(c);
    const auto orig = readFileBytes(fixturePath("flac16_stereo_44100.flac"));
    auto truncated = orig;
    truncated.resize(orig.size() / 2);
    auto damaged = orig;
    // The damage covers 400 bytes in the middle, and intact data follows it. The reader must stop
    // there and not resume behind the gap, which would break the prefix comparison below.
    for (size_t i = orig.size() / 2; i < orig.size() / 2 + 400; ++i) damaged[i] = 0x55;
    for (const auto* b : {&truncated, &damaged}) {
        MemorySource src(*b);
        auto r = newFLACReader(src);
        Status end;
        const auto got = decodeAll(*r, 4096, &end);
        EXPECT_TRUE(end.isEof()) << end.message();
        // Half the file should give about half the sound; a third leaves room for uneven
        // compression.
        EXPECT_GT(got.size(), want.size() / 3);
        EXPECT_LT(got.size(), want.size());
        EXPECT_EQ(firstMismatch(got, want), -1);
    }
}

TEST(FlacReader, RejectsWhatIsNotFlac) {
    std::vector<uint8_t> noise(5000);
    // A fixed formula keeps the noise the same on every run; byte 1 is 7919 >> 3 = 989, cut to
    // 0xDD.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>((i * 7919) >> 3);
    const std::vector<uint8_t> cases[] = {{}, {'f', 'L', 'a', 'C'}, noise, readFileBytes(fixturePath("mp3_mono_8000.mp3"))};
    for (const auto& b : cases) {
        MemorySource src(b);
        try {
            newFLACReader(src);
            ADD_FAILURE() << "opened " << b.size() << " bytes";
        } catch (const Error& e) {
            // rfind with position 0 can only match at the start, so this tests for the prefix.
            EXPECT_EQ(std::string(e.what()).rfind("flac: ", 0), 0u) << e.what();
        }
    }
}

TEST(FlacReader, SeekWithoutSampleRateFails) {
    auto b = readFileBytes(fixturePath("flac16_stereo_44100.flac"));
    // STREAMINFO's 20-bit sample rate starts at byte 18 of the file.
    b[18] = 0;
    b[19] = 0;
    // The rate's last 4 bits are the high half of this byte. The low half belongs to the channel
    // count and sample depth and has to survive, or the file would be broken in another way.
    b[20] &= 0x0F;
    MemorySource src(b);
    auto r = newFLACReader(src);
    EXPECT_EQ(r->SampleRate(), 0);
    EXPECT_EQ(r->DurationMs(), 0);
    // Without a rate, milliseconds cannot be turned into a sample position, so the seek reports an
    // error while opening still works.
    EXPECT_EQ(r->SeekMs(1000).message(), "no sample rate");
}

} // namespace
