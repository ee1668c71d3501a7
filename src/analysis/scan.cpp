#include "analysis/scan.h"

#include "analysis/envelope.h"
#include "analysis/k_weight.h"
#include "analysis/tempo.h"
#include "core/error.h"
#include "dsp/bands.h"
#include "dsp/biquad.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace velmo::analysis {
namespace {

constexpr size_t kReadSize = 8192;
constexpr size_t kChunk = dsp::kBandWindow;  // frames per band/peak chunk
constexpr int kEnvelopePoints = 300;
constexpr int kOnsetRate = 100;       // onset envelope values per second
constexpr double kSilence = 0.001;    // a frame is audible above this peak
constexpr double kMinBlockPower = 1e-10;

// A reader that keeps answering "no data, no end" is broken; rather than
// spin forever the analysis ends as at the end of the file.
constexpr int kMaxIdleReads = 1000;

int32_t clampMs(int64_t v) {
    return static_cast<int32_t>(std::min<int64_t>(v, std::numeric_limits<int32_t>::max()));
}

double blockLoudness(double z) { return 10 * std::log10(z) - 0.691; }

// Integrated loudness of the block mean squares: absolute gate at -70, then
// a relative gate 10 LU below the loudness of the blocks that passed it.
bool gatedLoudness(const std::vector<double>& blocks, double& lufs) {
    if (blocks.size() < 2) return false;
    double sum = 0;
    size_t kept = 0;
    for (double z : blocks) {
        if (blockLoudness(z) >= -70) {
            sum += z;
            ++kept;
        }
    }
    if (kept == 0) return false;
    const double threshold = blockLoudness(sum / static_cast<double>(kept)) - 10;
    double sum2 = 0;
    size_t kept2 = 0;
    for (double z : blocks) {
        const double l = blockLoudness(z);
        if (l >= -70 && l >= threshold) {
            sum2 += z;
            ++kept2;
        }
    }
    // The loudest block always passes its own mean's relative gate.
    lufs = blockLoudness(sum2 / static_cast<double>(kept2));
    return true;
}

class scanner {
public:
    scanner(int sampleRate, int channels, const ScanOptions& o)
        : o_(o), sr_(sampleRate), ch_(static_cast<size_t>(channels)) {
        if (o_.doLUFS) {
            // Only the first two channels are measured.
            for (size_t c = 0; c < std::min<size_t>(ch_, 2); ++c) kw_[c] = newKWeight(sr_);
            blockLen_ = std::max<int64_t>(1, static_cast<int64_t>(sr_) * 400 / 1000);
        }
        if (o_.doBPM) {
            low_ = dsp::lpfBiquad(250, sr_);
            high_ = dsp::lpfBiquad(3000, sr_);
            hop_ = std::max<int64_t>(1, static_cast<int64_t>(sr_) * 10 / 1000);
        }
        mono_.reserve(2 * kChunk + kReadSize);
        left_.reserve(2 * kChunk + kReadSize);
        right_.reserve(2 * kChunk + kReadSize);
    }

    void run(decode::audioReader& r) {
        const size_t frameBytes = ch_ * 2;
        std::vector<uint8_t> buf(kReadSize);
        // Bytes of a frame split across two reads wait here for the rest.
        std::vector<uint8_t> pending;
        pending.reserve(kReadSize + frameBytes);
        int idle = 0;
        for (;;) {
            decode::ReadResult res;
            try {
                res = r.Read(buf.data(), buf.size());
            } catch (const Error& e) {
                // A reader whose file fails under it: treated like any other
                // read error, the analysis keeps what was read.
                res.n = 0;
                res.status = Status::error(e.what());
            }
            const size_t n = std::min(res.n, buf.size());
            pending.insert(pending.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            const size_t frames = pending.size() / frameBytes;
            for (size_t f = 0; f < frames; ++f) frame(pending.data() + f * frameBytes);
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(frames * frameBytes));
            chunks();
            if (!res.status.isOk()) break;
            if (n > 0) {
                idle = 0;
            } else if (++idle >= kMaxIdleReads) {
                break;
            }
        }
    }

    ScanResult finish() {
        ScanResult out;
        out.BandPeaks = peaks_;
        if (first_ > 0) out.StartOffsetMs = clampMs(first_ * 1000 / sr_);
        if (last_ > 0) out.EndOffsetMs = clampMs(last_ * 1000 / sr_);
        out.DurationMs = clampMs(frames_ * 1000 / sr_);
        out.SampleRate = sr_;

        const std::vector<float> l = downsampleEnvelope(leftPeaks_, kEnvelopePoints);
        const std::vector<float> r = downsampleEnvelope(rightPeaks_, kEnvelopePoints);
        if (!l.empty() && l.size() == r.size()) {
            out.Envelope.reserve(2 * l.size());
            for (size_t i = 0; i < l.size(); ++i) {
                out.Envelope.push_back(l[i]);
                out.Envelope.push_back(r[i]);
            }
        }

        if (o_.doBPM) out.BPM = detectBPM(onset_, kOnsetRate);
        if (o_.doLUFS) out.HasLUFS = gatedLoudness(blocks_, out.LUFS);
        return out;
    }

private:
    void frame(const uint8_t* p) {
        float monoSum = 0, v0 = 0, v1 = 0;
        double peak = 0;
        for (size_t c = 0; c < ch_; ++c) {
            const int16_t raw = static_cast<int16_t>(p[2 * c] | (p[2 * c + 1] << 8));
            const double s = raw / 32768.0;
            if (o_.doLUFS && c < 2) {
                const double y = kw_[c].process(s);
                sumSq_[c] += y * y;
            }
            const float sf = static_cast<float>(s);
            monoSum += sf;
            if (c == 0) v0 = sf;
            if (c == 1) v1 = sf;
            peak = std::max(peak, std::fabs(s));
        }
        if (ch_ == 1) v1 = v0;
        const float mono = monoSum / static_cast<float>(ch_);
        mono_.push_back(mono);
        left_.push_back(v0);
        right_.push_back(v1);

        if (o_.doBPM) {
            // Bass weighted double against the rest of the melodic range:
            // kicks carry the beat in most music.
            const float low = low_.processMono(mono);
            const float mid = high_.processMono(mono) - low;
            const double l = low, m = mid;
            onsetAcc_ += 2 * l * l + m * m;
            if (++onsetCount_ == hop_) {
                onset_.push_back(std::sqrt(onsetAcc_ / static_cast<double>(onsetCount_)));
                onsetAcc_ = 0;
                onsetCount_ = 0;
            }
        }

        const int64_t n = ++frames_;

        if (o_.doSilence && peak > kSilence) {
            last_ = n;
            if (first_ == 0) first_ = n;
        }

        if (o_.doLUFS && ++blockCount_ == blockLen_) {
            const double cnt = static_cast<double>(blockCount_);
            // A mono file's one channel stands for both speakers.
            const double z = ch_ >= 2 ? sumSq_[0] / cnt + sumSq_[1] / cnt : sumSq_[0] / cnt + sumSq_[0] / cnt;
            if (z > kMinBlockPower) blocks_.push_back(z);
            sumSq_[0] = sumSq_[1] = 0;
            blockCount_ = 0;
        }
    }

    // Whole chunks of 2048 frames feed the band peaks and the envelope; a
    // shorter tail at the end of the file feeds neither.
    void chunks() {
        size_t pos = 0;
        while (mono_.size() - pos >= kChunk) {
            const dsp::Bands b = dsp::computeBands(mono_.data() + pos, sr_);
            for (size_t i = 0; i < b.size(); ++i) peaks_[i] = std::max(peaks_[i], b[i]);
            float pl = 0, pr = 0;
            for (size_t i = pos; i < pos + kChunk; ++i) {
                pl = std::max(pl, std::fabs(left_[i]));
                pr = std::max(pr, std::fabs(right_[i]));
            }
            leftPeaks_.push_back(pl);
            rightPeaks_.push_back(pr);
            pos += kChunk;
        }
        if (pos > 0) {
            const auto d = static_cast<std::ptrdiff_t>(pos);
            mono_.erase(mono_.begin(), mono_.begin() + d);
            left_.erase(left_.begin(), left_.begin() + d);
            right_.erase(right_.begin(), right_.begin() + d);
        }
    }

    const ScanOptions o_;
    const int sr_;
    const size_t ch_;

    kWeight kw_[2];
    double sumSq_[2] = {0, 0};
    int64_t blockLen_ = 0, blockCount_ = 0;
    std::vector<double> blocks_;

    dsp::biquad low_, high_;
    int64_t hop_ = 0, onsetCount_ = 0;
    double onsetAcc_ = 0;
    std::vector<double> onset_;

    int64_t frames_ = 0, first_ = 0, last_ = 0;

    std::vector<float> mono_, left_, right_;
    dsp::Bands peaks_{};
    std::vector<float> leftPeaks_, rightPeaks_;
};

} // namespace

ScanResult scanReader(decode::audioReader& reader, const ScanOptions& opts) {
    const int sr = reader.SampleRate();
    const int ch = reader.Channels();
    // Every figure of the result divides by these.
    if (sr <= 0) throw Error("invalid sample rate " + std::to_string(sr));
    if (ch <= 0) throw Error("invalid channel count " + std::to_string(ch));
    scanner s(sr, ch, opts);
    s.run(reader);
    return s.finish();
}

ScanResult scanFile(const std::string& path, const ScanOptions& opts) {
    decode::OpenedAudio a = decode::openAudio(path);
    return scanReader(*a.reader, opts);
}

} // namespace velmo::analysis
