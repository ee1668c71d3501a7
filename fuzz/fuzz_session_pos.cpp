// session_pos.json as start-up reads it. Whatever the file holds, the
// answer is an index and a position the queue could have written, and one
// that is written again reads back the same.
#include "core/json.h"
#include "fuzz_text.h"
#include "queue/session.h"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto [current, pos] = queue::parseSessionPos(fuzz::asText(data, size));
    VELMO_FUZZ_CHECK(current >= 0);
    VELMO_FUZZ_CHECK(pos >= 0);
    json::Value v = json::Value::object();
    v.set("current", current).set("positionMs", pos);
    const auto again = queue::parseSessionPos(json::write(v));
    VELMO_FUZZ_CHECK(again.first == current && again.second == pos);
    return 0;
}
