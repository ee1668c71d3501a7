// Tags of a file past 2^31 bytes: TagLib counts in long, 32 bits on a
// 32-bit target, and the file must still give the tags in its first 2 GiB.
#include "core/error.h"
#include "library/tags.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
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
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("velmo-bigtags-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    struct Cleanup {
        std::filesystem::path d;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(d, ec);
        }
    } cleanup{dir};

    const uint32_t dataBytes = 2576980000u;  // 2.4 GiB, a whole number of frames
    const std::string path = (dir / "concert.wav").string();
    const std::vector<uint8_t> header = taggedWavHeader("Concert", dataBytes);
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::write(fd, header.data(), header.size()), static_cast<ssize_t>(header.size()));
        const int rc = ::ftruncate(fd, static_cast<off_t>(header.size()) + dataBytes);
        const int err = errno;
        ::close(fd);
        if (rc != 0) GTEST_SKIP() << "this file system refuses a sparse 2.4 GiB file: " << std::strerror(err);
    }
    TrackTags t;
    ASSERT_NO_THROW(t = readTags(path));
    EXPECT_EQ(t.Title, "Concert");
}

} // namespace
} // namespace velmo::library
