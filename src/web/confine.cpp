/*
 * Resolves an open descriptor or a path to its real path and tests a path against a list of
 * folders; a failed resolution gives an empty string, not an exception.
 */
#include "web/confine.h"

#include "library/library.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <unistd.h>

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

} // namespace velmo::web
