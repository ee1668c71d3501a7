#pragma once
// A file's embedded metadata as the system uses it, and the tag columns of
// the library that are filled from it.
#include "core/json.h"
#include "core/track_tags.h"
#include "library/db.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::library {

// Each field's native name to its value as text: Vorbis-comment names in
// lower case, ID3v2 frames under their frame identifier (all user-defined
// text frames under "TXXX"), MP4 items under their atom name.
using RawTags = std::map<std::string, std::string>;

// Reads the tags of an MP3, FLAC, Ogg (Vorbis, Opus, FLAC, Speex), MP4 or WAV
// file. Throws velmo::Error when the file cannot be opened or its format is
// not one of these (WebM among them).
TrackTags readTags(const std::string& path);

// Sets the gain and tempo fields from the raw map: R128_TRACK_GAIN (1/256 dB
// steps), else REPLAYGAIN_TRACK_GAIN / replaygain_track_gain ("-7.2 dB"); the
// tempo from TBPM, BPM, bpm or tbpm. Unparseable values are left out.
void applyGainAndTempo(TrackTags& t, const RawTags& raw);

// ID3v1 genre numbers ("17", "(17)") as names; a refinement after "(n)" wins.
std::string decodeGenre(std::string_view text);

// The value of the first key present (exact match), or none.
std::optional<std::string> rawString(const RawTags& raw, std::initializer_list<std::string_view> keys);

// The tags stored in the library for the path, when its row has a title.
// Opens and closes its own connection.
std::shared_ptr<const TrackTags> libLoadTags(const std::string& path);

// Fills the empty tag columns of the path's row (creating it) from the tags;
// a stored value is never replaced and an empty tag never fills a column.
// A gain tag fills an empty lufs with the loudness it implies (tagLoudness),
// a BPM tag an empty bpm; embedded lyrics become a meta_lyrics row of
// duration 0.
void libSetFromTags(Library& db, const std::string& path, const TrackTags* tags);

// The record as a JSON object keyed by its field names, in field order.
json::Value tagsToJson(const TrackTags& t);

} // namespace velmo::library
