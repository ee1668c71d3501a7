#pragma once
// The session files that let the queue survive a restart, and the M3U
// playlist format shared with saved playlists.
#include "core/settings.h"

#include <string>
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

// The strict reader: comments and blank lines skipped, relative lines joined
// to the playlist's folder, missing files skipped. Throws velmo::Error.
std::vector<std::string> parseM3U(const std::string& path);

// The lines of a playlist text as the looser readers see them: trimmed,
// blank and "#" lines skipped, nothing else done.
std::vector<std::string> m3uLines(const std::string& text);

// File-name stem of a playlist: ASCII letters, digits, space, '-' and '_'
// kept, then trimmed. Empty means the name is invalid.
std::string safeName(const std::string& name);

// The playlist folder: PlaylistPath, or configDir/"playlists".
std::string playlistDir(const Settings& s);

// Writes "#EXTM3U" and the paths to DIR/STEM.m3u, creating DIR. Throws
// velmo::Error when the file cannot be written.
void writeSavedPlaylist(const std::string& dir, const std::string& stem, const std::vector<std::string>& paths);

} // namespace velmo::queue
