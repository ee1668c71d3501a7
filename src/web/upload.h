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

namespace velmo::web {

// The largest file accepted; one byte more answers 413.
inline constexpr uint64_t kMaxUploadBytes = uint64_t{2} << 30;

// POST /upload: into the UploadPath setting (else the first music root),
// kept, and queued.
std::variant<Response, std::unique_ptr<BodyReader>> handleUpload(control::Control& c, const Request& head);
// POST /queue/addfile: into the cache's "uploads" folder, marked temporary
// in the library (gone when it leaves the queue), and queued.
std::variant<Response, std::unique_ptr<BodyReader>> handleQueueAddFile(control::Control& c, const Request& head);

// The reader both endpoints return, with the size limit as a parameter.
// temporary: mark the stored file as a temporary upload in the library.
std::unique_ptr<BodyReader> makeUploadReader(control::Control& c, std::string folder, std::string boundary,
                                             bool temporary, uint64_t maxBytes = kMaxUploadBytes);

} // namespace velmo::web
