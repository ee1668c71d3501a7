#pragma once
// Saved playlists over the web remote: list and save (/playlists), and
// download, load or delete one file (/playlists/{file}). The folder is the
// one the D-Bus playlist methods use.
#include "web/http.h"

namespace velmo::web {

// GET: [{"name","file"}] of the *.m3u files, null when there is none.
// POST {"name"}: saves the queue as safeName(name) + ".m3u".
Response handlePlaylists(control::Control& c, const Request& req);
// GET: the file as a download. POST: replaces the queue by its entries.
// DELETE: removes it.
Response handlePlaylistFile(control::Control& c, const Request& req);

} // namespace velmo::web
