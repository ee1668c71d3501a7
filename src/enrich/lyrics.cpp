#include "enrich/lyrics.h"

#include "core/json.h"

#include <climits>

namespace velmo::enrich {

namespace {

// Lines cut at every line feed; text after the last one counts only when
// non-empty. Carriage returns stay.
std::vector<std::string_view> splitLines(std::string_view text) {
    // The views point into text, so its buffer must outlive them. "a\n\nb" gives three entries
    // with an empty one in the middle, "a\n" just one.
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            if (start < text.size()) out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

bool readInt(std::string_view s, size_t& i, int64_t& out) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    size_t digits = 0;
    int64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (v > (INT64_MAX / 100000)) return false;  // far beyond any time; refuse rather than overflow
        v = v * 10 + (s[i++] - '0');
        ++digits;
    }
    if (!digits) return false;
    out = neg ? -v : v;
    return true;
}

} // namespace

int64_t parseLRCTimestamp(std::string_view text) {
    size_t i = 0;
    int64_t m, s, f;
    if (!readInt(text, i, m) || i >= text.size() || text[i++] != ':') return -1;
    if (!readInt(text, i, s) || i >= text.size() || text[i++] != '.') return -1;
    if (!readInt(text, i, f)) return -1;
    // A time past what 64 bits of milliseconds hold is no place in any
    // track: the line is dropped like one whose time does not parse, rather
    // than wrapped to some other time (or clamped to the end, where no
    // player position ever reaches it).
    int64_t ms, part;
    if (__builtin_mul_overflow(m, int64_t{60000}, &ms) || __builtin_mul_overflow(s, int64_t{1000}, &part) ||
        __builtin_add_overflow(ms, part, &ms) || __builtin_mul_overflow(f, int64_t{10}, &part) ||
        __builtin_add_overflow(ms, part, &ms))
        return -1;
    return ms;
}

std::vector<LyricLine> parseLRC(std::string_view text) {
    std::vector<LyricLine> out;
    for (std::string_view line : splitLines(text)) {
        // "[00:00.00]" has exactly 10 characters.
        if (line.size() < 10 || line[0] != '[') continue;
        size_t close = line.find(']');
        if (close == std::string_view::npos) continue;
        std::string_view words = line.substr(close + 1);
        if (!words.empty() && words[0] == ' ') words.remove_prefix(1);
        int64_t ms = parseLRCTimestamp(line.substr(1, close - 1));
        // A tag such as [ar:Somebody] has no leading number and comes back as -1, so it is dropped
        // here.
        if (ms < 0) continue;
        out.push_back({ms, std::string(words)});
    }
    return out;
}

std::string lyricsJSON(std::string_view lrc, std::string_view plain) {
    std::vector<LyricLine> lines = parseLRC(lrc);
    if (lines.empty()) {
        if (plain.empty()) return "[]";
        for (std::string_view l : splitLines(plain)) lines.push_back({-1, std::string(l)});
    }
    json::Array arr;
    arr.reserve(lines.size());
    for (const auto& l : lines) arr.push_back(json::Value::object().set("ms", l.Ms).set("text", l.Text));
    return json::write(json::Value(std::move(arr)), {.htmlSafe = true});
}

} // namespace velmo::enrich
