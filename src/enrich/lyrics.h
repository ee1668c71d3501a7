#pragma once
// Lyrics formats: LRC parsing and the lyrics array JSON that the front end
// and the web page show. Pure functions, safe from any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::enrich {

struct LyricLine {
    int64_t Ms = -1;  // -1: untimed
    std::string Text;
};

// "%d:%d.%d" as minutes, seconds and hundredths; -1 when it does not parse
// or the time does not fit in 64 bits of milliseconds.
int64_t parseLRCTimestamp(std::string_view text);
std::vector<LyricLine> parseLRC(std::string_view text);
// [{"ms":N,"text":"..."}...]: the timed lines, else the plain text's lines
// untimed, else "[]".
std::string lyricsJSON(std::string_view lrc, std::string_view plain);

} // namespace velmo::enrich
