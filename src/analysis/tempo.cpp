#include "analysis/tempo.h"

#include <cmath>
#include <cstddef>

namespace velmo::analysis {
namespace {

// Correlation of d with itself shifted by lag, normalised by the energy of
// the overlapping head: 1 when every onset is repeated exactly lag values
// later.
double correlation(const std::vector<double>& d, size_t lag) {
    const size_t n = d.size() - lag;
    double num = 0, den = 0;
    for (size_t j = 0; j < n; ++j) {
        num += d[j] * d[j + lag];
        den += d[j] * d[j];
    }
    return den < 1e-10 ? 0.0 : num / den;
}

} // namespace

double detectBPM(const std::vector<double>& e, double rate) {
    const size_t n = e.size();
    if (!(rate > 0) || static_cast<double>(n) < 4 * rate) return 0;

    // Only rises mark onsets; decays carry no beat information.
    std::vector<double> d(n, 0.0);
    double total = 0;
    for (size_t i = 1; i < n; ++i) {
        const double diff = e[i] - e[i - 1];
        if (diff > 0) d[i] = diff;
        total += d[i];
    }
    if (total < 1e-10) return 0;

    double best = -1, result = 0;
    for (int t = 60; t <= 200; ++t) {
        const double lag = std::round(60 * rate / t);  // halves away from zero
        if (lag <= 0 || lag >= static_cast<double>(n)) continue;
        const size_t L = static_cast<size_t>(lag);
        // The beat's second and third repetitions back up the first, so a
        // tempo that only matches by chance at one lag does not win.
        double score = correlation(d, L);
        if (2 * L < n) score += 0.5 * correlation(d, 2 * L);
        if (3 * L < n) score += 0.33 * correlation(d, 3 * L);
        if (score > best) {
            best = score;
            result = t;
        }
    }
    return result;
}

} // namespace velmo::analysis
