/*
 * Checks the WAV reader in two ways: against fixture files paired with the exact PCM they must
 * yield, and against small files assembled in memory. The in-memory files are built by appending
 * to one byte vector, starting with riff() and then adding chunks whose declared size is passed
 * separately from the body, so a header can disagree with its contents. Tests on memory go through
 * a MemorySource that the reader moves as it reads, which lets them check the byte position with
 * tell() as well as the samples. Comparisons are exact here, with no tolerance.
 */
#include "core/error.h"
#include "decode/readers.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace velmo;
using namespace velmo::decode;
using namespace velmo::testutil;

namespace {

// Low byte first, the RIFF byte order: 0x1234 is stored as 0x34, 0x12.
void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The size field is written as given and not taken from the body. Callers add the pad byte of an
// odd chunk to the body themselves, and may declare more bytes than they supply. The id must have
// at least four characters.
void chunk(std::vector<uint8_t>& b, const char* id, uint32_t size, const std::vector<uint8_t>& body) {
    b.insert(b.end(), id, id + 4);
    put32(b, size);
    b.insert(b.end(), body.begin(), body.end());
}
// Builds the 16 bytes of a plain fmt chunk. The derived fields follow from the arguments: 2
// channels of 16 bits at 44100 Hz give 176400 bytes per second and 4 bytes per frame.
std::vector<uint8_t> fmtBody(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits) {
    std::vector<uint8_t> f;
    put16(f, format);
    put16(f, channels);
    put32(f, rate);
    put32(f, rate * channels * bits / 8);
    put16(f, static_cast<uint16_t>(channels * bits / 8));
    put16(f, bits);
    return f;
}
// The RIFF size field stays 0, so the tests that open such a file also require the parser not to
// stop at that value.
std::vector<uint8_t> riff() { return {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}; }

// A minimal file: fmt, then a data chunk holding `data`.
std::vector<uint8_t> wavBytes(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                              const std::vector<uint8_t>& data) {
    auto b = riff();
    chunk(b, "fmt ", 16, fmtBody(format, channels, rate, bits));
    // No pad byte follows data of odd length, which does no harm here because this is the last
    // chunk.
    chunk(b, "data", static_cast<uint32_t>(data.size()), data);
    return b;
}

// Returns the message of the Error thrown while parsing. The text "(opened)" matches none of the
// expected messages, so a file accepted by mistake shows up as a plain mismatch.
std::string openError(const std::vector<uint8_t>& bytes) {
    MemorySource src(bytes);
    try {
        parseWAV(src);
    } catch (const Error& e) {
        return e.what();
    }
    return "(opened)";
}

// Offset of the data chunk's first byte in a file written by the tools.
size_t dataOffset(const std::vector<uint8_t>& b) {
    // The walk starts after the 12-byte RIFF header. With a 16-byte fmt chunk first, the next
    // chunk starts at 12 + 8 + 16 = 36, and if that is the data chunk the result is 44.
    for (size_t i = 12; i + 8 <= b.size();) {
        const uint32_t size = b[i + 4] | (b[i + 5] << 8) | (b[i + 6] << 16) | (static_cast<uint32_t>(b[i + 7]) << 24);
        if (std::memcmp(&b[i], "data", 4) == 0) return i + 8;
        // Chunks are aligned to two bytes, so an odd size is followed by a pad byte that the size
        // does not count.
        i += 8 + size + (size & 1);
    }
    ADD_FAILURE() << "no data chunk";
    return 0;
}

struct WavCase {
    const char* file;
    const char* source;  // the exact PCM the reader must deliver
    int rate, channels, durationMs, bitrate;
    // Sizes such as 1001, 3 and 4097 do not divide into whole samples or frames, so the reader has
    // to keep its place across reads that cannot fill the buffer.
    size_t bufSize;
};

class WavReaderFiles : public ::testing::TestWithParam<WavCase> {};

TEST_P(WavReaderFiles, DeliversSourceSamplesAndFigures) {
    const WavCase& c = GetParam();
    auto a = openAudio(fixturePath(c.file));
    EXPECT_EQ(a.reader->SampleRate(), c.rate);
    EXPECT_EQ(a.reader->Channels(), c.channels);
    EXPECT_EQ(a.reader->DurationMs(), c.durationMs);
    // The figure describes the stored data, not the 16-bit output, and is truncated to kbit/s:
    // 44100 × 2 × 16 gives 1411, while 8000 Hz mono at 8 bits gives 64.
    EXPECT_EQ(a.reader->Bitrate(), c.bitrate);
    EXPECT_EQ(a.reader->Format(), kSampleS16LE);
    Status end;
    const auto got = decodeAll(*a.reader, c.bufSize, &end);
    EXPECT_TRUE(end.isEof()) << end.message();
    const auto want = readRawS16(fixturePath(c.source));
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(firstMismatch(got, want), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, WavReaderFiles,
    ::testing::Values(
        WavCase{"pcm_s16_stereo_44100.wav", "pcm_s16_stereo_44100.src.raw", 44100, 2, 3000, 1411, 4096},
        WavCase{"pcm_s16_mono_8000.wav", "pcm_s16_mono_8000.src.raw", 8000, 1, 2000, 128, 4096},
        WavCase{"pcm_s16_stereo_48000.wav", "pcm_s16_stereo_48000.src.raw", 48000, 2, 2000, 1536, 1001},
        // The LIST chunk after the data is metadata, not sound.
        WavCase{"pcm_trailing_list.wav", "pcm_s16_stereo_44100.src.raw", 44100, 2, 3000, 1411, 4096},
        WavCase{"pcm_ulaw_1ch_8000.wav", "pcm_ulaw_1ch_8000.src.raw", 8000, 1, 2000, 64, 4096},
        WavCase{"pcm_ulaw_2ch_8000.wav", "pcm_ulaw_2ch_8000.src.raw", 8000, 2, 2000, 128, 3},
        WavCase{"pcm_alaw_1ch_8000.wav", "pcm_alaw_1ch_8000.src.raw", 8000, 1, 2000, 64, 4096},
        WavCase{"pcm_alaw_2ch_8000.wav", "pcm_alaw_2ch_8000.src.raw", 8000, 2, 2000, 128, 4097}),
    [](const auto& info) {
        // Every file is "pcm_...": the name goes without it.
        std::string n = info.param.file;
        // "pcm_ulaw_2ch_8000.wav" has its dot at index 17, so 13 characters are taken and the name
        // becomes ulaw_2ch_8000_buf3. Dropping the extension matters because test names may not
        // contain a dot.
        return n.substr(4, n.find('.') - 4) + "_buf" + std::to_string(info.param.bufSize);
    });

// The same eight bytes are expanded as format 7 (µ-law) and format 6 (A-law). For µ-law, 0xD5
// inverts to 0x2A, which is segment 2 and step 10: (10 × 8 + 132) × 4 - 132 = 716. Both 0xFF and
// 0x7F give 0 there, as the sign of zero is lost in 16 bits.
TEST(WavReader, G711ExpansionTable) {
    const std::vector<uint8_t> bytes = {0xFF, 0x00, 0x80, 0x7F, 0xD5, 0x55, 0xAA, 0x2A};
    struct Case {
        uint16_t format;
        std::vector<int16_t> want;
    };
    const Case cases[] = {
        {7, {0, -32124, 32124, 0, 716, -716, 5372, -5372}},
        {6, {848, -5504, 5504, -848, 8, -8, 32256, -32256}},
    };
    for (const auto& c : cases) {
        MemorySource src(wavBytes(c.format, 1, 8000, 8, bytes));
        auto r = parseWAV(src);
        EXPECT_EQ(decodeAll(*r), c.want) << "format " << c.format;
    }
}

TEST(WavReader, G711ReadsHalfTheBufferFromTheFile) {
    auto b = wavBytes(7, 1, 8000, 8, std::vector<uint8_t>(5000, 0xFF));
    MemorySource src(b);
    auto r = parseWAV(src);
    // Taken after parsing, so the difference below counts sample bytes and no header bytes.
    const int64_t start = src.tell();
    uint8_t buf[4096];
    // One byte cannot hold a 16-bit sample. The reader must answer success with no data and leave
    // the source where it is; the total of 2048 checked below would be off if this call had
    // consumed something.
    auto res = r->Read(buf, 1);
    EXPECT_EQ(res.n, 0u);
    EXPECT_TRUE(res.status.isOk());
    res = r->Read(buf, sizeof buf);
    EXPECT_EQ(res.n, 4096u);
    EXPECT_EQ(src.tell() - start, 2048);
}

// A target in milliseconds is truncated to a whole frame: 1 ms at 44100 Hz is 44.1, so frame 44,
// and 1234 ms at 8000 Hz is exactly frame 9872. Negative targets mean the start.
TEST(WavReader, SeeksToWholeFrames) {
    struct Case {
        const char* file;
        const char* source;
        int64_t ms;
        size_t wantFrame;  // first frame delivered after the seek
    };
    const Case cases[] = {
        {"pcm_s16_stereo_44100.wav", "pcm_s16_stereo_44100.src.raw", 500, 22050},
        {"pcm_s16_stereo_44100.wav", "pcm_s16_stereo_44100.src.raw", 1, 44},
        {"pcm_s16_stereo_44100.wav", "pcm_s16_stereo_44100.src.raw", -20, 0},
        {"pcm_s16_mono_8000.wav", "pcm_s16_mono_8000.src.raw", 1234, 9872},
        {"pcm_ulaw_2ch_8000.wav", "pcm_ulaw_2ch_8000.src.raw", 250, 2000},
        {"pcm_alaw_1ch_8000.wav", "pcm_alaw_1ch_8000.src.raw", 1999, 15992},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " @" + std::to_string(c.ms));
        auto a = openAudio(fixturePath(c.file));
        const auto want = readRawS16(fixturePath(c.source));
        const size_t ch = static_cast<size_t>(a.reader->Channels());
        // Moves the reader off the start first, so that the seek to -20 ms has to go back. The
        // temporary buffer lives until the end of the statement, which is enough because only the
        // status is used.
        ASSERT_TRUE(a.reader->Read(std::vector<uint8_t>(1000).data(), 1000).status.isOk());
        ASSERT_TRUE(a.reader->SeekMs(c.ms).isOk());
        const auto got = decodeAll(*a.reader);
        ASSERT_EQ(got.size(), want.size() - c.wantFrame * ch);
        EXPECT_EQ(firstMismatch(got, want, 0, 0, c.wantFrame * ch), -1);
    }
}

TEST(WavReader, SeekPastTheEndLandsOnTheEndOfTheData) {
    // The trailing LIST chunk must not come out as samples either.
    for (const char* f : {"pcm_s16_stereo_44100.wav", "pcm_trailing_list.wav", "pcm_ulaw_1ch_8000.wav"}) {
        SCOPED_TRACE(f);
        const auto bytes = readFileBytes(fixturePath(f));
        MemorySource src(bytes);
        auto r = parseWAV(src);
        ASSERT_TRUE(r->SeekMs(3'600'000).isOk());
        uint8_t buf[64];
        const auto res = r->Read(buf, sizeof buf);
        EXPECT_EQ(res.n, 0u);
        EXPECT_TRUE(res.status.isEof());
    }
    auto b = readFileBytes(fixturePath("pcm_s16_stereo_44100.wav"));
    MemorySource src(b);
    auto r = parseWAV(src);
    ASSERT_TRUE(r->SeekMs(500).isOk());
    // 500 ms are 22050 frames of 4 bytes, so the source must stand 88200 bytes after the first
    // data byte.
    EXPECT_EQ(src.tell(), static_cast<int64_t>(dataOffset(b)) + 88200);
}

// Recorders that never fix the header leave a data size of 0 or 0xFFFFFFFF,
// or one larger than what was written: the samples then run to the end.
TEST(WavReader, UntrustworthyDataSizeReadsToTheEndOfTheFile) {
    const auto orig = readFileBytes(fixturePath("pcm_s16_mono_8000.wav"));
    const auto want = readRawS16(fixturePath("pcm_s16_mono_8000.src.raw"));
    const size_t off = dataOffset(orig);
    // The last size is one byte more than the file holds, the smallest value that is too large.
    for (uint32_t size : {0u, 0xFFFFFFFFu, 0x7FFFFFFFu, static_cast<uint32_t>(orig.size() - off + 1)}) {
        SCOPED_TRACE(size);
        auto b = orig;
        // The size field is the four bytes just before the first data byte.
        for (int i = 0; i < 4; ++i) b[off - 4 + i] = static_cast<uint8_t>(size >> (8 * i));
        MemorySource src(b);
        auto r = parseWAV(src);
        EXPECT_EQ(r->DurationMs(), 2000);
        EXPECT_EQ(decodeAll(*r), want);
        ASSERT_TRUE(r->SeekMs(10'000'000).isOk());
        EXPECT_EQ(src.tell(), static_cast<int64_t>(orig.size()));
    }
    // A plausible size that is smaller than what follows is obeyed.
    auto b = orig;
    b[off - 4] = 0xE8, b[off - 3] = 0x03, b[off - 2] = 0, b[off - 1] = 0;  // 1000 bytes
    MemorySource src(b);
    auto r = parseWAV(src);
    // 1000 bytes at 16000 bytes per second are 62.5 ms, truncated to 62. They hold 500 samples,
    // though more follow in the file.
    EXPECT_EQ(r->DurationMs(), 62);
    EXPECT_EQ(decodeAll(*r), std::vector<int16_t>(want.begin(), want.begin() + 500));
}

// A parser that ignores the pad byte would read the next chunk id one byte early and miss fmt or
// data. The odd chunks stand on both sides of fmt, so each of the two is reached by skipping one.
TEST(WavReader, SkipsOddSizedChunksAndTheirPadByte) {
    auto b = riff();
    chunk(b, "LIST", 5, {'I', 'N', 'F', 'O', 'x', 0});  // 5 bytes plus the pad byte
    std::vector<uint8_t> fmt = fmtBody(1, 2, 44100, 16);
    fmt.push_back(0);  // an 18-byte fmt: cbSize
    fmt.push_back(0);
    chunk(b, "fmt ", 18, fmt);
    chunk(b, "fact", 3, {1, 2, 3, 0});
    chunk(b, "data", 8, {1, 0, 2, 0, 3, 0, 0xFF, 0xFF});
    MemorySource src(b);
    auto r = parseWAV(src);
    EXPECT_EQ(r->Channels(), 2);
    EXPECT_EQ(decodeAll(*r), (std::vector<int16_t>{1, 2, 3, -1}));
}

// With no channels the frame size is 0, so duration, bitrate and seek offset have nothing to
// divide by. After the seek the reader still gives all 400 bytes as 200 samples, which means it
// stands at the start of the data.
TEST(WavReader, ZeroChannelsNeitherDividesByZeroNorFails) {
    MemorySource src(wavBytes(1, 0, 44100, 16, std::vector<uint8_t>(400, 7)));
    auto r = parseWAV(src);
    EXPECT_EQ(r->Channels(), 0);
    EXPECT_EQ(r->DurationMs(), 0);
    EXPECT_EQ(r->Bitrate(), 0);
    EXPECT_TRUE(r->SeekMs(1000).isOk());
    EXPECT_EQ(decodeAll(*r).size(), 200u);
}

TEST(WavReader, RejectsWhatItCannotPlay) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string want;
    };
    std::vector<Case> cases;
    // "EOF" means nothing was left where a header was due, and "unexpected EOF" that a header was
    // cut. That is why 0 bytes and 11 of 12 bytes give different messages.
    cases.push_back({"empty", {}, "EOF"});
    cases.push_back({"short header", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'}, "unexpected EOF"});
    cases.push_back({"RIFX", {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, "not a WAV file"});
    cases.push_back({"AVI", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '}, "not a WAV file"});
    cases.push_back({"header only", riff(), "EOF"});
    {
        auto b = riff();
        chunk(b, "data", 4, {0, 0, 0, 0});
        cases.push_back({"data before fmt", b, "data chunk before fmt chunk"});
    }
    // A fmt chunk with rate 0 is reported like a missing one.
    cases.push_back({"zero rate", wavBytes(1, 2, 0, 16, {0, 0, 0, 0}), "data chunk before fmt chunk"});
    cases.push_back({"float", wavBytes(3, 2, 44100, 32, {}), "unsupported WAV encoding (format 3)"});
    cases.push_back({"extensible", wavBytes(0xFFFE, 2, 44100, 16, {}), "unsupported WAV encoding (format 65534)"});
    cases.push_back({"8-bit", wavBytes(1, 1, 8000, 8, {1, 2}), "unsupported bit depth 8 (only 16-bit PCM)"});
    {
        auto b = riff();
        chunk(b, "fmt ", 14, std::vector<uint8_t>(14, 1));
        cases.push_back({"short fmt", b, "fmt chunk too short (14 bytes)"});
        b = riff();
        // Only 16 bytes of body are there, so the message about the size requires the check to
        // come before the body is read.
        chunk(b, "fmt ", 0x7FFFFFF0, fmtBody(1, 2, 44100, 16));
        cases.push_back({"huge fmt", b, "fmt chunk too large (2147483632 bytes)"});
        b = riff();
        chunk(b, "fmt ", 16, fmtBody(1, 2, 44100, 16));
        cases.push_back({"no data chunk", b, "EOF"});
        // Extends the file of the previous case, which was already copied into cases: 3 of the 8
        // header bytes are present.
        b.insert(b.end(), {'d', 'a', 't'});
        cases.push_back({"cut chunk header", b, "unexpected EOF"});
        b = riff();
        chunk(b, "fmt ", 16, fmtBody(1, 2, 44100, 16));
        // Skipping beyond the end is not an error in itself; the search for the next header then
        // finds nothing and reports "EOF".
        chunk(b, "junk", 0xFFFFFFF0, {1, 2, 3});
        cases.push_back({"chunk past the end", b, "EOF"});
    }
    for (const auto& c : cases) EXPECT_EQ(openError(c.bytes), c.want) << c.name;

    // The same refusals, from files written by sox.
    EXPECT_EQ(openError(readFileBytes(fixturePath("pcm_s24.wav"))), "unsupported bit depth 24 (only 16-bit PCM)");
    EXPECT_EQ(openError(readFileBytes(fixturePath("pcm_float.wav"))), "unsupported WAV encoding (format 3)");
    EXPECT_EQ(openError(readFileBytes(fixturePath("pcm_extensible_6ch.wav"))),
              "unsupported WAV encoding (format 65534)");
}

TEST(WavReader, TruncatedFileEndsEarly) {
    auto b = readFileBytes(fixturePath("pcm_ulaw_2ch_8000.wav"));
    const auto want = readRawS16(fixturePath("pcm_ulaw_2ch_8000.src.raw"));
    const size_t off = dataOffset(b);
    // The header still declares the full size. 1001 bytes are 500 stereo frames and one left
    // sample, and that last sample must be delivered too instead of being rounded away.
    b.resize(off + 1001);
    MemorySource src(b);
    auto r = parseWAV(src);
    Status end;
    const auto got = decodeAll(*r, 4096, &end);
    EXPECT_TRUE(end.isEof());
    EXPECT_EQ(got, std::vector<int16_t>(want.begin(), want.begin() + 1001));
}

} // namespace
