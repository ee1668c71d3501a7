#include "core/error.h"
#include "core/job_pool.h"
#include "core/log.h"
#include "enrich/lyrics_emit.h"
#include "library/art.h"
#include "library/library.h"
#include "library/tags.h"
#include "wiring/art_lookup.h"
#include "wiring/wiring.h"

#include <sys/stat.h>
#include <unistd.h>

namespace velmo::wiring {

using queue::QueueHooks;

// Removes an uploaded temporary track that left the queue: its row and the
// file itself. Ordinary library files are never touched here.
static void deleteTempFile(const std::string& path) {
    try {
        auto db = library::openLibrary();
        auto st = db->prepare("SELECT COALESCE(is_temp,0) FROM tracks WHERE path=?");
        st.bind(1, path);
        if (!st.step() || st.int64(0) != 1) return;
        db->exec("DELETE FROM tracks WHERE path=?", path);
        ::unlink(path.c_str());
    } catch (const Error& e) {
        logWarn("queue: temporary upload {} not removed: {}", path, e.what());
    }
}

QueueHooks realQueueHooks(service::dbusService& svc) {
    QueueHooks h;
    h.readTags = [](const std::string& path) -> std::shared_ptr<const TrackTags> {
        // Only regular files: the tag reader would wait forever on a named
        // pipe, and with it the whole queue.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
        std::shared_ptr<const TrackTags> tags;
        try {
            tags = std::make_shared<const TrackTags>(library::readTags(path));
        } catch (const std::exception&) {
            return nullptr;  // nor would a picture be found in it
        }
        // Runs on the job pool (spawnTagRead): the embedded picture goes to
        // the art cache here too, so a publication never opens a file.
        try {
            library::extractArtCached(path);
        } catch (const std::exception& e) {
            logWarn("queue: cover of {}: {}", path, e.what());
        }
        return tags;
    };
    h.libLoadTags = [](const std::string& path) -> std::shared_ptr<const TrackTags> {
        try {
            return library::libLoadTags(path);
        } catch (const std::exception&) {
            return nullptr;
        }
    };
    h.artPaths = [lookup = std::make_shared<ArtLookup>(false)](const std::vector<TrackRef>& tracks) {
        return (*lookup)(tracks);
    };
    h.removeFromLibraryIfLocal = [&svc](const std::string& path) {
        std::vector<MusicPath> roots;
        {
            std::lock_guard<std::mutex> g(svc.mu);
            roots = svc.settings->MusicPaths;
        }
        library::removeFromLibraryIfLocal(path, roots);
    };
    h.deleteTempFile = &deleteTempFile;
    h.emitLyricsForTrack = [&svc](TrackRef entry) { enrich::emitLyricsForTrack(svc, entry.get()); };
    h.spawn = [](std::function<void()> job) { backgroundJobs().post(std::move(job)); };
    // Tags are read off the queue task: a client's upload may be anything,
    // and the reader's time limit bounds what one file costs a worker.
    h.spawnTagRead = [](std::function<void()> job) { backgroundJobs().post(std::move(job)); };
    return h;
}

} // namespace velmo::wiring
