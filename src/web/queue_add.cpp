#include "web/queue_add.h"

#include "control/add_path.h"
#include "control/control.h"
#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "decode/audio_reader.h"
#include "queue/session.h"
#include "web/confine.h"
#include "web/control_handlers.h"
#include "web/json_body.h"

#include <sys/stat.h>

namespace velmo::web {

namespace {

// The plain route's own answer (it throws its refusals).
Response plainAdd(control::Control& c, const Request& r) {
    try {
        return handleQueueAdd(c, r);
    } catch (const HttpError& e) {
        return e.response();
    }
}


// A folder is walked on a job, as the plain add walks it, but without
// following a link out of the served folders.
void addServedFolder(control::Control& c, const std::string& dir, std::vector<std::string> served) {
    auto& svc = c.service();
    JobPool& jobs = c.jobs();
    const bool paused = c.noAutoplay();
    jobs.post([&svc, &jobs, dir, served = std::move(served), paused] {
        std::vector<std::string> files = control::walkAudioFiles(dir, served);
        std::vector<QueueCmd> batch;
        batch.reserve(files.size());
        for (const auto& f : files) batch.push_back({QueueCmdAdd, f, false, paused});
        try {
            control::feedQueue(svc, jobs, std::move(batch));
        } catch (const Error& e) {
            logWarn("queue: {} not added: {}", dir, e.what());
            return;
        }
        control::enqueueForEnrichmentBatch(files);
    });
}

} // namespace

Response handleQueueAddServed(control::Control& c, const Request& r) {
    if (r.method != "POST") return plainAdd(c, r);
    std::string path, raw;
    try {
        const json::Value body = parseBodyObject(r.body);
        path = stringMember(body, "path");
        raw = stringMember(body, "raw");
    } catch (const Error&) {
        return plainAdd(c, r);  // its own answer to a bad body
    }
    if (!raw.empty()) path = decodeQueryComponent(raw);
    if (path.empty()) return plainAdd(c, r);
    std::vector<std::string> served = servedFolders(c);
    if (reachesOutside(path, served)) return Response::text(403, "outside served folders");
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        addServedFolder(c, path, std::move(served));
        return Response::noContent();
    }
    const std::string ext = toLower(decode::pathExtension(path));
    if (ext == ".m3u" || ext == ".m3u8") {
        // A playlist is queued entry by entry: each must be served too.
        try {
            for (const auto& e : queue::readM3U(path)) {
                if (reachesOutside(e, served)) {
                    logWarn("http: playlist {}: entry {} outside the served folders", path, quote(e));
                    return Response::text(403, "playlist names files outside the served folders");
                }
            }
        } catch (const Error&) {
            // Unreadable: the add reports it and queues nothing.
        }
    }
    c.AddTrack(path);
    return Response::noContent();
}

} // namespace velmo::web
