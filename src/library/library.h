#pragma once
// The library database "library.db" in the data directory: cached analyses,
// tags, user flags, enrichment results and the lyrics work queue. This file
// owns the schema and the operations that tie a file on disk to its row.
#include "core/scan_result.h"
#include "core/settings.h"
#include "library/db.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {
struct TrackInfo;
}

namespace velmo::library {

// Opens (creating if needed) the database in dataDir() and brings its schema
// up to date; every call returns a new connection. Throws velmo::Error when
// the folder, the file or the tracks table cannot be made.
LibraryPtr openLibrary();
// The same for a database file in the given folder.
LibraryPtr openLibraryIn(const std::string& dir);

// CRC-32 of the first 8 KiB and the last 8 KiB of the file, as 8 lowercase
// hex digits; "" when the file cannot be opened.
std::string fileFingerprint(const std::string& path);

// The stored analysis of the file, or none. A changed modification time with
// the same fingerprint only refreshes the stored time; changed content clears
// the stored analysis (and answers none).
std::optional<ScanResult> libLoad(Library& db, const std::string& path);

// Stores an analysis. Loudness and tempo are written only while empty (tags
// come first), the other analysis columns only while NULL.
void libSave(Library& db, const std::string& path, const ScanResult& r);

// Deletes the rows of an unplayable file that lies under a local music root,
// unless that root's folder is not there (an unmounted card).
void removeFromLibraryIfLocal(const std::string& path, const std::vector<MusicPath>& roots);

// Start-up clean-up: forgets files under the local music roots that no longer
// exist. Tracks under a root whose folder is missing or empty are kept.
void cleanupStaleTracks(const Settings& settings);

// 32 binary64 values, little-endian, 256 bytes.
std::vector<uint8_t> encodePeaks(const std::array<double, 32>& peaks);
// 32 zeros unless the blob holds at least 256 bytes.
std::array<double, 32> decodePeaks(const std::vector<uint8_t>& blob);
// Binary32 values, little-endian; a trailing partial value is ignored.
std::vector<uint8_t> encodeEnvelope(const std::vector<float>& env);
std::vector<float> decodeEnvelope(const std::vector<uint8_t>& blob);

// Music roots that count as local (type empty or "local"), paths as given.
std::vector<std::string> localRoots(const std::vector<MusicPath>& roots);
// True when path is root itself or lies below it, on whole path elements
// ("/m" holds "/m/a" but not "/music2/a"). An empty root holds nothing.
bool pathUnderRoot(std::string_view path, std::string_view root);

// Lyrics lookup for a track.
struct TrackLyrics {
    std::string Title;
    std::string Artist;
    int64_t DurationMs = 0;
    bool Found = false;  // a meta_lyrics row matched
    std::string Lrc;     // time-stamped text; "" when absent
    std::string Plain;   // "" when absent
};

// Title, artist and duration of the path's row ("" and 0 without a row).
TrackLyrics libTrackKey(Library& db, const std::string& path);
// Fills Found, Lrc and Plain from the meta_lyrics row with the key's title and
// artist whose duration is nearest to the key's.
void libFindLyrics(Library& db, TrackLyrics& key);
// The whole lookup for a queue entry: the row's title, artist and duration,
// title and artist from the entry's tags when the row has no title, then the
// nearest lyrics. None when there is still no title.
std::optional<TrackLyrics> libLyricsForTrack(Library& db, const TrackInfo& entry);

} // namespace velmo::library
