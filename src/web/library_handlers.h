#pragma once
// The web remote's read-only library views: the music roots, the folder
// browser, cover art, lyrics, the album list and an album's tracks; plus
// queueing a whole album. Each handler may block on the library database or
// the disk, so the server runs them on the job pool.
#include "web/http.h"

namespace velmo::web {

// GET /musicpaths: the MusicPaths setting as [{"path","type","label"}]
// ("[]" when there is none).
Response handleMusicPaths(control::Control& c, const Request& req);
// GET /browse?path=P: one folder inside the music roots, [{"name","path",
// "isDir"}], ".." first below a root.
Response handleBrowse(control::Control& c, const Request& req);
// GET /art?path=P: a picture from the art cache.
Response handleArt(control::Control& c, const Request& req);
// GET /lyrics[?path=P]: the stored lyrics of a track, or of the current one.
Response handleLyrics(control::Control& c, const Request& req);
// GET /albums: the visible albums of the library.
Response handleAlbums(control::Control& c, const Request& req);
// GET /albums/tracks?artist=A&album=B: one album's visible tracks.
Response handleAlbumsTracks(control::Control& c, const Request& req);
// POST /albums/queue {"artist","album"}: appends the album's tracks.
Response handleAlbumsQueue(control::Control& c, const Request& req);

} // namespace velmo::web
