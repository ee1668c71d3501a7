#pragma once
// The one-pass analysis of an audio file: loudness, leading and trailing
// silence, duration, band peaks, the waveform envelope and the tempo, all
// from a single sequential read of the decoded PCM.
#include "core/scan_result.h"
#include "decode/audio_reader.h"

#include <string>

namespace velmo::analysis {

// Which of the optional measurements to make (the settings ScanLUFS,
// ScanBPM, ScanSilence). Duration, sample rate, band peaks and envelope are
// always measured.
struct ScanOptions {
    bool doLUFS = true;
    bool doBPM = true;
    bool doSilence = true;
};

// Analyses the file at path. Throws velmo::Error when the file cannot be
// opened as audio (the opener's message, NotFoundError for a missing file)
// or reports no sample rate or channels. A read failure part-way through is
// not an error: the result then covers the audio read up to that point.
// The file is closed before returning, on every path.
ScanResult scanFile(const std::string& path, const ScanOptions& opts = {});

// The same analysis over an already opened reader, read from its current
// position to its end. The reader is not closed.
ScanResult scanReader(decode::audioReader& reader, const ScanOptions& opts = {});

} // namespace velmo::analysis
