/*
 * Reads bytes from a file or from memory through one interface, in which read may return less than
 * asked and gives 0 at the end. readFull builds on the virtual read, so it works with either
 * source.
 */
#include "core/byte_source.h"

#include "core/error.h"
#include "core/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo {

// "EOF" means that the end came before the first byte, "unexpected EOF" that it came part-way:
// asking for 8 bytes with 3 left consumes those 3, then throws the latter.
void ByteSource::readFull(void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    size_t got = 0;
    while (got < n) {
        size_t r = read(p + got, n - got);
        if (r == 0) throw Error(got == 0 ? "EOF" : "unexpected EOF");
        got += r;
    }
}

FileSource::FileSource(const std::string& path) : path_(path) {
    // A named pipe or a device is refused before anything waits on it.
    fd_ = openRegularFile(path).release();
}

FileSource::~FileSource() {
    if (fd_ >= 0) ::close(fd_);
}

size_t FileSource::read(void* buf, size_t n) {
    for (;;) {
        ssize_t r = ::read(fd_, buf, n);
        if (r >= 0) {
            pos_ += r;
            return static_cast<size_t>(r);
        }
        // A signal arrived before anything was transferred, so trying again loses no bytes.
        if (errno == EINTR) continue;
        throw Error("read " + path_ + ": " + std::strerror(errno));
    }
}

void FileSource::seek(int64_t offset) {
    if (offset < 0) throw Error("seek " + path_ + ": invalid argument");
    // pos_ follows only after lseek has succeeded, so a failed seek leaves it unchanged.
    if (::lseek(fd_, offset, SEEK_SET) < 0) throw Error("seek " + path_ + ": " + std::strerror(errno));
    pos_ = offset;
}

int64_t FileSource::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return -1;
    return st.st_size;
}

size_t MemorySource::read(void* buf, size_t n) {
    // seek accepts offsets beyond the end; without this test the subtraction below would wrap
    // around.
    if (pos_ >= static_cast<int64_t>(data_.size())) return 0;
    size_t avail = data_.size() - static_cast<size_t>(pos_);
    if (n > avail) n = avail;
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += static_cast<int64_t>(n);
    return n;
}

void MemorySource::seek(int64_t offset) {
    if (offset < 0) throw Error("seek: invalid argument");
    pos_ = offset;
}

} // namespace velmo
