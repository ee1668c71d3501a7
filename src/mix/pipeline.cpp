#include "mix/pipeline.h"

#include "core/settings.h"
#include "dsp/bands.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

namespace velmo::mix {

namespace {

constexpr size_t kVizWindow = dsp::kBandWindow;
constexpr size_t kVizHop = kVizWindow / 2;
// Sources copied without allocating; more than this (never in practice: one
// track, two during a crossfade) spills to the heap.
constexpr size_t kLocalSources = 8;

// Clip to full scale; a NaN (no source can produce one, but a gain could)
// becomes silence rather than undefined conversion.
inline float clip(float x) {
    if (x > 1.0f) return 1.0f;
    if (x < -1.0f) return -1.0f;
    if (x != x) return 0.0f;
    return x;
}

inline void putS16(uint8_t* p, float x) {
    const int16_t v = static_cast<int16_t>(static_cast<int>(x * 32767.0f));
    const uint16_t u = static_cast<uint16_t>(v);
    p[0] = static_cast<uint8_t>(u & 0xff);
    p[1] = static_cast<uint8_t>(u >> 8);
}

} // namespace

pipeline::pipeline(int outRate, std::shared_ptr<vizMailbox> viz)
    : outRate_(outRate), vizCh_(std::move(viz)), mixBuf_(2 * kBlockFrames), srcBuf_(2 * kBlockFrames) {
    if (vizCh_) {
        vizBufL_.reserve(4 * kVizWindow);
        vizBufR_.reserve(4 * kVizWindow);
        vizMono_.resize(kVizWindow);
    }
}

decode::ReadResult pipeline::Read(uint8_t* buf, size_t len) {
    if (len < 4) return {0, Status::ok()};
    const size_t frames = len / 4;

    std::array<SourceRef, kLocalSources> local;
    std::vector<SourceRef> spill;
    size_t count = 0;
    {
        std::shared_lock<std::shared_mutex> g(mu_);
        count = sources_.size();
        if (count <= kLocalSources) {
            std::copy(sources_.begin(), sources_.end(), local.begin());
        } else {
            spill = sources_;
        }
    }
    SourceRef* srcs = count <= kLocalSources ? local.data() : spill.data();
    uint32_t endedMask = 0;  // one bit per source, up to 32
    std::vector<bool> endedSpill(count > 32 ? count : 0, false);

    const bool tap = vizCh_ != nullptr;
    float* const mix = mixBuf_.data();
    float* const one = srcBuf_.data();
    for (size_t at = 0; at < frames; at += kBlockFrames) {
        const size_t nb = std::min(kBlockFrames, frames - at);
        // Each frame is summed from zero in source order, and a source adds
        // nothing after its end, exactly as when mixing frame by frame: the
        // float sums, and so the output, do not depend on the block size.
        std::fill(mix, mix + 2 * nb, 0.0f);
        for (size_t i = 0; i < count; ++i) {
            // Asked again after its end (a seek may have restarted it): an
            // ended source answers at once.
            const size_t got = srcs[i]->readBlock(one, nb);
            if (got < nb) {
                if (i < 32) endedMask |= 1u << i;
                else endedSpill[i] = true;
            }
            for (size_t k = 0; k < 2 * got; ++k) mix[k] += one[k];
        }
        {
            std::shared_lock<std::shared_mutex> g(eqMu_);
            // Frame by frame through the whole chain, as before: the
            // processor overlaps one filter's recursion with the next one's
            // (a filter-by-filter pass over the block measured slower).
            dsp::biquad* const eq = eq_.data();
            const size_t ne = eq_.size();
            if (ne > 0)
                for (size_t f = 0; f < nb; ++f) {
                    float l = mix[2 * f], r = mix[2 * f + 1];
                    for (size_t j = 0; j < ne; ++j) {
                        const auto [yl, yr] = eq[j].process(l, r);
                        l = yl;
                        r = yr;
                    }
                    mix[2 * f] = l;
                    mix[2 * f + 1] = r;
                }
        }
        if (tap) {
            for (size_t f = 0; f < nb; ++f) {
                vizBufL_.push_back(mix[2 * f]);
                vizBufR_.push_back(mix[2 * f + 1]);
            }
            // Per block, so the buffers stay within their reserve.
            analyseViz();
        }
        uint8_t* const out = buf + 4 * at;
        for (size_t f = 0; f < nb; ++f) {
            putS16(out + 4 * f, clip(mix[2 * f]));
            putS16(out + 4 * f + 2, clip(mix[2 * f + 1]));
        }
    }

    bool allEnded = count > 0;
    for (size_t i = 0; i < count && allEnded; ++i) allEnded = i < 32 ? (endedMask >> i) & 1u : endedSpill[i];
    return {frames * 4, allEnded ? Status::eof() : Status::ok()};
}

bool pipeline::awaitDecoded(size_t frames, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool all = true;
    for (const SourceRef& s : sources()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        all = s->awaitDecoded(frames, std::max(left, std::chrono::milliseconds(0))) && all;
    }
    return all;
}

std::chrono::milliseconds pipeline::vizInterval() const {
    const int64_t ms = outRate_ > 0 ? static_cast<int64_t>(kVizHop) * 1000 / outRate_ : 0;
    return std::chrono::milliseconds(std::max<int64_t>(ms, 1));
}

void pipeline::analyseViz() {
    while (vizBufL_.size() >= kVizWindow) {
        double sumL = 0, sumR = 0;
        for (size_t k = 0; k < kVizWindow; ++k) {
            const float a = vizBufL_[k], b = vizBufR_[k];
            vizMono_[k] = 0.5f * (a + b);
            sumL += static_cast<double>(a) * a;
            sumR += static_cast<double>(b) * b;
        }
        VizFrame vf;
        vf.VuL = rmsToDisplay(std::sqrt(sumL * 0.00048828125));
        vf.VuR = rmsToDisplay(std::sqrt(sumR * 0.00048828125));
        vf.Bands = dsp::computeBands(vizMono_.data(), outRate_);
        vf.HasBands = true;
        // Never waits: a slow consumer loses frames, the audio never stalls.
        vizCh_->trySend(vf);
        vizBufL_.erase(vizBufL_.begin(), vizBufL_.begin() + kVizHop);
        vizBufR_.erase(vizBufR_.begin(), vizBufR_.begin() + kVizHop);
    }
}

void pipeline::add(SourceRef s) {
    std::unique_lock<std::shared_mutex> g(mu_);
    sources_.push_back(std::move(s));
}

void pipeline::remove(const source* s) {
    SourceRef dropped;  // released after the lock
    std::unique_lock<std::shared_mutex> g(mu_);
    auto it = std::find_if(sources_.begin(), sources_.end(), [&](const SourceRef& p) { return p.get() == s; });
    if (it == sources_.end()) return;
    dropped = std::move(*it);
    sources_.erase(it);
}

void pipeline::remove(const SourceRef& s) { remove(s.get()); }

size_t pipeline::sourceCount() const {
    std::shared_lock<std::shared_mutex> g(mu_);
    return sources_.size();
}

std::vector<SourceRef> pipeline::sources() const {
    std::shared_lock<std::shared_mutex> g(mu_);
    return sources_;
}

void pipeline::SetSpeed(double x) {
    std::shared_lock<std::shared_mutex> g(mu_);
    for (const SourceRef& s : sources_) s->SetSpeed(x);
}

void pipeline::setEQ(std::vector<dsp::biquad> chain) {
    for (dsp::biquad& b : chain) b.reset();
    std::vector<dsp::biquad> old;  // freed after the lock
    std::unique_lock<std::shared_mutex> g(eqMu_);
    old.swap(eq_);
    eq_ = std::move(chain);
}

std::vector<dsp::Band> eqBands(const std::vector<EQBandDef>& bands) {
    std::vector<dsp::Band> out;
    out.reserve(bands.size());
    for (const EQBandDef& b : bands) {
        const dsp::BandType type = b.Type == "lowshelf"    ? dsp::BandType::LowShelf
                                   : b.Type == "highshelf" ? dsp::BandType::HighShelf
                                                           : dsp::BandType::Peak;
        out.push_back({type, b.Freq, b.Gain, b.Q});
    }
    return out;
}

size_t pipeline::eqSize() const {
    std::shared_lock<std::shared_mutex> g(eqMu_);
    return eq_.size();
}

void pipeline::SetPaused(bool b) {
    std::unique_lock<std::shared_mutex> g(mu_);
    paused_ = b;
}

bool pipeline::Paused() const {
    std::shared_lock<std::shared_mutex> g(mu_);
    return paused_;
}

} // namespace velmo::mix
