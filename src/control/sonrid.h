#pragma once
// The downloads of the sibling application sonrid: Opus files in a folder
// of its own, their metadata in its JSON cache, their covers in its image
// cache. They are only ever read; the one thing made from them is a hard
// link to a cached cover in this daemon's own art cache.
#include "control/control.h"
#include "core/json.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace velmo::control {

// Under the home folder: Music/tarnel, .local/share/zq.orvane/sonrid/
// audiodb_cache.json and .cache/zq.orvane/sonrid.
std::string sonridDownloadDir();
std::string sonridMetadataFile();
std::string sonridCoverDir();

// One track record of the metadata cache, as far as it is read.
struct SonridRecord {
    std::string albumId, title, artist, album;
    // Only from a string holding a decimal integer; 0 otherwise.
    int64_t trackNum = 0, durationMs = 0;
};
struct SonridCache {
    std::map<std::string, SonridRecord> tracks;      // by track id
    std::map<std::string, std::string> albumCovers;  // album id -> cover address
};
// Throws velmo::Error for text that is not JSON or whose known keys have
// other types than strings and objects (null counts as absent).
SonridCache decodeSonridCache(std::string_view text);

// The decimal integer a JSON string holds ("12", "-3", "+4"), else 0.
int64_t sonridNumber(const json::Value* v);

// The cover of a cover address: "" for none; the address itself while
// sonrid has not cached it (or its last element, after the last "/", is
// empty, "." or ".."); else the link "son_" + that element in the art
// cache, made on first use, or sonrid's own copy when no link can be made.
std::string sonridCover(const std::string& address);

// The downloads (the first file per track id in byte order of names, only
// those with a track record) as a JSON array of {"path","title","artist",
// "album","trackNum","duration","artUrl"}, by artist, album, then track
// number; "null" when every file was left out, "[]" when the cache or the
// folder cannot be read or nothing matches.
std::string GetSonridTracks();

// Writes the row (empty texts and zero numbers as NULL) and appends the
// track without waiting, playing it when the player is idle whatever
// NoAutoplay says. No enrichment entry. Library errors are logged and the
// track is queued anyway.
void AddSonridTrack(Control& ctl, const std::string& path, const std::string& title, const std::string& artist,
                    const std::string& album, int32_t trackNum, int32_t durationMs);

} // namespace velmo::control
