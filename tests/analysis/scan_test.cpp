// scanFile on real files made by real encoders (fixtures.sh): loudness
// against the reference tones and the EBU Tech 3341 cases (libebur128 as
// the reference meter), silence offsets, envelope lengths, band peaks,
// tempo of click trains, the flags, damaged files and faulty readers.
#include "analysis/scan.h"
#include "core/error.h"
#include "decode/audio_reader.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace velmo::analysis {
namespace {

std::string fixture(const std::string& name) {
    const char* dir = std::getenv("VELMO_FIXTURES");
    EXPECT_NE(dir, nullptr) << "VELMO_FIXTURES is not set";
    return std::string(dir ? dir : ".") + "/" + name;
}

// Integrated loudness of the decoded file by libebur128, the standard's meter.
double referenceLUFS(const std::string& path) {
    auto a = decode::openAudio(path);
    auto& r = *a.reader;
    ebur128_state* st = ebur128_init(static_cast<unsigned>(r.Channels()), static_cast<unsigned long>(r.SampleRate()),
                                     EBUR128_MODE_I);
    EXPECT_NE(st, nullptr);
    std::vector<uint8_t> buf(65536);
    std::vector<int16_t> s;
    for (;;) {
        const auto res = r.Read(buf.data(), buf.size());
        s.resize(res.n / 2);
        for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(buf[2 * i] | (buf[2 * i + 1] << 8));
        ebur128_add_frames_short(st, s.data(), s.size() / static_cast<size_t>(r.Channels()));
        if (!res.status.isOk() || res.n == 0) break;
    }
    double out = 0;
    ebur128_loudness_global(st, &out);
    ebur128_destroy(&st);
    return out;
}

std::string caseName(std::string file) {
    for (auto& c : file)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return file;
}

void expectSame(const ScanResult& a, const ScanResult& b) {
    EXPECT_EQ(a.LUFS, b.LUFS);
    EXPECT_EQ(a.HasLUFS, b.HasLUFS);
    EXPECT_EQ(a.BandPeaks, b.BandPeaks);
    EXPECT_EQ(a.StartOffsetMs, b.StartOffsetMs);
    EXPECT_EQ(a.EndOffsetMs, b.EndOffsetMs);
    EXPECT_EQ(a.DurationMs, b.DurationMs);
    EXPECT_EQ(a.SampleRate, b.SampleRate);
    EXPECT_EQ(a.BPM, b.BPM);
    EXPECT_EQ(a.Envelope, b.Envelope);
}

// --- Loudness ----------------------------------------------------------------

struct LoudnessCase {
    std::string file;
    friend void PrintTo(const LoudnessCase& c, std::ostream* os) { *os << c.file; }
    double lufs;
    double tol;
};

class Loudness : public ::testing::TestWithParam<LoudnessCase> {};

TEST_P(Loudness, Measures) {
    const auto& c = GetParam();
    const ScanResult r = scanFile(fixture(c.file));
    ASSERT_TRUE(r.HasLUFS);
    EXPECT_NEAR(r.LUFS, c.lufs, c.tol);
}

// A full-scale 1 kHz sine reads -0.25 (the design's own offset from the
// standard's 0); a mono file counts its channel twice and so equals the
// stereo one; one channel alone is 3 dB lower.
INSTANTIATE_TEST_SUITE_P(ReferenceTones, Loudness,
                         ::testing::Values(LoudnessCase{"tone_fs_stereo_48k.wav", -0.25, 0.005},
                                           LoudnessCase{"tone_fs_stereo_48k.flac", -0.25, 0.005},
                                           LoudnessCase{"tone_fs_mono_48k.wav", -0.25, 0.005},
                                           LoudnessCase{"tone_fs_left_48k.wav", -3.26, 0.005},
                                           // Two blocks are enough.
                                           LoudnessCase{"short_1000ms.wav", -0.25, 0.02}),
                         [](const auto& i) { return caseName(i.param.file); });

TEST(Loudness, AbsentWithoutTwoAudibleBlocks) {
    for (const char* f : {"short_600ms.wav", "silent_2s.wav"}) {
        const ScanResult r = scanFile(fixture(f));
        EXPECT_FALSE(r.HasLUFS) << f;
        EXPECT_EQ(r.LUFS, 0) << f;
    }
}

// Lossy copies of the -23 dBFS tone come out of their encoders a little
// quieter; whatever the decoder gives, the measure keeps its offset.
TEST(Loudness, LossyCopiesKeepTheOffsetToTheReferenceMeter) {
    for (const char* f : {"ebu3341_1.mp3", "ebu3341_1.ogg"}) {
        const ScanResult r = scanFile(fixture(f));
        ASSERT_TRUE(r.HasLUFS) << f;
        EXPECT_NEAR(r.LUFS, referenceLUFS(fixture(f)) - 0.25, 0.05) << f;
        EXPECT_NEAR(r.LUFS, -23.25, 0.5) << f;
    }
}

struct EbuCase {
    std::string file;
    friend void PrintTo(const EbuCase& c, std::ostream* os) { *os << c.file; }
    double standard;  // what a meter of the standard shows
};

class Ebu3341 : public ::testing::TestWithParam<EbuCase> {};

TEST_P(Ebu3341, ReadsTheStandardValueLessTheDesignOffset) {
    const auto& c = GetParam();
    // The fixture is what the standard describes...
    EXPECT_NEAR(referenceLUFS(fixture(c.file)), c.standard, 0.1);
    // ...and this measure reads it 0.25 lower, gating included.
    const ScanResult r = scanFile(fixture(c.file), {true, false, false});
    ASSERT_TRUE(r.HasLUFS);
    EXPECT_NEAR(r.LUFS, c.standard - 0.25, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Cases, Ebu3341,
                         ::testing::Values(EbuCase{"ebu3341_1.flac", -23},  // -23 dBFS tone
                                           EbuCase{"ebu3341_2.flac", -33},  // -33 dBFS tone
                                           EbuCase{"ebu3341_3.flac", -23},  // -36/-23/-36
                                           EbuCase{"ebu3341_4.flac", -23},  // -72/-36/-23/-36/-72
                                           EbuCase{"ebu3341_5.flac", -23}),  // -26/-20/-26
                         [](const auto& i) { return caseName(i.param.file); });

// --- Silence offsets and duration --------------------------------------------

struct SilenceCase {
    std::string file;
    friend void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.file; }
    int32_t start, end, duration, rate;
};

class Silence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(Silence, Offsets) {
    const auto& c = GetParam();
    const ScanResult r = scanFile(fixture(c.file));
    EXPECT_EQ(r.StartOffsetMs, c.start);
    EXPECT_EQ(r.EndOffsetMs, c.end);
    EXPECT_EQ(r.DurationMs, c.duration);
    EXPECT_EQ(r.SampleRate, c.rate);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Silence,
    ::testing::Values(
        // 1 s silence, 2 s tone, 1.5 s silence: first audible frame 44102.
        SilenceCase{"pad_44100.wav", 1000, 3000, 4500, 44100},
        // Padding below 0.001 counts as silence.
        SilenceCase{"pad_quiet_44100.wav", 1000, 3000, 4500, 44100},
        // A 0.002 tone crosses 0.001 first at frame 44105 and last at 88197:
        // 88197 × 1000 / 44100 truncates to 1999.
        SilenceCase{"pad_low_44100.wav", 1000, 1999, 3000, 44100},
        SilenceCase{"pad_mono_48k.wav", 250, 1750, 2250, 48000},
        // Loud from the start: 2 × 1000 / 48000 truncates to 0.
        SilenceCase{"tone_fs_stereo_48k.wav", 0, 10000, 10000, 48000},
        SilenceCase{"silent_2s.wav", 0, 0, 2000, 48000}),
    [](const auto& i) { return caseName(i.param.file); });

// --- Envelope and band peaks --------------------------------------------------

struct EnvelopeCase {
    std::string file;
    friend void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.file; }
    size_t values;
};

class Envelope : public ::testing::TestWithParam<EnvelopeCase> {};

// One pair per 2048-frame chunk up to 300 pairs; a partial chunk counts not.
TEST_P(Envelope, Length) {
    const auto& c = GetParam();
    const ScanResult r = scanFile(fixture(c.file), {false, false, false});
    EXPECT_EQ(r.Envelope.size(), c.values);
}

INSTANTIATE_TEST_SUITE_P(Files, Envelope,
                         ::testing::Values(EnvelopeCase{"chunks_2047f.wav", 0}, EnvelopeCase{"chunks_2048f.wav", 2},
                                           EnvelopeCase{"chunks_100.wav", 200},
                                           EnvelopeCase{"chunks_430.flac", 600}),
                         [](const auto& i) { return caseName(i.param.file); });

TEST(Envelope, PairsAreLeftThenRight) {
    // Left at 0.5, right at 0.25.
    const ScanResult r = scanFile(fixture("chunks_100.wav"));
    ASSERT_EQ(r.Envelope.size(), 200u);
    for (size_t i = 0; i < 100; ++i) {
        EXPECT_NEAR(r.Envelope[2 * i], 0.5, 1e-3) << i;
        EXPECT_NEAR(r.Envelope[2 * i + 1], 0.25, 1e-3) << i;
    }
}

TEST(Envelope, LongFilesAreReducedInOrder) {
    // 430 chunks; the right channel starts in chunk 215, which 430 -> 300
    // reduction puts at the start of point 150.
    const ScanResult r = scanFile(fixture("chunks_430.flac"));
    ASSERT_EQ(r.Envelope.size(), 600u);
    for (size_t i = 0; i < 300; ++i) {
        EXPECT_NEAR(r.Envelope[2 * i], 0.5, 1e-3) << i;
        if (i < 150)
            EXPECT_EQ(r.Envelope[2 * i + 1], 0.0f) << i;
        else
            EXPECT_NEAR(r.Envelope[2 * i + 1], 0.25, 1e-3) << i;
    }
}

TEST(BandPeaks, ZeroWithoutAWholeChunk) {
    const ScanResult r = scanFile(fixture("chunks_2047f.wav"));
    for (double p : r.BandPeaks) EXPECT_EQ(p, 0);
    EXPECT_GT(r.DurationMs, 0);
}

TEST(BandPeaks, KeepTheLoudestMomentOfEveryBand) {
    // 100 Hz (band 6 at 44.1 kHz) for 2 s, then 5 kHz (band 25) for 2 s,
    // both at 0.5: a windowed sine at 0.5 reads between 0.5 × 0.5 × 0.85 and
    // 0.5 × 0.5.
    const ScanResult r = scanFile(fixture("bands_100_5000.wav"));
    EXPECT_GT(r.BandPeaks[6], 0.2);
    EXPECT_LE(r.BandPeaks[6], 0.25 + 1e-6);
    EXPECT_GT(r.BandPeaks[25], 0.2);
    EXPECT_LE(r.BandPeaks[25], 0.25 + 1e-6);
    for (int b : {0, 10, 15, 20, 31}) EXPECT_LT(r.BandPeaks[b], 0.02) << b;
}

// --- Tempo --------------------------------------------------------------------

struct TempoCase {
    std::string file;
    friend void PrintTo(const TempoCase& c, std::ostream* os) { *os << c.file; }
    double bpm;
};

class Tempo : public ::testing::TestWithParam<TempoCase> {};

TEST_P(Tempo, ClickTrains) {
    const auto& c = GetParam();
    EXPECT_EQ(scanFile(fixture(c.file), {false, true, false}).BPM, c.bpm);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Tempo,
    ::testing::Values(TempoCase{"clicks_600ms.wav", 100},
                      // Lags 50 and 100 score alike; the slower tempo wins.
                      TempoCase{"clicks_500ms.wav", 60},
                      // 115 and 116 BPM share the lag of 52 values.
                      TempoCase{"clicks_520ms.wav", 115}, TempoCase{"clicks_700ms.wav", 86},
                      // 399 envelope values are too few, 400 enough.
                      TempoCase{"clicks_600ms_3990ms.wav", 0}, TempoCase{"clicks_600ms_4000ms.wav", 100},
                      TempoCase{"clicks_600ms.mp3", 100}, TempoCase{"clicks_600ms.ogg", 100}),
    [](const auto& i) { return caseName(i.param.file); });

// --- Flags --------------------------------------------------------------------

// Each flag controls its own figures only; duration, rate, band peaks and
// envelope are always there.
TEST(Flags, EachControlsOnlyItsOwnFigures) {
    const std::string f = fixture("clicks_600ms_4000ms.wav");
    const ScanResult all = scanFile(f, {true, true, true});
    ASSERT_TRUE(all.HasLUFS);
    ASSERT_EQ(all.BPM, 100);
    ASSERT_GT(all.EndOffsetMs, 0);
    for (int m = 0; m < 8; ++m) {
        const ScanOptions o{(m & 1) != 0, (m & 2) != 0, (m & 4) != 0};
        SCOPED_TRACE(m);
        const ScanResult r = scanFile(f, o);
        EXPECT_EQ(r.HasLUFS, o.doLUFS);
        EXPECT_EQ(r.LUFS, o.doLUFS ? all.LUFS : 0);
        EXPECT_EQ(r.BPM, o.doBPM ? all.BPM : 0);
        EXPECT_EQ(r.StartOffsetMs, o.doSilence ? all.StartOffsetMs : 0);
        EXPECT_EQ(r.EndOffsetMs, o.doSilence ? all.EndOffsetMs : 0);
        EXPECT_EQ(r.DurationMs, all.DurationMs);
        EXPECT_EQ(r.SampleRate, all.SampleRate);
        EXPECT_EQ(r.BandPeaks, all.BandPeaks);
        EXPECT_EQ(r.Envelope, all.Envelope);
    }
}

// --- Errors and damaged input ---------------------------------------------------

TEST(Errors, FilesThatAreNotAudio) {
    EXPECT_THROW(scanFile(fixture("no_such_file.wav")), NotFoundError);
    EXPECT_THROW(scanFile(fixture("notes.txt")), Error);
    EXPECT_THROW(scanFile(fixture("garbage.wav")), Error);
}

TEST(Errors, TruncatedFileIsAnalysedUpToTheDamage) {
    // Half the bytes of a 10 s FLAC: no error, about half the duration.
    ScanResult r;
    ASSERT_NO_THROW(r = scanFile(fixture("truncated.flac")));
    EXPECT_EQ(r.SampleRate, 44100);
    EXPECT_GT(r.DurationMs, 3000);
    EXPECT_LT(r.DurationMs, 7000);
    EXPECT_TRUE(r.HasLUFS);
    EXPECT_FALSE(r.Envelope.empty());
}

// A reader over another reader: hands out at most `piece` bytes per call and
// fails once `failAt` bytes have gone out, with an error status on the call
// that reaches it or by throwing on the next.
class faultyReader : public decode::audioReader {
public:
    enum class Fail { Status, Throw };
    faultyReader(decode::audioReader& in, size_t piece, size_t failAt = std::numeric_limits<size_t>::max(),
                 Fail how = Fail::Status)
        : in_(in), piece_(piece), failAt_(failAt), how_(how) {}
    int Bitrate() const override { return 0; }
    int Channels() const override { return in_.Channels(); }
    int DurationMs() const override { return 0; }
    int SampleRate() const override { return in_.SampleRate(); }
    Status SeekMs(int64_t) override { return Status::error("no seek"); }
    decode::ReadResult Read(uint8_t* buf, size_t len) override {
        if (sent_ >= failAt_) throw Error("read: input/output error");
        const size_t want = std::min({len, piece_, failAt_ - sent_});
        decode::ReadResult r = in_.Read(buf, want);
        sent_ += r.n;
        if (r.status.isOk() && sent_ >= failAt_ && how_ == Fail::Status) r.status = Status::error("corrupt frame");
        return r;
    }

private:
    decode::audioReader& in_;
    size_t piece_, failAt_;
    Fail how_;
    size_t sent_ = 0;
};

// Reports fixed values and never delivers data.
class emptyReader : public decode::audioReader {
public:
    emptyReader(int rate, int channels) : rate_(rate), ch_(channels) {}
    int Bitrate() const override { return 0; }
    int Channels() const override { return ch_; }
    int DurationMs() const override { return 0; }
    int SampleRate() const override { return rate_; }
    Status SeekMs(int64_t) override { return Status::ok(); }
    decode::ReadResult Read(uint8_t*, size_t) override { return {0, Status::ok()}; }

private:
    int rate_, ch_;
};

TEST(Readers, FramesSplitAcrossReadsGiveTheSameResult) {
    // 7-byte pieces split stereo (4-byte) and mono (2-byte) frames everywhere.
    for (const char* f : {"pad_44100.wav", "pad_mono_48k.wav"}) {
        SCOPED_TRACE(f);
        const ScanResult whole = scanFile(fixture(f));
        auto a = decode::openAudio(fixture(f));
        faultyReader pieces(*a.reader, 7);
        expectSame(scanReader(pieces), whole);
    }
}

TEST(Readers, AReadErrorKeepsWhatWasRead) {
    // pad_44100: 1 s silence then tone; stop after 2 s (352800 bytes).
    for (auto how : {faultyReader::Fail::Status, faultyReader::Fail::Throw}) {
        auto a = decode::openAudio(fixture("pad_44100.wav"));
        faultyReader r(*a.reader, 8192, 352800, how);
        ScanResult s;
        ASSERT_NO_THROW(s = scanReader(r));
        EXPECT_EQ(s.DurationMs, 2000);
        EXPECT_EQ(s.StartOffsetMs, 1000);
        EXPECT_EQ(s.EndOffsetMs, 2000);
    }
}

TEST(Readers, NoRateOrNoChannelsIsAnError) {
    emptyReader noRate(0, 2), noChannels(44100, 0);
    EXPECT_THROW(scanReader(noRate), Error);
    EXPECT_THROW(scanReader(noChannels), Error);
}

TEST(Readers, AReaderThatNeverEndsDoesNotHang) {
    emptyReader r(44100, 2);
    const ScanResult s = scanReader(r);
    EXPECT_EQ(s.DurationMs, 0);
    EXPECT_FALSE(s.HasLUFS);
    EXPECT_TRUE(s.Envelope.empty());
}

} // namespace
} // namespace velmo::analysis
