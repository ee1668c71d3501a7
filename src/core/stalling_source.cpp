/*
 * Delays reads on a timetable taken from an environment variable. The text is parsed once into two
 * durations; a source built with them passes each read to the source it owns, sleeping first when
 * the due time has come. That due time has no lock, so one source must not be read from two
 * threads at once.
 */
#include "core/stalling_source.h"

#include "core/error.h"
#include "core/log.h"

#include <charconv>
#include <cstdlib>
#include <thread>

namespace velmo {

namespace {
// A day at most: the clock arithmetic must not overflow.
constexpr long long kMaxMs = 86'400'000;

bool parseMs(const char* b, const char* e, long long& out) {
    // from_chars takes no leading space or plus sign, and p == e refuses trailing text; an empty
    // half or an overflowing number comes back as an error in ec.
    auto [p, ec] = std::from_chars(b, e, out);
    return ec == std::errc() && p == e && out >= 0 && out <= kMaxMs;
}
} // namespace

std::optional<ReadStall> parseReadStall(const std::string& text) {
    const auto slash = text.find('/');
    if (slash == std::string::npos) return std::nullopt;
    long long stall = 0, every = 0;
    const char* b = text.data();
    // "20/500" gives a stall of 20 and an interval of 500. "0/500" passes too, but "20/0" does
    // not, and a second slash spoils the second number.
    if (!parseMs(b, b + slash, stall) || !parseMs(b + slash + 1, b + text.size(), every) || every < 1)
        return std::nullopt;
    return ReadStall{std::chrono::milliseconds(stall), std::chrono::milliseconds(every)};
}

const std::optional<ReadStall>& readStallFromEnv() {
    static const std::optional<ReadStall> s = [] {
        const char* v = std::getenv("VELMO_READ_STALL");
        if (!v || !*v) return std::optional<ReadStall>();
        auto r = parseReadStall(v);
        if (!r)
            logf("decode: ignoring VELMO_READ_STALL=\"{}\": want STALL_MS/EVERY_MS", std::string(v));
        else
            logf("decode: file reads stall {} ms every {} ms", r->stall.count(), r->every.count());
        return r;
    }();
    return s;
}

StallingSource::StallingSource(std::unique_ptr<ByteSource> inner, ReadStall s)
    : inner_(std::move(inner)), s_(s), due_(std::chrono::steady_clock::now() + s.every) {
    if (!inner_) throw Error("stalling source: no source");
}

size_t StallingSource::read(void* buf, size_t n) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= due_) {
        std::this_thread::sleep_for(s_.stall);
        // Counted from the end of the sleep, so a long stall does not make the next read due at
        // once; a long idle time costs one stall, not several.
        due_ = std::chrono::steady_clock::now() + s_.every;
        // Lets a test see that the stalls happened while it listened.
        logf("decode: read stalled {} ms", s_.stall.count());
    }
    return inner_->read(buf, n);
}

} // namespace velmo
