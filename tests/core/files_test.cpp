// Opening user-named files: only regular files are read, and nothing waits
// on a named pipe or a device.
#include "common/fifo_guard.h"
#include "core/byte_source.h"
#include "core/error.h"
#include "core/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace velmo;
namespace fs = std::filesystem;

namespace {

class OpenRegularFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velmo-files-XXXXXX";
        root = mkdtemp(tmpl);
        fifo = root + "/pipe.mp3";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
        file = root + "/song.mp3";
        writeFileAtomic(file, "ID3 and more");
    }
    void TearDown() override { fs::remove_all(root); }
    std::string root, fifo, file;
};

// What each reader of a path says about one: "" when it read the file.
std::string errorOf(const std::string& path, void (*read)(const std::string&)) {
    return velmo::testing::errorOnFifo(path, [&] { read(path); });
}

TEST_F(OpenRegularFile, RefusesAllButRegularFilesAtOnce) {
    struct Case {
        const char* what;
        std::string path;
        std::string error;
        bool notFound;
    };
    const Case cases[] = {
        {"named pipe without a writer", fifo, "open " + fifo + ": not a regular file", false},
        {"folder", root, "open " + root + ": not a regular file", false},
        {"device", "/dev/null", "open /dev/null: not a regular file", false},
        {"missing", root + "/none.mp3", "open " + root + "/none.mp3: No such file or directory", true},
        {"regular file", file, "(no error)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool notFound = false;
        const std::string err = velmo::testing::errorOnFifo(c.path, [&] {
            try {
                struct stat st {};
                UniqueFd fd = openRegularFile(c.path, &st);
                ASSERT_TRUE(fd);
                EXPECT_EQ(st.st_size, 12);
                // Reads block as usual again.
                EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
                EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
                EXPECT_EQ(readAll(fd.get(), c.path), "ID3 and more");
            } catch (const NotFoundError&) {
                notFound = true;
                throw;
            }
        });
        EXPECT_EQ(err, c.error);
        EXPECT_EQ(notFound, c.notFound);
    }
}

TEST_F(OpenRegularFile, EveryReaderRefusesANamedPipe) {
    const std::string want = "open " + fifo + ": not a regular file";
    EXPECT_EQ(errorOf(fifo, [](const std::string& p) { readFile(p); }), want);
    EXPECT_EQ(errorOf(fifo, [](const std::string& p) { FileSource src(p); }), want);
    EXPECT_EQ(errorOf(root, [](const std::string& p) { FileSource src(p); }), "open " + root + ": not a regular file");
    EXPECT_EQ(errorOf(file, [](const std::string& p) { EXPECT_EQ(readFile(p), "ID3 and more"); }), "(no error)");
}

TEST_F(OpenRegularFile, DescriptorIsClosedWithItsOwner) {
    int raw = -1;
    {
        UniqueFd fd = openRegularFile(file);
        raw = fd.get();
        UniqueFd moved = std::move(fd);
        EXPECT_FALSE(fd);
        EXPECT_EQ(moved.get(), raw);
        EXPECT_EQ(::fcntl(raw, F_GETFD) >= 0, true);
    }
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(OpenRegularFile, ReadAllStopsJustPastTheLimit) {
    writeFileAtomic(file, std::string(100000, 'x'));
    for (size_t limit : {size_t{10}, size_t{65535}, size_t{65536}, size_t{99999}, size_t{100000}, size_t{200000}}) {
        UniqueFd fd = openRegularFile(file);
        EXPECT_EQ(readAll(fd.get(), file, limit).size(), std::min<size_t>(limit + 1, 100000)) << limit;
    }
}

} // namespace
