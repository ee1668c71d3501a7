#pragma once
// The session files that let the queue survive a restart, and the M3U
// playlist format shared with saved playlists.
#include "core/settings.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo::queue {

// configDir/"session.m3u": every path followed by "\n". Best effort: false
// when it could not be written.
bool saveSession(const std::vector<std::string>& paths);
// Its two halves: the text ("\n" alone for no paths) into out, replacing
// what it held, and the write.
void sessionText(const std::vector<std::string>& paths, std::string& out);
bool writeSessionText(const std::string& text);
// configDir/"session_pos.json": {"current":N,"positionMs":N}. Best effort;
// the folder is not created here.
void writeSessionPos(int current, int64_t positionMs);
// (current, positionMs); (0, 0) when missing or unreadable.
std::pair<int, int64_t> loadSessionPos();
// The file's text as loadSessionPos reads it: (0, 0) unless it is an object
// whose "current" is an index from 0 to INT_MAX and whose "positionMs" is
// not negative (keys matched ignoring case, a missing one counts as 0).
std::pair<int, int64_t> parseSessionPos(std::string_view text);

// Every playlist reader keeps these limits, whoever hands it the file.
constexpr size_t kMaxPlaylistBytes = size_t{16} << 20;
constexpr size_t kMaxPlaylistLine = size_t{64} << 10;

// The lines of a playlist text: each trimmed of surrounding white space
// ("\r" included), blank and "#" lines skipped, nothing else done. A line
// longer than kMaxPlaylistLine bytes throws velmo::Error ("line N: longer
// than 64 KiB").
std::vector<std::string> m3uLines(std::string_view text);

// The entries of a playlist file: the file read through openRegularFile (a
// named pipe or a device is refused), at most kMaxPlaylistBytes, its lines
// as m3uLines gives them, relative ones joined to the playlist's folder and
// cleaned. Whether the entries exist is not looked at. Throws velmo::Error
// ("read PATH: ...", NotFoundError when the playlist is missing).
std::vector<std::string> readM3U(const std::string& path);
// The entries exactly as written (relative ones left relative), with the
// same limits and errors as readM3U.
std::vector<std::string> readM3ULines(const std::string& path);

// readM3U less the entries that do not name a regular file: missing files
// are dropped quietly, pipes, devices and folders with a log line. Throws
// like readM3U.
std::vector<std::string> parseM3U(const std::string& path);

// File-name stem of a playlist: ASCII letters, digits, space, '-' and '_'
// kept, then trimmed. Empty means the name is invalid.
std::string safeName(const std::string& name);

// The playlist folder: PlaylistPath, or configDir/"playlists".
std::string playlistDir(const Settings& s);

// Writes "#EXTM3U" and the paths to DIR/STEM.m3u, creating DIR. Throws
// velmo::Error when the file cannot be written.
void writeSavedPlaylist(const std::string& dir, const std::string& stem, const std::vector<std::string>& paths);

} // namespace velmo::queue
