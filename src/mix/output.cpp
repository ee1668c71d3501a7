#include "mix/output.h"

#include <cmath>

namespace velmo::mix {

void offerLatest(VolumeChan& ch, ChannelVolumes v) {
    // The reader may take the old value between our two steps; then the
    // next offer simply succeeds. Bounded: a closed queue refuses at once.
    for (int i = 0; i < 4; ++i) {
        if (ch.trySend(v)) return;
        if (ch.closed()) return;
        ch.tryRecv();
    }
}

uint32_t volumeFromFraction(double fraction) {
    if (!(fraction > 0)) return 0;
    // The server's largest accepted volume (PA_VOLUME_MAX).
    constexpr double kMax = static_cast<double>(UINT32_MAX / 2);
    const double v = 65536.0 * fraction;
    return v >= kMax ? static_cast<uint32_t>(kMax) : static_cast<uint32_t>(v);
}

eofReader::eofReader(std::shared_ptr<pipeline> r) : r_(std::move(r)), eofCh_(std::make_shared<SignalChan>(0)) {}

decode::ReadResult eofReader::Read(uint8_t* buf, size_t len) {
    decode::ReadResult res = r_->Read(buf, len);
    if (res.status.isEof()) announceEnd();
    return res;
}

void eofReader::announceEnd() {
    std::call_once(once_, [this] { eofCh_->close(); });
}

StreamParams streamParams(int sampleRate, double volume) {
    StreamParams p;
    p.rate = sampleRate;
    p.tlength = static_cast<uint32_t>(static_cast<int64_t>(0.5 * sampleRate) * 2 * 2);
    p.maxlength = 6 * p.tlength;
    p.prebuf = 0;
    p.volume = volumeFromFraction(volume);
    return p;
}

std::shared_ptr<outputStream> newStream(outputClient& client, std::shared_ptr<eofReader> src, int sampleRate,
                                        double volume, std::shared_ptr<VolumeChan> notify) {
    return client.createStream(std::move(src), streamParams(sampleRate, volume), std::move(notify));
}

} // namespace velmo::mix
