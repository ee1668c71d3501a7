// velmo-tool play FILE [--gain DB] [--speed X] [--eq TYPE:FREQ:GAIN:Q ...] [--seek MS]
// Plays one file through the daemon's own chain: reader, track source,
// mixer with equaliser, and a PulseAudio playback stream. Returns when the
// file has played out (0), or on an error (1) or bad usage (2).
#include "core/settings.h"
#include "decode/audio_reader.h"
#include "dsp/biquad.h"
#include "mix/output.h"
#include "mix/pipeline.h"
#include "mix/pulse/pulse_output.h"
#include "mix/source.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* kUsage = "usage: velmo-tool play FILE [--gain DB] [--speed X] [--eq TYPE:FREQ:GAIN:Q ...] [--seek MS]\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

int fail(const std::string& msg) {
    std::fprintf(stderr, "play: %s\n", msg.c_str());
    return 1;
}

// The empty check is needed because strtod would stop at the terminator and pass "" off as 0.
// isfinite refuses "inf" and "nan", which strtod accepts as numbers.
bool parseReal(const std::string& s, double& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtod(s.c_str(), &end);
    return errno == 0 && *end == '\0' && std::isfinite(out);
}

// TYPE:FREQ:GAIN:Q, for example peak:1000:6:1.41.
bool parseBand(const std::string& s, velmo::EQBandDef& b) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Empty fields are kept: "peak::6:1.41" still gives four parts, and parseReal then refuses the
    // empty second one. The last part runs to the end of the string.
    for (;;) {
        const size_t p = s.find(':', start);
        parts.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    // Only the presence of a type is checked here, not its name. On false, b may be partly filled,
    // so the caller must drop it.
    if (parts.size() != 4 || parts[0].empty()) return false;
    b.Type = parts[0];
    return parseReal(parts[1], b.Freq) && parseReal(parts[2], b.Gain) && parseReal(parts[3], b.Q);
}

} // namespace

int toolPlay(int argc, char** argv) {
    using namespace velmo;
    std::string path;
    double gainDB = 0, speed = 1, seekMs = -1;
    std::vector<EQBandDef> bands;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        // Without a following value an option matches no branch above the last one and ends in the
        // usage text.
        const bool hasValue = i + 1 < argc;
        if (a == "--gain" && hasValue) {
            if (!parseReal(argv[++i], gainDB)) return fail(std::string("bad --gain value: ") + argv[i]);
        } else if (a == "--speed" && hasValue) {
            if (!parseReal(argv[++i], speed) || speed <= 0) return fail(std::string("bad --speed value: ") + argv[i]);
        } else if (a == "--seek" && hasValue) {
            if (!parseReal(argv[++i], seekMs) || seekMs < 0) return fail(std::string("bad --seek value: ") + argv[i]);
        } else if (a == "--eq" && hasValue) {
            EQBandDef b;
            if (!parseBand(argv[++i], b)) return fail(std::string("bad --eq band (TYPE:FREQ:GAIN:Q): ") + argv[i]);
            bands.push_back(b);
        } else if (path.empty() && !a.empty() && a[0] != '-') {
            path = a;
        } else {
            return usage();
        }
    }
    if (path.empty()) return usage();

    try {
        auto client = mix::pulse::pulseClient::connect("velmo");
        decode::OpenedAudio opened;
        // Caught separately from the outer handler so that the message names the file.
        try {
            opened = decode::openAudio(path);
        } catch (const std::exception& e) {
            return fail("open " + path + ": " + e.what());
        }
        // Read before opened is moved into the source below. The pipeline, the filters, the source
        // and the stream must all be given this same rate.
        const int rate = opened.reader->SampleRate();
        auto pipe = std::make_shared<mix::pipeline>(rate);
        if (!bands.empty()) pipe->setEQ(dsp::buildEQFilters(mix::eqBands(bands), rate));
        auto src = std::make_shared<mix::source>(std::move(opened), rate);
        src->SetSpeed(speed);
        // Decibels become a linear amplitude factor: 0 gives 1.0, -20 gives 0.1 and 6 gives about
        // 2.0.
        src->setGain(static_cast<float>(std::pow(10.0, gainDB / 20.0)));
        // Zero and the unset -1 both skip the seek. The cast drops fractions, so 1500.9 seeks to
        // 1500 ms.
        if (seekMs > 0) {
            if (Status st = src->SeekMs(static_cast<int64_t>(seekMs)); !st.isOk()) return fail("seek: " + st.message());
        }
        pipe->add(src);

        // The stream reads the pipeline through this wrapper, whose eofCh is what the wait loop
        // below polls to learn that the input has ended.
        auto eof = std::make_shared<mix::eofReader>(pipe);
        std::shared_ptr<mix::outputStream> stream;
        try {
            stream = mix::newStream(*client, eof, rate, 1.0, nullptr);
        } catch (const std::exception& e) {
            return fail(std::string("stream: ") + e.what());
        }
        stream->Start();
        std::fprintf(stderr, "playing %s (%d Hz, sink input %u)\n", path.c_str(), rate, stream->SinkInputIndex());

        using namespace std::chrono_literals;
        while (!eof->eofCh().closed()) {
            // Checked on each round because a stream that stops early might never bring the reader
            // to its end, and the loop would then wait forever.
            if (!stream->Running()) {
                stream->Close();
                return fail("stream ended before the end of the file");
            }
            std::this_thread::sleep_for(50ms);
        }
        // Let the server play out what it still holds.
        const auto heldMs = static_cast<int64_t>(stream->TargetLengthBytes()) * 1000 / (static_cast<int64_t>(rate) * 4);
        // heldMs turns the target length into time at rate * 4 bytes per second: 35280 bytes at
        // 44100 Hz are 35280000 / 176400 = 200 ms, so the wait is 400 ms with the margin. Closing
        // without this wait could cut off the end of the file.
        std::this_thread::sleep_for(std::chrono::milliseconds(heldMs + 200));
        std::fprintf(stderr, "played to %lld ms\n", static_cast<long long>(src->PositionMs()));
        stream->Close();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return 0;
}
