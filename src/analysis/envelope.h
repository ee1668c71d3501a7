#pragma once
// Reduction of a peak list to a fixed number of points for drawing.
#include <vector>

namespace velmo::analysis {

// At most n values: an empty input or n < 1 gives nothing; n or fewer values
// come back unchanged; otherwise output i is the largest value of input
// indices [len·i/n, len·(i+1)/n), floored at 0.
std::vector<float> downsampleEnvelope(const std::vector<float>& values, int n);

} // namespace velmo::analysis
