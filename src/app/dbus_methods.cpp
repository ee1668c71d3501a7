/*
 * Fills the bus object with its method handlers. Every listed method but one first gets a
 * placeholder that throws, then the real handlers are registered under the same names, here and in
 * the library and output groups called at the end. Handlers share nothing but the control object,
 * and a throw from one becomes the error reply to its caller.
 */
#include "app/dbus_methods.h"

#include "control/playlists.h"
#include "control/settings_ops.h"
#include "core/error.h"

namespace velmo::app {

using dbus::Args;
using dbus::Reply;

void registerDbusMethods(dbus::ServiceObject& obj, control::Control& ctl) {
    // Handlers capture this pointer by value because they outlive the call; a reference to the
    // local variable would dangle once registration returns.
    auto* c = &ctl;
    // Every listed method answers: those this version does not have yet say
    // so plainly. Only SetVolumeBoost, listed for old front ends, is unknown.
    for (const auto& iface : dbus::velmoObject().interfaces) {
        // Other interfaces on the object get no placeholders, since the handlers here belong to
        // this one alone.
        if (iface.name != dbus::kInterface) continue;
        for (const auto& m : iface.methods) {
            // Each placeholder keeps its own copy of the name, because the message is put together
            // only when a call arrives.
            const std::string name = m.name;
            if (name == "SetVolumeBoost") continue;
            // This loop has to run before the real registrations below; run after them, it would
            // register a throwing handler under names that already work.
            obj.implement(name, [name](const Args&) -> Reply { throw Error(name + ": not available yet"); });
        }
    }
    // Answered on the dispatch thread: a client polling for readiness never
    // waits behind slow calls.
    obj.implementInline("IsReady", [c](const Args&) { return Reply{{c->IsReady()}}; });
    obj.implement("RequestState", noReply([c](const Args&) { c->RequestState(); }));
    // The reply goes out before the process is asked to end, so the caller
    // always hears back.
    obj.implement("Shutdown", [c](const Args&) {
        // Saving comes first: if it throws, the caller gets an error and afterSent is never set,
        // so the process is not asked to end.
        c->saveSessionPosition();
        Reply r;
        r.afterSent = [c] { c->requestShutdown(); };
        return r;
    });
    obj.implement("PlayPause", noReply([c](const Args&) { c->PlayPause(); }));
    obj.implement("Next", noReply([c](const Args&) { c->Next(); }));
    obj.implement("Previous", noReply([c](const Args&) { c->Previous(); }));
    // Arguments are read by index and type, so each accessor has to agree with the method's listed
    // signature: i32(0) here, str(0) for SetRepeat.
    obj.implement("Seek", noReply([c](const Args& a) { c->Seek(a.i32(0)); }));
    obj.implement("Shuffle", noReply([c](const Args&) { c->Shuffle(); }));
    obj.implement("SetRepeat", noReply([c](const Args& a) { c->SetRepeat(a.str(0)); }));
    obj.implement("ClearOthers", noReply([c](const Args&) { c->ClearOthers(); }));
    obj.implement("ClearAll", noReply([c](const Args&) { c->ClearAll(); }));
    obj.implement("RemoveTrack", noReply([c](const Args& a) { c->RemoveTrack(a.i32(0)); }));
    // Both arguments are 32-bit integers, so swapping them would compile without complaint and
    // move the wrong track.
    obj.implement("MoveTrack", noReply([c](const Args& a) { c->MoveTrack(a.i32(0), a.i32(1)); }));
    obj.implement("AddTrack", noReply([c](const Args& a) { c->AddTrack(a.str(0)); }));
    obj.implement("PlayAt", noReply([c](const Args& a) { c->PlayAt(a.i32(0)); }));
    obj.implement("PlayTrackNext", noReply([c](const Args& a) { c->PlayTrackNext(a.str(0)); }));

    // Settings, equaliser and volumes.
    auto text = [](auto fn) {
        // The counterpart of noReply for methods that answer with a value: the result of fn
        // becomes the single out-argument. fn is copied into the handler, as the local text helper
        // is gone by the time a call comes in.
        return [fn](const Args& a) { return Reply{{fn(a)}}; };
    };
    // From here on the handlers call free functions that take the control object as their first
    // argument, where those above call its own methods.
    obj.implement("GetSettings", text([c](const Args&) { return control::GetSettings(*c); }));
    obj.implement("SetSettings", noReply([c](const Args& a) { control::SetSettings(*c, a.str(0)); }));
    obj.implement("GetEQ", text([c](const Args&) { return control::GetEQ(*c); }));
    obj.implement("SetEQ", noReply([c](const Args& a) { control::SetEQ(*c, a.str(0)); }));
    obj.implement("SetEQEnabled", noReply([c](const Args& a) { control::SetEQEnabled(*c, a.boolean(0)); }));
    obj.implement("GetEQPresets", text([c](const Args&) { return control::GetEQPresets(*c); }));
    obj.implement("SaveEQPreset", noReply([c](const Args& a) { control::SaveEQPreset(*c, a.str(0)); }));
    obj.implement("LoadEQPreset", noReply([c](const Args& a) { control::LoadEQPreset(*c, a.str(0)); }));
    obj.implement("DeleteEQPreset", noReply([c](const Args& a) { control::DeleteEQPreset(*c, a.str(0)); }));
    obj.implement("SetSkipSilence", noReply([c](const Args& a) { control::SetSkipSilence(*c, a.boolean(0)); }));
    obj.implement("GetVolume", text([c](const Args&) { return control::GetVolume(*c); }));
    obj.implement("SetVolume", noReply([c](const Args& a) { control::SetVolume(*c, a.dbl(0)); }));
    obj.implement("GetSystemVolume", text([c](const Args&) { return control::GetSystemVolume(*c); }));
    obj.implement("SetSystemVolume", noReply([c](const Args& a) { control::SetSystemVolume(*c, a.dbl(0)); }));
    obj.implement("GetLocalURL", text([c](const Args&) { return control::GetLocalURL(*c); }));

    // Playlists, music roots and the folder browser.
    obj.implement("GetPlaylists", text([c](const Args&) { return control::GetPlaylists(*c); }));
    obj.implement("LoadPlaylist", noReply([c](const Args& a) { control::LoadPlaylist(*c, a.str(0)); }));
    obj.implement("SavePlaylist", noReply([c](const Args& a) { control::SavePlaylist(*c, a.str(0)); }));
    obj.implement("DeletePlaylist", noReply([c](const Args& a) { control::DeletePlaylist(*c, a.str(0)); }));
    obj.implement("GetMusicPaths", text([c](const Args&) { return control::GetMusicPaths(*c); }));
    obj.implement("Browse", text([c](const Args& a) { return control::Browse(*c, a.str(0)); }));

    // The groups come after the placeholder loop for the same reason as the handlers above.
    // SetGPSVolume is in neither group: it needs the speed-volume controller, so start-up
    // registers it separately once this function has returned.
    registerLibraryMethods(obj, ctl);
    registerOutputMethods(obj, ctl);
}

} // namespace velmo::app
