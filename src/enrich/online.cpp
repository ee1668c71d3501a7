/*
 * Fills the library's lyrics, artist and album tables from two web services, one lookup per call.
 * Each step picks one name that has no row yet, asks the service, and writes a row even when
 * nothing was found, since the row's presence is what stops the name from being picked again. An
 * outage writes no row, so the same name comes up again after the pause the step returns. Lyrics
 * work through enrich_queue, while artists and albums are found by comparing the tracks table with
 * what is already stored. Nothing is kept in memory between calls: progress lives in the database
 * and in the image files on disk.
 */
#include "enrich/online.h"

#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "enrich/lyrics.h"
#include "library/art.h"

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace velmo::enrich {

namespace {

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// The "nothing found" rows rely on this: a missing text goes into the database as NULL, so it
// can't be mistaken for a real but empty one.
std::optional<std::string> nullIfEmpty(const std::string& s) {
    if (s.empty()) return std::nullopt;
    return s;
}
std::optional<int64_t> nullIfZero(int64_t v) {
    if (v == 0) return std::nullopt;
    return v;
}

// A variable that is set but empty counts as unset, so an empty value can't blank out an address
// or the key.
std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}

std::string trimSlash(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// Both services' problems come back as a server error or no answer at all:
// that says nothing about the name looked up, so it is asked again later.
bool serverTrouble(long status) { return status == 0 || (status >= 500 && status <= 599); }

// EnrichLyrics, or EnrichMeta.
bool enabled(service::dbusService& svc, bool lyrics) {
    // The lock covers just this read and is released on return, so it is not held during the web
    // request that follows.
    std::lock_guard<std::mutex> g(svc.mu);
    return lyrics ? svc.settings->EnrichLyrics : svc.settings->EnrichMeta;
}

// The text of a string-or-null member; an error for any other type.
std::string stringMember(const json::Value& obj, std::string_view key, const char* who) {
    // An absent member and a null one both give an empty string; callers can't tell them apart and
    // treat both as "not provided".
    const json::Value* v = obj.find(key);
    if (!v || v->isNull()) return {};
    if (!v->isString()) throw Error(fmt::format("{}: {} is not a string", who, key));
    return v->asString();
}

// The first element of a service's result array, or none for a null,
// absent or empty array. Throws on any other shape, or when a used member
// of an element is not a string.
std::optional<json::Value> firstElement(const std::string& body, const char* top,
                                        std::initializer_list<const char*> keys) {
    const json::Value doc = json::parse(body);
    if (!doc.isObject()) throw Error("audiodb: answer is not an object");
    const json::Value* arr = doc.find(top);
    if (!arr || arr->isNull()) return std::nullopt;
    if (!arr->isArray()) throw Error(fmt::format("audiodb: {} is not an array", top));
    // Every element is checked, not just the one returned, so a wrongly typed member in the third
    // element rejects the whole answer. Null elements pass this check.
    for (const auto& el : arr->asArray()) {
        if (el.isNull()) continue;
        if (!el.isObject()) throw Error(fmt::format("audiodb: {} holds a non-object", top));
        for (const char* k : keys) stringMember(el, k, "audiodb");
    }
    // Only the very first element counts. For [null, {...}] the loop finds no error, but the
    // result is none, because the search does not move on to the second element.
    if (arr->asArray().empty() || !arr->asArray().front().isObject()) return std::nullopt;
    return arr->asArray().front();
}

} // namespace

Online onlineFromEnv() {
    Online o;
    o.lrclibURL = trimSlash(envOr("VELMO_LRCLIB_URL", "https://lrclib.net"));
    o.audiodbURL = trimSlash(envOr("VELMO_AUDIODB_URL", "https://www.theaudiodb.com"));
    o.audiodbKey = envOr("VELMO_AUDIODB_KEY", "123");
    o.artDir = library::artCacheDir();
    o.get = &httpGet;
    return o;
}

// --- Lyrics.

std::string lrclibURL(const Online& o, const std::string& title, const std::string& artist,
                      const std::string& album, int64_t durationMs) {
    std::string q;
    // An unknown album is left out altogether, while artist_name is sent even when it is empty.
    if (!album.empty()) q += "album_name=" + queryEscape(album) + "&";
    q += "artist_name=" + queryEscape(artist);
    // For example, 215340 ms becomes "&duration=215.3". Zero or a negative duration adds nothing.
    if (durationMs > 0) q += fmt::format("&duration={:.1f}", static_cast<double>(durationMs) / 1000.0);
    q += "&track_name=" + queryEscape(title);
    return o.lrclibURL + "/api/get?" + q;
}

// The order of the checks matters: transport failure first, then the status, then a read error,
// and only then the body. The status is copied before any return because enrichNext chooses
// between retrying and giving up by it.
LyricsAnswer fetchLRCLIB(const Online& o, const std::string& title, const std::string& artist,
                         const std::string& album, int64_t durationMs) {
    LyricsAnswer a;
    HttpResult r = o.get(lrclibURL(o, title, artist, album, durationMs), kLookupTimeout, kJSONLimit);
    a.status = r.status;
    if (r.transportFailed()) {
        a.error = r.error;
        return a;
    }
    // Not found is a successful answer with both texts empty. With error left empty, enrichNext
    // stores a row without lyrics and takes the track off the queue.
    if (r.status == 404) return a;
    if (r.status != 200) {
        a.error = fmt::format("lrclib: status {}", r.status);
        return a;
    }
    // A status of 200 can still carry an error, when the answer was not read whole; the body must
    // not be parsed then.
    if (!r.error.empty()) {
        a.error = r.error;
        return a;
    }
    try {
        const json::Value doc = json::parse(r.body);
        if (!doc.isObject()) throw Error("answer is not an object");
        a.synced = stringMember(doc, "syncedLyrics", "answer");
        a.plain = stringMember(doc, "plainLyrics", "answer");
    } catch (const std::exception& e) {
        // The synced text may already be set when the plain one throws, so both are cleared to
        // keep half an answer from travelling with an error.
        a.synced.clear();
        a.plain.clear();
        a.error = std::string("lrclib: decode: ") + e.what();
    }
    return a;
}

void storeLyrics(library::Library& db, const std::string& title, const std::string& artist, int64_t durationMs,
                 const std::string& lrc, const std::string& plain) {
    if (!db.exec("INSERT OR REPLACE INTO meta_lyrics (title, artist, duration_ms, lrc_text, plain_text, fetched_at) "
                 "VALUES (?, ?, ?, ?, ?, ?)",
                 title, artist, durationMs, nullIfEmpty(lrc), nullIfEmpty(plain), unixNow()))
        logWarn("enricher: cannot store lyrics for {}", quote(title));
}

// An empty path in the result means that no lookup was completed: with a zero backoff there was
// nothing to do, otherwise the track stays queued and the caller should wait. A filled path means
// the track has left the queue.
NextOutcome enrichNext(library::Library* db, service::dbusService& svc, const Online& o) {
    using namespace std::chrono;
    if (!db || !enabled(svc, true)) return {};

    // The track's key, as the lyrics readers match it.
    static constexpr char kMatch[] =
        "m.title = COALESCE(t.title, '') AND m.artist = COALESCE(t.artist, '') "
        "AND m.duration_ms = COALESCE(t.duration_ms, 0)";
    std::string path, title, artist, album;
    int64_t duration = 0;
    try {
        // The left join with "m.title IS NULL" keeps only tracks without a lyrics row; a row whose
        // texts are NULL still counts as answered. The COALESCE calls in the match are needed
        // because NULL never equals NULL in SQL: a track without an artist is stored under '' and
        // has to be found under '' again. Queue entries without a title or without a tracks row
        // are not picked.
        auto s = db->prepare(std::string("SELECT q.path, COALESCE(t.title, ''), COALESCE(t.artist, ''), "
                                         "COALESCE(t.album, ''), COALESCE(t.duration_ms, 0) "
                                         "FROM enrich_queue q JOIN tracks t ON t.path = q.path "
                                         "LEFT JOIN meta_lyrics m ON ") +
                             kMatch +
                             " WHERE COALESCE(t.title, '') != '' AND m.title IS NULL "
                             "ORDER BY q.added_at ASC LIMIT 1");
        if (s.step()) {
            path = s.text(0);
            title = s.text(1);
            artist = s.text(2);
            album = s.text(3);
            duration = s.int64(4);
        }
    } catch (const std::exception& e) {
        logWarn("enricher: {}", e.what());
        return {};
    }
    // With nothing left to ask, entries that already have a lyrics row are cleared. Two queued
    // files with the same title, artist and duration show why: the lookup for the first answers
    // both, so the second is never picked above and would otherwise stay in the queue.
    if (path.empty()) {
        db->exec(std::string("DELETE FROM enrich_queue WHERE path IN (SELECT q.path FROM enrich_queue q "
                             "JOIN tracks t ON t.path = q.path JOIN meta_lyrics m ON ") +
                 kMatch + " WHERE COALESCE(t.title, '') != '')");
        return {};
    }

    svc.setEnrichPhase("lyrics: " + title);
    logf("enricher: fetching lyrics for {} by {}", quote(title), quote(artist));
    const LyricsAnswer a = fetchLRCLIB(o, title, artist, album, duration);
    // Call this only after the lyrics row has been written: it drops the queue entry, which is
    // what brings the track here.
    auto done = [&] {
        db->exec("DELETE FROM enrich_queue WHERE path = ?", path);
        return NextOutcome{path, kAfterLookup};
    };
    if (a.error.empty()) {
        // Synced text in which the parser finds no lines is stored as NULL, so that only the plain
        // text stands for the track.
        const size_t count = parseLRC(a.synced).size();
        storeLyrics(*db, title, artist, duration, count > 0 ? a.synced : std::string(), a.plain);
        logf("enricher: stored lyrics for {} (timed={} lines, plain={})", quote(title), count, !a.plain.empty());
        return done();
    }

    logf("enricher: {} (status {})", a.error, a.status);
    svc.addStatusError(fmt::format("lyrics {}: status {}: {}", quote(title), a.status, a.error));
    // The queue entry is left alone and no row is written, so the same track can be picked again
    // after the pause.
    if (a.status == 429) {
        logf("enricher: rate limited, backing off 5 minutes");
        return {"", duration_cast<seconds>(kServiceDown)};
    }
    if (serverTrouble(a.status)) {
        // A car in a tunnel or a service having a bad day says nothing about
        // the track: keep it queued and ask again once things may be better.
        logf("enricher: lyrics service unavailable, backing off 5 minutes");
        return {"", duration_cast<seconds>(kServiceDown)};
    }
    if (a.status == 400) {
        // The count is kept in the queue row, so it survives a restart. If the update fails it
        // stays 0 here, which is below the limit, so a database error leads to another try and not
        // to giving up.
        int64_t attempts = 0;
        try {
            auto s = db->prepare("UPDATE enrich_queue SET attempts = attempts + 1 WHERE path = ? RETURNING attempts");
            s.bind(1, path);
            if (s.step()) attempts = s.int64(0);
            s.run();
        } catch (const std::exception& e) {
            logWarn("enricher: {}", e.what());
        }
        // Starting from a stored 0, the first and second 400 return 1 and 2 and wait three minutes
        // each; the third returns 3 and falls through to the empty row below.
        if (attempts < 3) {
            logf("enricher: rate limited (400), attempt {}/3, backing off 3 minutes", attempts);
            return {"", duration_cast<seconds>(kRetryLater)};
        }
        logWarn("enricher: giving up on {} after {} attempts", quote(title), attempts);
    }
    // Reached after the last 400, for other statuses such as 403, and for a 200 whose body could
    // not be used. The empty row records "no lyrics", so the track is not asked for again.
    storeLyrics(*db, title, artist, duration, "", "");
    return done();
}

// --- Artist and album information.

int64_t scanInt(const std::string& text) {
    // Reading stops at the first character that is not a digit, and the rest is ignored: " 12
    // tracks" gives 12, "-7x" gives -7 and "+-3" gives 0.
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    int64_t v = 0;
    size_t digits = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
        // Checked before multiplying, so that v * 10 + 9 always fits and the signed arithmetic
        // can't overflow. The limit is slightly strict: 9223372036854775807 itself also gives 0.
        if (v > (INT64_MAX - 9) / 10) return 0;  // out of range: "%d" fails
        v = v * 10 + (text[i] - '0');
    }
    if (digits == 0) return 0;
    return neg ? -v : v;
}

// Every failure is logged and returns an empty path without throwing, so the callers keep the text
// they have already read when only the image is missing.
std::string downloadArt(const Online& o, const std::string& url, const std::string& key) {
    try {
        makeDirs(o.artDir, 0755);
    } catch (const std::exception& e) {
        logWarn("enricher: art cache: {}", e.what());
        return {};
    }
    const std::string base = joinPath(o.artDir, library::metaArtStem(key));
    // A file already stored under this key wins, whatever the address is. A changed image address
    // therefore does not replace the picture while the old file exists.
    if (std::string found = library::findArt(base); !found.empty()) return found;
    HttpResult r = o.get(url, kImageTimeout, kImageLimit);
    if (r.transportFailed() || !r.error.empty()) {
        logWarn("enricher: art download: {}", r.error);
        return {};
    }
    if (r.status != 200) {
        logWarn("enricher: art download {}: status {}", url, r.status);
        return {};
    }
    if (r.body.empty()) {
        // An empty file would stand for a cover for ever.
        logWarn("enricher: art download {}: empty answer", url);
        return {};
    }
    // The extension is chosen from the downloaded bytes, not from the address. That is why the
    // lookup above works on a base name without one.
    const std::string path = base + library::artExtension(r.body);
    try {
        writeFileAtomic(path, r.body, 0644);
    } catch (const std::exception& e) {
        logWarn("enricher: art download: {}", e.what());
        return {};
    }
    return path;
}

namespace {

// The service's answer body for a search, or the error that ends it.
struct Search {
    std::string body;
    std::string error;
    bool retry = false;
};

Search search(const Online& o, const std::string& url) {
    HttpResult r = o.get(url, kLookupTimeout, kJSONLimit);
    Search s;
    if (r.transportFailed()) {
        s.error = r.error;
        s.retry = true;
    } else if (r.status != 200) {
        s.error = fmt::format("audiodb: status {}", r.status);
        // Only a 5xx status asks for a retry here. A 403, say, sets the error alone, and the
        // callers then record the name as having no information.
        s.retry = serverTrouble(r.status);
    } else if (!r.error.empty()) {
        s.error = r.error;
    } else {
        s.body = std::move(r.body);
    }
    return s;
}

std::string audiodbBase(const Online& o) { return o.audiodbURL + "/api/v1/json/" + o.audiodbKey; }

} // namespace

ArtistAnswer fetchAudioDBartist(const Online& o, const std::string& artist) {
    ArtistAnswer a;
    Search s = search(o, audiodbBase(o) + "/search.php?s=" + queryEscape(artist));
    if (!s.error.empty()) {
        a.error = s.error;
        a.retry = s.retry;
        return a;
    }
    try {
        auto el = firstElement(s.body, "artists", {"strBiographyEN", "strArtistThumb"});
        // No match returns an answer with an empty error, which enrichArtist stores as an empty
        // row just like a successful one.
        if (!el) return a;
        a.bio = stringMember(*el, "strBiographyEN", "audiodb");
        a.imageURL = stringMember(*el, "strArtistThumb", "audiodb");
    } catch (const std::exception& e) {
        // Not an answer we can read: recorded as "nothing found".
        logWarn("enricher: artist {}: unreadable answer: {}", quote(artist), e.what());
        return ArtistAnswer{};
    }
    // The key is built from the artist's name, so a later call for the same artist finds the
    // cached file. A failed download leaves imagePath empty but keeps the biography and the
    // address.
    if (!a.imageURL.empty()) a.imagePath = downloadArt(o, a.imageURL, "artist_" + artist);
    return a;
}

AlbumAnswer fetchAudioDBAlbum(const Online& o, const std::string& artist, const std::string& album) {
    AlbumAnswer a;
    Search s = search(o, audiodbBase(o) + "/searchalbum.php?s=" + queryEscape(artist) + "&a=" + queryEscape(album));
    if (!s.error.empty()) {
        a.error = s.error;
        a.retry = s.retry;
        return a;
    }
    try {
        auto el = firstElement(s.body, "album",
                               {"strAlbumThumb", "strDescriptionEN", "intTotalTracks", "intYearReleased"});
        if (!el) return a;
        a.coverURL = stringMember(*el, "strAlbumThumb", "audiodb");
        a.description = stringMember(*el, "strDescriptionEN", "audiodb");
        // Both numbers are expected as JSON strings; a bare number would have thrown in
        // firstElement. Text without digits gives 0, which enrichAlbum stores as NULL.
        a.trackCount = scanInt(stringMember(*el, "intTotalTracks", "audiodb"));
        a.year = scanInt(stringMember(*el, "intYearReleased", "audiodb"));
    } catch (const std::exception& e) {
        logWarn("enricher: album {}: unreadable answer: {}", quote(album), e.what());
        return AlbumAnswer{};
    }
    if (!a.coverURL.empty()) a.coverPath = downloadArt(o, a.coverURL, artist + "_" + album);
    return a;
}

MetaOutcome enrichArtist(library::Library* db, service::dbusService& svc, const Online& o) {
    if (!db || !enabled(svc, false)) return {};
    std::string artist;
    try {
        // Temporary tracks and empty names are skipped, and grouping turns an artist's many tracks
        // into one candidate. The name is compared exactly as the track has it, so it must be
        // stored unchanged below.
        auto s = db->prepare(
            "SELECT t.artist FROM tracks t LEFT JOIN meta_artists m ON m.artist = t.artist "
            "WHERE COALESCE(t.is_temp, 0) = 0 AND COALESCE(t.artist, '') != '' AND m.artist IS NULL "
            "GROUP BY t.artist LIMIT 1");
        if (s.step()) artist = s.text(0);
    } catch (const std::exception& e) {
        logWarn("enricher: {}", e.what());
        return {};
    }
    if (artist.empty()) return {};

    svc.setEnrichPhase("artist: " + artist);
    logf("enricher: fetching artist info for {}", quote(artist));
    const ArtistAnswer a = fetchAudioDBartist(o, artist);
    if (!a.error.empty()) {
        logWarn("enricher: artist fetch error: {}", a.error);
        svc.addStatusError(fmt::format("artist {}: {}", quote(artist), a.error));
        // Only a retryable error returns early. Any other error goes on to the insert with empty
        // fields, so that one bad name isn't chosen again on each call and doesn't hold up the
        // rest.
        if (a.retry) {
            logf("enricher: metadata service unavailable, backing off 5 minutes");
            return {true, std::chrono::duration_cast<std::chrono::seconds>(kServiceDown)};
        }
    }
    if (!db->exec("INSERT OR REPLACE INTO meta_artists (artist, bio, image_url, fetched_at) VALUES (?, ?, ?, ?)",
                  artist, nullIfEmpty(a.bio), nullIfEmpty(a.imageURL), unixNow()))
        logWarn("enricher: cannot store artist {}", quote(artist));
    logf("enricher: stored artist {} (bio={} art={})", quote(artist), !a.bio.empty(), !a.imagePath.empty());
    return {true, {}};
}

MetaOutcome enrichAlbum(library::Library* db, service::dbusService& svc, const Online& o) {
    if (!db || !enabled(svc, false)) return {};
    std::string artist, album;
    try {
        // The artist and album together form the key, so two artists' albums of the same name are
        // looked up separately. Both must match for an album to count as done.
        auto s = db->prepare(
            "SELECT t.artist, t.album FROM tracks t "
            "LEFT JOIN meta_albums m ON m.artist = t.artist AND m.album = t.album "
            "WHERE COALESCE(t.is_temp, 0) = 0 AND COALESCE(t.artist, '') != '' AND COALESCE(t.album, '') != '' "
            "AND m.artist IS NULL GROUP BY t.artist, t.album LIMIT 1");
        if (s.step()) {
            artist = s.text(0);
            album = s.text(1);
        }
    } catch (const std::exception& e) {
        logWarn("enricher: {}", e.what());
        return {};
    }
    // The query lets no empty album through, so an empty string here means that no row was left to
    // look up.
    if (album.empty()) return {};

    svc.setEnrichPhase("album: " + album);
    logf("enricher: fetching album info for {} by {}", quote(album), quote(artist));
    const AlbumAnswer a = fetchAudioDBAlbum(o, artist, album);
    if (!a.error.empty()) {
        logWarn("enricher: album fetch error: {}", a.error);
        svc.addStatusError(fmt::format("album {}: {}", quote(album), a.error));
        // As with artists, an outage leaves the album without a row. The result still says that a
        // lookup was made, because the request did go out.
        if (a.retry) {
            logf("enricher: metadata service unavailable, backing off 5 minutes");
            return {true, std::chrono::duration_cast<std::chrono::seconds>(kServiceDown)};
        }
    }
    // A track count or year of 0 means unknown and is written as NULL. The local cover path is not
    // stored, only the address it came from.
    if (!db->exec("INSERT OR REPLACE INTO meta_albums (artist, album, image_url, description, track_count, year, "
                  "fetched_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                  artist, album, nullIfEmpty(a.coverURL), nullIfEmpty(a.description), nullIfZero(a.trackCount),
                  nullIfZero(a.year), unixNow()))
        logWarn("enricher: cannot store album {}", quote(album));
    logf("enricher: stored album {} (art={} desc={})", quote(album), !a.coverPath.empty(), !a.description.empty());
    return {true, {}};
}

} // namespace velmo::enrich
