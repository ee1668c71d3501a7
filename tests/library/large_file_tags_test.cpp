// Tags of a file past 2^31 bytes: TagLib counts in long, 32 bits on a
// 32-bit target, and the file must still give the tags in its first 2 GiB.
#include "core/error.h"
#include "library/tags.h"
#include "../common/sparse_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmo::library {
namespace {

void put(std::vector<uint8_t>& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A 48 kHz stereo WAV whose LIST INFO chunk (title) comes before `dataBytes`
// of sample data: the header only, the caller makes the file that long.
std::vector<uint8_t> taggedWavHeader(const std::string& title, uint32_t dataBytes) {
    std::vector<uint8_t> fmt, info, body;
    put16(fmt, 1);
    put16(fmt, 2);
    put32(fmt, 48000);
    put32(fmt, 48000 * 4);
    put16(fmt, 4);
    put16(fmt, 16);
    std::string nam = title + '\0';
    if (nam.size() % 2) nam += '\0';
    put(info, "INFO");
    put(info, "INAM");
    put32(info, static_cast<uint32_t>(nam.size()));
    put(info, nam);
    put(body, "WAVE");
    put(body, "fmt ");
    put32(body, static_cast<uint32_t>(fmt.size()));
    body.insert(body.end(), fmt.begin(), fmt.end());
    put(body, "LIST");
    put32(body, static_cast<uint32_t>(info.size()));
    body.insert(body.end(), info.begin(), info.end());
    put(body, "data");
    put32(body, dataBytes);
    std::vector<uint8_t> out;
    put(out, "RIFF");
    put32(out, static_cast<uint32_t>(body.size()) + dataBytes);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(LargeFileTags, TitleBeforeTheDataOfA24GiBWav) {
    const velmo::testing::ScratchDir dir("velmo-bigtags-");
    const uint32_t dataBytes = 2576980000u;  // 2.4 GiB, a whole number of frames
    const std::string path = (dir.path() / "concert.wav").string();
    const std::vector<uint8_t> header = taggedWavHeader("Concert", dataBytes);
    velmo::testing::writeSparseFile(path, header, header.size() + uint64_t{dataBytes});
    if (HasFatalFailure() || IsSkipped()) return;
    TrackTags t;
    ASSERT_NO_THROW(t = readTags(path));
    EXPECT_EQ(t.Title, "Concert");
}

} // namespace
} // namespace velmo::library
