#include "analysis/k_weight.h"

#include <cmath>

namespace velmo::analysis {

kWeight newKWeight(double fs) {
    kWeight k;

    // High shelf of +3.99984385397 dB at 1681.974450955533 Hz, Q 0.7071752369554196,
    // in the audio-EQ-cookbook form (A = 10^(gain/40)).
    {
        const double A = std::pow(10.0, 0.09999609634925);
        const double w = 10568.157157295256 / fs;  // 2π × 1681.97… Hz
        const double cw = std::cos(w);
        const double alpha = std::sin(w) / 1.4143504739108392 * 2.0 * std::sqrt(A);  // 1.41435… = 2Q
        const double a0 = (A + 1) - (A - 1) * cw + alpha;
        k.b0s1 = A * ((A + 1) + (A - 1) * cw + alpha) / a0;
        k.b1s1 = -2 * A * ((A - 1) + (A + 1) * cw) / a0;
        k.b2s1 = A * ((A + 1) + (A - 1) * cw - alpha) / a0;
        k.a1s1 = 2 * ((A - 1) - (A + 1) * cw) / a0;
        k.a2s1 = ((A + 1) - (A - 1) * cw - alpha) / a0;
    }

    // High pass at 38.13547087602444 Hz, Q 0.5003270373238773. Its numerator is
    // deliberately left scaled by 1/(1+α) like the denominator.
    {
        const double w = 239.6122302906118 / fs;  // 2π × 38.135… Hz
        const double alpha = std::sin(w) / 1.0006540746477546;  // 2Q
        const double e = 1 + alpha;
        k.b0s2 = 1 / e;
        k.b1s2 = -2 / e;
        k.b2s2 = 1 / e;
        k.a1s2 = -2 * std::cos(w) / e;
        k.a2s2 = (1 - alpha) / e;
    }
    return k;
}

} // namespace velmo::analysis
