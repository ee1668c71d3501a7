// Values past 32 bits, and products past 64: positions asked for far beyond
// any file, timestamps of damaged containers, and a WAV over 2 GiB. The same
// outcomes on 64-bit and 32-bit targets.
#include "core/byte_source.h"
#include "core/error.h"
#include "decode/audio_reader.h"
#include "decode/readers.h"
#include "opus_test_util.h"
#include "../common/sparse_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

namespace velmo::decode {
namespace {

using namespace velmo::testutil;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The 44-byte header of 16-bit PCM whose data chunk claims `dataBytes`.
Bytes wavHeader(uint16_t channels, uint32_t rate, uint32_t dataBytes) {
    Bytes b = {'R', 'I', 'F', 'F'};
    put32(b, dataBytes > 0xFFFFFFFF - 36 ? 0xFFFFFFFF : dataBytes + 36);
    for (char c : std::string("WAVEfmt ")) b.push_back(static_cast<uint8_t>(c));
    put32(b, 16);
    put16(b, 1);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * channels * 2);
    put16(b, static_cast<uint16_t>(channels * 2));
    put16(b, 16);
    for (char c : std::string("data")) b.push_back(static_cast<uint8_t>(c));
    put32(b, dataBytes);
    return b;
}

// One second of 8 kHz mono whose sample i is i: where a seek lands shows in
// the first sample read after it.
Bytes rampWav(uint32_t claimedDataBytes) {
    Bytes b = wavHeader(1, 8000, claimedDataBytes);
    for (int i = 0; i < 8000; ++i) put16(b, static_cast<uint16_t>(i));
    return b;
}

// The first sample after SeekMs(ms), or -1 at the end of the stream.
int firstSampleAfterSeek(const Bytes& file, int64_t ms) {
    MemorySource src(file);
    auto r = parseWAV(src);
    const Status s = r->SeekMs(ms);
    if (!s.isOk()) throw Error("seek to " + std::to_string(ms) + ": " + s.message());
    uint8_t buf[2] = {};
    const ReadResult got = r->Read(buf, sizeof buf);
    if (got.status.isEof()) return -1;
    if (!got.status.isOk() || got.n != 2) throw Error("read after seek: " + got.status.message());
    return buf[0] | (buf[1] << 8);
}

// ms times the 16000 bytes per second overflows 64 bits for the last rows
// (in the last even ms / 1000 does): the position is past the end, not
// wherever the wrapped product points.
TEST(WideValues, WavSeekFarPastTheEnd) {
    const struct {
        int64_t ms;
        int sample;  // -1: end of the data
    } cases[] = {
        {0, 0},
        {250, 2000},
        {999, 7992},
        {1000, -1},
        {kMax / 16000 + 1, -1},
        {kMax / 16, -1},
        {kMax, -1},
    };
    for (const bool sizeKnown : {true, false}) {
        // A header never fixed by its recorder: the data runs to the file's end.
        const Bytes file = rampWav(sizeKnown ? 16000 : 0xFFFFFFFF);
        for (const auto& c : cases) {
            EXPECT_EQ(firstSampleAfterSeek(file, c.ms), c.sample) << "ms " << c.ms << (sizeKnown ? "" : ", size unknown");
        }
    }
}

constexpr uint32_t kSegment = 0x18538067, kInfo = 0x1549A966, kTracks = 0x1654AE6B, kCluster = 0x1F43B675,
                   kTimestamp = 0xE7, kTimestampScale = 0x2AD7B1, kSimpleBlock = 0xA3;

// A WebM file of the packets of short.opus in one cluster stamped `cluster`
// ticks of `scale` ns, blocks 20 ticks apart.
Bytes webmAt(const std::vector<Bytes>& packets, uint64_t cluster, uint64_t scale) {
    Bytes body = ebmlUint(kTimestamp, cluster);
    for (size_t i = 0; i < packets.size(); ++i) {
        const Bytes block = ebml(kSimpleBlock, blockBody(static_cast<int16_t>(i * 20), 0x80, packets[i]));
        body.insert(body.end(), block.begin(), block.end());
    }
    return cat({ebmlHeader(), ebml(kSegment, cat({ebml(kInfo, ebmlUint(kTimestampScale, scale)),
                                                  ebml(kTracks, opusTrackEntry(1, 2, 48000)), ebml(kCluster, body)}))});
}

std::vector<int16_t> decodeAfterSeek(const Bytes& file, int64_t ms) {
    MemorySource src(file);
    auto r = newWebmReader(src);
    const Status s = r->SeekMs(ms);
    if (!s.isOk()) throw Error("seek: " + s.message());
    return decodeAll(*r);
}

// Block times beyond 64 bits of nanoseconds count as the latest time there
// is: a seek lands on the first block, as it would on any block after the
// target, instead of skipping blocks whose time wrapped to the past.
TEST(WideValues, WebmTimestampsSaturate) {
    const Bytes ogg = readFileBytes(opusFixture("short.opus"));
    const auto all = oggPackets(ogg);
    ASSERT_GT(all.size(), 20u);
    const std::vector<Bytes> packets(all.begin() + 2, all.end());
    const struct {
        const char* what;
        uint64_t cluster, scale;
    } cases[] = {
        // 2^62 ticks of 1 ms: the product wraps to exactly 0 in 64 bits.
        {"ticks times scale", uint64_t{1} << 62, 1000000},
        // The cluster's own time fits; adding a block's offset does not.
        {"cluster plus block offset", static_cast<uint64_t>(kMax), 1},
    };
    for (const auto& c : cases) {
        const Bytes file = webmAt(packets, c.cluster, c.scale);
        const std::vector<int16_t> whole = decodeAfterSeek(file, 0);
        ASSERT_EQ(whole.size(), packets.size() * 960 * 2) << c.what;
        EXPECT_EQ(decodeAfterSeek(file, 1000), whole) << c.what;
    }
}

// A concert-length WAV past 2^31 bytes (a sparse file: a real header, then
// a hole) opens with its full length. On a 32-bit target this needs 64-bit
// file offsets all the way through.
TEST(WideValues, WavOver2GiBOpensWithItsLength) {
    const velmo::testing::ScratchDir dir("velmo-wide-");
    const uint32_t dataBytes = 2576980000u;  // 2.4 GiB of 48 kHz stereo, a whole number of frames
    const std::string path = (dir.path() / "concert.wav").string();
    const Bytes header = wavHeader(2, 48000, dataBytes);
    velmo::testing::writeSparseFile(path, header, header.size() + uint64_t{dataBytes});
    if (HasFatalFailure() || IsSkipped()) return;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << std::strerror(errno);
    ASSERT_EQ(static_cast<int64_t>(st.st_size), int64_t{44} + dataBytes);

    OpenedAudio a = openAudio(path);
    ASSERT_TRUE(a.reader);
    EXPECT_EQ(a.reader->SampleRate(), 48000);
    EXPECT_EQ(a.reader->Channels(), 2);
    EXPECT_EQ(a.reader->DurationMs(), static_cast<int>(int64_t{dataBytes} * 1000 / (48000 * 4)));

    // The end of the data is reachable: a seek 1 s before it reads zeros
    // (the hole), a seek past it reads the end.
    const int endMs = a.reader->DurationMs();
    ASSERT_TRUE(a.reader->SeekMs(endMs - 1000).isOk());
    uint8_t buf[4096];
    const ReadResult got = a.reader->Read(buf, sizeof buf);
    ASSERT_TRUE(got.status.isOk()) << got.status.message();
    EXPECT_EQ(got.n, sizeof buf);
    ASSERT_TRUE(a.reader->SeekMs(endMs + 1000).isOk());
    EXPECT_TRUE(a.reader->Read(buf, sizeof buf).status.isEof());
}

} // namespace
} // namespace velmo::decode
