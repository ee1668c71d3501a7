#pragma once
// Keeping requests for files inside the folders they may read. A path from
// a browser can climb out with "..", and a symbolic link inside an allowed
// folder can point anywhere; so the check is made on the real path of the
// descriptor that was actually opened, never on the text of the request,
// and a link swapped in between cannot slip past it.
#include "core/files.h"

#include <string>
#include <vector>

namespace velmo::control {
class Control;
}

namespace velmo::web {

// The real path of an open descriptor ("" when the system will not tell).
std::string realPathOfFd(int fd);

// The path with every link, "." and ".." resolved; "" when it does not exist.
std::string resolvedPath(const std::string& path);

// True when path is one of the folders or lies below one, on whole path
// elements ("/m" holds "/m/a" but not "/music2").
bool insideAny(const std::string& path, const std::vector<std::string>& folders);

// The folders a client of the web remote may have queued from: the music
// roots, the folder uploads are kept in and the temporary uploads folder,
// each resolved (a folder that does not exist is left out).
std::vector<std::string> servedFolders(control::Control& c);

// True when path names a file or folder that exists and, once every link
// is followed, lies outside all of the resolved folders: a client naming it
// would reach what the remote does not serve. A path naming nothing reaches
// nothing (the queue drops it as missing). A relative path is taken from
// the working folder, as opening it would; a NUL always counts as outside,
// since what would be opened is not what was named.
bool reachesOutside(const std::string& path, const std::vector<std::string>& resolvedFolders);

// Opens the regular file named by path, which must lie below the folder
// `base` (compared as written, after "." and ".." are resolved). The part
// below base is walked element by element with openat and O_NOFOLLOW, and
// every element is looked at before it is opened, so a named pipe or a
// device is never opened. A link is never followed by the system: it is
// read, and followed by hand only when it leads to another place inside
// base (at most 8 of them). Returns an empty descriptor (errno set) when
// path is outside base, a link leads out, an element is missing or not a
// folder, or the file is not a regular one.
UniqueFd openBelow(const std::string& base, const std::string& path);

} // namespace velmo::web
