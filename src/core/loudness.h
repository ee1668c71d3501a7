#pragma once
// The loudness a track is normalised by. A gain tag is what the file's
// publisher or the user's tagger decided, and the library keeps the loudness
// it implies in preference to any analysis (stored first, never replaced by
// one). Every play therefore goes by the tag, the first one too: otherwise a
// fresh track would play at its measured loudness and at the tag's once the
// library answers for it.
#include "core/scan_result.h"
#include "core/track_tags.h"

#include <memory>
#include <optional>

namespace velmo {

// The loudness a gain tag implies: its reference (-18 LUFS for ReplayGain,
// -23 for R128) minus the gain. None without a gain tag.
std::optional<double> tagLoudness(const TrackTags* tags);

// The tag's loudness when there is one, else the analysis' when it measured
// one, else none.
std::optional<double> trackLoudness(const TrackTags* tags, const ScanResult* scan);

// The analysis carrying the track's loudness: scan itself when it already
// does (or there is no tag), else a copy with the tag's loudness in it.
// nullptr stays nullptr.
std::shared_ptr<const ScanResult> withTrackLoudness(std::shared_ptr<const ScanResult> scan, const TrackTags* tags);

} // namespace velmo
