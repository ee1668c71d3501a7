/*
 * Decides which handler serves a path and how it is run. The table is built once and kept for the
 * life of the program, and matchRoute hands out pointers into it, so the server can hold a route
 * across asynchronous steps.
 */
#include "web/routes.h"

#include "web/control_handlers.h"
#include "web/library_handlers.h"
#include "web/playlist_handlers.h"
#include "web/qr_handler.h"
#include "web/upload.h"

namespace velmo::web {

const std::vector<Route>& routeTable() {
    // Order plays no part, since matchRoute compares pattern lengths. A Stream row leaves handler
    // null and sets stream, and the Events row has neither, so look at the kind before calling
    // either.
    static const std::vector<Route> table = {
        {"/", RouteKind::Quick, handleUI},
        {"/status", RouteKind::Quick, handleStatus},
        {"/events", RouteKind::Events},
        {"/art", RouteKind::Pool, handleArt},
        {"/browse", RouteKind::Pool, handleBrowse},
        {"/musicpaths", RouteKind::Quick, handleMusicPaths},
        {"/play", RouteKind::Quick, handlePlay},
        {"/pause", RouteKind::Quick, handlePause},
        {"/next", RouteKind::Quick, handleNext},
        {"/previous", RouteKind::Quick, handlePrevious},
        {"/seek", RouteKind::Quick, handleSeek},
        {"/playat/", RouteKind::Quick, handlePlayAt},
        {"/qr.png", RouteKind::Pool, handleQR},
        {"/upload", RouteKind::Stream, nullptr, handleUpload},
        {"/queue/addfile", RouteKind::Stream, nullptr, handleQueueAddFile},
        {"/playlists", RouteKind::Pool, handlePlaylists},
        {"/playlists/", RouteKind::Pool, handlePlaylistFile},
        {"/queue/clear", RouteKind::Quick, handleQueueClear},
        // A folder is walked on a job of its own; the handler only starts it.
        {"/queue/add", RouteKind::Quick, handleQueueAdd},
        {"/queue/move", RouteKind::Quick, handleQueueMove},
        {"/queue/", RouteKind::Quick, handleQueueDelete},
        {"/lyrics", RouteKind::Pool, handleLyrics},
        {"/albums/tracks", RouteKind::Pool, handleAlbumsTracks},
        {"/albums/queue", RouteKind::Pool, handleAlbumsQueue},
        {"/albums", RouteKind::Pool, handleAlbums},
    };
    return table;
}

// Scans all rows: "/queue/addfile" also matches "/queue/" and "/", but its own 14 characters win,
// while "/queue/5" falls to "/queue/". Null comes back only for a path that doesn't begin with
// "/".
const Route* matchRoute(std::string_view path) {
    const Route* best = nullptr;
    for (const Route& r : routeTable()) {
        const bool prefix = r.pattern.back() == '/';
        const bool hit = prefix ? path.substr(0, r.pattern.size()) == r.pattern : path == r.pattern;
        if (hit && (!best || r.pattern.size() > best->pattern.size())) best = &r;
    }
    return best;
}

} // namespace velmo::web
