#include "control/playlists.h"

#include "control/add_path.h"
#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "queue/session.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace velmo::control {

namespace {

// Takes svc.mu itself, so it must not be called with that mutex held. SavePlaylist, which already
// holds it, asks queue::playlistDir directly.
std::string playlistFolder(service::dbusService& svc) {
    std::lock_guard<std::mutex> g(svc.mu);
    return queue::playlistDir(*svc.settings);
}

// The names in a folder, byte order, "." and ".." left out. Throws with the
// file system's message.
std::vector<std::string> folderNames(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) throw Error("open " + dir + ": " + std::strerror(errno));
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // therefore cleared before every call, also after the string work in the loop, which may have
    // set it.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
        errno = 0;
    }
    // Saved before closedir, which may overwrite errno.
    const int err = errno;
    ::closedir(d);
    if (err != 0) throw Error("read " + dir + ": " + std::strerror(err));
    std::sort(names.begin(), names.end());
    return names;
}

bool isFolder(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a folder counts as a folder. A failed stat counts as no
    // folder, so a dangling link with a listed ending still appears as a file.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::string GetPlaylists(Control& c) {
    const std::string dir = playlistFolder(c.service());
    std::vector<std::string> names;
    try {
        names = folderNames(dir);
    } catch (const Error&) {
        // No saved playlist yet: the folder is made by the first save.
        if (!fileExists(dir)) return "null";
        // A folder that exists but cannot be read is an error, not an empty list.
        throw;
    }
    json::Array a;
    for (const auto& n : names) {
        // The length test drops a file called just ".m3u", which would have an empty name. The
        // ending is matched by case, so "a.M3U" is not listed.
        if (n.size() <= 4 || n.compare(n.size() - 4, 4, ".m3u") != 0) continue;
        const std::string full = joinPath(dir, n);
        if (isFolder(full)) continue;
        a.push_back(json::Value::object().set("name", n.substr(0, n.size() - 4)).set("file", n).set("path", full));
    }
    return a.empty() ? "null" : json::write(a);
}

void LoadPlaylist(Control& c, const std::string& name) {
    auto& svc = c.service();
    const std::string file = joinPath(playlistFolder(svc), queue::safeName(name) + ".m3u");
    const bool paused = c.noAutoplay();
    if (!queueChannel(svc)) return;
    JobPool& jobs = c.jobs();
    jobs.post([&svc, &jobs, file, paused] {
        // The clear goes in one feed with the adds behind it: dropped on a
        // full queue, the playlist would be appended to what was playing,
        // and another load in between would mix the two.
        std::vector<QueueCmd> batch{{QueueCmdClear, {}}};
        std::vector<std::string> lines;
        try {
            lines = queue::readM3ULines(file);
        } catch (const Error& e) {
            logWarn("playlist: {}", e.what());
        }
        for (const auto& l : lines) batch.push_back({QueueCmdAdd, l, false, paused});
        try {
            feedQueue(svc, jobs, std::move(batch));
        } catch (const Error& e) {
            logWarn("playlist: {}", e.what());
            return;
        }
        enqueueForEnrichmentBatch(lines);
    });
}

void SavePlaylist(Control& c, const std::string& name) {
    auto& svc = c.service();
    std::vector<std::string> paths;
    std::string dir;
    {
        // One lock covers both copies, and the file is written from them. Changes to the queue
        // after this block do not reach the saved playlist.
        std::lock_guard<std::mutex> g(svc.mu);
        paths = svc.stQueuePaths;
        dir = queue::playlistDir(*svc.settings);
    }
    // Checked before the folder is made, so an empty queue creates nothing and is reported ahead
    // of an invalid name.
    if (paths.empty()) throw Error("queue is empty");
    try {
        makeDirs(dir, 0755);
    } catch (const Error&) {
        // the write below reports the problem
    }
    const std::string stem = queue::safeName(name);
    if (stem.empty()) throw Error("invalid name");
    queue::writeSavedPlaylist(dir, stem, paths);
}

// Applies the same safeName rule as LoadPlaylist, so a name deletes the file that it would load.
void DeletePlaylist(Control& c, const std::string& name) {
    ::unlink(joinPath(playlistFolder(c.service()), queue::safeName(name) + ".m3u").c_str());
}

std::string GetMusicPaths(Control& c) {
    auto& svc = c.service();
    std::vector<MusicPath> paths;
    {
        std::lock_guard<std::mutex> g(svc.mu);
        paths = svc.settings->MusicPaths;
    }
    return paths.empty() ? "null" : json::write(musicPathsToJson(paths));
}

std::string Browse(Control&, const std::string& path) {
    static const std::set<std::string> listed = {".mp3", ".wav", ".flac", ".ogg", ".opus", ".m3u", ".m3u8"};
    // A name in another encoding than UTF-8 goes out repaired, and the
    // repaired path names no file: "raw" then carries the path's own bytes,
    // query-escaped, as the web remote's /queue/add and /browse take them.
    auto entry = [](const std::string& name, const std::string& full, bool isDir) {
        json::Value e = json::Value::object().set("name", name).set("path", full).set("isDir", isDir);
        if (!isValidUTF8(full)) e.set("raw", queryEscape(full));
        return e;
    };
    json::Array a;
    for (const auto& n : folderNames(path)) {
        if (n[0] == '.') continue;
        const std::string full = joinPath(path, n);
        // A link to a folder is browsed like the folder itself.
        if (isFolder(full)) {
            a.push_back(entry(n, full, true));
            continue;
        }
        const auto dot = n.rfind('.');
        if (dot == std::string::npos || !listed.count(toLower(n.substr(dot)))) continue;
        a.push_back(entry(n, full, false));
    }
    return a.empty() ? "null" : json::write(a);
}

} // namespace velmo::control
