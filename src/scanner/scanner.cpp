/*
 * A single loop switches between two kinds of work: pending analysis requests are served one at a
 * time, and with none pending it takes an idle lookup step that ends in a pause. New requests
 * arrive either during that pause or in the merge before each serve, and both feed one pending
 * list, which needs no lock because only this loop touches it. Serving a request sends a track
 * record to the results queue, holding a library result, a fresh analysis or the scan error.
 */
#include "scanner/scanner.h"

#include "core/error.h"
#include "core/log.h"
#include "core/select.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace velmo::scanner {

// A stored result may come from a run with fewer flags on, so each enabled flag needs its own
// value present. With silence on, a row whose EndOffsetMs is 0 is scanned again; with silence off
// the same row passes. The envelope has no flag and is required in every case.
bool cacheUsable(const ScanResult& r, ScanFlags flags) {
    if (flags.lufs && !r.HasLUFS) return false;
    if (flags.bpm && !(r.BPM > 0)) return false;
    if (flags.silence && !(r.EndOffsetMs > 0)) return false;
    return !r.Envelope.empty();
}

namespace {

class Scanner {
public:
    Scanner(ScannerQueues q, service::dbusService& svc, ScannerBackend& b, Clock& clock)
        : q_(q), svc_(svc), b_(b), clock_(clock) {}

    void run() {
        for (;;) {
            if (pending_.empty()) {
                if (q_.requests.drained() || !enrichStep()) return;
                continue;
            }
            std::sort(pending_.begin(), pending_.end(),
                      [](const ScanRequest& a, const ScanRequest& b) { return a.Priority < b.Priority; });
            // Closing the queue ends the task here even with requests still pending; those are
            // dropped unserved.
            if (!takeWaiting()) return;
            ScanRequest p = pending_.front();
            pending_.erase(pending_.begin());
            serve(p, static_cast<int>(pending_.size()));
        }
    }

private:
    // One lookup and its pause; false once the request queue is closed.
    bool enrichStep() {
        // The album lookup runs only when the artist one did nothing, and enrichNext only when
        // neither did.
        enrich::MetaOutcome meta = b_.enrichArtist(svc_);
        if (!meta.did) meta = b_.enrichAlbum(svc_);
        if (meta.did) {
            svc_.setEnrichPhase("");
            if (meta.backoff > kEnrichPause) {
                // The service is unreachable: every lookup waits for it.
                svc_.setEnrichPhase("rate-limited");
                const bool open = pause(meta.backoff);
                svc_.setEnrichPhase("");
                return open;
            }
            return pause(kEnrichPause);
        }
        const enrich::NextOutcome next = b_.enrichNext(svc_);
        if (next.path.empty() && next.backoff.count() <= 0) return pause(kIdleWait);
        svc_.setEnrichPhase("");
        // The queue task re-sends the lyrics when this is the current track.
        if (!next.path.empty()) q_.enrichDone.trySend(next.path);
        if (next.backoff.count() > 0) svc_.setEnrichPhase("rate-limited");
        // The longer wait wins: a backoff of 2 s still pauses for 5 s, one of 60 s for the full 60
        // s.
        const bool open = pause(std::max<Duration>(next.backoff, kEnrichPause));
        svc_.setEnrichPhase("");
        return open;
    }

    // Waits for d on the task's clock; a request ends the wait at once and
    // joins the pending list as it is. False once the queue is closed.
    bool pause(Duration d) {
        bool closed = false;
        Select sel(clock_);
        // No duplicate check is needed here, since the idle step runs only while the list is
        // empty.
        sel.recv(q_.requests, [&](ScanRequest r) { pending_.push_back(std::move(r)); });
        sel.closed(q_.requests, [&] { closed = true; });
        sel.wait(clock_.now() + d);
        return !closed;
    }

    // Merges the requests already queued; false once the queue is closed.
    bool takeWaiting() {
        while (auto r = q_.requests.tryRecv()) {
            auto it = std::find_if(pending_.begin(), pending_.end(),
                                   [&](const ScanRequest& p) { return p.Path == r->Path; });
            // A path stays in the list once, at the smaller of its priority numbers: pending at 5
            // and asked for again at 1, it becomes 1.
            if (it != pending_.end())
                it->Priority = std::min(it->Priority, r->Priority);
            else
                pending_.push_back(std::move(*r));
        }
        return !q_.requests.drained();
    }

    // Copies the settings under the service lock, so that a long scan neither holds it nor sees a
    // change midway.
    ScanFlags flags() {
        std::lock_guard<std::mutex> g(svc_.mu);
        return {svc_.settings->ScanLUFS, svc_.settings->ScanBPM, svc_.settings->ScanSilence};
    }

    // Cached, failed and fresh outcomes each clear the status before sending, because the send may
    // block while the results queue is full.
    void serve(const ScanRequest& p, int remaining) {
        svc_.setScanStatus(remaining, 1, p.Path);
        auto info = std::make_shared<TrackInfo>(p.Path);
        auto tags = b_.readTags(p.Path);
        const bool lib = b_.hasLibrary();
        // Must come before the move below, which leaves tags empty.
        if (lib && tags) b_.libSetFromTags(p.Path, *tags);
        info->Tags = std::move(tags);
        const ScanFlags f = flags();

        if (lib) {
            // The same flags decide here and in the scan. A usable row whose file is gone falls
            // through to scanFile, so that a failure there reaches the queue task with its error
            // code.
            if (auto cached = b_.libLoad(p.Path); cached && cacheUsable(*cached, f)) {
                if (b_.fileExists(p.Path)) {
                    logf("scanner: library hit {}", p.Path);
                    svc_.setScanStatus(remaining, 0, "");
                    info->Scan = std::shared_ptr<const ScanResult>(std::move(cached));
                    q_.results.send(std::move(info));
                    return;
                }
                logf("scanner: library hit but file gone: {}", p.Path);
            }
        }

        q_.started.trySend(p.Path);
        logf("scanner: scanning {} (priority {})", p.Path, p.Priority);
        const auto t0 = std::chrono::steady_clock::now();
        std::shared_ptr<const ScanResult> result;
        try {
            // An exception becomes part of the result, so one bad file does not end the task.
            result = b_.scanFile(p.Path, f);
        } catch (const std::exception& e) {
            logWarn("scanner: {}: {}", p.Path, e.what());
            svc_.setScanStatus(remaining, 0, "");
            svc_.addStatusError("scan: " + p.Path + ": " + e.what());
            info->ScanErr = e.what();
            info->ScanErrno = errorCode(e);
            q_.results.send(std::move(info));
            return;
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        logf("scanner: done {} in {:.1f}s \u2014 {:.1f} LUFS", p.Path, secs, result->HasLUFS ? result->LUFS : 0.0);
        if (lib) b_.libSave(p.Path, *result);
        svc_.setScanStatus(remaining, 0, "");
        info->Scan = std::shared_ptr<const ScanResult>(std::move(result));
        q_.results.send(std::move(info));
    }

    ScannerQueues q_;
    service::dbusService& svc_;
    ScannerBackend& b_;
    Clock& clock_;
    std::vector<ScanRequest> pending_;
};

} // namespace

void runScanner(ScannerQueues q, service::dbusService& svc, ScannerBackend& backend, Clock& clock) {
    Scanner(q, svc, backend, clock).run();
}

} // namespace velmo::scanner
