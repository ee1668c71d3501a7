#pragma once
// Tempo from the analysis pass's onset-strength envelope.
#include <vector>

namespace velmo::analysis {

// Whole beats per minute between 60 and 200, or 0 when unknown (under four
// seconds of envelope, no rise anywhere). `rate` is envelope values per
// second (the analysis uses 100). Among tempos that score equally the
// slowest wins, so a perfectly regular pulse reports the slowest tempo in
// range whose beat period is a whole multiple of the pulse's.
double detectBPM(const std::vector<double>& envelope, double rate);

} // namespace velmo::analysis
