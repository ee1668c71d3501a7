#include "core/files.h"

#include "core/error.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo {

static std::string errnoText(int e) { return std::strerror(e); }

void makeDirs(const std::string& dir, unsigned mode) {
    if (dir.empty()) return;
    std::string cur;
    size_t i = 0;
    while (i <= dir.size()) {
        size_t j = dir.find('/', i);
        if (j == std::string::npos) j = dir.size();
        cur = dir.substr(0, j);
        i = j + 1;
        if (cur.empty()) continue;
        if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
            throw Error("mkdir " + cur + ": " + errnoText(errno));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) throw Error("mkdir " + dir + ": " + errnoText(errno));
    if (!S_ISDIR(st.st_mode)) throw Error("mkdir " + dir + ": not a directory");
}

void writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmpl = dir + "/." + base + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw Error("open " + path + ": " + errnoText(errno));
    auto fail = [&](const std::string& what, int e) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        throw Error(what + " " + path + ": " + errnoText(e));
    };
    if (::fchmod(fd, mode) != 0) fail("chmod", errno);
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            fail("write", errno);
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    if (::fsync(fd) != 0) fail("sync", errno);
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmpl.c_str());
        throw Error("close " + path + ": " + errnoText(e));
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmpl.c_str());
        throw Error("rename " + path + ": " + errnoText(e));
    }
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

UniqueFd openRegularFile(const std::string& path, struct stat* st) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        int e = errno;
        std::string msg = "open " + path + ": " + errnoText(e);
        if (e == ENOENT) throw NotFoundError(msg);
        throw Error(msg);
    }
    struct stat own {};
    if (!st) st = &own;
    if (::fstat(fd.get(), st) != 0) throw Error("stat " + path + ": " + errnoText(errno));
    if (!S_ISREG(st->st_mode)) throw Error("open " + path + ": not a regular file");
    // Regular files ignore O_NONBLOCK today; cleared all the same so that
    // reads keep their ordinary blocking meaning everywhere.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw Error("open " + path + ": " + errnoText(errno));
    return fd;
}

std::string readAll(int fd, const std::string& path, size_t limit) {
    std::string out;
    char buf[65536];
    while (out.size() <= limit) {
        // One byte past the limit is enough to tell the caller it was passed.
        const size_t room = limit - out.size();
        const size_t want = room >= sizeof buf ? sizeof buf : room + 1;
        ssize_t r = ::read(fd, buf, want);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw Error("read " + path + ": " + errnoText(errno));
        }
        if (r == 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

std::string readFile(const std::string& path) {
    UniqueFd fd = openRegularFile(path);
    return readAll(fd.get(), path);
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace velmo
