/*
 * Answers library queries as JSON text and turns album requests into queue commands or library
 * updates. An album is identified by its title plus a key: the album artist or, when that is
 * empty, the track artist. The same SQL expression makes the key in the listing and in the
 * lookups, so what GetAlbums hands out finds the same rows again. Listings query, look for art and
 * write their JSON on the caller's thread; album playback reads its paths there too, but builds
 * and feeds the commands in a job and posts enrichment afterwards. Operations that need the
 * library open it anew for each call.
 */
#include "control/library_ops.h"

#include "control/add_path.h"
#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "library/art.h"
#include "library/library.h"
#include "library/tags.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <utility>

// The album key of a row, in SQL: a literal, so that it joins the
// statements' own text.
#define VELMO_ALBUM_KEY "COALESCE(NULLIF(album_artist,''), artist, '')"

namespace velmo::control {

namespace {

// Art is looked for in at most this many files of an album.
constexpr size_t kArtCandidates = 10;

// The two empty answers differ: "[]" when the library cannot be read or a track has no envelope,
// "null" when a listing ends up without entries.
constexpr char kUnreadable[] = "[]";
constexpr char kNothing[] = "null";

// The lock covers reading the pointer, not using it; the result can be null and the caller has to
// check.
Chan<ScanRequest>* scanChannel(service::dbusService& svc) {
    std::lock_guard<std::mutex> g(svc.mu);
    return svc.ScanReqCh;
}

// The album's rows in track-list order: by disc, track, then path.
library::Stmt albumRows(library::Library& db, std::string_view columns, const std::string& album,
                        const std::string& albumKey, bool visibleOnly) {
    // The columns are pasted into the statement text, so pass literals here; album and key come
    // from clients and are bound instead.
    std::string sql = "SELECT ";
    sql += columns;
    sql += " FROM tracks WHERE album=? AND " VELMO_ALBUM_KEY "=?";
    if (visibleOnly) sql += " AND COALESCE(hidden,0)=0";
    // A missing disc sorts as disc 1 and a missing track number as 999. With no disc set, track 2
    // therefore comes before an unnumbered track of disc 1, and that one still before disc 2.
    sql += " ORDER BY COALESCE(disc_num,1), COALESCE(track_num,999), path";
    library::Stmt q = db.prepare(sql);
    q.bindAll(album, albumKey);
    return q;
}

// Album playback order: the visible rows in track-list order.
std::vector<std::string> playbackPaths(library::Library& db, const std::string& album, const std::string& albumKey) {
    std::vector<std::string> out;
    library::Stmt q = albumRows(db, "path", album, albumKey, true);
    while (q.step()) out.push_back(q.text(0));
    return out;
}

// The null test comes first, so asArray() is not asked of a null value.
std::string nullWhenEmpty(const json::Value& list) {
    return list.isNull() || list.asArray().empty() ? kNothing : json::write(list);
}

// Up to kArtCandidates paths per album (title, key), in the table's own
// order, hidden and uploaded rows included: one pass over the table rather
// than one search per album.
using ArtCandidates = std::unordered_map<std::string, std::vector<std::string>>;

// The NUL between title and key keeps pairs apart that would otherwise join to the same text: "ab"
// with "c" and "a" with "bc".
std::string groupId(const std::string& album, const std::string& albumKey) {
    std::string id = album;
    id += '\0';
    id += albumKey;
    return id;
}

ArtCandidates artCandidates(library::Library& db) {
    ArtCandidates out;
    library::Stmt p = db.prepare("SELECT album, " VELMO_ALBUM_KEY
                                 ", path FROM tracks WHERE album IS NOT NULL AND album != ''");
    while (p.step()) {
        auto& v = out[groupId(p.text(0), p.text(1))];
        // An eleventh path of an album is still read from the table but not kept, which bounds the
        // files opened later for an album without art.
        if (v.size() < kArtCandidates) v.push_back(p.text(2));
    }
    return out;
}

std::string albumArt(const std::string& album, const std::string& albumKey, const ArtCandidates& candidates) {
    // Art stored with the album's metadata wins. Otherwise the candidate files are tried in turn
    // and the first with art ends the search; an empty result means none was found.
    if (std::string meta = library::albumMetaArtPath(albumKey, album); !meta.empty()) return meta;
    auto it = candidates.find(groupId(album, albumKey));
    if (it == candidates.end()) return "";
    for (const auto& path : it->second)
        if (std::string art = library::extractArtCached(path); !art.empty()) return art;
    return "";
}

void appendAlbums(library::Library& db, json::Value& list) {
    // Rows are grouped by title and key. Two tracks by A and B without an album artist form two
    // albums, keyed A and B; with album artist V on both they form one, keyed V, whose artist is
    // left empty because the group holds two. MIN over hidden is 1 only when no row of the group
    // is visible.
    library::Stmt q = db.prepare(R"(WITH g AS (
    SELECT album,
           )" VELMO_ALBUM_KEY R"( AS akey,
           COUNT(DISTINCT COALESCE(artist,'')) AS artists,
           MAX(COALESCE(artist,'')) AS anArtist,
           COALESCE(MAX(NULLIF(album_artist,'')),'') AS albumArtist,
           SUM(COALESCE(hidden,0)=0) AS visible,
           COALESCE(MAX(year),0) AS year,
           COALESCE(MAX(genre),'') AS genre,
           COALESCE(MAX(track_total),0) AS trackTotal,
           MIN(COALESCE(hidden,0)) AS leastHidden
    FROM tracks
    WHERE album IS NOT NULL AND album != '' AND COALESCE(is_temp,0)=0
    GROUP BY album, akey)
SELECT g.album, g.akey, CASE WHEN g.artists=1 THEN g.anArtist ELSE '' END, g.albumArtist, g.visible, g.year,
       g.genre, g.trackTotal, COALESCE(m.description,''), g.leastHidden
FROM g LEFT JOIN meta_albums m ON m.artist=g.akey AND m.album=g.album
ORDER BY g.akey, g.album)");
    struct Row {
        std::string album, key, artist, albumArtist, genre, description;
        int64_t tracks, year;
        bool hidden;
    };
    std::vector<Row> rows;
    while (q.step()) {
        // The columns are picked in the order of Row's fields, not of the SELECT, so a change to
        // either has to be matched here. The track count is the larger of visible rows and tagged
        // total: 3 visible of a tagged 12 gives 12, 14 visible gives 14.
        rows.push_back({q.text(0), q.text(1), q.text(2), q.text(3), q.text(6), q.text(8),
                        std::max(q.int64(4), q.int64(7)), q.int64(5), q.int64(9) == 1});
    }
    // Leaves before the pass over the whole table that artCandidates makes.
    if (rows.empty()) return;
    ArtCandidates candidates;
    try {
        candidates = artCandidates(db);
    } catch (const Error& e) {
        logWarn("library: album art: {}", e.what());  // the albums are listed without embedded art
    }
    for (auto& r : rows) {
        json::Value e = json::Value::object();
        e.set("album", r.album).set("albumKey", r.key).set("artist", r.artist).set("albumArtist", r.albumArtist);
        e.set("tracks", r.tracks);
        // Year 0 stands for no year in any row. Year, genre, artPath and description are left out
        // when empty, so a reader has to treat these keys as optional.
        if (r.year != 0) e.set("year", r.year);
        if (!r.genre.empty()) e.set("genre", r.genre);
        if (std::string art = albumArt(r.album, r.key, candidates); !art.empty()) e.set("artPath", std::move(art));
        if (!r.description.empty()) e.set("description", r.description);
        e.set("hidden", r.hidden);
        list.push(std::move(e));
    }
}

void appendLooseTracks(library::Library& db, json::Value& list) {
    // The path last only makes equal artist and title come out the same way
    // every time.
    library::Stmt q = db.prepare(
        "SELECT path, COALESCE(title,''), COALESCE(artist,''), hidden FROM tracks "
        "WHERE (album IS NULL OR album='') AND COALESCE(is_temp,0)=0 "
        "ORDER BY COALESCE(artist,''), COALESCE(title,''), path");
    while (q.step()) {
        const std::string path = q.text(0), title = q.text(1);
        json::Value e = json::Value::object();
        // A loose track has the shape of an album entry with empty album and key and a count of 0;
        // its path is what a client can play or hide it by.
        e.set("album", "").set("albumKey", "").set("artist", q.text(2)).set("albumArtist", "").set("tracks", 0);
        if (std::string art = library::extractArtCached(path); !art.empty()) e.set("artPath", std::move(art));
        if (!title.empty()) e.set("title", title);
        if (!path.empty()) e.set("path", path);
        e.set("hidden", !q.isNull(3) && q.int64(3) == 1);
        list.push(std::move(e));
    }
}

} // namespace

// Albums come first in the list, loose tracks after them. Failing to open the library ends the
// call with "[]", while a failure in one part is logged and the entries already pushed stay.
std::string GetAlbums() {
    library::LibraryPtr db;
    try {
        db = library::openLibrary();
    } catch (const Error& e) {
        logWarn("library: albums: {}", e.what());
        return kUnreadable;
    }
    json::Value list = json::Value::array();
    // Each part stands alone: a failing one is left out, the other still shows.
    try {
        appendAlbums(*db, list);
    } catch (const Error& e) {
        logWarn("library: albums: {}", e.what());
    }
    try {
        appendLooseTracks(*db, list);
    } catch (const Error& e) {
        logWarn("library: loose tracks: {}", e.what());
    }
    return nullWhenEmpty(list);
}

// Hidden rows are listed too, each with its flag, so positions here are not the startIndex of
// PlayAlbumAt, which counts visible rows. With A, a hidden B, and C, the last is at position 2
// here but is started with index 1.
std::string GetAlbumTracks(const std::string& album, const std::string& albumKey) {
    try {
        auto db = library::openLibrary();
        library::Stmt q =
            albumRows(*db, "path, title, artist, track_num, disc_num, duration_ms, hidden", album, albumKey, false);
        json::Value list = json::Value::array();
        while (q.step()) {
            const std::string path = q.text(0);
            std::string title = q.text(1);
            if (title.empty()) title = displayName(path);
            json::Value e = json::Value::object();
            // A missing disc is reported as 1, matching the sort order. Unlike in GetAlbums,
            // artPath is set even when no art was found, and is then empty.
            e.set("path", path)
                .set("title", std::move(title))
                .set("artist", q.text(2))
                .set("trackNum", q.int64(3))
                .set("discNum", q.isNull(4) ? int64_t{1} : q.int64(4))
                .set("duration", q.int64(5))
                .set("artPath", library::extractArtCached(path))
                .set("hidden", !q.isNull(6) && q.int64(6) == 1);
            list.push(std::move(e));
        }
        return nullWhenEmpty(list);
    } catch (const Error& e) {
        logWarn("library: album tracks: {}", e.what());
        return kUnreadable;
    }
}

// Replaces the queue by the album's visible tracks and starts one of them. The paths are read
// before returning, the commands are fed from a job; failures in either step are logged and not
// reported to the caller.
void PlayAlbumAt(Control& ctl, const std::string& album, const std::string& albumKey, int64_t startIndex) {
    std::vector<std::string> paths;
    try {
        auto db = library::openLibrary();
        paths = playbackPaths(*db, album, albumKey);
    } catch (const Error& e) {
        logWarn("library: play album: {}", e.what());
        return;
    }
    // An album with nothing playable (unknown, or every track hidden) would
    // replace the user's queue by nothing: the queue is kept instead.
    if (paths.empty()) return;
    const bool paused = ctl.noAutoplay();
    if (!queueChannel(ctl.service())) return;
    // Shared because two jobs read the list: the feed, and the enrichment that may run after the
    // feed job has ended.
    auto list = std::make_shared<const std::vector<std::string>>(std::move(paths));
    JobPool& jobs = ctl.jobs();
    // Every command waits for room, in one feed: an album is longer than the
    // command queue, and a lost (or interleaved) add or play-at would leave
    // the wrong queue.
    auto& svc = ctl.service();
    // The service and the pool are captured by reference and must outlive the job; the Control
    // object is not captured.
    jobs.post([&svc, list, paused, startIndex, &jobs] {
        std::vector<QueueCmd> batch{{QueueCmdClear, {}}};
        for (const auto& p : *list) batch.push_back(QueueCmd{QueueCmdAdd, p, false, paused});
        // The first add started entry 0: playing, or paused under NoAutoplay,
        // where the play-at (even for 0) is what starts it. An index outside
        // the album plays from the first track, with or without NoAutoplay:
        // an album request always ends in playback.
        const bool inAlbum = startIndex >= 0 && startIndex < static_cast<int64_t>(list->size());
        // For 12 tracks, index 3 gives a clear, 12 adds and a play-at 3. Index 20 becomes 0, and a
        // play-at 0 is added only when the adds were paused.
        const int64_t at = inAlbum ? startIndex : 0;
        if (paused || at >= 1) batch.push_back(QueueCmd{QueueCmdPlayAt, at});
        try {
            // A full backlog throws QueueBusy, which is an Error; the return then also skips
            // enrichment for tracks that did not get in.
            feedQueue(svc, jobs, std::move(batch));
        } catch (const Error& e) {
            logWarn("library: play album: {}", e.what());
            return;
        }
        jobs.post([list] { enqueueForEnrichmentBatch(*list); });
    });
}

// Appends the visible tracks without a clear or a play-at. An error while reading the library
// reaches the caller here, unlike in PlayAlbumAt; a full backlog found later in the job is just
// logged.
void AddAlbumTracks(Control& ctl, const std::string& album, const std::string& albumKey) {
    auto db = library::openLibrary();
    auto list = std::make_shared<const std::vector<std::string>>(playbackPaths(*db, album, albumKey));
    db.reset();
    const bool paused = ctl.noAutoplay();
    JobPool& jobs = ctl.jobs();
    auto& svc = ctl.service();
    jobs.post([&svc, list, paused, &jobs] {
        std::vector<QueueCmd> batch;
        for (const auto& p : *list) batch.push_back(QueueCmd{QueueCmdAdd, p, false, paused});
        try {
            feedQueue(svc, jobs, std::move(batch));
        } catch (const Error& e) {
            logWarn("library: add album: {}", e.what());
            return;
        }
        if (!list->empty()) jobs.post([list] { enqueueForEnrichmentBatch(*list); });
    });
}

// Pass 0 or 1: the value is stored as given, playback takes rows with 0 or NULL, and the listings
// report hidden for 1.
void SetTrackHidden(const std::string& path, int64_t hidden) {
    try {
        auto db = library::openLibrary();
        if (!db->exec("UPDATE tracks SET hidden=? WHERE path=?", hidden, path))
            logWarn("library: hide track {}: update failed", path);
    } catch (const Error& e) {
        logWarn("library: hide track: {}", e.what());
    }
}

// The key comes before the title here, the reverse of the other album functions; both are strings,
// so swapped arguments still compile and simply match other rows.
void SetAlbumHidden(const std::string& albumKey, const std::string& album, int64_t hidden) {
    try {
        auto db = library::openLibrary();
        if (!db->exec("UPDATE tracks SET hidden=? WHERE " VELMO_ALBUM_KEY "=? AND album=?", hidden, albumKey, album))
            logWarn("library: hide album {}: update failed", album);
    } catch (const Error& e) {
        logWarn("library: hide album: {}", e.what());
    }
}

std::string envelopeJson(const std::vector<float>& values) {
    std::string out = "[";
    // Twelve characters per value is an estimate that saves regrowth; a longer text still fits, as
    // the string grows.
    out.reserve(values.size() * 12 + 2);
    char buf[32];
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        // JSON has no form for NaN or infinity, so they become 0: the values 0.5, NaN, 1 give
        // [0.5,0,1].
        const float v = std::isfinite(values[i]) ? values[i] : 0.0f;
        // Plain to_chars of a float is the shortest text that reads back as
        // the same binary32 ("0.1", "1e-07", "-0"), all valid JSON numbers.
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, r.ptr);
    }
    out += ']';
    return out;
}

std::string GetEnvelope(const std::string& path) {
    try {
        auto db = library::openLibrary();
        library::Stmt q = db->prepare("SELECT waveform FROM tracks WHERE path=?");
        q.bind(1, path);
        // An unknown path, a row without a waveform and a blob that decodes to no values all get
        // the same "[]".
        if (!q.step() || q.isNull(0)) return kUnreadable;
        const std::vector<float> env = library::decodeEnvelope(q.blob(0));
        return env.empty() ? kUnreadable : envelopeJson(env);
    } catch (const Error& e) {
        logWarn("library: envelope: {}", e.what());
        return kUnreadable;
    }
}

// Clears the measured columns, stores the file's tags again, then asks the scanner for the track.
// The clearing has to precede the request, or it could wipe what the scan had already stored.
void RescanTrack(Control& ctl, const std::string& path) {
    try {
        auto db = library::openLibrary();
        db->exec(
            "UPDATE tracks SET lufs=NULL, bpm=NULL, silence_start_ms=NULL, silence_end_ms=NULL, duration_ms=NULL, "
            "sample_rate=NULL, band_peaks=NULL WHERE path=?",
            path);
        try {
            const TrackTags tags = library::readTags(path);
            library::libSetFromTags(*db, path, &tags);
        } catch (const Error& e) {
            logWarn("library: rescan: {}", e.what());
        }
    } catch (const Error& e) {
        logWarn("library: rescan: {}", e.what());
    }
    // Reached even when the library or the tags failed above. The send does not wait: with a full
    // channel the request is dropped and logged, and without a channel nothing is sent.
    if (Chan<ScanRequest>* scan = scanChannel(ctl.service())) {
        if (!scan->trySend(ScanRequest{path, 0})) logf("library: rescan {}: scanner busy, request dropped", path);
    }
}

void RescanAlbumTags(const std::string& album, const std::string& albumKey) {
    library::LibraryPtr db;
    std::vector<std::string> paths;
    try {
        db = library::openLibrary();
        // All paths are collected and the statement is gone before tags are written, so the
        // updates cannot disturb the query that selects the rows. Hidden tracks are included.
        library::Stmt q = albumRows(*db, "path", album, albumKey, false);
        while (q.step()) paths.push_back(q.text(0));
    } catch (const Error& e) {
        logWarn("library: album tags: {}", e.what());
        return;
    }
    for (const auto& p : paths) {
        // Caught per file, so one unreadable file does not keep the rest from being updated.
        // Measured values are left alone and no scan is requested, unlike in RescanTrack.
        try {
            const TrackTags tags = library::readTags(p);
            library::libSetFromTags(*db, p, &tags);
        } catch (const Error& e) {
            logWarn("library: album tags: {}", e.what());
        }
    }
}

} // namespace velmo::control
