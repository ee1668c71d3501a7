// LRC lyrics as LRCLIB or a file's tags hand them over, through the parser
// and the lyrics JSON that the page and the event stream publish. The input
// is the LRC text, optionally followed by a NUL and the plain text.
#include "core/error.h"
#include "core/json.h"
#include "enrich/lyrics.h"
#include "fuzz_text.h"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in = fuzz::asText(data, size);
    const size_t nul = in.find('\0');
    const std::string_view lrc = in.substr(0, nul);
    const std::string_view plain = nul == std::string_view::npos ? std::string_view{} : in.substr(nul + 1);

    (void)enrich::parseLRCTimestamp(lrc);
    const std::vector<enrich::LyricLine> lines = enrich::parseLRC(lrc);
    for (const auto& l : lines) VELMO_FUZZ_CHECK(l.Ms >= 0);

    // What is published must read back as the lines it was made of.
    const std::string text = enrich::lyricsJSON(lrc, plain);
    json::Value v;
    try {
        v = json::parse(text);
    } catch (const Error&) {
        fuzz::broken("lyricsJSON wrote text that does not parse");
    }
    VELMO_FUZZ_CHECK(v.isArray());
    if (!lines.empty()) {
        VELMO_FUZZ_CHECK(v.asArray().size() == lines.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            const json::Value* ms = v.asArray()[i].find("ms");
            VELMO_FUZZ_CHECK(ms && ms->isInt() && ms->asInt() == lines[i].Ms);
        }
    }
    return 0;
}
