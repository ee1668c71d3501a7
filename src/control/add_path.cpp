#include "control/add_path.h"

#include "control/control.h"
#include "core/error.h"
#include "core/files.h"
#include "core/log.h"
#include "core/notifier.h"
#include "core/text.h"
#include "decode/audio_reader.h"
#include "library/library.h"
#include "queue/session.h"

#include <algorithm>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <linux/magic.h>
#include <climits>
#include <cstdlib>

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

void sendQueueCmd(service::dbusService& svc, QueueCmd c, Duration wait) {
    Chan<QueueCmd>* ch = queueChannel(svc);
    if (!ch || ch->trySendFrom(c)) return;
    if (ch->closed()) return;  // ending: nothing is left to act on it
    Clock& clock = systemClock();
    if (wait > Duration::zero() && ch->sendUntil(std::move(c), clock, clock.now() + wait)) return;
    if (ch->closed()) return;
    throw QueueBusy("the player is busy, try again");
}

namespace {

// Places a feed leaves free in the command queue for a user's commands.
constexpr size_t kFeedHeadroom = 2;
// How long one turn of a feed on a worker may wait for room before it
// hands the rest to a later job.
constexpr auto kFeedTurn = std::chrono::milliseconds(20);

struct Feed {
    std::mutex mu;
    std::deque<QueueCmd> backlog;
    bool pumping = false;  // a job is feeding (or queued to)
};

// One feed per command queue: the daemon has one; tests make theirs anew,
// and a feed of a queue gone is idle and empty.
std::shared_ptr<Feed> feedOf(Chan<QueueCmd>* ch) {
    static std::mutex mu;
    static std::map<Chan<QueueCmd>*, std::shared_ptr<Feed>> feeds;
    std::lock_guard<std::mutex> g(mu);
    auto& f = feeds[ch];
    if (!f) f = std::make_shared<Feed>();
    return f;
}

bool roomForFeed(const Chan<QueueCmd>& ch) {
    const size_t cap = ch.capacity();
    return ch.size() + (cap > kFeedHeadroom ? kFeedHeadroom : 0) < cap;
}

// Sends from the front of the backlog while there is room; false when the
// backlog is done or the queue closed (pumping then ends), true when the
// queue stayed full until the deadline.
bool feedTurn(Chan<QueueCmd>& ch, Feed& f, TimePoint deadline) {
    Clock& clock = systemClock();
    Notifier room;
    ch.addWatcher(&room);
    bool more = true;
    for (;;) {
        room.clear();
        std::unique_lock<std::mutex> l(f.mu);
        if (f.backlog.empty() || ch.closed()) {
            f.backlog.clear();
            f.pumping = false;
            more = false;
            break;
        }
        if (roomForFeed(ch) && ch.trySendFrom(f.backlog.front())) {
            f.backlog.pop_front();
            continue;
        }
        l.unlock();
        if (!room.waitUntil(clock, deadline) && clock.now() >= deadline) break;
    }
    ch.removeWatcher(&room);
    return more;
}

void pumpFeed(Chan<QueueCmd>* ch, std::shared_ptr<Feed> f, JobPool& jobs) {
    if (feedTurn(*ch, *f, systemClock().now() + kFeedTurn)) jobs.post([ch, f, &jobs] { pumpFeed(ch, f, jobs); });
}

} // namespace

void feedQueue(service::dbusService& svc, JobPool& jobs, std::vector<QueueCmd> batch) {
    Chan<QueueCmd>* ch = queueChannel(svc);
    if (!ch || batch.empty()) return;
    auto f = feedOf(ch);
    std::unique_lock<std::mutex> l(f->mu);
    if (f->backlog.size() + batch.size() > kMaxFeedBacklog)
        throw QueueBusy("too many tracks waiting to be queued, try again later");
    size_t i = 0;
    // Nothing ahead of it: what fits goes in now, in the caller's order.
    if (!f->pumping)
        while (i < batch.size() && roomForFeed(*ch) && ch->trySendFrom(batch[i])) ++i;
    if (i == batch.size()) return;
    for (; i < batch.size(); ++i) f->backlog.push_back(std::move(batch[i]));
    if (f->pumping) return;
    f->pumping = true;
    l.unlock();
    jobs.post([ch, f, &jobs] { pumpFeed(ch, f, jobs); });
}

size_t feedBacklog(service::dbusService& svc) {
    Chan<QueueCmd>* ch = queueChannel(svc);
    if (!ch) return 0;
    auto f = feedOf(ch);
    std::lock_guard<std::mutex> g(f->mu);
    return f->backlog.size();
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

std::string realPathOf(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

// The kernel's own trees: their "files" are other processes' memory and
// descriptors, devices and live counters, never music, and walking them
// publishes what they hold. Known by where they are mounted and, should one
// be mounted elsewhere too, by their file-system type. real: a resolved path.
bool kernelTree(const std::string& real) {
    for (const std::string_view top : {"/proc", "/sys", "/dev"})
        if (library::pathUnderRoot(real, top)) return true;
    struct statfs fs {};
    if (::statfs(real.c_str(), &fs) != 0) return true;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
        return true;
    default:
        return false;
    }
}

bool insideAnyOf(const std::string& real, const std::vector<std::string>& within) {
    if (within.empty()) return true;
    for (const auto& w : within)
        if (library::pathUnderRoot(real, w)) return true;
    return false;
}

void walk(const std::string& dir, std::vector<std::string>& out, Visited& seen,
          const std::vector<std::string>& within) {
    struct stat self {};
    if (::stat(dir.c_str(), &self) != 0 || !seen.insert({self.st_dev, self.st_ino}).second) return;
    const std::string real = realPathOf(dir);
    if (real.empty()) return;  // gone meanwhile
    if (kernelTree(real)) {
        logWarn("add: {}: a kernel folder, not walked", dir);
        return;
    }
    if (!insideAnyOf(real, within)) return;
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
            walk(full, out, seen, within);
        } else if (S_ISREG(st.st_mode) && decode::audioExtensions.count(toLower(decode::pathExtension(n)))) {
            // Regular files only: opening a named pipe or a device for its
            // tags would block whoever reads it. The folder is inside, so
            // only a link can lead a file out of it.
            struct stat own {};
            if (!within.empty() && ::lstat(full.c_str(), &own) == 0 && S_ISLNK(own.st_mode) &&
                !insideAnyOf(realPathOf(full), within))
                continue;
            out.push_back(full);
        }
    }
}

} // namespace

std::vector<std::string> walkAudioFiles(const std::string& dir, const std::vector<std::string>& within) {
    std::vector<std::string> out;
    Visited seen;
    walk(dir, out, seen, within);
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
        // command queue, so the adds wait for room in the feed.
        std::vector<QueueCmd> batch;
        batch.reserve(tracks.size());
        for (auto& t : tracks) batch.push_back(addCmd(std::move(t)));
        feedQueue(svc, jobs, std::move(batch));
        return;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;  // a pipe or device would block its readers
    if (S_ISDIR(st.st_mode)) {
        if (!queueChannel(svc)) return;
        jobs.post([&svc, path, addCmd, &jobs] {
            auto files = std::make_shared<const std::vector<std::string>>(walkAudioFiles(path));
            // The enrichment entries go in as one batch beside the adds: a
            // connection and a commit per file made a large folder reach the
            // queue at the pace of the disk.
            jobs.post([files] { enqueueForEnrichmentBatch(*files); });
            std::vector<QueueCmd> batch;
            batch.reserve(files->size());
            for (const auto& f : *files) batch.push_back(addCmd(f));
            try {
                feedQueue(svc, jobs, std::move(batch));
            } catch (const Error& e) {
                logWarn("queue: {} not added: {}", path, e.what());
            }
        });
        return;
    }
    // One file is offered like any single command: on a full queue it is
    // dropped (its caller, an upload, then removes what it stored).
    offerQueueCmd(svc, addCmd(path));
    jobs.post([path] { enqueueForEnrichment(path); });
}

} // namespace velmo::control
