#pragma once
// The library views and album operations clients invoke: the album list, one
// album's tracks, playing or appending an album, hiding tracks and albums,
// the stored waveform, and new tag reads or analyses. Each opens its own
// library connection and closes it before returning; the operations that
// fill the queue do it from a job on the control layer's pool, so the caller
// returns at once.
//
// An album is named by its title and its key: the row's album_artist when
// that is not empty, else its artist, else "". Every query here uses that
// one rule.
//
// JSON results are compact texts. A list that found nothing is "null"; "[]"
// means the library could not be read.
#include "control/control.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velmo::control {

// Albums (ordered by key, then title, in byte order) followed by the loose
// tracks (no album title; ordered by artist, then title).
std::string GetAlbums();

// Every row of the album, hidden and uploaded ones included, by disc (none
// counts as 1), track (none counts as 999), then path.
std::string GetAlbumTracks(const std::string& album, const std::string& albumKey);

// Replaces the queue by the album's visible tracks and plays from
// startIndex (an index outside the album means the first track): clear,
// one add per track, then a play-at when NoAutoplay is set (the first add
// loaded entry 0 paused; the play-at, even for 0, starts it) or the index
// is not 0 (the first add already plays entry 0). A library that cannot be
// read, or an album with no visible track, leaves the queue as it is.
void PlayAlbumAt(Control& ctl, const std::string& album, const std::string& albumKey, int64_t startIndex);

// Appends the album's visible tracks. Throws velmo::Error when the library
// cannot be opened or read.
void AddAlbumTracks(Control& ctl, const std::string& album, const std::string& albumKey);

// The flag is stored exactly as given; only 1 shows as hidden, anything but
// 0 keeps the track out of album playback. Failures are logged, not raised.
void SetTrackHidden(const std::string& path, int64_t hidden);
void SetAlbumHidden(const std::string& albumKey, const std::string& album, int64_t hidden);

// The stored waveform as a JSON array of numbers, "[]" when there is none.
std::string GetEnvelope(const std::string& path);
// Each value in the shortest form that reads back as the same binary32; a
// value that is not finite (a damaged blob) is written as 0, since JSON
// has no such number.
std::string envelopeJson(const std::vector<float>& values);

// Clears the stored analysis (not the waveform), fills empty tag columns
// from the file and asks the scanner for a new analysis (dropped when its
// queue is full).
void RescanTrack(Control& ctl, const std::string& path);

// Fills empty tag columns of every row of the album from its file.
void RescanAlbumTags(const std::string& album, const std::string& albumKey);

} // namespace velmo::control
