// The transport and queue-editing endpoints as the route table dispatches
// them: what each answers and which command reaches the queue.
#include "control/ops_fixture.h"
#include "library/db.h"
#include "library/library.h"
#include "web/control_handlers.h"
#include "web/routes.h"

#include <gtest/gtest.h>

namespace velmo::web {
namespace {

// Sends requests through the real route table to handlers that act on the fixture's ctl. drain()
// returns the commands that reached the queue since the last drain and empties it, so each check
// sees only its own.
class ControlEndpoints : public testing::OpsFixture {
protected:
    Response call(const std::string& method, const std::string& target, const std::string& body = "") {
        Request r;
        r.method = method;
        r.target = target;
        r.body = body;
        // Has to run before matchRoute, which looks at r.path and not at the raw target.
        splitTarget(r);
        const Route* route = matchRoute(r.path);
        // No test expects 599, so a route that is missing or has no handler shows up as a wrong
        // status instead of a crash on a null pointer.
        if (!route || !route->handler) return Response::text(599, "no handler");
        try {
            return route->handler(ctl, r);
        } catch (const HttpError& e) {
            // Handlers may refuse by throwing. Turning the exception into its response lets the
            // tests compare refusals and ordinary answers in the same way.
            return e.response();
        }
    }
};

// One request with its expected outcome. payload is compared only if cmd is not negative, and
// answer only if status is not 204.
struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* answer;  // body of an error answer
    int32_t cmd;         // -1: nothing sent
    QueuePayload payload;
};

// Covers the method check, the parsing of body or path, and the command that results. A refused
// request must leave the queue untouched.
TEST_F(ControlEndpoints, AnswersAndCommands) {
    // For /seek a missing ms counts as 0, a negative one is passed on unclamped, key case does not
    // matter, and text after the object is ignored; a fraction or a string is refused. For /playat
    // a sign is accepted and anything after a further slash is ignored, so "3/extra" plays 3, but
    // "1x" and numbers beyond 64 bits are refused. Adding a file that does not exist answers 204
    // and sends nothing.
    const std::vector<Case> cases = {
        {"POST", "/play", "anything", 204, "", QueueCmdResume, {}},
        {"GET", "/play", "", 405, "POST required\n", -1, {}},
        {"POST", "/pause", "", 204, "", QueueCmdPause, {}},
        {"POST", "/next", "", 204, "", QueueCmdNext, {}},
        {"PUT", "/next", "", 405, "POST required\n", -1, {}},
        {"POST", "/seek", R"({"ms": 61000})", 204, "", QueueCmdSeek, int64_t{61000}},
        {"POST", "/seek", R"({"MS": 5})", 204, "", QueueCmdSeek, int64_t{5}},
        {"POST", "/seek", R"({"ms": 5} trailing text)", 204, "", QueueCmdSeek, int64_t{5}},
        {"POST", "/seek", "{}", 204, "", QueueCmdSeek, int64_t{0}},
        {"POST", "/seek", R"({"ms": -20})", 204, "", QueueCmdSeek, int64_t{-20}},
        {"POST", "/seek", R"({"ms": "5"})", 400, "bad json\n", -1, {}},
        {"POST", "/seek", R"({"ms": 1.5})", 400, "bad json\n", -1, {}},
        {"POST", "/seek", "", 400, "bad json\n", -1, {}},
        {"POST", "/seek", "{", 400, "bad json\n", -1, {}},
        {"POST", "/seek", "[1]", 400, "bad json\n", -1, {}},
        {"POST", "/playat/3", "", 204, "", QueueCmdPlayAt, int64_t{3}},
        {"POST", "/playat/3/extra", "", 204, "", QueueCmdPlayAt, int64_t{3}},
        {"POST", "/playat/-1", "", 204, "", QueueCmdPlayAt, int64_t{-1}},
        {"POST", "/playat/+7", "", 204, "", QueueCmdPlayAt, int64_t{7}},
        {"POST", "/playat/", "", 400, "bad index\n", -1, {}},
        {"POST", "/playat/x", "", 400, "bad index\n", -1, {}},
        {"POST", "/playat/1x", "", 400, "bad index\n", -1, {}},
        {"POST", "/playat/-", "", 400, "bad index\n", -1, {}},
        {"POST", "/playat/99999999999999999999", "", 400, "bad index\n", -1, {}},
        {"GET", "/playat/1", "", 405, "POST required\n", -1, {}},
        {"POST", "/queue/clear", "", 204, "", QueueCmdClearOthers, {}},
        {"DELETE", "/queue/clear", "", 405, "POST required\n", -1, {}},
        {"DELETE", "/queue/2", "", 204, "", QueueCmdRemove, int64_t{2}},
        {"POST", "/queue/2", "", 405, "DELETE required\n", -1, {}},
        {"DELETE", "/queue/two", "", 400, "bad index\n", -1, {}},
        {"POST", "/queue/move", R"({"from": 2, "to": 0})", 204, "", QueueCmdMove, MoveArgs{2, 0}},
        {"POST", "/queue/move", R"({"FROM": 1, "To": 3, "x": true})", 204, "", QueueCmdMove, MoveArgs{1, 3}},
        {"POST", "/queue/move", R"({"from": "2", "to": 0})", 400, "bad json\n", -1, {}},
        {"POST", "/queue/add", R"({"path": ""})", 400, "bad json\n", -1, {}},
        {"POST", "/queue/add", R"({"path": 5})", 400, "bad json\n", -1, {}},
        {"POST", "/queue/add", R"({"path": "/no/such/file.mp3"})", 204, "", -1, {}},
        {"GET", "/queue/add", "", 405, "POST required\n", -1, {}},
    };
    for (const Case& c : cases) {
        // Names the failing row, since all of them share the checks below.
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
        const Response r = call(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 204) {
            EXPECT_EQ(r.body, "");
        } else {
            EXPECT_EQ(r.body, c.answer);
            EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
        }
        // Pool jobs have to finish before the drain. A command sent late would otherwise be missed
        // here and be counted against the next row.
        pool.waitIdle();
        const auto sent = drain();
        if (c.cmd < 0) {
            EXPECT_TRUE(sent.empty());
        } else {
            // Must be an ASSERT: sent[0] is read next, and a second command for one request would
            // be an error too.
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].Type, c.cmd);
            EXPECT_EQ(sent[0].Payload, c.payload);
            EXPECT_FALSE(sent[0].RestoreSession);
            EXPECT_FALSE(sent[0].NoAutoplay);
        }
    }
}

TEST_F(ControlEndpoints, PreviousRestartsAfterThreeSeconds) {
    // The limit is strict: at exactly 3000 ms it still goes to the previous entry, at 3001 ms it
    // restarts the current one.
    const std::vector<std::pair<int32_t, int32_t>> cases = {
        {0, QueueCmdPrev}, {2500, QueueCmdPrev}, {3000, QueueCmdPrev}, {3001, QueueCmdSeek}, {90000, QueueCmdSeek}};
    for (const auto& [pos, cmd] : cases) {
        SCOPED_TRACE(pos);
        {
            // The inner block gives up the lock before the request goes out. std::mutex is not
            // recursive, so a handler that locks svc.mu on this thread could not proceed while it
            // was held.
            std::lock_guard<std::mutex> g(svc.mu);
            svc.stPosition = pos;
        }
        EXPECT_EQ(call("POST", "/previous").status, 204);
        const auto sent = drain();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].Type, cmd);
        // Restarting is a seek to 0, not a command of its own.
        if (cmd == QueueCmdSeek) {
            EXPECT_EQ(sent[0].Payload, QueuePayload{int64_t{0}});
        }
    }
}

// A command the full queue cannot take is answered 503, never a 204 for
// nothing; without a queue there is nothing to act on.
TEST_F(ControlEndpoints, FullQueueAnswers503AbsentQueue204) {
    // Nothing drains the queue during this loop, so eight commands fill it and the ninth finds no
    // room.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(call("POST", "/next").status, 204);
    // The position is still 0, so /previous tries to send QueueCmdPrev here, not a seek.
    for (const char* route : {"/next", "/play", "/pause", "/previous"}) EXPECT_EQ(call("POST", route).status, 503) << route;
    EXPECT_EQ(call("POST", "/seek", R"({"ms":1000})").status, 503);
    // The eight accepted commands are all still there, so the refused ones neither replaced nor
    // joined them.
    EXPECT_EQ(drain().size(), 8u);
    svc.QueueCmdCh = nullptr;
    EXPECT_EQ(call("POST", "/play").status, 204);
}

TEST_F(ControlEndpoints, LongestPatternWins) {
    // A pattern ending in a slash also takes what lies beneath it; one without matches only
    // exactly. So "/queue/5" goes to "/queue/" while "/status/x" falls through to "/". Where
    // several fit, the longest wins: "/queue/clear" beats "/queue/".
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"/", "/"},
        {"/nothing-here", "/"},
        {"/status", "/status"},
        {"/status/x", "/"},
        {"/queue/clear", "/queue/clear"},
        {"/queue/5", "/queue/"},
        {"/queue/addfile", "/queue/addfile"},
        {"/albums/tracks", "/albums/tracks"},
        {"/albums/other", "/"},
        {"/playlists", "/playlists"},
        {"/playlists/a.m3u", "/playlists/"},
        {"/playat/1", "/playat/"},
    };
    for (const auto& [path, pattern] : cases) {
        const Route* r = matchRoute(path);
        // Stops the test before a null route would be dereferenced.
        ASSERT_NE(r, nullptr) << path;
        EXPECT_EQ(r->pattern, pattern) << path;
    }
}

TEST_F(ControlEndpoints, StatusHasEveryKeyInOrder) {
    Response r = call("GET", "/status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "application/json");
    // The whole text is compared, so adding, renaming or reordering a key fails here, as does
    // losing the final newline. With no list stored, queue is null and not an empty array.
    EXPECT_EQ(r.body,
              R"({"album":"","artPath":"","artist":"","bitDepth":0,"bitrate":0,"bpm":0,"canNext":false,)"
              R"("canPause":false,"canPlay":false,"canPrevious":false,"canSeek":false,"codec":"","duration":0,)"
              R"("lufs":0,"normDB":0,"playing":false,"position":0,"queue":null,"repeatMode":"","sampleRate":0,)"
              R"("title":"","volume":0})"
              "\n");
    {
        std::lock_guard<std::mutex> g(svc.mu);
        // Quotes must be escaped for JSON, while < and > go out as they are.
        svc.stTitle = "A \"quoted\" <title>";
        svc.stArtPath = "file:///c/art x.jpg";
        // Already JSON text: it must appear in the answer as an array, not wrapped in a string.
        svc.stQueueList = R"([{"path":"/m/a.flac"}])";
        svc.stLUFS = -14.25;
        // Set by hand with no queue behind it, which shows that the answer reports the stored flag
        // and does not work it out again.
        svc.stCanPrev = true;
        svc.stPosition = 61000;
    }
    // /status accepts POST as well, unlike the control endpoints, which insist on one method.
    r = call("POST", "/status");
    EXPECT_NE(r.body.find(R"("queue":[{"path":"/m/a.flac"}])"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"("title":"A \"quoted\" <title>")"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"("lufs":-14.25)"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"("canPrevious":true)"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"("position":61000)"), std::string::npos) << r.body;
    // Only the start of the link is checked here, enough to show that the file URL was converted.
    EXPECT_NE(r.body.find(R"("artPath":"/art?path=)"), std::string::npos) << r.body;
}

TEST_F(ControlEndpoints, UnmatchedPathsGetThePage) {
    // Unknown paths answer 200 with the page, not 404, because the "/" route catches whatever no
    // other pattern takes.
    for (const char* path : {"/", "/nothing-here", "/a/b/c"}) {
        const Response r = call("GET", path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
        EXPECT_NE(r.body.find("<title>VELMO</title>"), std::string::npos);
    }
}

TEST_F(ControlEndpoints, EventsOpenWithStatusThenLyrics) {
    // The opening status has fewer keys than /status: capabilities, volume and format details are
    // left out. Both texts are complete server-sent events, ended by the blank line that makes a
    // browser deliver them.
    EventsOpening o = eventsOpening(ctl);
    EXPECT_EQ(o.status,
              "event: status\ndata: "
              R"({"album":"","artPath":"","artist":"","duration":0,"playing":false,"position":0,"queue":null,"title":""})"
              "\n\n");
    // Without lyrics the event is still sent, with an empty array as its data.
    EXPECT_EQ(o.lyrics, "event: lyrics\ndata: []\n\n");
    {
        std::lock_guard<std::mutex> g(svc.mu);
        svc.stLyrics = R"([{"ms":1000,"text":"la"}])";
    }
    o = eventsOpening(ctl);
    // Stored lyrics are already JSON and are passed on unchanged.
    EXPECT_EQ(o.lyrics, "event: lyrics\ndata: [{\"ms\":1000,\"text\":\"la\"}]\n\n");
}

TEST_F(ControlEndpoints, EventsLyricsFromTheNearestDuration) {
    // Puts the library under the fixture's root. It has to be set before openLibrary, or the rows
    // would go into the real library of whoever runs the test.
    setenv("XDG_DATA_HOME", root.c_str(), 1);
    {
        auto db = library::openLibrary();
        // Two versions of one song that differ in length. For a track of 240000 ms the first is 40
        // s off and the second 1 s, so "long" must win.
        db->exec("INSERT INTO meta_lyrics (title, artist, duration_ms, lrc_text, plain_text, fetched_at) VALUES "
                 "('Song', 'Band', 200000, '[00:01.00]short', NULL, 0),"
                 "('Song', 'Band', 241000, '[00:02.00]long', NULL, 0)");
    }
    {
        std::lock_guard<std::mutex> g(svc.mu);
        svc.stTitle = "Song";
        svc.stArtist = "Band";
        svc.stDuration = 240000;
    }
    // stLyrics is empty here, so the text comes from the library row. Its tag [00:02.00] turns
    // into 2000 ms.
    EXPECT_EQ(eventsOpening(ctl).lyrics, "event: lyrics\ndata: [{\"ms\":2000,\"text\":\"long\"}]\n\n");
    {
        std::lock_guard<std::mutex> g(svc.mu);
        // The title and duration still fit, but no row has this artist: a near duration alone is
        // not a match.
        svc.stArtist = "Nobody";
    }
    EXPECT_EQ(eventsOpening(ctl).lyrics, "event: lyrics\ndata: []\n\n");
    unsetenv("XDG_DATA_HOME");
}

} // namespace
} // namespace velmo::web
