#pragma once
// File helpers shared by everything that writes user data.
#include <string>
#include <string_view>

namespace velmo {

// Creates dir and its missing parents with the given mode. Throws velmo::Error.
void makeDirs(const std::string& dir, unsigned mode = 0755);

// Writes data to path through a temporary file in the same folder that is
// flushed and renamed over the old file, so a crash, a power cut or a full
// disk leaves either the old content or the new, never a truncated file.
// Throws velmo::Error.
void writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644);

// Whole file into a string. Throws NotFoundError when it does not exist,
// velmo::Error otherwise.
std::string readFile(const std::string& path);

bool fileExists(const std::string& path);

} // namespace velmo
