// Mixing a block at a time against the frame-at-a-time mixer it replaced:
// the same bytes, the same visualisation frames and the same positions, for
// any request size, speed, gain, equaliser and mix of sources.
#include "dsp/bands.h"
#include "dsp/biquad.h"
#include "mix/pipeline.h"
#include "mix/source.h"
#include "mem_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace velmo::mix {
namespace {

using mixtest::MemReader;

// At normal speed the 48 kHz track maps frame for frame, while the 44.1 kHz one has to be
// resampled.
constexpr int kOutRate = 48000;

// The mixer as it was: every frame asks each source for one frame, sums
// them, runs the equaliser chain on it and clips it; the visualisation
// windows are analysed at the end of each call.
class frameMixer {
public:
    std::vector<SourceRef> sources;
    std::vector<dsp::biquad> eq;
    std::vector<VizFrame> viz;

    // A frame is two 16-bit samples, so fewer than 4 bytes hold none and the call returns 0
    // without an error. Otherwise the buffer is filled with whole frames, silent once the sources
    // have ended, so the last samples and the end mark can arrive in the same call.
    decode::ReadResult Read(uint8_t* buf, size_t len) {
        if (len < 4) return {0, Status::ok()};
        const size_t frames = len / 4;
        // Collected afresh for each request: a source counts as ended if it reported the end at
        // any frame of this call, even if it still delivered earlier ones.
        std::vector<bool> ended(sources.size(), false);
        for (size_t f = 0; f < frames; ++f) {
            float l = 0, r = 0;
            for (size_t i = 0; i < sources.size(); ++i) {
                const Frame fr = sources[i]->readFrame();
                if (fr.ended) {
                    ended[i] = true;
                } else {
                    l += fr.left;
                    r += fr.right;
                }
            }
            // The filters run in series and keep history, so both their order and the frame order
            // affect the result.
            for (dsp::biquad& bq : eq) {
                const auto [yl, yr] = bq.process(l, r);
                l = yl;
                r = yr;
            }
            // Recorded after the equaliser but before clipping, so the meters see peaks above full
            // scale that the output bytes no longer show.
            vizL_.push_back(l);
            vizR_.push_back(r);
            putS16(buf + 4 * f, clip(l));
            putS16(buf + 4 * f + 2, clip(r));
        }
        analyse();
        // With no sources this stays false: an empty mixer gives silence without ever reporting
        // the end.
        bool allEnded = !sources.empty();
        for (bool e : ended) allEnded = allEnded && e;
        return {frames * 4, allEnded ? Status::eof() : Status::ok()};
    }

private:
    static float clip(float x) {
        if (x > 1.0f) return 1.0f;
        if (x < -1.0f) return -1.0f;
        // NaN fails both comparisons above and is the one value unequal to itself; it becomes
        // silence before the integer conversion, which is undefined for NaN.
        if (x != x) return 0.0f;
        return x;
    }
    static void putS16(uint8_t* p, float x) {
        // The cast cuts towards zero: 0.5 gives 16383.5 and so 16383. Clipped input keeps the
        // result within -32767 to 32767. The low byte is stored first.
        const int16_t v = static_cast<int16_t>(static_cast<int>(x * 32767.0f));
        const uint16_t u = static_cast<uint16_t>(v);
        p[0] = static_cast<uint8_t>(u & 0xff);
        p[1] = static_cast<uint8_t>(u >> 8);
    }
    // Consumes full windows that overlap by half: each pass analyses kWindow frames but removes
    // only half of them. What remains waits for the next call, so even one-frame requests add up
    // to windows.
    void analyse() {
        constexpr size_t kWindow = dsp::kBandWindow;
        while (vizL_.size() >= kWindow) {
            std::vector<float> mono(kWindow);
            double sumL = 0, sumR = 0;
            for (size_t k = 0; k < kWindow; ++k) {
                const float a = vizL_[k], b = vizR_[k];
                mono[k] = 0.5f * (a + b);
                sumL += static_cast<double>(a) * a;
                sumR += static_cast<double>(b) * b;
            }
            VizFrame vf;
            // The factor is exactly 1/2048, which turns a sum over 2048 squares into their mean.
            // The results are compared for equality, so the order of these operations matters too.
            vf.VuL = rmsToDisplay(std::sqrt(sumL * 0.00048828125));
            vf.VuR = rmsToDisplay(std::sqrt(sumR * 0.00048828125));
            vf.Bands = dsp::computeBands(mono.data(), kOutRate);
            vf.HasBands = true;
            viz.push_back(vf);
            vizL_.erase(vizL_.begin(), vizL_.begin() + kWindow / 2);
            vizR_.erase(vizR_.begin(), vizR_.begin() + kWindow / 2);
        }
    }

    std::vector<float> vizL_, vizR_;
};

// A tone on each side over noise, loud enough that a gain above 1 clips.
std::vector<int16_t> music(int rate, size_t frames) {
    // The noise is computed from the frame index instead of a random generator, so two calls to
    // music() give identical data and both mixers start from the same input.
    auto noise = [](size_t i) {
        uint32_t h = static_cast<uint32_t>(i) * 2654435761u;
        h ^= h >> 15;
        // The remainder runs from 0 to 2000, which maps to -1 to 1 and then to -0.1 to 0.1. The
        // left side can thus approach 0.7, and a gain of 1.8 takes that to 1.26, well into
        // clipping.
        return (static_cast<double>(h % 2001) / 1000.0 - 1.0) * 0.1;
    };
    return mixtest::genStereo(
        frames, [&](size_t i) { return 0.6 * std::sin(2 * mixtest::kPi * 440 * double(i) / rate) + noise(i); },
        [&](size_t i) { return 0.5 * std::sin(2 * mixtest::kPi * 1250 * double(i) / rate) - noise(i + 7); });
}

struct Track {
    int rate;
    size_t frames;  // lengths that end in the middle of most requests
};
// About 113 ms, or some 5445 frames at the output rate. The track below lasts about 50 ms, so in a
// mix of both one source ends long before the other.
const Track kTrack44{44100, 5003};
const Track kTrack48{48000, 2401};

// Each call builds a new reader and source, so the two mixers never share a read position.
SourceRef trackSource(const Track& t) {
    return std::make_shared<source>(std::make_unique<MemReader>(music(t.rate, t.frames), t.rate, 2), kOutRate);
}

std::vector<dsp::biquad> fiveBands() {
    return dsp::buildEQFilters({{dsp::BandType::LowShelf, 100, 6, 0},
                                {dsp::BandType::Peak, 400, -4, 1},
                                {dsp::BandType::Peak, 1500, 5, 2},
                                {dsp::BandType::Peak, 5000, -6, 0.7},
                                {dsp::BandType::HighShelf, 10000, 4, 0}},
                               kOutRate);
}

// The block mixer and the reference over identical sources.
struct Pair {
    // Must be declared before the pipeline, which receives it in its initialiser: members are
    // constructed in declaration order.
    std::shared_ptr<vizMailbox> vizCh = std::make_shared<vizMailbox>(4096);
    pipeline block{kOutRate, vizCh};
    frameMixer ref;

    explicit Pair(const std::vector<Track>& tracks) {
        for (const Track& t : tracks) {
            block.add(trackSource(t));
            // Added in the same order on both sides, because step() and the seeks match sources by
            // index.
            ref.sources.push_back(trackSource(t));
        }
    }
    void forEachSource(const std::function<void(source&)>& f) {
        for (const SourceRef& s : block.sources()) f(*s);
        for (const SourceRef& s : ref.sources) f(*s);
    }
    void setEQ(const std::vector<dsp::biquad>& chain) {
        block.setEQ(chain);
        ref.eq = chain;
        // Copied filters bring along any history they had, so the reference is set back to start
        // from silence.
        for (dsp::biquad& b : ref.eq) b.reset();
    }

    // One request to both; false once a difference was reported.
    bool step(size_t frames, Status* status = nullptr) {
        // The two buffers start with different bytes, so a byte that neither mixer writes shows up
        // as a difference.
        got_.assign(4 * frames, 0xAA);
        want_.assign(4 * frames, 0x55);
        const decode::ReadResult g = block.Read(got_.data(), got_.size());
        const decode::ReadResult w = ref.Read(want_.data(), want_.size());
        EXPECT_EQ(g.n, w.n);
        EXPECT_EQ(g.status.isEof(), w.status.isEof());
        EXPECT_TRUE(g.status.isOk() || g.status.isEof());
        if (status) *status = g.status;
        for (size_t i = 0; i < got_.size(); ++i)
            if (got_[i] != want_[i]) {
                // Four bytes make a frame, so i / 4 is the frame within this request, and read_
                // adds those of earlier requests.
                ADD_FAILURE() << "output differs at frame " << read_ + i / 4;
                return false;
            }
        read_ += frames;

        // Checked after each request: a block mixer that reads ahead must still report the
        // position of the frames it has delivered.
        const std::vector<SourceRef> bs = block.sources();
        for (size_t i = 0; i < bs.size(); ++i)
            if (bs[i]->PositionMs() != ref.sources[i]->PositionMs()) {
                ADD_FAILURE() << "source " << i << " position " << bs[i]->PositionMs() << " ms, want "
                              << ref.sources[i]->PositionMs() << " ms, after " << read_ << " frames";
                return false;
            }

        while (auto vf = vizCh->tryRecv()) gotViz_.push_back(*vf);
        if (gotViz_.size() != ref.viz.size()) {
            ADD_FAILURE() << gotViz_.size() << " visualisation frames, want " << ref.viz.size();
            return false;
        }
        for (size_t i = 0; i < gotViz_.size(); ++i) {
            const VizFrame &a = gotViz_[i], &b = ref.viz[i];
            // Exact comparison of floating-point values: both sides have to do the same arithmetic
            // in the same order, not merely come close.
            if (a.HasBands != b.HasBands || a.VuL != b.VuL || a.VuR != b.VuR || a.Bands != b.Bands) {
                ADD_FAILURE() << "visualisation frame " << i << " differs";
                return false;
            }
        }
        gotViz_.clear();
        ref.viz.clear();
        // Also catches the EXPECT checks above, which record a failure without returning. It
        // covers the whole test, so an earlier failure makes this false as well.
        return !::testing::Test::HasFailure();
    }

private:
    size_t read_ = 0;
    std::vector<uint8_t> got_, want_;
    std::vector<VizFrame> gotViz_;
};

class BlockMix : public ::testing::TestWithParam<size_t> {};

// Every combination, in requests of the parameter's size until both mixers
// report the end, then once more past it.
TEST_P(BlockMix, SameOutputAsFrameByFrame) {
    const size_t request = GetParam();
    // The first mix ends with its only source; in the second the shorter track runs out first, and
    // the mix must go on until the longer one ends.
    const std::vector<std::vector<Track>> mixes = {{kTrack44}, {kTrack44, kTrack48}};
    for (double speed : {0.5, 1.0, 1.37, 2.0})
        for (float gain : {1.0f, 0.5f, 1.8f})
            for (bool eq : {false, true})
                for (const auto& tracks : mixes) {
                    SCOPED_TRACE(::testing::Message() << "speed " << speed << ", gain " << gain << ", eq " << eq
                                                      << ", " << tracks.size() << " source(s)");
                    Pair p(tracks);
                    p.forEachSource([&](source& s) {
                        s.SetSpeed(speed);
                        s.setGain(gain);
                    });
                    if (eq) p.setEQ(fiveBands());
                    // Confirms that the chain is really in place, since otherwise the equaliser
                    // runs would only repeat the plain ones.
                    ASSERT_EQ(p.block.eqSize(), eq ? 5u : 0u);

                    Status st;
                    size_t requests = 0;
                    // Longest case: the 44.1 kHz track at half speed.
                    const size_t limit = 2 * 2 * kTrack44.frames / request + 2;
                    do {
                        ASSERT_TRUE(p.step(request, &st));
                        ASSERT_LE(++requests, limit) << "no end of data";
                    } while (!st.isEof());
                    // Both must keep reporting the end and filling the buffer with the same bytes.
                    ASSERT_TRUE(p.step(request, &st));
                    EXPECT_TRUE(st.isEof());
                }
}

// Single frames, a small odd size, one either side of 1024, and a large request, so that block
// edges fall in different places.
INSTANTIATE_TEST_SUITE_P(RequestFrames, BlockMix, ::testing::Values(1, 7, 1023, 1025, 4096));

// Seeks (inside the track, before its start, past its end and back), speed,
// gain and equaliser changes between requests land on the same frame in both.
TEST(BlockMix, ChangesBetweenRequests) {
    struct Step {
        size_t frames;
        // Runs before the request of its step; an empty function means no change.
        std::function<void(Pair&)> change;
    };
    // Applies the same seek to both sides. The returned function outlives this call, so it
    // captures the index and the time by value.
    auto seek = [](size_t i, int64_t ms) {
        return [=](Pair& p) {
            EXPECT_TRUE(p.block.sources()[i]->SeekMs(ms).isOk());
            EXPECT_TRUE(p.ref.sources[i]->SeekMs(ms).isOk());
        };
    };
    auto all = [](std::function<void(source&)> f) { return [=](Pair& p) { p.forEachSource(f); }; };
    auto both = [](std::function<void(Pair&)> a, std::function<void(Pair&)> b) {
        return [=](Pair& p) {
            a(p);
            b(p);
        };
    };
    const std::vector<Step> steps = {
        {1500, nullptr},
        {700, seek(0, 60)},
        {999, all([](source& s) { s.SetSpeed(1.37); })},
        {1200, seek(1, 20)},
        {1024, both(seek(0, 5), all([](source& s) { s.setGain(1.7f); }))},
        {4096, [](Pair& p) { p.setEQ(fiveBands()); }},
        {700, seek(0, -50)},
        {2000, seek(1, 10000)},  // past the end: that source is silent
        {3333, all([](source& s) { s.SetSpeed(0.5); })},
        {2049, seek(1, 0)},  // and back
        {1025, [](Pair& p) { p.setEQ({}); }},
        {8192, both(seek(0, 30), all([](source& s) { s.setGain(0.3f); }))},
    };
    // Source 0 lasts about 113 ms and source 1 about 50 ms, which is what puts the targets in the
    // steps inside or outside a track. Seeks before the start and past the end must also return
    // success.
    Pair p({kTrack44, kTrack48});
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        if (steps[i].change) steps[i].change(p);
        // Stops at the first difference, because later steps build on the state left by the
        // earlier ones.
        ASSERT_TRUE(p.step(steps[i].frames));
    }
}

// One source alone: readBlock gives readFrame's samples bit for bit, stops
// where readFrame reports the end, leaves the rest of the buffer alone and
// keeps the same position, across rates, speeds, channel counts, readers
// that deliver in small or odd pieces, and blocks of any size.
TEST(SourceBlock, SameSamplesAsReadFrame) {
    struct Case {
        int rate, channels;
        size_t maxBlock;  // bytes per reader call, 0: as much as asked
        double speed;
        size_t chunk;  // frames per readBlock
    };
    // A stereo frame has 4 bytes, so reads of 6 end in the middle of a frame and reads of 7 in the
    // middle of a sample; the source has to carry the remainder over to its next read.
    const Case cases[] = {
        {48000, 2, 0, 1.0, 1},     {44100, 2, 0, 1.0, 1000},   {22050, 1, 0, 1.37, 333},
        {96000, 2, 0, 4.0, 5000},  {44100, 2, 6, 0.5, 777},    {48000, 2, 7, 2.0, 4096},
        {8000, 1, 0, 0.25, 2048},  {192000, 2, 0, 4.0, 1024},  {44100, 2, 100, 1.1, 3},
    };
    // Far outside the range of real samples, so an overwritten slot cannot be mistaken for an
    // untouched one.
    constexpr float kSentinel = 12345.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " ch, reads of " << c.maxBlock
                                          << ", speed " << c.speed << ", blocks of " << c.chunk);
        const size_t frames = static_cast<size_t>(c.rate) / 5 + 3;
        auto reader = [&] {
            std::vector<int16_t> pcm = music(c.rate, frames);
            // Keeps the left channel by packing it to the front. This works in place because the
            // read index 2 * i is never behind the write index i; the resize then cuts off the
            // rest.
            if (c.channels == 1)
                for (size_t i = 0; i < frames; ++i) pcm[i] = pcm[2 * i];
            pcm.resize(frames * static_cast<size_t>(c.channels));
            auto r = std::make_unique<MemReader>(pcm, c.rate, c.channels);
            r->maxBlock = c.maxBlock;
            return r;
        };
        source blk(reader(), kOutRate), ref(reader(), kOutRate);
        for (source* s : {&blk, &ref}) {
            s->SetSpeed(c.speed);
            s->setGain(0.8f);
        }

        // Two floats more than a full block, so a write one frame too far lands inside the buffer
        // and is noticed.
        std::vector<float> got(2 * c.chunk + 2), want;
        size_t total = 0;
        for (bool ended = false; !ended;) {
            std::fill(got.begin(), got.end(), kSentinel);
            const size_t n = blk.readBlock(got.data(), c.chunk);
            want.clear();
            // Stops at the first ended frame. If the data ends exactly on a block edge, the end
            // shows only in the next round, where both sides give 0 frames.
            for (size_t k = 0; k < c.chunk; ++k) {
                const Frame f = ref.readFrame();
                if (f.ended) {
                    ended = true;
                    break;
                }
                want.push_back(f.left);
                want.push_back(f.right);
            }
            ASSERT_EQ(n, want.size() / 2) << "after " << total << " frames";
            // Compares the bits, so even 0.0 against -0.0 counts as a difference. The count was
            // checked first, which keeps the lengths equal.
            ASSERT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0)
                << "samples differ in the block after " << total << " frames";
            for (size_t k = 2 * n; k < got.size(); ++k) ASSERT_EQ(got[k], kSentinel) << "written past the end";
            total += n;
            ASSERT_EQ(blk.PositionMs(), ref.PositionMs()) << "after " << total << " frames";
            // The slowest case runs at a quarter speed, hence the factor 4: 1603 frames at 8 kHz
            // become at most 4 * 1603 * 6 = 38,472 output frames, plus one for rounding.
            ASSERT_LE(total, 4 * frames * kOutRate / c.rate + 1) << "no end of data";
        }
        EXPECT_EQ(blk.readBlock(got.data(), c.chunk), 0u);  // ended stays ended
        // A request for zero frames has to return 0 as well.
        EXPECT_EQ(blk.readBlock(got.data(), 0), 0u);
    }
}

} // namespace
} // namespace velmo::mix
