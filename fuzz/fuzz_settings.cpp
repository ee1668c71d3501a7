// settings.json as start-up decodes it over the defaults. A file that
// decodes must write back to text that decodes to the same record, and the
// playback speed every reader uses stays in its range.
#include "core/error.h"
#include "core/json.h"
#include "core/settings.h"
#include "fuzz_text.h"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Settings s;
    try {
        s = decodeSettings(json::parse(fuzz::asText(data, size)), defaultSettings());
    } catch (const Error&) {
        return 0;
    }
    VELMO_FUZZ_CHECK(s.PlaybackSpeed >= 0.25 && s.PlaybackSpeed <= 4);
    const std::string text = json::write(settingsToJson(s), {.indent = 2, .htmlSafe = true});
    Settings again;
    try {
        again = decodeSettings(json::parse(text), zeroSettings());
    } catch (const Error&) {
        fuzz::broken("saved settings do not load");
    }
    VELMO_FUZZ_CHECK(json::write(settingsToJson(again), {.indent = 2, .htmlSafe = true}) == text);
    return 0;
}
