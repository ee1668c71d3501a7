// velmo-tool decode FILE [--seek MS] [--out FILE.raw]
// Decodes one file through the daemon's own readers and writes the raw
// s16le stream; the timing entry point for decoder benchmarks, so it reads in
// large blocks and writes through a large output buffer.
#include "decode/audio_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

int fail(const std::string& msg) {
    std::fprintf(stderr, "decode: %s\n", msg.c_str());
    return 1;
}

// The whole string must be one number: end == s catches input with no digits, *end catches
// trailing text such as "10s", and errno catches a value out of range. errno is cleared first
// because strtoll leaves it untouched on success. Negative values pass here, so the caller rejects
// them.
bool parseMs(const char* s, long long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(s, &end, 10);
    return errno == 0 && end != s && *end == '\0';
}

} // namespace

int toolDecode(int argc, char** argv) {
    std::string path, outPath;
    // -1 means no --seek was given, so an explicit --seek 0 still goes through SeekMs.
    long long seekMs = -1;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        // An option given last, without its value, falls through to the usage branch, as does a
        // second file name.
        if (a == "--seek" && i + 1 < argc) {
            if (!parseMs(argv[++i], seekMs) || seekMs < 0) return fail(std::string("bad --seek value: ") + argv[i]);
        } else if (a == "--out" && i + 1 < argc) {
            outPath = argv[++i];
        } else if (path.empty() && (a.empty() || a[0] != '-')) {
            path = a;
        } else {
            std::fprintf(stderr, "usage: velmo-tool decode FILE [--seek MS] [--out FILE.raw]\n");
            return 2;
        }
    }
    if (path.empty()) {
        std::fprintf(stderr, "usage: velmo-tool decode FILE [--seek MS] [--out FILE.raw]\n");
        return 2;
    }

    velmo::decode::OpenedAudio a;
    try {
        a = velmo::decode::openAudio(path);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    auto& r = *a.reader;
    std::fprintf(stderr, "rate=%d channels=%d duration_ms=%d bitrate_kbps=%d\n", r.SampleRate(), r.Channels(),
                 r.DurationMs(), r.Bitrate());
    if (seekMs >= 0) {
        const velmo::Status st = r.SeekMs(seekMs);
        if (!st.isOk()) return fail("seek: " + st.message());
    }

    // Stays null without --out; decoding then runs in full and only the byte count is reported.
    FILE* out = nullptr;
    if (!outPath.empty()) {
        out = std::fopen(outPath.c_str(), "wb");
        if (!out) return fail("create " + outPath + ": " + std::strerror(errno));
        // Blocks as large as the reads go straight to the file.
        std::setvbuf(out, nullptr, _IONBF, 0);
    }
    std::vector<uint8_t> buf(1 << 20);
    unsigned long long total = 0;
    int rc = 0;
    for (;;) {
        const auto res = r.Read(buf.data(), buf.size());
        // The bytes are written before the status is looked at, so data that arrives together with
        // end of file or an error is still kept.
        if (out && res.n > 0 && std::fwrite(buf.data(), 1, res.n, out) != res.n) {
            rc = fail("write " + outPath + ": " + std::strerror(errno));
            break;
        }
        total += res.n;
        if (res.status.isEof()) break;
        if (res.status.isError()) {
            rc = fail(res.status.message());
            break;
        }
    }
    // A close failure is reported only if nothing failed earlier, so the first error stays the one
    // shown.
    if (out && std::fclose(out) != 0 && rc == 0) rc = fail("write " + outPath + ": " + std::strerror(errno));
    std::fprintf(stderr, "bytes=%llu\n", total);
    return rc;
}
