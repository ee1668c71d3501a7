/*
 * Checks the mixing pipeline and the small helpers around it on generated in-memory audio. Most
 * pipeline tests wrap a MemReader in a source, add it, pull a fixed number of frames and decode
 * the bytes to samples for comparison. Pulling also drives the visualisation mailbox and the
 * end-of-data signal, so the exact frame counts decide what each test sees. The remaining tests
 * cover band conversion, stream parameters and the volume channel without mixing anything.
 */
#include "core/settings.h"
#include "mix/output.h"
#include "mix/pipeline.h"
#include "mem_reader.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velmo::mix {
namespace {

using mixtest::MemReader;
using mixtest::s16;

SourceRef constSource(double left, double right, size_t frames, int rate = 48000) {
    return std::make_shared<source>(
        std::make_unique<MemReader>(mixtest::genStereo(
                                        frames, [=](size_t) { return left; }, [=](size_t) { return right; }),
                                    rate, 2),
        rate);
}

std::vector<uint8_t> pull(pipeline& p, size_t frames, Status* st = nullptr) {
    // Four bytes per 16-bit stereo frame. The non-zero fill makes bytes the pipeline fails to
    // write show up where silence is expected.
    std::vector<uint8_t> buf(frames * 4, 0xAA);
    decode::ReadResult r = p.Read(buf.data(), buf.size());
    // A full block is demanded even with no sources or after the end; only the status tells these
    // apart.
    EXPECT_EQ(r.n, frames * 4);
    if (st) *st = r.status;
    return buf;
}

TEST(Pipeline, WholeFramesOnly) {
    pipeline p(48000);
    // 4099 bytes are 1024 whole frames and 3 bytes over.
    std::vector<uint8_t> buf(4099, 0xAA);
    decode::ReadResult r = p.Read(buf.data(), buf.size());
    EXPECT_EQ(r.n, 4096u);
    EXPECT_TRUE(r.status.isOk());
    EXPECT_EQ(buf[4096], 0xAA);  // the tail is not touched
    EXPECT_EQ(p.Read(buf.data(), 3).n, 0u);
    EXPECT_EQ(p.Format(), 3);
    EXPECT_EQ(p.Channels(), 2);
    EXPECT_EQ(p.SampleRate(), 48000);
}

TEST(Pipeline, NoSourcesIsSilenceWithoutEnd) {
    pipeline p(44100);
    Status st;
    for (int16_t v : s16(pull(p, 1024, &st))) ASSERT_EQ(v, 0);
    EXPECT_TRUE(st.isOk());
}

TEST(Pipeline, SumsAndClipsToSymmetricFullScale) {
    struct Case {
        std::vector<double> lefts;
        int16_t want;
    };
    // The wanted values fit a sum scaled by 32767 with the fraction cut off: 0.25 + 0.25 gives
    // 16383.5, so 16383, and 0.5 - 0.25 gives 8191.75, so 8191. Two sources at 0.8 exceed full
    // scale and are clipped, and -1.0 stops at -32767, not -32768.
    for (const Case& c : {Case{{0.8, 0.8}, 32767}, Case{{-1.0}, -32767}, Case{{-0.8, -0.8}, -32767},
                          Case{{0.25, 0.25}, 16383}, Case{{0.5, -0.25}, 8191}}) {
        pipeline p(48000);
        for (double l : c.lefts) p.add(constSource(l, 0, 100));
        auto out = s16(pull(p, 4));
        EXPECT_EQ(out[0], c.want) << c.lefts[0];
        EXPECT_EQ(out[1], 0);
    }
}

TEST(Pipeline, EndOfDataOnlyWhenEverySourceEnded) {
    {
        pipeline p(48000);
        p.add(constSource(0.5, 0.5, 100));
        Status st;
        auto out = s16(pull(p, 256, &st));
        EXPECT_TRUE(st.isEof());
        EXPECT_EQ(out[2 * 99], 16383);
        for (size_t f = 100; f < 256; ++f) ASSERT_EQ(out[2 * f], 0) << f;  // silent after the end
    }
    {
        pipeline p(48000);
        p.add(constSource(0.5, 0.5, 100));
        p.add(constSource(0.25, 0.25, 1000));
        Status st;
        auto out = s16(pull(p, 256, &st));
        EXPECT_TRUE(st.isOk());
        // Frame 200 lies past the end of the first source, so only the 0.25 of the second is left.
        EXPECT_EQ(out[2 * 200], 8191);
    }
}

TEST(Pipeline, AddRemoveKeepOrder) {
    pipeline p(48000);
    // Equal content but three distinct objects: the list is compared by pointer, so the order
    // check can tell them apart.
    auto a = constSource(0.1, 0, 10), b = constSource(0.1, 0, 10), c = constSource(0.1, 0, 10);
    p.add(a);
    p.add(b);
    p.add(a);
    p.add(c);
    // The list is a, b, a, c here; only the first a goes, leaving the later one in its place.
    p.remove(a);
    EXPECT_EQ(p.sources(), (std::vector<SourceRef>{b, a, c}));
    p.remove(constSource(0, 0, 1));  // absent: nothing happens
    EXPECT_EQ(p.sourceCount(), 3u);
    p.SetSpeed(1.5);
    for (const auto& s : p.sources()) EXPECT_EQ(s->speed(), 1.5);
}

TEST(Pipeline, EqualiserAppliesAfterSumming) {
    auto sine = [] { return std::make_shared<source>(mixtest::sineReader(1000, 0.2, 44100, 2), 44100); };
    pipeline flat(44100), boosted(44100);
    flat.add(sine());
    boosted.add(sine());
    flat.setEQ(dsp::buildEQFilters(eqBands(defaultEQBands()), 44100));  // all 0 dB: no filters
    EXPECT_EQ(flat.eqSize(), 0u);
    boosted.setEQ(dsp::buildEQFilters({{dsp::BandType::Peak, 1000, 6, 1.41}}, 44100));
    EXPECT_EQ(boosted.eqSize(), 1u);
    auto a = s16(pull(flat, 44100)), b = s16(pull(boosted, 44100));
    double sa = 0, sb = 0;
    // Skips the first half second so the filter's start-up does not count, and steps by 2 to
    // measure the left channel only.
    for (size_t i = 2 * 22050; i < a.size(); i += 2) {
        sa += double(a[i]) * a[i];
        sb += double(b[i]) * b[i];
    }
    // The root of the energy ratio is the amplitude ratio, and 6 dB is 10^(6/20) = 1.995.
    EXPECT_NEAR(std::sqrt(sb / sa), 1.995, 0.01);
    // Unfiltered output is the source itself.
    auto ref = mixtest::sineStereo(1000, 0.2, 44100, 1);
    // One step of tolerance covers the different scaling and rounding of generator and mixer.
    for (size_t i = 0; i < 200; ++i) ASSERT_NEAR(a[i], ref[i], 1) << i;
}

TEST(EqBands, SettingsTypesBecomeFilterKinds) {
    // The settings name the kinds; any name they do not know is a peak.
    const std::vector<EQBandDef> in = {{"lowshelf", 60, 3, 0.7}, {"peak", 1000, -2, 1.41}, {"highshelf", 12000, 4, 0.9},
                                       {"notch", 500, 1, 2},     {"", 250, -1, 0},         {"LowShelf", 80, 2, 1}};
    // Matching is case-sensitive, so "LowShelf" ends up as a peak as well.
    const dsp::BandType want[] = {dsp::BandType::LowShelf, dsp::BandType::Peak, dsp::BandType::HighShelf,
                                  dsp::BandType::Peak,     dsp::BandType::Peak, dsp::BandType::Peak};
    const std::vector<dsp::Band> out = eqBands(in);
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(out[i].type, want[i]) << in[i].Type;
        EXPECT_EQ(out[i].freq, in[i].Freq) << i;
        EXPECT_EQ(out[i].gain, in[i].Gain) << i;
        EXPECT_EQ(out[i].q, in[i].Q) << i;
    }
}

TEST(Pipeline, VisualisationWindowsHalfOverlap) {
    auto ch = std::make_shared<vizMailbox>(8);  // room to count every offer
    pipeline p(48000, ch);
    p.add(constSource(0.1, 0.1, 48000));
    pull(p, 5000);
    EXPECT_EQ(ch->size(), 3u);  // windows at 0, 1024, 2048; 1928 samples left
    // A window takes 2048 frames and starts 1024 after the previous one. The fourth covers frames
    // 3072 to 5119, so it needs 5120 in all: 5119 are not enough, and the single frame pulled next
    // completes it.
    pull(p, 119);
    EXPECT_EQ(ch->size(), 3u);
    pull(p, 1);
    EXPECT_EQ(ch->size(), 4u);
}

TEST(Pipeline, VisualisationNeverWaitsForItsReader) {
    auto ch = std::make_shared<vizMailbox>(1);
    pipeline p(48000, ch);
    p.add(constSource(0.1, 0.1, 48000));
    // 20000 frames complete 18 windows. Nothing drains the mailbox on this thread, so an offer
    // that waited for room would hang here.
    pull(p, 20000);  // many frames, one slot: the rest are dropped
    EXPECT_EQ(ch->size(), 1u);
}

TEST(Pipeline, VisualisationFrameContent) {
    auto ch = std::make_shared<vizMailbox>(1);
    pipeline p(44100, ch);
    auto f = [](size_t i) { return std::sin(2 * mixtest::kPi * 1000 * double(i) / 44100); };
    p.add(std::make_shared<source>(
        std::make_unique<MemReader>(mixtest::genStereo(4096, f, [](size_t) { return 0.0; }), 44100, 2), 44100));
    // Exactly one window, so one frame is waiting in the mailbox.
    pull(p, 2048);
    auto vf = ch->tryRecv();
    ASSERT_TRUE(vf.has_value());
    EXPECT_TRUE(vf->HasBands);
    EXPECT_EQ(vf->bandList().size(), 32u);
    // The RMS of a full-scale sine is the square root of 0.5, about 0.707; the tolerance allows
    // for a window that does not hold whole periods.
    EXPECT_NEAR(vf->VuL, rmsToDisplay(std::sqrt(0.5)), 0.005);  // full-scale sine: -3 dBFS
    EXPECT_EQ(vf->VuR, 0.0);
    int loudest = 0;
    for (int i = 0; i < 32; ++i)
        if (vf->Bands[i] > vf->Bands[loudest]) loudest = i;
    EXPECT_EQ(loudest, 16);
    EXPECT_TRUE(VizFrame{}.bandList().empty());  // a blank frame has no bands
}

TEST(EofReader, ClosesItsSignalOnce) {
    auto p = std::make_shared<pipeline>(48000);
    p->add(constSource(0.1, 0.1, 10));
    eofReader r(p);
    std::vector<uint8_t> buf(64);
    EXPECT_FALSE(r.eofCh().closed());
    // 16 bytes take 4 of the 10 frames. The 64-byte reads below ask for 16 with only 6 left, so
    // the first of them meets the end.
    EXPECT_TRUE(r.Read(buf.data(), 16).status.isOk());
    EXPECT_FALSE(r.eofCh().closed());
    // The second pass reads again after the end: it must still fill the buffer and report the end,
    // with the signal already closed.
    for (int i = 0; i < 2; ++i) {
        decode::ReadResult res = r.Read(buf.data(), buf.size());
        EXPECT_TRUE(res.status.isEof());
        EXPECT_EQ(res.n, buf.size());
        EXPECT_TRUE(r.eofCh().closed());
    }
    EXPECT_EQ(r.Format(), 3);
}

TEST(StreamParams, FixedValues) {
    struct Case {
        int rate;
        double volume;
        uint32_t tlength, maxlength, vol;
    };
    // At 4 bytes a frame, tlength is half a second and maxlength three seconds: 44100 Hz gives
    // 88200 and 529200. Volume 1.0 maps to 65536, so 0.75 is 49152; negative and NaN volumes
    // become 0, and a huge one is capped at 0x7fffffff.
    for (const Case& c : {Case{44100, 1.0, 88200, 529200, 65536}, Case{48000, 1.5, 96000, 576000, 98304},
                          Case{22050, -1, 44100, 264600, 0}, Case{8000, 0.75, 16000, 96000, 49152},
                          Case{48000, std::nan(""), 96000, 576000, 0}, Case{48000, 1e12, 96000, 576000, 0x7fffffffu}}) {
        StreamParams p = streamParams(c.rate, c.volume);
        EXPECT_EQ(p.tlength, c.tlength) << c.rate;
        EXPECT_EQ(p.maxlength, c.maxlength) << c.rate;
        EXPECT_EQ(p.prebuf, 0u);
        EXPECT_EQ(p.volume, c.vol) << c.volume;
        EXPECT_EQ(p.mediaRole, "x-maemo");
    }
}

TEST(OfferLatest, KeepsOnlyTheNewest) {
    // With room for one value, each new offer has to push out the one still waiting.
    VolumeChan ch(1);
    offerLatest(ch, {1, 1});
    offerLatest(ch, {2, 2});
    offerLatest(ch, {3, 3});
    EXPECT_EQ(ch.tryRecv(), (ChannelVolumes{3, 3}));
    EXPECT_FALSE(ch.tryRecv().has_value());
    ch.close();
    offerLatest(ch, {4, 4});  // closed: dropped, no hang
    EXPECT_FALSE(ch.tryRecv().has_value());
}

} // namespace
} // namespace velmo::mix
