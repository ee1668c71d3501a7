#include "web/confine.h"

#include "control/control.h"
#include "core/settings.h"
#include "core/text.h"
#include "library/library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

namespace velmo::web {

std::string realPathOfFd(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string out(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
    // readlink adds no terminator and cuts a long target silently, so a result that fills the
    // buffer counts as a failure.
    if (n <= 0 || static_cast<size_t>(n) >= out.size()) return {};
    out.resize(static_cast<size_t>(n));
    // Pipes and sockets read back as "pipe:[N]": no path at all.
    if (out.front() != '/') return {};
    return out;
}

std::string resolvedPath(const std::string& path) {
    if (path.empty()) return {};
    std::unique_ptr<char, decltype(&std::free)> r(::realpath(path.c_str(), nullptr), &std::free);
    return r ? std::string(r.get()) : std::string();
}

bool insideAny(const std::string& path, const std::vector<std::string>& folders) {
    for (const auto& f : folders)
        if (library::pathUnderRoot(path, f)) return true;
    return false;
}

std::vector<std::string> servedFolders(control::Control& c) {
    std::vector<std::string> written;
    {
        auto& svc = c.service();
        std::lock_guard<std::mutex> g(svc.mu);
        if (svc.settings) {
            for (const auto& m : svc.settings->MusicPaths) written.push_back(m.Path);
            written.push_back(svc.settings->UploadPath);
        }
    }
    written.push_back(joinPath(cacheDir(), "uploads"));
    std::vector<std::string> out;
    for (const auto& w : written)
        if (std::string real = resolvedPath(w); !real.empty()) out.push_back(std::move(real));
    return out;
}

bool reachesOutside(const std::string& path, const std::vector<std::string>& resolvedFolders) {
    if (path.find('\0') != std::string::npos) return true;
    const std::string real = resolvedPath(path);
    return !real.empty() && !insideAny(real, resolvedFolders);
}

namespace {

// The elements of a relative path ("a/b/c"), in order.
std::vector<std::string> elementsOf(const std::string& rel) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= rel.size()) {
        const size_t slash = rel.find('/', at);
        const size_t end = slash == std::string::npos ? rel.size() : slash;
        if (end > at) out.push_back(rel.substr(at, end - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    return out;
}

// The part of cleaned path p below cleaned base b ("" for b itself), or
// nullopt when p does not lie in b.
std::optional<std::string> below(const std::string& b, const std::string& p) {
    if (!library::pathUnderRoot(p, b)) return std::nullopt;
    if (p.size() == b.size()) return std::string();
    return p.substr(b == "/" ? 1 : b.size() + 1);
}

// A link is followed by hand, and only this many times in one path.
constexpr int kMaxLinkHops = 8;

} // namespace

UniqueFd openBelow(const std::string& base, const std::string& path) {
    const std::string b = cleanPath(base), p = cleanPath(path);
    std::optional<std::string> rest;
    if (p.find('\0') == std::string::npos) rest = below(b, p);
    if (!rest || rest->empty()) {
        errno = EACCES;
        return UniqueFd();
    }
    UniqueFd top(::open(b.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return UniqueFd();
    std::vector<std::string> todo = elementsOf(*rest);
    std::vector<std::string> done;  // the folders entered below b
    UniqueFd dir(::dup(top.get()));
    if (!dir) return UniqueFd();
    int hops = 0;
    size_t i = 0;
    while (i < todo.size()) {
        const std::string& name = todo[i];
        const bool last = i + 1 == todo.size();
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return UniqueFd();
        if (S_ISLNK(st.st_mode)) {
            // Followed only while it leads to another place inside base,
            // read and resolved here, so the kernel never follows it out.
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(dir.get(), name.c_str(), target, sizeof target - 1);
            if (n <= 0 || ++hops > kMaxLinkHops) {
                errno = ELOOP;
                return UniqueFd();
            }
            const std::string t(target, static_cast<size_t>(n));
            std::string here = b;
            for (const auto& d : done) here = joinPath(here, d);
            const std::string dest = cleanPath(t.front() == '/' ? t : joinPath(here, t));
            std::optional<std::string> inside = below(b, dest);
            if (!inside || inside->empty()) {
                errno = EACCES;
                return UniqueFd();
            }
            std::vector<std::string> next = elementsOf(*inside);
            next.insert(next.end(), todo.begin() + static_cast<std::ptrdiff_t>(i) + 1, todo.end());
            todo = std::move(next);
            done.clear();
            i = 0;
            dir.reset(::dup(top.get()));
            if (!dir) return UniqueFd();
            continue;
        }
        if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) {
            errno = EACCES;
            return UniqueFd();
        }
        // O_NONBLOCK: should a pipe be swapped in after the look, its open
        // still returns at once, and the look at the descriptor refuses it.
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
        UniqueFd next(::openat(dir.get(), name.c_str(), flags));
        if (!next) return UniqueFd();
        struct stat opened {};
        if (::fstat(next.get(), &opened) != 0) return UniqueFd();
        if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
            (last ? !S_ISREG(opened.st_mode) : !S_ISDIR(opened.st_mode))) {
            errno = EACCES;
            return UniqueFd();
        }
        if (last) {
            // Reads of a regular file never wait; the flag only guarded the open.
            const int fl = ::fcntl(next.get(), F_GETFL);
            if (fl >= 0) ::fcntl(next.get(), F_SETFL, fl & ~O_NONBLOCK);
            return next;
        }
        done.push_back(name);
        dir = std::move(next);
        ++i;
    }
    errno = EACCES;
    return UniqueFd();
}

} // namespace velmo::web
