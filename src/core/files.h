#pragma once
// File helpers shared by everything that writes user data.
#include <cstddef>
#include <string>
#include <string_view>

struct stat;

namespace velmo {

// An owned file descriptor, closed when the owner goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Opens a user-named file for reading. The open itself never waits (a named
// pipe without a writer or a device would otherwise hang whoever opens it),
// and anything but a regular file is refused: "open PATH: not a regular
// file". Reads on the descriptor block as usual. st, when given, receives the
// file's status. Throws NotFoundError ("open PATH: No such file or
// directory") when it does not exist, velmo::Error otherwise.
UniqueFd openRegularFile(const std::string& path, struct stat* st = nullptr);

// Reads fd to its end, or until more than limit bytes are in (the caller
// then sees a longer result than it allowed). path names the file in errors.
// Throws velmo::Error.
std::string readAll(int fd, const std::string& path, size_t limit = static_cast<size_t>(-1));

// Creates dir and its missing parents with the given mode. Throws velmo::Error.
void makeDirs(const std::string& dir, unsigned mode = 0755);

// Writes data to path through a temporary file in the same folder that is
// flushed and renamed over the old file, so a crash, a power cut or a full
// disk leaves either the old content or the new, never a truncated file.
// A new file gets mode as an ordinary create gives it (less the umask); a
// replaced one keeps its permissions. When path is a symbolic link, its
// target is written and the link stays. Throws velmo::Error.
void writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644);

// The file path names once every symbolic link on its last element is
// followed (relative targets against the link's folder); path itself when it
// is no link or does not exist. Throws velmo::Error (a loop, an unreadable link).
std::string resolveLinks(const std::string& path);

// Whole regular file into a string (opened with openRegularFile). Throws
// NotFoundError when it does not exist, velmo::Error otherwise.
std::string readFile(const std::string& path);

bool fileExists(const std::string& path);

} // namespace velmo
