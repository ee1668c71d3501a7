/*
 * Builds the status answer from counts queried in the library database and from progress fields
 * kept in the service record. The fields are copied under svc.mu, and the JSON is assembled from
 * the copies after the lock is released.
 */
#include "control/status.h"

#include "core/error.h"
#include "core/json.h"
#include "library/library.h"

#include <vector>

namespace velmo::control {

namespace {

// Turns a failing query into 0, so one failure leaves the other counts intact. Only the first
// column of the first row is read.
int64_t count(library::Library& db, const char* sql) {
    try {
        auto st = db.prepare(sql);
        return st.step() ? st.int64(0) : 0;
    } catch (const Error&) {
        return 0;
    }
}

} // namespace

LibraryCounts libraryCounts() {
    LibraryCounts c;
    library::LibraryPtr db;
    try {
        db = library::openLibrary();
    } catch (const Error&) {
        return c;  // no library yet (or no room for one): nothing counted
    }
    // COALESCE treats a NULL is_temp as 0; a plain is_temp=0 would drop such rows.
    c.totalTracks = count(*db, "SELECT COUNT(*) FROM tracks WHERE COALESCE(is_temp,0)=0");
    // A NULL duration_ms does not pass the > 0 test, so tracks that AddSonridTrack stored without
    // a duration are not counted.
    c.scannedTracks = count(*db, "SELECT COUNT(*) FROM tracks WHERE duration_ms > 0 AND COALESCE(is_temp,0)=0");
    c.enrichQueued = count(*db, "SELECT COUNT(*) FROM enrich_queue");
    return c;
}

std::string GetStatus(service::dbusService& svc) {
    const LibraryCounts c = libraryCounts();  // outside the lock: the database may take its time
    std::string enrichPhase, scanCurrent;
    int scanActive, scanPending;
    std::vector<std::string> errors;
    {
        std::lock_guard<std::mutex> g(svc.mu);
        enrichPhase = svc.stEnrichPhase;
        scanActive = svc.stScanActive;
        scanCurrent = svc.stScanCurrent;
        scanPending = svc.stScanPending;
        errors = svc.stRecentErrors;
    }
    json::Value errs = json::Value::array();
    for (auto& e : errors)
        errs.push(std::move(e));
    json::Value v = json::Value::object();
    v.set("enrichPhase", std::move(enrichPhase))
        .set("enrichQueued", c.enrichQueued)
        .set("errors", std::move(errs))
        .set("scanActive", scanActive)
        .set("scanCurrent", std::move(scanCurrent))
        .set("scanPending", scanPending)
        .set("scannedTracks", c.scannedTracks)
        .set("totalTracks", c.totalTracks);
    return json::write(v);
}

} // namespace velmo::control
