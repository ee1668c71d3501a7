#include "web/playlist_handlers.h"

#include "control/add_path.h"
#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "queue/session.h"
#include "web/confine.h"
#include "web/json_body.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace velmo::web {

namespace {

constexpr char kNotFound[] = "404 page not found";

// The playlist folder, made when missing; a failure to make it shows up as
// the read or write error that follows.
std::string playlistFolder(control::Control& c) {
    std::string dir;
    {
        auto& svc = c.service();
        std::lock_guard<std::mutex> g(svc.mu);
        dir = svc.settings ? queue::playlistDir(*svc.settings) : queue::playlistDir(Settings{});
    }
    try {
        makeDirs(dir, 0755);
    } catch (const Error&) {
    }
    return dir;
}

bool endsWithM3U(const std::string& name) {
    return name.size() >= 4 && name.compare(name.size() - 4, 4, ".m3u") == 0;
}

// Entries whose own type is not a folder, byte order; an unreadable folder
// lists nothing.
std::vector<std::string> playlistFiles(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == ".." || !endsWithM3U(n)) continue;
        bool isDir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            isDir = ::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (!isDir) out.push_back(std::move(n));
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

Response listPlaylists(control::Control& c) {
    json::Value list = json::Value::array();
    for (const auto& n : playlistFiles(playlistFolder(c)))
        list.push(json::Value::object().set("name", n.substr(0, n.size() - 4)).set("file", n));
    if (list.asArray().empty()) return Response::json("null");
    return Response::json(json::write(list, {.htmlSafe = true}));
}

Response savePlaylist(control::Control& c, const Request& req) {
    std::string name;
    try {
        name = stringMember(parseBodyObject(req.body), "name");
    } catch (const Error&) {
        return Response::text(400, "name required");
    }
    if (name.empty()) return Response::text(400, "name required");
    const std::string stem = queue::safeName(name);
    if (stem.empty()) return Response::text(400, "invalid name");
    std::vector<std::string> paths;
    {
        auto& svc = c.service();
        std::lock_guard<std::mutex> g(svc.mu);
        paths = svc.stQueuePaths;
    }
    if (paths.empty()) return Response::text(400, "queue is empty");
    try {
        queue::writeSavedPlaylist(playlistFolder(c), stem, paths);
    } catch (const Error& e) {
        return Response::text(500, e.what());
    }
    return Response::noContent();
}

// A file name the folder can hold and a header can carry: no "/" (nor an
// encoded one), no NUL that would cut the name short, no line breaks or
// other control characters.
bool validPlaylistFile(const std::string& file) {
    if (file.empty() || !endsWithM3U(file)) return false;
    return std::none_of(file.begin(), file.end(), [](char ch) {
        const auto u = static_cast<unsigned char>(ch);
        return ch == '/' || u < 0x20 || u == 0x7f;
    });
}

// The playlist's bytes, provided the file opened is a regular file inside
// the playlist folder (a link out of it is refused). Throws velmo::Error.
std::string readPlaylist(const std::string& dir, const std::string& file) {
    const std::string path = joinPath(dir, file);
    UniqueFd fd = openRegularFile(path);
    const std::string folder = resolvedPath(dir);
    const std::string real = realPathOfFd(fd.get());
    if (folder.empty() || real.empty() || !insideAny(real, {folder}))
        throw Error("open " + path + ": outside the playlist folder");
    std::string text = readAll(fd.get(), path, queue::kMaxPlaylistBytes);
    if (text.size() > queue::kMaxPlaylistBytes) throw Error("read " + path + ": playlist larger than 16 MiB");
    return text;
}

// For a quoted header parameter.
std::string quotedParameter(const std::string& s) {
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + '"';
}

} // namespace

Response handlePlaylists(control::Control& c, const Request& req) {
    if (req.method == "GET") return listPlaylists(c);
    if (req.method == "POST") return savePlaylist(c, req);
    return Response::text(405, "method not allowed");
}

Response handlePlaylistFile(control::Control& c, const Request& req) {
    static constexpr std::string_view kPrefix = "/playlists/";
    const std::string file =
        req.path.compare(0, kPrefix.size(), kPrefix) == 0 ? req.path.substr(kPrefix.size()) : std::string();
    if (!validPlaylistFile(file)) return Response::text(400, "invalid");
    if (req.method != "GET" && req.method != "POST" && req.method != "DELETE")
        return Response::text(405, "method not allowed");
    const std::string dir = playlistFolder(c);

    if (req.method == "DELETE") {
        // unlink removes a link itself, never what it points to.
        if (::unlink(joinPath(dir, file).c_str()) != 0) return Response::text(404, kNotFound);
        return Response::noContent();
    }

    std::string text;
    try {
        text = readPlaylist(dir, file);
    } catch (const Error& e) {
        logWarn("http: playlist: {}", e.what());
        return Response::text(404, kNotFound);
    }
    if (req.method == "GET") {
        Response r;
        r.status = 200;
        r.contentType = "audio/x-mpegurl";
        r.headers.emplace_back("Content-Disposition", "attachment; filename=" + quotedParameter(file));
        r.body = std::move(text);
        return r;
    }

    std::vector<std::string> lines;
    try {
        lines = queue::m3uLines(text);
    } catch (const Error& e) {
        return Response::text(400, e.what());
    }
    // Loaded from a browser, a playlist may name only what the remote
    // serves: queued, any other file's tags and cover would be published.
    // Checked whole before the queue is touched.
    const std::vector<std::string> served = servedFolders(c);
    for (const auto& l : lines) {
        if (reachesOutside(l, served)) {
            logWarn("http: playlist {}: entry {} outside the served folders", file, quote(l));
            return Response::text(403, "playlist names files outside the served folders");
        }
    }
    const bool paused = c.noAutoplay();
    // The clear goes in one feed with the adds behind it: dropped on a full
    // queue, it would leave the playlist appended to what was there, and
    // another load in between would mix the two.
    std::vector<QueueCmd> batch{{QueueCmdClear, {}}};
    batch.reserve(lines.size() + 1);
    for (auto& l : lines) batch.push_back({QueueCmdAdd, std::move(l), false, paused});
    try {
        control::feedQueue(c.service(), c.jobs(), std::move(batch));
    } catch (const control::QueueBusy& e) {
        return Response::text(503, e.what());
    }
    return Response::noContent();
}

} // namespace velmo::web
