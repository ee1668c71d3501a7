/*
 * Shrinks a peak list to fewer points by keeping the largest value of each slice, so a brief spike
 * still shows.
 */
#include "analysis/envelope.h"

#include <algorithm>
#include <cstddef>

namespace velmo::analysis {

std::vector<float> downsampleEnvelope(const std::vector<float>& values, int n) {
    if (values.empty() || n < 1) return {};
    const size_t len = values.size();
    const size_t out = static_cast<size_t>(n);
    if (len <= out) return values;
    std::vector<float> r(out, 0.0f);
    for (size_t i = 0; i < out; ++i) {
        // With 10 values and 3 points the slices are [0,3), [3,6) and [6,10), without gaps.
        const size_t from = len * i / out;
        const size_t to = std::min(len * (i + 1) / out, len);
        for (size_t j = from; j < to; ++j) r[i] = std::max(r[i], values[j]);
    }
    return r;
}

} // namespace velmo::analysis
