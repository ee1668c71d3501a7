#pragma once
// A file's embedded metadata as the system uses it: read from the file or
// rebuilt from the library, then read-only and shared by reference (queue,
// player, service).
#include <cstdint>
#include <string>

namespace velmo {

struct TrackTags {
    std::string Title;
    std::string Artist;
    std::string Album;
    std::string AlbumArtist;
    int32_t Year = 0;       // 0 = none
    std::string Genre;      // numeric ID3v1 references already turned into names
    int32_t Track = 0;      // 0 = none
    int32_t TrackTotal = 0;
    int32_t Disc = 0;
    int32_t DiscTotal = 0;  // not stored in the library
    double ReplayGainDB = 0;
    bool HasGain = false;
    // The loudness the gain is measured against: an R128 gain brings a track
    // to -23 LUFS, a ReplayGain one to -18.
    double GainReferenceLUFS = -18;
    double BPMTag = 0;      // 0 = none
    std::string Lyrics;     // unsynchronised lyrics embedded in the file
};

} // namespace velmo
