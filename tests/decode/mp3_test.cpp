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

// Same decoder library as the reference, so the output should agree exactly;
// one LSB leaves room for a different synthesis path.
constexpr int kTol = 1;

struct Mp3Case {
    const char* name;  // fixture stem: NAME.mp3 and NAME.ref.raw (mpg123 -s --stereo)
    int rate;
};

class Mp3ReaderFiles : public ::testing::TestWithParam<Mp3Case> {};

TEST_P(Mp3ReaderFiles, MatchesTheReferenceDecode) {
    const auto& c = GetParam();
    const std::string path = fixturePath(std::string(c.name) + ".mp3");
    auto a = openAudio(path);
    auto& r = *a.reader;
    const auto ref = readRawS16(fixturePath(std::string(c.name) + ".ref.raw"));
    EXPECT_EQ(r.SampleRate(), c.rate);
    EXPECT_EQ(r.Channels(), 2);
    EXPECT_EQ(r.Format(), kSampleS16LE);
    // Duration from the scanned length: bytes × 1000 ÷ rate ÷ 4.
    EXPECT_EQ(r.DurationMs(), static_cast<int>(static_cast<int64_t>(ref.size()) * 2 * 1000 / c.rate / 4));
    // Bit rate: the whole file's size averaged over the duration.
    const double seconds = r.DurationMs() / 1000.0;
    const auto size = static_cast<double>(readFileBytes(path).size());
    EXPECT_EQ(r.Bitrate(), static_cast<int>(size * 8 / seconds / 1000));

    Status end;
    const auto got = decodeAll(r, 4096, &end);
    EXPECT_TRUE(end.isEof()) << end.message();
    ASSERT_EQ(got.size(), ref.size());
    EXPECT_EQ(firstMismatch(got, ref, kTol), -1);
}

TEST_P(Mp3ReaderFiles, SeeksExactlyToTheFrame) {
    const auto& c = GetParam();
    const auto ref = readRawS16(fixturePath(std::string(c.name) + ".ref.raw"));
    auto a = openAudio(fixturePath(std::string(c.name) + ".mp3"));
    auto& r = *a.reader;
    for (int64_t ms : {int64_t{1000}, int64_t{1234}, int64_t{7}, int64_t{0}, int64_t{-50}}) {
        SCOPED_TRACE(ms);
        ASSERT_TRUE(r.SeekMs(ms).isOk());
        const size_t at = static_cast<size_t>(std::max<int64_t>(ms, 0) * c.rate / 1000) * 2;
        uint8_t buf[8192];
        const auto res = r.Read(buf, sizeof buf);
        ASSERT_TRUE(res.status.isOk());
        const auto got = bytesToS16(std::vector<uint8_t>(buf, buf + res.n));
        ASSERT_GE(got.size(), 1000u);
        EXPECT_EQ(firstMismatch(got, ref, kTol, 0, at), -1);
    }
    // Past the end: clamped to the duration, under a millisecond remains.
    ASSERT_TRUE(r.SeekMs(3'600'000).isOk());
    Status end;
    const auto rest = decodeAll(r, 4096, &end);
    EXPECT_TRUE(end.isEof());
    EXPECT_LT(rest.size(), static_cast<size_t>(c.rate / 1000 * 2));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Mp3ReaderFiles,
                         ::testing::Values(Mp3Case{"mp3_stereo_44100", 44100}, Mp3Case{"mp3_mono_48000", 48000},
                                           Mp3Case{"mp3_mono_8000", 8000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A source whose seeks can be made to fail, to see a failed reader seek
// leave playback where it was.
class FlakySource : public MemorySource {
public:
    using MemorySource::MemorySource;
    void seek(int64_t off) override {
        if (failSeeks) throw Error("seek: device gone");
        MemorySource::seek(off);
    }
    bool failSeeks = false;
};

TEST(Mp3Reader, FailedSeekKeepsPlaying) {
    const auto ref = readRawS16(fixturePath("mp3_stereo_44100.ref.raw"));
    FlakySource src(readFileBytes(fixturePath("mp3_stereo_44100.mp3")));
    auto r = newMP3Reader(src);
    std::vector<uint8_t> buf(40000);
    auto res = r->Read(buf.data(), buf.size());
    ASSERT_TRUE(res.status.isOk());
    auto got = bytesToS16(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(res.n)));
    src.failSeeks = true;
    const Status st = r->SeekMs(2000);
    EXPECT_EQ(st.message(), "seek: device gone");
    src.failSeeks = false;
    const auto rest = decodeAll(*r);
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got.size(), ref.size());
    EXPECT_EQ(firstMismatch(got, ref, kTol), -1);
}

TEST(Mp3Reader, ShortFileHasNoBitrate) {
    auto b = readFileBytes(fixturePath("mp3_stereo_44100.mp3"));
    b.resize(1500);  // tag, info frame and a frame or two: about 50 ms
    MemorySource src(b);
    auto r = newMP3Reader(src);
    EXPECT_GT(r->DurationMs(), 0);
    EXPECT_LT(r->DurationMs(), 100);
    EXPECT_EQ(r->Bitrate(), 0);
}

TEST(Mp3Reader, DamagedFilesEndOrFailCleanly) {
    const auto orig = readFileBytes(fixturePath("mp3_stereo_44100.mp3"));
    const auto ref = readRawS16(fixturePath("mp3_stereo_44100.ref.raw"));

    auto truncated = orig;
    truncated.resize(orig.size() / 2);
    auto damaged = orig;
    for (size_t i = 30000; i < 30400; ++i) damaged[i] = static_cast<uint8_t>(i * 37);
    for (const auto* b : {&truncated, &damaged}) {
        MemorySource src(*b);
        auto r = newMP3Reader(src);
        Status end;
        const auto got = decodeAll(*r, 4096, &end);
        EXPECT_FALSE(end.isOk());
        ASSERT_GT(got.size(), ref.size() / 3);
        EXPECT_LT(got.size(), ref.size() + 2 * 1152 * 2);
        // The length in the info frame no longer fits the file, so the decoder
        // may keep the encoder delay: look for the sound within its reach.
        bool found = false;
        for (size_t shift = 0; shift <= 2 * 2 * 1152 && !found; shift += 2)
            found = firstMismatch(std::vector<int16_t>(got.begin() + static_cast<ptrdiff_t>(shift),
                                                       got.begin() + static_cast<ptrdiff_t>(shift) + 20000),
                                  ref, kTol) == -1;
        EXPECT_TRUE(found);
    }

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> bad = {{"empty", {}}, {"zeros", std::vector<uint8_t>(5000, 0)}};
    std::vector<uint8_t> noise(5000);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>((i * 7919) >> 3);
    bad.push_back({"noise", noise});
    // An ID3v2 tag whose size points far beyond the end of the file.
    bad.push_back({"huge tag", {'I', 'D', '3', 4, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F, 0, 0, 0, 0}});
    for (const auto& c : bad) {
        MemorySource src(c.bytes);
        try {
            newMP3Reader(src);
            ADD_FAILURE() << c.name << " opened";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("mp3: ", 0), 0u) << c.name << ": " << e.what();
        }
    }
}

} // namespace
