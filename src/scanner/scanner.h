#pragma once
// The scanner task: serves analysis requests by priority, answers from the
// library when it can, and reports every outcome to the queue task.
#include "core/channel.h"
#include "core/clock.h"
#include "core/messages.h"
#include "core/scan_result.h"
#include "enrich/online.h"
#include "service/service.h"

#include <memory>
#include <string>

namespace velmo::scanner {

struct ScanFlags {
    bool lufs = true;
    bool bpm = false;
    bool silence = true;
};

// What the task needs from the library, the tag reader and the analyser.
// The daemon wires the real ones (wiring/scanner_backend.h); tests may
// plug in their own.
class ScannerBackend {
public:
    virtual ~ScannerBackend() = default;
    virtual bool hasLibrary() const = 0;
    // nullptr when the tags cannot be read.
    virtual std::shared_ptr<const TrackTags> readTags(const std::string& path) = 0;
    virtual void libSetFromTags(const std::string& path, const TrackTags& tags) = 0;
    // nullptr when the library holds no usable row.
    virtual std::shared_ptr<const ScanResult> libLoad(const std::string& path) = 0;
    virtual void libSave(const std::string& path, const ScanResult& r) = 0;
    // Throws velmo::Error when the file cannot be analysed.
    virtual std::shared_ptr<const ScanResult> scanFile(const std::string& path, ScanFlags flags) = 0;
    virtual bool fileExists(const std::string& path) = 0;

    // The online lookups of the idle step, one per call (see enrich/online.h).
    // A backend without them has nothing to enrich.
    virtual enrich::MetaOutcome enrichArtist(service::dbusService&) { return {}; }
    virtual enrich::MetaOutcome enrichAlbum(service::dbusService&) { return {}; }
    virtual enrich::NextOutcome enrichNext(service::dbusService&) { return {}; }
};

struct ScannerQueues {
    Chan<ScanRequest>& requests;
    Chan<TrackRef>& results;         // waits for room
    Chan<std::string>& started;      // offered, dropped when full
    Chan<std::string>& enrichDone;   // offered, dropped when full
};

// Whether a cached library result answers a request under these flags.
bool cacheUsable(const ScanResult& r, ScanFlags flags);

// Pauses of the idle step: after a lookup, and when there is nothing to do.
inline constexpr std::chrono::seconds kEnrichPause{5};
inline constexpr std::chrono::seconds kIdleWait{30};

// Runs until the request queue is closed. With no analysis waiting it runs
// one enrichment lookup and pauses; a request ends any pause at once.
void runScanner(ScannerQueues q, service::dbusService& svc, ScannerBackend& backend,
                Clock& clock = systemClock());

} // namespace velmo::scanner
