/*
 * Turns requests from the web remote into queue commands, and the player's state into JSON. A
 * command handler checks the method, reads its argument from the path or the body, and only then
 * offers the command, so a refused request queues nothing. Refusals leave as HttpError for the
 * caller to answer, while an accepted command gets 204, which says nothing of its outcome. The
 * status answer and the opening events are each built from one snapshot; the previous-track
 * handler reads the position directly, under the service's mutex.
 */
#include "web/control_handlers.h"

#include "control/add_path.h"
#include "core/error.h"
#include "core/json.h"
#include "enrich/lyrics.h"
#include "library/library.h"
#include "web/json_body.h"
#include "web/page.h"
#include "web/sse_hub.h"

#include <algorithm>
#include <charconv>
#include <climits>

namespace velmo::web {

namespace {

void requirePost(const Request& r) {
    if (r.method != "POST") throw HttpError(405, "POST required");
}

// A command the queue has no room for is answered 503 at once: these
// handlers run on the I/O thread, which must never wait.
void command(control::Control& c, QueueCmd cmd) {
    try {
        c.command(std::move(cmd), Duration::zero());
    } catch (const control::QueueBusy& e) {
        throw HttpError(503, e.what());
    }
}

// For commands that need nothing from the request but its method; a body, if one was sent, is
// ignored.
Response send(control::Control& c, const Request& r, QueueCmd cmd) {
    requirePost(r);
    command(c, std::move(cmd));
    return Response::noContent();
}

// An object written member by member from text already in JSON form, so
// the queue list is embedded exactly as it was published.
class ObjectText {
public:
    // An empty buffer marks the first member, so no separate flag is kept: num("a", 1).flag("b",
    // true).done() gives {"a":1,"b":true}. jsonText goes in unchecked and must be one complete
    // JSON value. Members stay in call order, duplicates included.
    ObjectText& raw(std::string_view key, std::string_view jsonText) {
        out_.push_back(out_.empty() ? '{' : ',');
        out_ += json::quoteString(key);
        out_.push_back(':');
        out_ += jsonText;
        return *this;
    }
    ObjectText& str(std::string_view key, std::string_view v) { return raw(key, json::quoteString(v)); }
    ObjectText& num(std::string_view key, int64_t v) { return raw(key, std::to_string(v)); }
    ObjectText& real(std::string_view key, double v) { return raw(key, json::formatReal(v)); }
    ObjectText& flag(std::string_view key, bool v) { return raw(key, v ? "true" : "false"); }
    std::string done() {
        if (out_.empty()) return "{}";
        out_.push_back('}');
        // Moves the text out, so the object is spent after this call.
        return std::move(out_);
    }

private:
    std::string out_;
};

// Any body that cannot be read as the endpoint's object is "bad json".
template <class Fn>
auto orBadJson(Fn fn) {
    // Only velmo::Error is translated. Callers wrap just the reading of the body, so a failure of
    // the command itself is not reported as a bad request.
    try {
        return fn();
    } catch (const Error&) {
        throw HttpError(400, "bad json");
    }
}

// An empty text after "queue": would break the whole object, so a list not yet published is sent
// as null.
std::string queueValue(const std::string& list) { return list.empty() ? "null" : list; }

} // namespace

int64_t pathIndex(std::string_view path, std::string_view prefix) {
    // Only the length of the prefix is used; that the path starts with it is the caller's to
    // ensure. The min keeps substr from throwing on a shorter path, which then ends as "bad
    // index". "/playat/12/x" leaves "12/x", and the next line cuts it to "12".
    std::string_view t = path.substr(std::min(prefix.size(), path.size()));
    t = t.substr(0, t.find('/'));
    size_t i = 0;
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        i = 1;
    }
    const std::string_view digits = t.substr(i);
    if (digits.empty()) throw HttpError(400, "bad index");
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The sign was taken off above and an unsigned parse accepts none, so "--3" fails here, as do
    // "12a" and a value beyond 64 bits.
    if (ec != std::errc() || end != digits.data() + digits.size()) throw HttpError(400, "bad index");
    // Keeps the negation below from overflowing. The smallest int64_t is refused too, since its
    // magnitude is one more than INT64_MAX.
    if (v > static_cast<uint64_t>(INT64_MAX)) throw HttpError(400, "bad index");
    return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

Response handleUI(control::Control&, const Request&) {
    Response r;
    r.contentType = "text/html; charset=utf-8";
    r.body.assign(pageHtml());
    return r;
}

Response handleStatus(control::Control& c, const Request&) {
    const service::StateSnapshot s = c.snapshot();
    // ObjectText does not sort, so the calls themselves keep the keys in byte order, capitals
    // before small letters: "artPath" comes before "artist". A new member belongs at its sorted
    // place.
    std::string body = ObjectText()
                           .str("album", s.album)
                           .str("artPath", service::filePathToWebURL(s.artPath))
                           .str("artist", s.artist)
                           .num("bitDepth", s.bitDepth)
                           .num("bitrate", s.bitrate)
                           .real("bpm", s.bpm)
                           .flag("canNext", s.canNext)
                           .flag("canPause", s.canPause)
                           .flag("canPlay", s.canPlay)
                           .flag("canPrevious", s.canPrev)
                           .flag("canSeek", s.canSeek)
                           .str("codec", s.codec)
                           .num("duration", s.durationMs)
                           .real("lufs", s.lufs)
                           .real("normDB", s.normDB)
                           .flag("playing", s.playing)
                           .num("position", s.positionMs)
                           .raw("queue", queueValue(s.queueList))
                           .str("repeatMode", s.repeatMode)
                           .num("sampleRate", s.sampleRate)
                           .str("title", s.title)
                           .real("volume", s.volume)
                           .done();
    return Response::json(body);
}

EventsOpening eventsOpening(control::Control& c) {
    const service::StateSnapshot s = c.snapshot();
    EventsOpening o;
    o.status = formatEvent("status", ObjectText()
                                         .str("album", s.album)
                                         .str("artPath", service::filePathToWebURL(s.artPath))
                                         .str("artist", s.artist)
                                         .num("duration", s.durationMs)
                                         .flag("playing", s.playing)
                                         .num("position", s.positionMs)
                                         .raw("queue", queueValue(s.queueList))
                                         .str("title", s.title)
                                         .done());
    std::string lyrics = s.lyrics;
    // The library is searched only when the snapshot has no lyrics and there is a title to search
    // by. A null library handle or a search without a match leaves the text empty.
    if (lyrics.empty() && !s.title.empty()) {
        try {
            if (auto db = library::openLibrary()) {
                library::TrackLyrics key;
                key.Title = s.title;
                key.Artist = s.artist;
                key.DurationMs = s.durationMs;
                library::libFindLyrics(*db, key);
                if (key.Found) lyrics = enrich::lyricsJSON(key.Lrc, key.Plain);
            }
        } catch (const std::exception&) {
            // No library: the page shows no lyrics, as for a track without any.
        }
    }
    // The event is sent even without lyrics, as an empty array, so its data is still valid JSON.
    o.lyrics = formatEvent("lyrics", lyrics.empty() ? "[]" : lyrics);
    return o;
}

Response handlePlay(control::Control& c, const Request& r) { return send(c, r, {QueueCmdResume, {}}); }
Response handlePause(control::Control& c, const Request& r) { return send(c, r, {QueueCmdPause, {}}); }
Response handleNext(control::Control& c, const Request& r) { return send(c, r, {QueueCmdNext, {}}); }
Response handleQueueClear(control::Control& c, const Request& r) { return send(c, r, {QueueCmdClearOthers, {}}); }

Response handlePrevious(control::Control& c, const Request& r) {
    requirePost(r);
    int32_t pos;
    {
        // The lock covers only this read and is released before the command is offered.
        std::lock_guard<std::mutex> g(c.service().mu);
        pos = c.service().stPosition;
    }
    // At exactly 3000 ms this still goes to the previous entry; from 3001 ms it seeks to 0.
    if (pos <= 3000)
        command(c, {QueueCmdPrev, {}});
    else
        command(c, {QueueCmdSeek, int64_t{0}});
    return Response::noContent();
}

Response handleSeek(control::Control& c, const Request& r) {
    requirePost(r);
    // A missing or null "ms" reads as 0, so the body {} seeks to the start, whereas an empty body
    // is answered 400.
    const int64_t ms = orBadJson([&] { return intMember(parseBodyObject(r.body), "ms"); });
    command(c, {QueueCmdSeek, ms});
    return Response::noContent();
}

Response handlePlayAt(control::Control& c, const Request& r) {
    requirePost(r);
    command(c, {QueueCmdPlayAt, pathIndex(r.path, "/playat/")});
    return Response::noContent();
}

Response handleQueueMove(control::Control& c, const Request& r) {
    requirePost(r);
    const auto [from, to] = orBadJson([&] {
        const json::Value body = parseBodyObject(r.body);
        return std::pair{intMember(body, "from"), intMember(body, "to")};
    });
    // Indices beyond 32 bits name no entry; the queue ignores them as it
    // ignores every other index outside the list.
    auto clamp32 = [](int64_t v) {
        // A plain cast would wrap: 4294967296 would become 0 and name the first entry. Clamped, it
        // becomes 2147483647.
        return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
    };
    command(c, {QueueCmdMove, MoveArgs{clamp32(from), clamp32(to)}});
    return Response::noContent();
}

Response handleQueueAdd(control::Control& c, const Request& r) {
    requirePost(r);
    const std::string path = orBadJson([&] { return stringMember(parseBodyObject(r.body), "path"); });
    // stringMember gives "" for a missing or null member without throwing, so that case is refused
    // here.
    if (path.empty()) throw HttpError(400, "bad json");
    try {
        // AddTrack does not pass through command(), so a busy queue has to be turned into a 503
        // here.
        c.AddTrack(path);
    } catch (const control::QueueBusy& e) {
        throw HttpError(503, e.what());
    }
    return Response::noContent();
}

Response handleQueueDelete(control::Control& c, const Request& r) {
    if (r.method != "DELETE") throw HttpError(405, "DELETE required");
    // The index is parsed before command() is entered, so a bad one is answered 400 with nothing
    // removed.
    command(c, {QueueCmdRemove, pathIndex(r.path, "/queue/")});
    return Response::noContent();
}

} // namespace velmo::web
