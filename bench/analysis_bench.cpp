// scanFile on a 5-minute file: the cost of analysing one track on the
// scanner task. The file (44.1 kHz stereo, tones over pink noise with a
// beat) is made once with sox, as WAV (analysis cost alone) and as FLAC
// (decoding included), in $VELMO_BENCH_DIR or the temporary directory.
#include "analysis/scan.h"
#include "analysis/tempo.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string benchFile(const std::string& ext) {
    const char* dir = std::getenv("VELMO_BENCH_DIR");
    const std::filesystem::path base =
        dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path();
    const std::string path = (base / ("velmo_analysis_5min" + ext)).string();
    if (!std::filesystem::exists(path)) {
        const std::string cmd = "sox -D -R -r 44100 -c 2 -n -b 16 '" + path +
                                "' synth 300 pinknoise synth 300 sine mix 220 synth 300 sine amod 2 vol -6dB";
        if (std::system(cmd.c_str()) != 0) return {};
    }
    return path;
}

void scan(benchmark::State& state, const std::string& ext, velmo::analysis::ScanOptions o) {
    const std::string path = benchFile(ext);
    if (path.empty()) {
        state.SkipWithError("sox could not make the file");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(velmo::analysis::scanFile(path, o));
    state.counters["x_realtime"] =
        benchmark::Counter(300.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ScanWavAll(benchmark::State& s) { scan(s, ".wav", {true, true, true}); }
void BM_ScanWavNone(benchmark::State& s) { scan(s, ".wav", {false, false, false}); }
void BM_ScanFlacAll(benchmark::State& s) { scan(s, ".flac", {true, true, true}); }

// Tempo search alone on 5 minutes of envelope (30000 values).
void BM_DetectBPM(benchmark::State& state) {
    std::vector<double> e(30000);
    for (size_t i = 0; i < e.size(); ++i) e[i] = (i % 47 == 0 ? 1.0 : 0.1) + 0.01 * static_cast<double>(i % 7);
    for (auto _ : state) benchmark::DoNotOptimize(velmo::analysis::detectBPM(e, 100));
}

} // namespace

BENCHMARK(BM_ScanWavAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanWavNone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanFlacAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectBPM)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
