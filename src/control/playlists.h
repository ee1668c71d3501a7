#pragma once
// Saved playlists, the configured music roots and the folder browser.
// Errors are thrown as velmo::Error with the file system's message.
#include "control/control.h"

#include <string>

namespace velmo::control {

// [{"name","file","path"}] of the playlist folder's *.m3u files, in name
// order; "null" when there is none.
std::string GetPlaylists(Control& c);
// Replaces the queue by the playlist safeName(name)+".m3u": the clear and
// the adds go out in order from one job that waits for room, so the queue
// is always replaced, never appended to. Returns at once.
void LoadPlaylist(Control& c, const std::string& name);
// Throws "queue is empty", "invalid name" or the write failure.
void SavePlaylist(Control& c, const std::string& name);
void DeletePlaylist(Control& c, const std::string& name);

// The setting MusicPaths: [{"path","type","label"}], "null" when none.
std::string GetMusicPaths(Control& c);

// The playable entries and sub-folders of one folder, [{"name","path",
// "isDir"}] in name order, hidden entries left out; "null" when there is
// none. An entry whose path is not valid UTF-8 also has "raw", the path's
// bytes query-escaped. Throws when the folder cannot be read.
std::string Browse(Control& c, const std::string& path);

} // namespace velmo::control
