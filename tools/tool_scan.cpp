// velmo-tool scan FILE
// Runs the full analysis (loudness, tempo and silence all on) on one file
// and prints the result as one JSON object keyed by the record's fields.
#include "analysis/scan.h"
#include "core/json.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

// A float written with the fewest digits that read back as the same float
// (0.5, not 0.5000000298…): the envelope holds single-precision values.
velmo::json::Value floatValue(float f) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf - 1, f);
    *r.ptr = '\0';
    return velmo::json::Value(std::strtod(buf, nullptr));
}

velmo::json::Value toJSON(const velmo::ScanResult& s) {
    using velmo::json::Value;
    Value peaks = Value::array();
    for (double p : s.BandPeaks) peaks.push(p);
    // An absent envelope is written as null, a present one as its pairs.
    Value env;
    if (!s.Envelope.empty()) {
        env = Value::array();
        for (float v : s.Envelope) env.push(floatValue(v));
    }
    Value o = Value::object();
    o.set("LUFS", s.LUFS)
        .set("HasLUFS", s.HasLUFS)
        .set("BandPeaks", std::move(peaks))
        .set("StartOffsetMs", s.StartOffsetMs)
        .set("EndOffsetMs", s.EndOffsetMs)
        .set("DurationMs", s.DurationMs)
        .set("SampleRate", s.SampleRate)
        .set("BPM", s.BPM)
        .set("Envelope", std::move(env));
    return o;
}

} // namespace

int toolScan(int argc, char** argv) {
    if (argc != 1 || argv[0][0] == '-') {
        std::fprintf(stderr, "usage: velmo-tool scan FILE\n");
        return 2;
    }
    const std::string path = argv[0];
    try {
        const auto t0 = std::chrono::steady_clock::now();
        const velmo::ScanResult r = velmo::analysis::scanFile(path, {true, true, true});
        const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
        std::printf("%s\n", velmo::json::write(toJSON(r)).c_str());
        std::fprintf(stderr, "scan: %s in %.3fs\n", path.c_str(), dt.count());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "scan: %s\n", e.what());
        return 1;
    }
    return 0;
}
