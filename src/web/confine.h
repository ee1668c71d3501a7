#pragma once
// Keeping requests for files inside the folders they may read. A path from
// a browser can climb out with "..", and a symbolic link inside an allowed
// folder can point anywhere; so the check is made on the real path of the
// descriptor that was actually opened, never on the text of the request,
// and a link swapped in between cannot slip past it.
#include <string>
#include <vector>

namespace velmo::web {

// The real path of an open descriptor ("" when the system will not tell).
std::string realPathOfFd(int fd);

// The path with every link, "." and ".." resolved; "" when it does not exist.
std::string resolvedPath(const std::string& path);

// True when path is one of the folders or lies below one, on whole path
// elements ("/m" holds "/m/a" but not "/music2").
bool insideAny(const std::string& path, const std::vector<std::string>& folders);

} // namespace velmo::web
