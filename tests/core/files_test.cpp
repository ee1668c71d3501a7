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

// Gives each test its own folder under /tmp with one named pipe and one small regular file, the
// two kinds of path the readers must tell apart.
class OpenRegularFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/velmo-files-XXXXXX";
        root = mkdtemp(tmpl);
        fifo = root + "/pipe.mp3";
        // No test opens the pipe for writing. A plain blocking open for reading would therefore
        // wait without end, which is what the readers must avoid.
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
    // One path and the outcome wanted for it: the full error text, and whether the exception was a
    // NotFoundError, which the text alone does not show.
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
        // Lives outside the lambda because errorOnFifo hands back only text; the exception's type
        // has to be noted before it is lost.
        bool notFound = false;
        const std::string err = velmo::testing::errorOnFifo(c.path, [&] {
            try {
                struct stat st {};
                UniqueFd fd = openRegularFile(c.path, &st);
                // ASSERT leaves only the lambda, not the test, and it compiles here because the
                // lambda returns void.
                ASSERT_TRUE(fd);
                // "ID3 and more" is 12 bytes, so the caller's stat record must describe the opened
                // file.
                EXPECT_EQ(st.st_size, 12);
                // Reads block as usual again.
                EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
                // Close-on-exec keeps the descriptor from passing into helper programs started
                // while a file is open.
                EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
                EXPECT_EQ(readAll(fd.get(), c.path), "ID3 and more");
            } catch (const NotFoundError&) {
                notFound = true;
                // Thrown on so that errorOnFifo still sees the error and its text can be compared
                // below.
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
    // The source is only constructed, with no read asked of it, so the refusal has to come from
    // the constructor.
    EXPECT_EQ(errorOf(fifo, [](const std::string& p) { FileSource src(p); }), want);
    EXPECT_EQ(errorOf(root, [](const std::string& p) { FileSource src(p); }), "open " + root + ": not a regular file");
    EXPECT_EQ(errorOf(file, [](const std::string& p) { EXPECT_EQ(readFile(p), "ID3 and more"); }), "(no error)");
}

TEST_F(OpenRegularFile, DescriptorIsClosedWithItsOwner) {
    // The bare number is kept so the kernel can be asked about the descriptor after its owner is
    // gone.
    int raw = -1;
    {
        UniqueFd fd = openRegularFile(file);
        raw = fd.get();
        UniqueFd moved = std::move(fd);
        // The moved-from owner must be empty; with two owners of one number, the second close
        // could hit a file opened in between.
        EXPECT_FALSE(fd);
        EXPECT_EQ(moved.get(), raw);
        EXPECT_EQ(::fcntl(raw, F_GETFD) >= 0, true);
    }
    // Asked straight after the scope ends, because the next open in this process could be given
    // the same number and make it look alive.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(OpenRegularFile, ReadAllStopsJustPastTheLimit) {
    writeFileAtomic(file, std::string(100000, 'x'));
    // The limits sit on both sides of 65536 and of the file's size, where an off-by-one in the
    // reading loop would show.
    for (size_t limit : {size_t{10}, size_t{65535}, size_t{65536}, size_t{99999}, size_t{100000}, size_t{200000}}) {
        UniqueFd fd = openRegularFile(file);
        // One byte past the limit lets a caller tell "too long" from "exactly at the limit": limit
        // 10 gives 11 bytes, 99999 gives all 100000, and 200000 also gives 100000.
        EXPECT_EQ(readAll(fd.get(), file, limit).size(), std::min<size_t>(limit + 1, 100000)) << limit;
    }
}


// Writing user files: permissions as an ordinary create or write would leave
// them, and a symbolic link is written through, not replaced.
class WriteFileAtomic : public ::testing::Test {
protected:
    // The umask belongs to the whole process. It is set to 022 so the modes wanted do not depend
    // on who runs the tests, and the old one is put back in TearDown.
    void SetUp() override {
        char tmpl[] = "/tmp/velmo-write-XXXXXX";
        root = mkdtemp(tmpl);
        oldMask = ::umask(022);
    }
    void TearDown() override {
        ::umask(oldMask);
        fs::remove_all(root);
    }
    // stat follows links, so for a link this is the target's mode. The mask drops the file type
    // and keeps the permission bits.
    static unsigned modeOf(const std::string& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    // Counts folders as well as files at every depth, so a stray temporary file shows wherever it
    // was made under root.
    int entries() const {
        int n = 0;
        for (auto& e : fs::recursive_directory_iterator(root)) {
            (void)e;
            ++n;
        }
        return n;
    }
    std::string root;
    mode_t oldMask = 022;
};

TEST_F(WriteFileAtomic, NewFilesFollowTheUmaskReplacedOnesKeepTheirMode) {
    struct Case {
        const char* what;
        mode_t umask;
        int existingMode;  // -1: no file yet
        unsigned want;
    };
    // A new file gets the requested 0644 less the umask bits: 077 leaves 0600 and 027 leaves 0640.
    // A replaced file keeps its own mode, even where the umask would have cut it.
    const Case cases[] = {
        {"new, umask 022", 022, -1, 0644},
        {"new, umask 077", 077, -1, 0600},
        {"new, umask 027", 027, -1, 0640},
        {"new, umask 0", 0, -1, 0644},
        {"replaced 0600 file", 022, 0600, 0600},
        {"replaced 0664 file under umask 077", 077, 0664, 0664},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = root + "/f" + std::to_string(n++) + ".json";
        if (c.existingMode >= 0) {
            writeFileAtomic(p, "old");
            // chmod is not subject to the umask, so the old file has exactly the mode of the row.
            ASSERT_EQ(::chmod(p.c_str(), static_cast<mode_t>(c.existingMode)), 0);
        }
        ::umask(c.umask);
        writeFileAtomic(p, "new", 0644);
        ::umask(022);
        EXPECT_EQ(readFile(p), "new");
        EXPECT_EQ(modeOf(p), c.want);
    }
    EXPECT_EQ(entries(), n) << "no temporary file left behind";
}

TEST_F(WriteFileAtomic, SymbolicLinksAreWrittenThrough) {
    fs::create_directories(root + "/dotfiles");
    fs::create_directories(root + "/cfg");
    writeFileAtomic(root + "/dotfiles/real.json", "old");
    ASSERT_EQ(::chmod((root + "/dotfiles/real.json").c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string link, linkTarget;  // linkTarget as stored in the link
        std::string written;           // where the content must land
    };
    // The order matters: the third link points at a.json, which the first row creates. The first
    // three rows all end at the same real.json.
    const Case cases[] = {
        {"relative link", root + "/cfg/a.json", "../dotfiles/real.json", root + "/dotfiles/real.json"},
        {"absolute link", root + "/cfg/b.json", root + "/dotfiles/real.json", root + "/dotfiles/real.json"},
        {"link to a link", root + "/cfg/c.json", "a.json", root + "/dotfiles/real.json"},
        {"dangling link makes its target", root + "/cfg/d.json", "../dotfiles/new.json", root + "/dotfiles/new.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_symlink(c.linkTarget, c.link);
        // The text differs in each row, so content left by an earlier row cannot pass for this
        // one's.
        const std::string text = std::string("via ") + c.what;
        writeFileAtomic(c.link, text);
        EXPECT_TRUE(fs::is_symlink(c.link));
        EXPECT_EQ(fs::read_symlink(c.link).string(), c.linkTarget);
        EXPECT_EQ(readFile(c.written), text);
        // Not normalised: ".." after a link means the link's parent, as for the kernel.
        EXPECT_TRUE(fs::equivalent(resolveLinks(c.link), c.written)) << resolveLinks(c.link);
        EXPECT_FALSE(fs::is_symlink(resolveLinks(c.link)));
    }
    EXPECT_EQ(modeOf(root + "/dotfiles/real.json"), 0600u) << "the target keeps its mode";
    EXPECT_EQ(modeOf(root + "/dotfiles/new.json"), 0644u);

    // A link may name something that does not exist yet, which is how the two can point at each
    // other.
    fs::create_symlink("loop2", root + "/cfg/loop1");
    fs::create_symlink("loop1", root + "/cfg/loop2");
    try {
        writeFileAtomic(root + "/cfg/loop1", "x");
        ADD_FAILURE() << "a link loop was written";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("loop1"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_symlink(root + "/cfg/loop1"));
}

} // namespace
