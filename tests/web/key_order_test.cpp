// The key order of every JSON the web remote writes: the answers of its
// routes and the data of every event of its stream. Object keys come in
// alphabetical order at every level, except in the formats that fix an order
// of their own (the queue list, the library records, the playlist list),
// which keep exactly that order.
#include "enrich/lyrics.h"
#include "library/art.h"
#include "library_web_fixture.h"
#include "queue/queue.h"
#include "web/control_handlers.h"
#include "web/routes.h"
#include "web/sse_hub.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

using namespace velmo;
using namespace velmo::web;
using namespace velmo::webtest;

namespace {

using Json = nlohmann::ordered_json;  // keeps the keys in the order written

// A format with its own key order, at a place of a JSON text: "" is the
// top, "/key" a member, "/*" any element of an array. Keys that a format
// leaves out when empty may be missing; the others keep their order.
struct Documented {
    std::string at;
    std::vector<std::string> keys;
};

const std::vector<std::string> kQueueList = {"items", "current"};
const std::vector<std::string> kQueueItem = {"i", "t", "a", "p", "f", "ss"};
const std::vector<std::string> kMusicPath = {"path", "type", "label"};
const std::vector<std::string> kBrowseEntry = {"name", "path", "isDir"};
const std::vector<std::string> kAlbumEntry = {"artist", "album", "year", "trackCount", "artUrl"};
const std::vector<std::string> kAlbumTrack = {"title", "trackNum", "discNum", "duration", "path"};
const std::vector<std::string> kLyricsAnswer = {"title", "artist", "timed", "plain"};
const std::vector<std::string> kPlaylist = {"name", "file"};

std::string joined(const std::vector<std::string>& keys) {
    std::string out;
    for (const auto& k : keys) out += (out.empty() ? "" : ",") + k;
    return out;
}

// Checks every object under v; returns how many there were. `seen` collects
// the documented places met.
size_t checkKeyOrder(const Json& v, const std::string& at, const std::vector<Documented>& documented,
                     std::set<std::string>& seen, const std::string& what) {
    if (v.is_array()) {
        size_t n = 0;
        for (const Json& e : v) n += checkKeyOrder(e, at + "/*", documented, seen, what);
        return n;
    }
    if (!v.is_object()) return 0;
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    const std::string place = at.empty() ? "the top" : at;
    const auto doc =
        std::find_if(documented.begin(), documented.end(), [&](const Documented& d) { return d.at == at; });
    if (doc != documented.end()) {
        seen.insert(at);
        std::vector<std::string> want;
        for (const auto& k : doc->keys)
            if (std::find(keys.begin(), keys.end(), k) != keys.end()) want.push_back(k);
        EXPECT_EQ(joined(keys), joined(want)) << what << " at " << place << ": not the format's own order";
    } else {
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()))
            << what << " at " << place << ": keys not in alphabetical order: " << joined(keys);
    }
    size_t n = 1;
    for (auto it = v.begin(); it != v.end(); ++it)
        n += checkKeyOrder(it.value(), at + "/" + it.key(), documented, seen, what);
    return n;
}

// "event: NAME\ndata: JSON\n\n" → (NAME, JSON).
std::pair<std::string, std::string> splitEvent(const std::string& frame) {
    const size_t nl = frame.find('\n');
    if (frame.rfind("event: ", 0) != 0 || nl == std::string::npos || frame.compare(nl + 1, 6, "data: ") != 0 ||
        frame.size() < nl + 9 || frame.compare(frame.size() - 2, 2, "\n\n") != 0) {
        ADD_FAILURE() << "not an event: " << ::testing::PrintToString(frame);
        return {};
    }
    return {frame.substr(7, nl - 7), frame.substr(nl + 7, frame.size() - nl - 9)};
}

class KeyOrder : public WebFixture {
protected:
    void SetUp() override {
        svc.SSEHub = &hub;
        auto d = db();
        ASSERT_TRUE(d->exec(R"(INSERT INTO tracks (path, mtime, title, artist, album, year, disc_num, track_num,
            duration_ms) VALUES ('/m/b/1.flac', 1, 'One', 'Band', 'Blue', 1999, 1, 1, 2000),
            ('/m/b/2.flac', 1, 'Two', 'Band', 'Blue', 1999, 1, 2, 3000))"));
        ASSERT_TRUE(d->exec("INSERT INTO meta_albums (artist, album, year) VALUES ('Band', 'Blue', 1998)"));
        ASSERT_TRUE(d->exec("INSERT INTO meta_lyrics (title, artist, duration_ms, lrc_text, plain_text) VALUES "
                            "('One', 'Band', 2000, '[00:01.00]first\n[00:02.00]second', 'first\nsecond')"));
        // Downloaded art, so album entries carry every key.
        art = library::metaArtBase("Band_Blue") + ".jpg";
        writeText(art, "jpeg");
        writeText(root + "/music/CD1/x.flac", "");
        writeText(root + "/music/a.flac", "");
        setRoots({root + "/music"});
        {
            std::lock_guard<std::mutex> g(svc.mu);
            settings.PlaylistPath = root + "/playlists";
        }
        writeText(root + "/playlists/Mix.m3u", "#EXTM3U\n/m/b/1.flac\n");

        // The state of a playing queue, published the way the tasks publish it.
        const auto sub = hub.subscribe();
        svc.setQueuePaths({"/m/b/1.flac", "/m/b/2.flac"});
        svc.emitQueueList(queueList());
        svc.emitQueueChanged(0);
        svc.emitTrackInfo("One", "Band", "Blue", "file://" + art, "FLAC", 44100, 16, 2000, -9.5);
        svc.emitDuration(2000);
        svc.emitPosition(500);
        svc.emitPlayingState(true);
        svc.emitRepeatMode("all");
        svc.emitVolume(0.8);
        svc.emitBPM(120.5);
        svc.emitNormDB(-3);
        svc.emitLyrics(enrich::lyricsJSON("[00:01.00]first", ""));
        for (const auto& m : sub->take()) published.insert(splitEvent(*m).first);
        hub.unsubscribe(sub);
        // The opening lyrics event looks them up in the library instead.
        std::lock_guard<std::mutex> g(svc.mu);
        svc.stLyrics.clear();
    }
    void TearDown() override { svc.SSEHub = nullptr; }

    // The queue list JSON as the queue task writes it.
    std::string queueList() const {
        std::string text;
        queue::QueueListWriter w(text);
        w.item("One", "Band", "file://" + art, "/m/b/1.flac", "scanned");
        w.item("Two", "Band", "", "/m/b/2.flac", "queued");
        w.finish(0);
        return text;
    }

    // A route's JSON answer, dispatched as the server dispatches it.
    std::string get(const std::string& target) {
        const Request r = request("GET", target);
        const Route* route = matchRoute(r.path);
        if (!route || !route->handler) {
            ADD_FAILURE() << target << ": no handler";
            return "";
        }
        const Response res = route->handler(ctl, r);
        EXPECT_EQ(res.status, 200) << target << ": " << res.body;
        EXPECT_EQ(res.contentType, "application/json") << target;
        return res.body;
    }

    // The data of the last event of that name sent while `publish` runs.
    std::string event(const std::string& name, const std::function<void()>& publish) {
        const auto sub = hub.subscribe();
        publish();
        std::string data;
        bool found = false;
        for (const auto& m : sub->take()) {
            auto [n, d] = splitEvent(*m);
            if (n == name) {
                data = d;
                found = true;
            }
        }
        hub.unsubscribe(sub);
        EXPECT_TRUE(found) << "no \"" << name << "\" event";
        return data;
    }

    std::string opening(const std::string& name) {
        const EventsOpening o = eventsOpening(ctl);
        for (const std::string& frame : {o.status, o.lyrics}) {
            auto [n, d] = splitEvent(frame);
            if (n == name) return d;
        }
        ADD_FAILURE() << "no opening \"" << name << "\" event";
        return "";
    }

    sseHub hub;
    std::string art;
    std::set<std::string> published;  // event names sent while the state was published
};

struct Case {
    std::string what;  // the route ("GET /status") or the event ("event track")
    std::function<std::string()> produce;
    std::vector<Documented> documented;
};

TEST_F(KeyOrder, EveryAnswerAndEventWritesKeysAlphabeticallyOrInItsFormatsOrder) {
    const std::vector<Documented> queueAt = {{"/queue", kQueueList}, {"/queue/items/*", kQueueItem}};
    const std::vector<Case> cases = {
        {"GET /status", [this] { return get("/status"); }, queueAt},
        {"GET /musicpaths", [this] { return get("/musicpaths"); }, {{"/*", kMusicPath}}},
        {"GET /browse", [this] { return get("/browse?path=" + root + "/music/CD1"); },
         {{"/*", kBrowseEntry}}},
        {"GET /lyrics", [this] { return get("/lyrics"); }, {{"", kLyricsAnswer}}},
        {"GET /lyrics?path", [this] { return get("/lyrics?path=/m/b/1.flac"); }, {{"", kLyricsAnswer}}},
        {"GET /albums", [this] { return get("/albums"); }, {{"/*", kAlbumEntry}}},
        {"GET /albums/tracks", [this] { return get("/albums/tracks?artist=Band&album=Blue"); },
         {{"/*", kAlbumTrack}}},
        {"GET /playlists", [this] { return get("/playlists"); }, {{"/*", kPlaylist}}},
        {"event status (opening)", [this] { return opening("status"); }, queueAt},
        {"event lyrics (opening, from the library)", [this] { return opening("lyrics"); }, {}},
        {"event lyrics",
         [this] {
             return event("lyrics", [this] { svc.emitLyrics(enrich::lyricsJSON("[00:01.00]first", "")); });
         },
         {}},
        {"event track",
         [this] {
             return event("track", [this] {
                 svc.emitTrackInfo("Two", "Band", "Blue", "file://" + art, "FLAC", 48000, 24, 3000, -8);
             });
         },
         {}},
        {"event position", [this] { return event("position", [this] { svc.emitPosition(900); }); }, {}},
        {"event playing", [this] { return event("playing", [this] { svc.emitPlayingState(false); }); },
         {}},
        {"event capabilities", [this] { return event("capabilities", [this] { svc.emitCapabilities(); }); },
         {}},
        {"event queue",
         [this] { return event("queue", [this] { svc.emitQueueList(queueList()); }); },
         {{"", kQueueList}, {"/items/*", kQueueItem}}},
    };

    std::set<std::string> patterns, events;
    for (const Case& c : cases) {
        const std::string text = c.produce();
        Json j;
        try {
            j = Json::parse(text);
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.what << ": not JSON (" << e.what() << "): " << text;
            continue;
        }
        std::set<std::string> seen;
        EXPECT_GT(checkKeyOrder(j, "", c.documented, seen, c.what), 0u) << c.what << ": no object to check in " << text;
        for (const Documented& d : c.documented)
            EXPECT_TRUE(seen.count(d.at)) << c.what << ": nothing at " << d.at << " in " << text;
        if (c.what.rfind("GET ", 0) == 0) {
            const std::string target = c.what.substr(4);
            patterns.insert(std::string(matchRoute(target.substr(0, target.find('?')))->pattern));
        } else {
            events.insert(c.what.substr(6, c.what.find(' ', 6) - 6));
        }
    }

    // Every event the stream sent while the state was published has a case.
    for (const auto& name : published) EXPECT_TRUE(events.count(name)) << "event " << name << " has no case";
    // Every route answers JSON (and has a case) or answers something else.
    const std::map<std::string, std::string> notJson = {
        {"/", "the page"},
        {"/events", "the event stream: its events are the cases"},
        {"/art", "an image"},
        {"/qr.png", "an image"},
        {"/playlists/", "an M3U download, or 204"},
        {"/upload", "204"},
        {"/queue/addfile", "204"},
        {"/albums/queue", "204"},
        {"/play", "204"},
        {"/pause", "204"},
        {"/next", "204"},
        {"/previous", "204"},
        {"/seek", "204"},
        {"/playat/", "204"},
        {"/queue/clear", "204"},
        {"/queue/add", "204"},
        {"/queue/move", "204"},
        {"/queue/", "204"},
    };
    for (const Route& r : routeTable()) {
        const std::string p(r.pattern);
        EXPECT_NE(patterns.count(p), notJson.count(p)) << "route " << p << ": a JSON case, or listed as not JSON";
    }
}

} // namespace
