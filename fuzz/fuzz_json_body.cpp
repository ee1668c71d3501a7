// The small JSON objects web clients send (/seek, /queue/move, /queue/add,
// /playlists, /albums/queue), read as the handlers read them; and the JSON
// reader underneath, whose values must write out and read back unchanged.
#include "core/error.h"
#include "core/json.h"
#include "fuzz_text.h"
#include "web/json_body.h"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body = fuzz::asText(data, size);
    try {
        const json::Value obj = web::parseBodyObject(body);
        VELMO_FUZZ_CHECK(obj.isObject());
        for (const char* name : {"ms", "from", "to", "index", "path", "name", "artist", "album"}) {
            try {
                (void)web::intMember(obj, name);
            } catch (const Error&) {
            }
            try {
                (void)web::stringMember(obj, name);
            } catch (const Error&) {
            }
        }
    } catch (const Error&) {
    }

    json::Value whole;
    try {
        whole = json::parse(body);
    } catch (const Error&) {
        return 0;
    }
    // Written text reads back; after one round it is a fixed point. (Not
    // after none: -0.0 is written "-0", which reads back as the integer 0.)
    auto again = [](const std::string& text, json::WriteOptions opts) {
        try {
            return json::write(json::parse(text), opts);
        } catch (const Error&) {
            fuzz::broken("json::write gave text json::parse refuses");
        }
    };
    for (const json::WriteOptions opts : {json::WriteOptions{}, json::WriteOptions{.indent = 2, .htmlSafe = true}}) {
        const std::string twice = again(json::write(whole, opts), opts);
        VELMO_FUZZ_CHECK(again(twice, opts) == twice);
    }
    return 0;
}
