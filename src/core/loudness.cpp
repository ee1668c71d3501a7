/*
 * Settles which loudness a track goes by, putting the gain tag before the measurement.
 */
#include "core/loudness.h"

namespace velmo {

std::optional<double> tagLoudness(const TrackTags* tags) {
    if (!tags || !tags->HasGain) return std::nullopt;
    // A gain of -6 dB against -18 LUFS gives -12 LUFS.
    return tags->GainReferenceLUFS - tags->ReplayGainDB;
}

std::optional<double> trackLoudness(const TrackTags* tags, const ScanResult* scan) {
    if (auto t = tagLoudness(tags)) return t;
    if (scan && scan->HasLUFS) return scan->LUFS;
    return std::nullopt;
}

std::shared_ptr<const ScanResult> withTrackLoudness(std::shared_ptr<const ScanResult> scan, const TrackTags* tags) {
    const auto t = tagLoudness(tags);
    if (!scan || !t || (scan->HasLUFS && scan->LUFS == *t)) return scan;
    // Others may hold the same scan, so the change goes into a copy.
    auto copy = std::make_shared<ScanResult>(*scan);
    copy->LUFS = *t;
    copy->HasLUFS = true;
    return copy;
}

} // namespace velmo
