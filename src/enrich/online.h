#pragma once
// Online enrichment: lyrics from LRCLIB, artist and album information with
// cover images from TheAudioDB. The scanner task runs one lookup at a time
// when it has no analysis to do, on its own library connection, and pauses
// between lookups for as long as each step asks.
#include "enrich/http_get.h"
#include "library/db.h"
#include "service/service.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace velmo::enrich {

// Where the lookups go. From the environment so that tests and users can
// point them elsewhere: VELMO_LRCLIB_URL, VELMO_AUDIODB_URL, VELMO_AUDIODB_KEY.
struct Online {
    std::string lrclibURL = "https://lrclib.net";
    std::string audiodbURL = "https://www.theaudiodb.com";
    std::string audiodbKey = "123";  // the service's free key
    std::string artDir;              // the art cache folder
    HttpGetter get;
};

// The real services (or the environment's replacements), httpGet and the
// art cache of the cache folder.
Online onlineFromEnv();

inline constexpr size_t kJSONLimit = size_t{1} << 20;
inline constexpr size_t kImageLimit = size_t{20} << 20;
inline constexpr std::chrono::seconds kLookupTimeout{10};
inline constexpr std::chrono::seconds kImageTimeout{30};

// The pauses a step asks of the scanner.
inline constexpr std::chrono::seconds kAfterLookup{5};
inline constexpr std::chrono::minutes kRetryLater{3};   // LRCLIB's 400
inline constexpr std::chrono::minutes kServiceDown{5};  // 429, no network, 5xx

// --- Lyrics.

struct LyricsAnswer {
    std::string synced, plain;
    long status = 0;    // 0: no answer
    std::string error;  // empty on success (200 read whole, or 404)
};

// The "/api/get" address for a track: keys in alphabetical order, the
// duration in seconds with one decimal and only when known.
std::string lrclibURL(const Online& o, const std::string& title, const std::string& artist,
                      const std::string& album, int64_t durationMs);
LyricsAnswer fetchLRCLIB(const Online& o, const std::string& title, const std::string& artist,
                         const std::string& album, int64_t durationMs);
// Insert or replace; an empty text is stored as NULL. Errors are logged.
void storeLyrics(library::Library& db, const std::string& title, const std::string& artist, int64_t durationMs,
                 const std::string& lrc, const std::string& plain);

struct NextOutcome {
    std::string path;  // a lookup for this path was completed
    std::chrono::seconds backoff{0};
};

// One lyrics lookup for the oldest queued track that still needs one.
NextOutcome enrichNext(library::Library* db, service::dbusService& svc, const Online& o);

// --- Artist and album information.

struct ArtistAnswer {
    std::string bio, imageURL, imagePath;
    std::string error;
    bool retry = false;  // no answer or a server failure: try the name again later
};
struct AlbumAnswer {
    std::string coverURL, coverPath, description;
    int64_t trackCount = 0, year = 0;
    std::string error;
    bool retry = false;
};

ArtistAnswer fetchAudioDBartist(const Online& o, const std::string& artist);
AlbumAnswer fetchAudioDBAlbum(const Online& o, const std::string& artist, const std::string& album);
// The cached "_meta" file for the key, downloaded once; "" when the
// download fails. Written through a temporary file, so no reader ever sees
// half an image.
std::string downloadArt(const Online& o, const std::string& url, const std::string& key);

// "%d" scanning: leading blanks, a sign and digits; 0 when there are none.
int64_t scanInt(const std::string& text);

struct MetaOutcome {
    bool did = false;  // one lookup was made
    std::chrono::seconds backoff{0};
};

MetaOutcome enrichArtist(library::Library* db, service::dbusService& svc, const Online& o);
MetaOutcome enrichAlbum(library::Library* db, service::dbusService& svc, const Online& o);

} // namespace velmo::enrich
