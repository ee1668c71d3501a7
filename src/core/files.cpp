#include "core/files.h"

#include "core/error.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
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

std::string resolveLinks(const std::string& path) {
    std::string p = path;
    // The kernel's own bound on links followed in one lookup.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            if (errno == ENOENT) return p;  // written there as a new file
            throw Error("stat " + p + ": " + errnoText(errno));
        }
        if (!S_ISLNK(st.st_mode)) return p;
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
        for (;;) {
            const ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
            if (n < 0) throw Error("readlink " + p + ": " + errnoText(errno));
            if (static_cast<size_t>(n) < target.size()) {
                target.resize(static_cast<size_t>(n));
                break;
            }
            target.resize(target.size() * 2);  // the link changed under us
        }
        if (target.empty()) throw Error("readlink " + p + ": empty link");
        if (target[0] != '/') {
            const size_t slash = p.rfind('/');
            target = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + target;
        }
        p = std::move(target);
    }
    throw Error("open " + path + ": " + errnoText(ELOOP));
}

namespace {

// A fresh file next to the one it will replace, made by an ordinary create so
// that the umask (and a default ACL of the folder) shape its permissions.
UniqueFd createTemporary(const std::string& path, const std::string& dir, const std::string& base, unsigned mode,
                         std::string& name) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 rng{std::random_device{}() ^
                                     static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&name))};
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t r = rng();
        std::string suffix(8, 'x');
        for (char& c : suffix) {
            c = letters[r % (sizeof letters - 1)];
            r /= sizeof letters - 1;
        }
        name = dir + "/." + base + ".tmp-" + suffix;
        UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
        if (fd) return fd;
        if (errno != EEXIST) break;
    }
    throw Error("open " + path + ": " + errnoText(errno));
}

} // namespace

void writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
    // A symbolic link is the user's choice of where the file lives: the
    // content goes to its target and the link stays.
    const std::string real = resolveLinks(path);
    size_t slash = real.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "" : real.substr(0, slash);
    std::string base = slash == std::string::npos ? real : real.substr(slash + 1);
    struct stat old {};
    const bool replacing = ::stat(real.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    std::string tmp;
    UniqueFd fd = createTemporary(path, dir, base, mode, tmp);
    auto fail = [&](const std::string& what, int e) {
        fd.reset();
        ::unlink(tmp.c_str());
        throw Error(what + " " + path + ": " + errnoText(e));
    };
    if (replacing) {
        // Replacing keeps what the user gave the old file, as a write in
        // place would; owner and group only where we may set them.
        if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
            ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
            // Not ours to give away: the file stays ours, as a new one would.
        }
        if (::fchmod(fd.get(), old.st_mode & 07777) != 0) fail("chmod", errno);
    }
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t w = ::write(fd.get(), p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            fail("write", errno);
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    if (::fsync(fd.get()) != 0) fail("sync", errno);
    if (::close(fd.release()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        throw Error("close " + path + ": " + errnoText(e));
    }
    if (::rename(tmp.c_str(), real.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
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
        throw Error(msg, e);
    }
    struct stat own {};
    if (!st) st = &own;
    if (::fstat(fd.get(), st) != 0) {
        const int e = errno;
        throw Error("stat " + path + ": " + errnoText(e), e);
    }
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
            const int e = errno;
            if (e == EINTR) continue;
            throw Error("read " + path + ": " + errnoText(e), e);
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
