#pragma once
// The scanner task: serves analysis requests by priority, answers from the
// library when it can, and reports every outcome to the queue task.
#include "core/channel.h"
#include "core/clock.h"
#include "core/messages.h"
#include "core/scan_result.h"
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
};

struct ScannerQueues {
    Chan<ScanRequest>& requests;
    Chan<TrackRef>& results;         // waits for room
    Chan<std::string>& started;      // offered, dropped when full
    Chan<std::string>& enrichDone;   // offered, dropped when full
};

// Whether a cached library result answers a request under these flags.
bool cacheUsable(const ScanResult& r, ScanFlags flags);

// Runs until the request queue is closed.
void runScanner(ScannerQueues q, service::dbusService& svc, ScannerBackend& backend);

} // namespace velmo::scanner
