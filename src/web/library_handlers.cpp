#include "web/library_handlers.h"

#include "control/add_path.h"
#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "decode/audio_reader.h"
#include "enrich/lyrics.h"
#include "library/art.h"
#include "library/library.h"
#include "web/confine.h"
#include "web/json_body.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmo::web {

namespace {

// Cached covers are a few hundred KiB; anything far larger is not one.
constexpr size_t kMaxArtBytes = size_t{32} << 20;

constexpr char kNotFound[] = "404 page not found";

Response jsonAnswer(const json::Value& v) { return Response::json(json::write(v, {.htmlSafe = true})); }

// Returns a copy, so callers can walk the roots without holding the lock. Without settings the
// list is empty, and a browse request that names no path then gets a 400.
std::vector<MusicPath> musicRoots(control::Control& c) {
    auto& svc = c.service();
    std::lock_guard<std::mutex> g(svc.mu);
    return svc.settings ? svc.settings->MusicPaths : std::vector<MusicPath>{};
}

// The folder a cleaned path lies in, as the browser's parent entry names it.
std::string parentOf(const std::string& dir) {
    // Expects a cleaned path, since a trailing slash would make a folder its own parent.
    // "/music/jazz" gives "/music"; "/music" has its slash at 0, where the cut would leave
    // nothing, so "/" is returned.
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return dir.substr(0, slash);
}

struct Listed {
    std::string name;
    bool isDir;
};

// The entries of an open folder, byte order of names, each typed by itself
// (a link is not a folder). Takes the descriptor. Throws velmo::Error.
std::vector<Listed> listFolder(UniqueFd fd, const std::string& dir) {
    DIR* d = ::fdopendir(fd.get());
    if (!d) throw Error("open " + dir + ": " + std::strerror(errno));
    // From here closedir closes the descriptor, so the wrapper must let go of it or it would be
    // closed twice. Until fdopendir has succeeded the wrapper still owns it and closes it on the
    // throw above.
    fd.release();
    std::vector<Listed> out;
    // readdir returns null both at the end and on an error, and errno alone tells them apart. It
    // is therefore zeroed before each call, including after a skipped name, because work in the
    // loop may leave it set.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") {
            errno = 0;
            continue;
        }
        bool isDir = e->d_type == DT_DIR;
        // Some file systems do not report a type with the entry. It is then looked up relative to
        // the open folder without following links, so a link to a folder counts as a non-folder
        // here too; a failed lookup does the same.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            isDir = ::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back({std::move(n), isDir});
        errno = 0;
    }
    // Saved before closedir, which may change errno. Closing comes before the throw so that a read
    // error does not leak the folder handle.
    const int err = errno;
    ::closedir(d);
    if (err != 0) throw Error("readdirent " + dir + ": " + std::strerror(err));
    std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
    return out;
}

// Rewraps a failed open as an HttpError with status 500 and the error's text, which the handlers
// hand back through e.response().
library::LibraryPtr openLibraryOrThrow500() {
    try {
        return library::openLibrary();
    } catch (const Error& e) {
        throw HttpError(500, e.what());
    }
}

// The visible, kept tracks of one album (artist and album as the album list
// shows them), in disc, track and path order.
constexpr char kAlbumTracksWhere[] =
    " FROM tracks WHERE COALESCE(artist,'')=? AND COALESCE(album,'')=? AND COALESCE(hidden,0)=0"
    " AND COALESCE(is_temp,0)=0 ORDER BY COALESCE(disc_num,1), COALESCE(track_num,0), path";

} // namespace

Response handleMusicPaths(control::Control& c, const Request&) {
    return jsonAnswer(musicPathsToJson(musicRoots(c)));
}

Response handleBrowse(control::Control& c, const Request& req) {
    const std::vector<MusicPath> roots = musicRoots(c);
    std::string p = req.queryValue("path");
    if (p.empty() && !roots.empty()) p = roots.front().Path;
    if (p.empty()) return Response::text(400, "no path");

    std::vector<std::string> written, resolved;
    for (const auto& r : roots) {
        if (r.Path.empty()) continue;
        written.push_back(cleanPath(r.Path));
        if (std::string real = resolvedPath(r.Path); !real.empty()) resolved.push_back(std::move(real));
    }
    // The listing and its entries name the cleaned path, and the check below
    // is made on that same folder.
    const std::string dir = cleanPath(p);
    // A NUL would cut the name short: the folder opened would not be the
    // one named.
    const bool nul = dir.find('\0') != std::string::npos;
    UniqueFd fd(nul ? -1 : ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        const int e = nul ? EINVAL : errno;
        // Outside the roots, whether a folder exists is nobody's business.
        if (!insideAny(dir, written) && !insideAny(dir, resolved))
            return Response::text(403, "outside music folders");
        return Response::text(404, "open " + dir + ": " + std::strerror(e));
    }
    const std::string real = realPathOfFd(fd.get());
    if (real.empty() || !insideAny(real, resolved)) return Response::text(403, "outside music folders");
    const bool isRoot = std::find(resolved.begin(), resolved.end(), real) != resolved.end();

    std::vector<Listed> entries;
    try {
        entries = listFolder(std::move(fd), dir);
    } catch (const Error& e) {
        return Response::text(404, e.what());
    }
    json::Value list = json::Value::array();
    auto entry = [](std::string name, std::string path, bool isDir) {
        // Every text sent is valid UTF-8, so a name in another encoding goes
        // out repaired, and the repaired path names no file. "raw" carries
        // the path's own bytes, query-escaped: usable as /browse?path= as it
        // is, and taken by /queue/add.
        std::string raw = isValidUTF8(path) ? std::string() : queryEscape(path);
        json::Value e =
            json::Value::object().set("name", std::move(name)).set("path", std::move(path)).set("isDir", isDir);
        if (!raw.empty()) e.set("raw", std::move(raw));
        return e;
    };
    if (!isRoot) list.push(entry("..", parentOf(dir), true));
    for (auto& e : entries) {
        if (e.name[0] == '.') continue;
        if (!e.isDir && !decode::browseExtensions.count(toLower(decode::pathExtension(e.name)))) continue;
        std::string full = joinPath(dir, e.name);
        list.push(entry(std::move(e.name), std::move(full), e.isDir));
    }
    return jsonAnswer(list);
}

Response handleArt(control::Control&, const Request& req) {
    const std::string p = req.queryValue("path");
    if (p.empty() || p.find('\0') != std::string::npos) return Response::text(404, kNotFound);
    // The path is matched against the cache folder before anything is
    // opened, and what lies below it is opened without following a link:
    // a named pipe would hold a worker for good, a device or a link out of
    // the cache would hand out what the remote does not serve.
    const std::string written = cleanPath(library::artCacheDir());
    const std::string cache = resolvedPath(written);
    const std::string asked = cleanPath(p);
    std::string base;
    if (library::pathUnderRoot(asked, written))
        base = written;
    else if (!cache.empty() && library::pathUnderRoot(asked, cache))
        base = cache;
    if (base.empty()) return Response::text(404, kNotFound);
    std::string data;
    try {
        UniqueFd fd = openBelow(base, asked);
        if (!fd) return Response::text(404, kNotFound);
        data = readAll(fd.get(), p, kMaxArtBytes);
    } catch (const Error&) {
        return Response::text(404, kNotFound);
    }
    if (data.size() > kMaxArtBytes) return Response::text(404, kNotFound);
    Response r;
    r.status = 200;
    // Browsers sniff the picture's real format; one type keeps the cache's
    // naming rule out of the answer.
    r.contentType = "image/jpeg";
    r.headers.emplace_back("Cache-Control", "max-age=86400");
    r.body = std::move(data);
    return r;
}

Response handleLyrics(control::Control& c, const Request& req) {
    library::LibraryPtr db;
    try {
        db = openLibraryOrThrow500();
    } catch (const HttpError& e) {
        return e.response();
    }
    // Serves as both question and answer: title, artist and duration are filled in first, then the
    // lyrics search sets Found, Lrc and Plain on the same object.
    library::TrackLyrics k;
    if (const std::string path = req.queryValue("path"); !path.empty()) {
        k = library::libTrackKey(*db, path);
    } else {
        auto& svc = c.service();
        // One lock covers the three copies, so they are taken at one moment.
        std::lock_guard<std::mutex> g(svc.mu);
        k.Title = svc.stTitle;
        k.Artist = svc.stArtist;
        k.DurationMs = svc.stDuration;
    }
    json::Value timed = json::Value::array();
    std::string plain;
    // Without a title the search is skipped, and the answer still carries an empty "timed" array.
    if (!k.Title.empty()) {
        library::libFindLyrics(*db, k);
        if (k.Found) {
            for (const auto& l : enrich::parseLRC(k.Lrc))
                timed.push(json::Value::object().set("ms", l.Ms).set("text", l.Text));
            plain = k.Plain;
        }
    }
    db.reset();
    json::Value out = json::Value::object();
    out.set("title", k.Title).set("artist", k.Artist).set("timed", std::move(timed));
    if (!plain.empty()) out.set("plain", std::move(plain));
    return jsonAnswer(out);
}

Response handleAlbums(control::Control&, const Request&) {
    struct Row {
        std::string artist, album;
        int64_t tracks, year;
        std::string sample;
    };
    std::vector<Row> rows;
    try {
        // The inner query groups visible, kept tracks by artist and album, with their count,
        // earliest nonzero year and smallest path. A nonzero year in meta_albums wins: 1999 there
        // beats tags of 2003 and 2001; with 0 or no row there, 2001 is used. The handle closes
        // with this block, before the art lookups.
        library::LibraryPtr db = openLibraryOrThrow500();
        // A year of 0 is a tag that had none.
        library::Stmt q = db->prepare(R"(SELECT g.artist, g.album, g.n, COALESCE(NULLIF(m.year,0), g.minYear, 0), g.sample
FROM (SELECT COALESCE(artist,'') AS artist, album, COUNT(*) AS n, MIN(NULLIF(year,0)) AS minYear, MIN(path) AS sample
      FROM tracks
      WHERE album IS NOT NULL AND album != '' AND COALESCE(hidden,0)=0 AND COALESCE(is_temp,0)=0
      GROUP BY COALESCE(artist,''), album) g
LEFT JOIN meta_albums m ON m.artist=g.artist AND m.album=g.album
ORDER BY g.artist, g.album)");
        while (q.step()) rows.push_back({q.text(0), q.text(1), q.int64(2), q.int64(3), q.text(4)});
    } catch (const HttpError& e) {
        return e.response();
    } catch (const Error& e) {
        return Response::text(500, e.what());
    }
    json::Value list = json::Value::array();
    for (auto& r : rows) {
        // Must run before artist and album are moved into the answer. The sample track is tried
        // for a cover when the album's own metadata has none.
        std::string art = library::albumMetaArtPath(r.artist, r.album);
        if (art.empty()) art = library::extractArtCached(r.sample);
        json::Value e = json::Value::object();
        e.set("artist", std::move(r.artist)).set("album", std::move(r.album));
        if (r.year != 0) e.set("year", r.year);
        e.set("trackCount", r.tracks);
        if (!art.empty()) e.set("artUrl", service::filePathToWebURL("file://" + art));
        list.push(std::move(e));
    }
    return jsonAnswer(list);
}

Response handleAlbumsTracks(control::Control&, const Request& req) {
    const std::string album = req.queryValue("album");
    // The query treats a missing album as '', so an empty name would match the loose tracks. An
    // empty artist is allowed and finds tracks without one.
    if (album.empty()) return Response::text(400, "album required");
    const std::string artist = req.queryValue("artist");
    json::Value list = json::Value::array();
    try {
        library::LibraryPtr db = openLibraryOrThrow500();
        library::Stmt q = db->prepare(std::string("SELECT COALESCE(title,''), COALESCE(track_num,0), "
                                                  "COALESCE(disc_num,1), COALESCE(duration_ms,0), path") +
                                      kAlbumTracksWhere);
        // The order follows the two placeholders in kAlbumTracksWhere: artist, then album.
        q.bindAll(artist, album);
        while (q.step()) {
            list.push(json::Value::object()
                          .set("title", q.text(0))
                          .set("trackNum", q.int64(1))
                          .set("discNum", q.int64(2))
                          .set("duration", q.int64(3))
                          .set("path", q.text(4)));
        }
    } catch (const HttpError& e) {
        return e.response();
    } catch (const Error& e) {
        return Response::text(500, e.what());
    }
    return jsonAnswer(list);
}

Response handleAlbumsQueue(control::Control& c, const Request& req) {
    if (req.method != "POST") return Response::text(405, "POST required");
    std::string artist, album;
    try {
        const json::Value body = parseBodyObject(req.body);
        artist = stringMember(body, "artist");
        album = stringMember(body, "album");
    } catch (const Error&) {
        return Response::text(400, "bad json");
    }
    std::vector<std::string> paths;
    try {
        library::LibraryPtr db = openLibraryOrThrow500();
        // An empty title names no album (the loose tracks have none).
        if (!album.empty()) {
            library::Stmt q = db->prepare(std::string("SELECT path") + kAlbumTracksWhere);
            q.bindAll(artist, album);
            while (q.step()) paths.push_back(q.text(0));
        }
    } catch (const HttpError& e) {
        return e.response();
    } catch (const Error& e) {
        return Response::text(500, e.what());
    }
    if (paths.empty()) return Response::noContent();
    const bool paused = c.noAutoplay();
    // Every track must arrive and in order: they go in one feed, which
    // waits for room without holding this worker.
    std::vector<QueueCmd> batch;
    batch.reserve(paths.size());
    for (const auto& p : paths) batch.push_back({QueueCmdAdd, p, false, paused});
    try {
        control::feedQueue(c.service(), c.jobs(), std::move(batch));
    } catch (const control::QueueBusy& e) {
        return Response::text(503, e.what());
    }
    control::enqueueForEnrichmentBatch(paths);
    return Response::noContent();
}

} // namespace velmo::web
