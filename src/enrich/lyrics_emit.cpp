/*
 * Sends one lyrics message for a queue entry, with "[]" standing for no entry, a library that
 * cannot be opened or no stored lyrics, so a listener can clear what it showed before.
 */
#include "enrich/lyrics_emit.h"

#include "core/error.h"
#include "enrich/lyrics.h"
#include "library/library.h"

namespace velmo::enrich {

void emitLyricsForTrack(service::dbusService& svc, const TrackInfo* entry) {
    if (!entry) {
        svc.emitLyrics("[]");
        return;
    }
    library::LibraryPtr db;
    try {
        db = library::openLibrary();
    } catch (const Error&) {
        svc.emitLyrics("[]");
        return;
    }
    auto found = library::libLyricsForTrack(*db, *entry);
    if (!found) {
        svc.emitLyrics("[]");
        return;
    }
    svc.emitLyrics(lyricsJSON(found->Lrc, found->Plain));
}

} // namespace velmo::enrich
