#pragma once
// Files past 2 GiB without writing gigabytes: a real header, then a hole the
// file system fills with zeros. For what has to hold past 32-bit sizes and
// offsets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace velmo::testing {

// A folder of the test's own under the temporary folder; gone with all it
// holds when the test ends, however it ends.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix)
        : path_(std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// `header`, then a hole up to `length` bytes. Not every file system takes a
// sparse file that long: there the test is skipped, not failed. The caller
// returns when HasFatalFailure() or IsSkipped().
inline void writeSparseFile(const std::string& path, const std::vector<uint8_t>& header, uint64_t length) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, header.data(), header.size()), static_cast<ssize_t>(header.size()));
    const int rc = ::ftruncate(fd, static_cast<off_t>(length));
    const int err = errno;
    ::close(fd);
    if (rc != 0)
        GTEST_SKIP() << "this file system refuses a sparse file of " << length << " bytes: " << std::strerror(err);
}

} // namespace velmo::testing
