#include "queue/add_path.h"

#include "core/error.h"
#include "core/files.h"
#include "core/text.h"
#include "decode/audio_reader.h"
#include "library/library.h"
#include "queue/session.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace velmo::queue {

bool noAutoplay(service::dbusService& svc) {
    std::lock_guard<std::mutex> g(svc.mu);
    return svc.settings && svc.settings->NoAutoplay;
}

static Chan<QueueCmd>* queueCh(service::dbusService& svc) {
    std::lock_guard<std::mutex> g(svc.mu);
    return svc.QueueCmdCh;
}

bool offerQueueCmd(service::dbusService& svc, QueueCmd c) {
    Chan<QueueCmd>* ch = queueCh(svc);
    return ch && ch->trySend(std::move(c));
}

void enqueueForEnrichmentBatch(const std::vector<std::string>& paths) {
    try {
        auto db = library::openLibrary();
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        // One commit (one sync to disk) for the batch rather than one per path.
        const bool inTx = paths.size() > 1 && db->exec("BEGIN");
        for (const auto& p : paths) db->exec("INSERT OR IGNORE INTO enrich_queue (path, added_at) VALUES (?, ?)", p, now);
        if (inTx) db->exec("COMMIT");
    } catch (const Error&) {
    }
}

void enqueueForEnrichment(const std::string& path) { enqueueForEnrichmentBatch({path}); }

namespace {

// Folders already entered, by device and inode: a symbolic link back up the
// tree (or two links to one folder) would otherwise be walked again and
// again, adding the same files without end.
using Visited = std::set<std::pair<dev_t, ino_t>>;

void walk(const std::string& dir, std::vector<std::string>& out, Visited& seen) {
    struct stat self {};
    if (::stat(dir.c_str(), &self) != 0 || !seen.insert({self.st_dev, self.st_ino}).second) return;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        const std::string full = joinPath(dir, n);
        struct stat st {};
        if (::stat(full.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            walk(full, out, seen);
        } else if (S_ISREG(st.st_mode) && decode::audioExtensions.count(toLower(decode::pathExtension(n)))) {
            // Regular files only: opening a named pipe or a device for its
            // tags would block whoever reads it.
            out.push_back(full);
        }
    }
}

} // namespace

std::vector<std::string> walkAudioFiles(const std::string& dir) {
    std::vector<std::string> out;
    Visited seen;
    walk(dir, out, seen);
    return out;
}

void addPathToQueue(service::dbusService& svc, const std::string& path) {
    const bool paused = noAutoplay(svc);
    auto addCmd = [paused](std::string p) { return QueueCmd{QueueCmdAdd, std::move(p), false, paused}; };
    const std::string ext = toLower(decode::pathExtension(path));
    if (ext == ".m3u" || ext == ".m3u8") {
        std::string text;
        try {
            text = readFile(path);
        } catch (const Error&) {
            return;
        }
        size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
        std::vector<std::string> tracks;
        for (const auto& line : m3uLines(text)) tracks.push_back(line[0] == '/' ? line : joinPath(dir, line));
        // Every line must arrive: a real playlist is far longer than the
        // command queue, so the adds wait for room on a job of their own.
        Chan<QueueCmd>* ch = queueCh(svc);
        if (!ch) return;
        std::thread([ch, tracks = std::move(tracks), addCmd] {
            for (const auto& t : tracks) ch->send(addCmd(t));
        }).detach();
        return;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;  // a pipe or device would block its readers
    if (S_ISDIR(st.st_mode)) {
        Chan<QueueCmd>* ch = queueCh(svc);
        if (!ch) return;
        std::thread([ch, path, addCmd] {
            auto files = std::make_shared<const std::vector<std::string>>(walkAudioFiles(path));
            // The enrichment entries go in as one batch beside the adds: a
            // connection and a commit per file made a large folder reach the
            // queue at the pace of the disk.
            std::thread([files] { enqueueForEnrichmentBatch(*files); }).detach();
            for (const auto& f : *files) ch->send(addCmd(f));
        }).detach();
        return;
    }
    offerQueueCmd(svc, addCmd(path));
    std::thread([path] { enqueueForEnrichment(path); }).detach();
}

} // namespace velmo::queue
