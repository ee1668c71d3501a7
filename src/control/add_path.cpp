#include "control/add_path.h"

#include "core/error.h"
#include "core/files.h"
#include "core/log.h"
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

namespace velmo::control {

bool noAutoplay(service::dbusService& svc) {
    std::lock_guard<std::mutex> g(svc.mu);
    return svc.settings && svc.settings->NoAutoplay;
}

Chan<QueueCmd>* queueChannel(service::dbusService& svc) {
    std::lock_guard<std::mutex> g(svc.mu);
    return svc.QueueCmdCh;
}

bool offerQueueCmd(service::dbusService& svc, QueueCmd c) {
    Chan<QueueCmd>* ch = queueChannel(svc);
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

void addPathToQueue(service::dbusService& svc, const std::string& path, JobPool& jobs) {
    const bool paused = noAutoplay(svc);
    auto addCmd = [paused](std::string p) { return QueueCmd{QueueCmdAdd, std::move(p), false, paused}; };
    const std::string ext = toLower(decode::pathExtension(path));
    if (ext == ".m3u" || ext == ".m3u8") {
        std::vector<std::string> tracks;
        try {
            tracks = queue::readM3U(path);
        } catch (const Error& e) {
            logWarn("m3u: {}", e.what());
            return;
        }
        // Every line must arrive: a real playlist is far longer than the
        // command queue, so the adds wait for room on a job of their own.
        Chan<QueueCmd>* ch = queueChannel(svc);
        if (!ch) return;
        jobs.post([ch, tracks = std::move(tracks), addCmd] {
            for (const auto& t : tracks) ch->send(addCmd(t));
        });
        return;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;  // a pipe or device would block its readers
    if (S_ISDIR(st.st_mode)) {
        Chan<QueueCmd>* ch = queueChannel(svc);
        if (!ch) return;
        jobs.post([ch, path, addCmd, &jobs] {
            auto files = std::make_shared<const std::vector<std::string>>(walkAudioFiles(path));
            // The enrichment entries go in as one batch beside the adds: a
            // connection and a commit per file made a large folder reach the
            // queue at the pace of the disk.
            jobs.post([files] { enqueueForEnrichmentBatch(*files); });
            for (const auto& f : *files) ch->send(addCmd(f));
        });
        return;
    }
    offerQueueCmd(svc, addCmd(path));
    jobs.post([path] { enqueueForEnrichment(path); });
}

} // namespace velmo::control
