/*
 * Connects the album, track, envelope and rescan calls of the bus object to the control layer.
 * Each handler picks its arguments by position and type, then either wraps the result as one
 * out-argument or goes through noReply for an empty answer.
 */
#include "app/dbus_methods.h"

#include "control/library_ops.h"

namespace velmo::app {

using dbus::Args;
using dbus::Reply;

void registerLibraryMethods(dbus::ServiceObject& obj, control::Control& ctl) {
    // The handlers run long after this function returns, so they copy the pointer; the control
    // object must outlive them.
    auto* c = &ctl;
    obj.implement("GetAlbums", [](const Args&) { return Reply{{control::GetAlbums()}}; });
    obj.implement("GetAlbumTracks",
                  [](const Args& a) { return Reply{{control::GetAlbumTracks(a.str(0), a.str(1))}}; });
    obj.implement("PlayAlbumAt",
                  noReply([c](const Args& a) { control::PlayAlbumAt(*c, a.str(0), a.str(1), a.i32(2)); }));
    obj.implement("AddAlbumTracks", noReply([c](const Args& a) { control::AddAlbumTracks(*c, a.str(0), a.str(1)); }));
    obj.implement("SetTrackHidden", noReply([](const Args& a) { control::SetTrackHidden(a.str(0), a.i32(1)); }));
    // The front end passes the key first here, unlike the other album methods.
    obj.implement("SetAlbumHidden",
                  noReply([](const Args& a) { control::SetAlbumHidden(a.str(0), a.str(1), a.i32(2)); }));
    obj.implement("GetEnvelope", [](const Args& a) { return Reply{{control::GetEnvelope(a.str(0))}}; });
    // Takes the control object, unlike RescanAlbumTags below, which works from its two strings
    // alone.
    obj.implement("RescanTrack", noReply([c](const Args& a) { control::RescanTrack(*c, a.str(0)); }));
    obj.implement("RescanAlbumTags", noReply([](const Args& a) { control::RescanAlbumTags(a.str(0), a.str(1)); }));
}

} // namespace velmo::app
