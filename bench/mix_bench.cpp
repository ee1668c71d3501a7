// The mixer as the sound server drives it: 4096-byte requests (what
// PulseAudio asks for per callback) from a 48 kHz pipeline mixing a 44.1 kHz
// and a 48 kHz stereo track (both resampled through the interpolator), five
// equaliser bands and the visualisation tap on. "x_realtime" is seconds of
// audio produced per CPU second; the tracks are WAV files held in memory and
// rewound when they end, so decoding costs next to nothing.
#include "core/byte_source.h"
#include "decode/audio_reader.h"
#include "dsp/biquad.h"
#include "mix/pipeline.h"
#include "mix/source.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using namespace velmo;

constexpr int kOutRate = 48000;
constexpr size_t kRequestBytes = 4096;
constexpr double kTrackSeconds = 10;

void putLE(std::vector<uint8_t>& b, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void putTag(std::vector<uint8_t>& b, const char* tag) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(tag[i]));
}

// 16-bit stereo WAV: a tone on each side over deterministic noise.
std::vector<uint8_t> makeWav(int rate, double seconds) {
    const uint32_t frames = static_cast<uint32_t>(seconds * rate);
    const uint32_t dataBytes = frames * 4;
    std::vector<uint8_t> b;
    b.reserve(44 + dataBytes);
    putTag(b, "RIFF");
    putLE(b, 36 + dataBytes, 4);
    putTag(b, "WAVE");
    putTag(b, "fmt ");
    putLE(b, 16, 4);
    putLE(b, 1, 2);  // PCM
    putLE(b, 2, 2);
    putLE(b, static_cast<uint32_t>(rate), 4);
    putLE(b, static_cast<uint32_t>(rate) * 4, 4);
    putLE(b, 4, 2);
    putLE(b, 16, 2);
    putTag(b, "data");
    putLE(b, dataBytes, 4);
    uint32_t noise = 12345;
    for (uint32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        noise = noise * 1664525u + 1013904223u;
        const double n = (static_cast<double>(noise >> 8) / (1 << 24) - 0.5) * 0.1;
        const double l = 0.4 * std::sin(2 * 3.141592653589793 * 440 * t) + n;
        const double r = 0.4 * std::sin(2 * 3.141592653589793 * 660 * t) - n;
        putLE(b, static_cast<uint16_t>(static_cast<int16_t>(std::lround(l * 32767))), 2);
        putLE(b, static_cast<uint16_t>(static_cast<int16_t>(std::lround(r * 32767))), 2);
    }
    return b;
}

mix::SourceRef memorySource(const std::vector<uint8_t>& wav) {
    decode::OpenedAudio a;
    a.file = std::make_unique<MemorySource>(wav);
    a.reader = decode::openReader(*a.file, ".wav");
    return std::make_shared<mix::source>(std::move(a), kOutRate);
}

// Argument: 1 with the visualisation tap (the daemon's case), 0 without
// (the mixing alone, without the spectrum analysis of every half window).
void BM_MixTwoSourcesEq(benchmark::State& state) {
    static const std::vector<uint8_t> wav44 = makeWav(44100, kTrackSeconds);
    static const std::vector<uint8_t> wav48 = makeWav(48000, kTrackSeconds);
    auto viz = state.range(0) != 0 ? std::make_shared<mix::vizMailbox>(4) : nullptr;
    mix::pipeline p(kOutRate, viz);
    const mix::SourceRef a = memorySource(wav44), b = memorySource(wav48);
    a->setGain(0.7f);
    b->setGain(0.5f);
    p.add(a);
    p.add(b);
    p.setEQ(dsp::buildEQFilters({{dsp::BandType::LowShelf, 80, 4, 0},
                                 {dsp::BandType::Peak, 250, -3, 1.41},
                                 {dsp::BandType::Peak, 1000, 2, 1.41},
                                 {dsp::BandType::Peak, 4000, -2, 1.41},
                                 {dsp::BandType::HighShelf, 12000, 3, 0}},
                                kOutRate));
    if (p.eqSize() != 5) {
        state.SkipWithError("equaliser chain incomplete");
        return;
    }

    std::vector<uint8_t> buf(kRequestBytes);
    size_t frames = 0;
    for (auto _ : state) {
        const decode::ReadResult r = p.Read(buf.data(), buf.size());
        frames += r.n / 4;
        // The visualisation's reader keeps up, as the daemon's does.
        while (viz && viz->tryRecv()) {
        }
        if (r.status.isEof()) {
            a->SeekMs(0);
            b->SeekMs(0);
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(frames) / kOutRate, benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_MixTwoSourcesEq)->ArgName("viz")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
