/*
 * Gives the scanner one object for tags, stored results, fresh analysis and online lookups, with a
 * single library connection shared by all that need one. If the library cannot be opened the
 * object still serves: loads report a miss and saves do nothing, while tag reading and analysis
 * work as before.
 */
#include "wiring/scanner_backend.h"

#include "analysis/scan.h"
#include "core/error.h"
#include "core/log.h"
#include "library/library.h"
#include "library/tags.h"

#include <sys/stat.h>

namespace velmo::wiring {

using scanner::ScanFlags;
using scanner::ScannerBackend;

namespace {

class RealBackend : public ScannerBackend {
public:
    RealBackend() {
        try {
            // On failure db_ stays null for the object's whole life, as nothing opens it again.
            db_ = library::openLibrary();
        } catch (const std::exception& e) {
            logWarn("scanner: library unavailable: {}", e.what());
        }
    }
    bool hasLibrary() const override { return db_ != nullptr; }
    std::shared_ptr<const TrackTags> readTags(const std::string& path) override {
        try {
            return std::make_shared<const TrackTags>(library::readTags(path));
        } catch (const std::exception&) {
            return nullptr;
        }
    }
    void libSetFromTags(const std::string& path, const TrackTags& tags) override {
        if (db_) library::libSetFromTags(*db_, path, &tags);
    }
    std::shared_ptr<const ScanResult> libLoad(const std::string& path) override {
        if (!db_) return nullptr;
        auto r = library::libLoad(*db_, path);
        // Null means either no library or no stored result; the caller cannot tell which.
        return r ? std::make_shared<const ScanResult>(std::move(*r)) : nullptr;
    }
    void libSave(const std::string& path, const ScanResult& r) override {
        if (db_) library::libSave(*db_, path, r);
    }
    std::shared_ptr<const ScanResult> scanFile(const std::string& path, ScanFlags f) override {
        // Unlike in readTags, nothing is caught here, so an exception from the analyser reaches
        // the caller.
        return std::make_shared<const ScanResult>(analysis::scanFile(path, {f.lufs, f.bpm, f.silence}));
    }
    // True for a folder too, and false on any stat failure, such as a parent folder without search
    // permission.
    bool fileExists(const std::string& path) override {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
    }
    enrich::MetaOutcome enrichArtist(service::dbusService& svc) override {
        // Without a library this passes a null pointer on, where libLoad and libSave stop early.
        return enrich::enrichArtist(db_.get(), svc, online_);
    }
    enrich::MetaOutcome enrichAlbum(service::dbusService& svc) override {
        return enrich::enrichAlbum(db_.get(), svc, online_);
    }
    enrich::NextOutcome enrichNext(service::dbusService& svc) override {
        return enrich::enrichNext(db_.get(), svc, online_);
    }

private:
    library::LibraryPtr db_;
    const enrich::Online online_ = enrich::onlineFromEnv();
};

} // namespace

std::unique_ptr<ScannerBackend> newScannerBackend() { return std::make_unique<RealBackend>(); }

} // namespace velmo::wiring
