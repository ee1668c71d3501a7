/*
 * Maps a request path to the handler that answers it, and judges whether a Host header may be
 * served at all. The server calls hostAllowed first and matchRoute after it, then uses the route's
 * kind to decide where the handler runs. The table is built on first use and never changes, so a
 * route stays valid while a request body is still being read.
 */
#include "web/routes.h"

#include "web/control_handlers.h"
#include "web/library_handlers.h"
#include "web/playlist_handlers.h"
#include "web/qr_handler.h"
#include "web/queue_add.h"
#include "web/upload.h"

#include <arpa/inet.h>

#include <cctype>
#include <string>

namespace velmo::web {

const std::vector<Route>& routeTable() {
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
        // A folder is walked on a job of its own; the handler only starts it,
        // once the path is resolved against the served folders (which may
        // touch a slow disk: not on the I/O thread).
        {"/queue/add", RouteKind::Pool, handleQueueAddServed},
        {"/queue/move", RouteKind::Quick, handleQueueMove},
        {"/queue/", RouteKind::Quick, handleQueueDelete},
        {"/lyrics", RouteKind::Pool, handleLyrics},
        {"/albums/tracks", RouteKind::Pool, handleAlbumsTracks},
        {"/albums/queue", RouteKind::Pool, handleAlbumsQueue},
        {"/albums", RouteKind::Pool, handleAlbums},
    };
    return table;
}

const Route* matchRoute(std::string_view path) {
    const Route* best = nullptr;
    for (const Route& r : routeTable()) {
        // Reads the last character, so a pattern must not be empty.
        const bool prefix = r.pattern.back() == '/';
        // substr clamps to the path's length, so a path shorter than the pattern compares unequal
        // instead of throwing.
        const bool hit = prefix ? path.substr(0, r.pattern.size()) == r.pattern : path == r.pattern;
        // Length decides, not table order: "/queue/add" (10) beats "/queue/" (7), while "/queue/3"
        // falls to the latter.
        if (hit && (!best || r.pattern.size() > best->pattern.size())) best = &r;
    }
    return best;
}

namespace {

// "Velmo.Local." becomes "velmo.local"; a name made only of dots becomes empty.
std::string lowerName(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

bool endsWith(std::string_view s, std::string_view tail) {
    // The strict size test demands something before the tail, so ".local" alone does not match.
    return s.size() > tail.size() && s.substr(s.size() - tail.size()) == tail;
}

} // namespace

bool hostAllowed(std::string_view host, std::string_view ownName) {
    if (host.empty()) return true;
    std::string_view name = host;
    if (name.front() == '[') {
        const size_t close = name.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view rest = name.substr(close + 1);
        // Only a port may follow the bracket: "[::1]:8080" passes, "[::1]x" does not.
        if (!rest.empty() && rest.front() != ':') return false;
        const std::string literal(name.substr(1, close - 1));
        in6_addr a6{};
        return inet_pton(AF_INET6, literal.c_str(), &a6) == 1;
    }
    // An unbracketed "::1" is cut to ":" here, which the character check below refuses.
    if (const size_t colon = name.rfind(':'); colon != std::string_view::npos) name = name.substr(0, colon);
    const std::string n = lowerName(name);
    if (n.empty()) return false;
    for (char c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
    in_addr a4{};
    if (inet_pton(AF_INET, n.c_str(), &a4) == 1) return true;
    // Comes after the character check, so a dotless name holds only letters, digits, "-" and "_".
    if (n.find('.') == std::string::npos) return true;
    if (n == "localhost" || endsWith(n, ".localhost") || endsWith(n, ".local")) return true;
    const std::string own = lowerName(ownName);
    // Matters for a dotted own name such as "box.lan"; without the empty check, a failed name
    // lookup would let ".local" match.
    return !own.empty() && (n == own || n == own + ".local");
}

} // namespace velmo::web
