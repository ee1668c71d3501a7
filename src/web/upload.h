#pragma once
// Uploads from the browser: one file part named "file" of a multipart form,
// streamed to a temporary file in the target folder as it arrives and
// renamed into place only once the whole body is in, so a cut or refused
// upload leaves nothing behind and an older file of the same name intact.
// Then it is queued.
#include "web/http.h"

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace velmo::web {

// The largest file accepted; one byte more answers 413.
inline constexpr uint64_t kMaxUploadBytes = uint64_t{2} << 30;

// POST /upload: into the UploadPath setting (else the first music root),
// kept, and queued.
std::variant<Response, std::unique_ptr<BodyReader>> handleUpload(control::Control& c, const Request& head);
// POST /queue/addfile: into the cache's "uploads" folder, marked temporary
// in the library (gone when it leaves the queue), and queued.
std::variant<Response, std::unique_ptr<BodyReader>> handleQueueAddFile(control::Control& c, const Request& head);

// Uploads together may hold the setting uploadQuotaMB (kDefaultUploadQuotaMB
// when 0 or less): the regular files directly in the folder /upload stores
// into and in the temporary uploads folder count. And no upload may leave
// its file system with less free than 5% of its size, at most
// kMaxFreeSpaceReserve. Either refusal answers 507 with a JSON object
// {"error", "quotaMB", "usedMB"}, and the partial file is removed.
inline constexpr uint64_t kMaxFreeSpaceReserve = uint64_t{200} << 20;

struct UploadLimits {
    std::string keptFolder;       // where /upload stores ("" when nowhere)
    std::string temporaryFolder;  // where /queue/addfile stores
    uint64_t quotaBytes = 0;
};
UploadLimits uploadLimits(control::Control& c);
// The bytes the quota counts now.
uint64_t usedUploadBytes(const UploadLimits& limits);
// "" when `more` bytes can be written into folder and leave the reserve
// free; otherwise why not. A file system that cannot be asked passes.
std::string spaceShortage(const std::string& folder, uint64_t more);

// cacheDir/"uploads".
std::string temporaryUploadFolder();
// A temporary upload gone: its library row (when flagged temporary) and
// the file. Failures are logged.
void removeTemporaryUpload(const std::string& path);
void removeTemporaryUploads(const std::vector<std::string>& paths);
// At start-up, before any upload of this run: removes the files of the
// temporary uploads folder (left-over partial uploads included) that the
// restored queue will not hold; with sessionRestored, the entries of
// session.m3u stay. Files changed since the call began are left alone.
// Returns how many went.
size_t sweepTemporaryUploads(bool sessionRestored);

// The reader both endpoints return, with the size limit as a parameter.
// temporary: mark the stored file as a temporary upload in the library.
std::unique_ptr<BodyReader> makeUploadReader(control::Control& c, std::string folder, std::string boundary,
                                             bool temporary, uint64_t maxBytes = kMaxUploadBytes);

} // namespace velmo::web
