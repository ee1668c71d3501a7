#include "app/dbus_methods.h"

#include "app/system_bus_client.h"
#include "control/bluetooth.h"
#include "control/output.h"
#include "control/sonrid.h"
#include "control/status.h"

#include <memory>

namespace velmo::app {

using dbus::Args;
using dbus::Reply;

void registerOutputMethods(dbus::ServiceObject& obj, control::Control& ctl) {
    auto* c = &ctl;
    // The system bus is fixed from start-up on; without one the Bluetooth
    // names fall back to the address and the setters do nothing.
    std::shared_ptr<control::SystemBus> sys;
    if (dbus::Bus* b = obj.system()) sys = systemBusClient(*b);
    // Each of these runs pactl and may wait for BlueZ: they run on the call
    // workers like every method, never on the dispatch thread.
    obj.implement("GetOutputInfo", [sys](const Args&) { return Reply{{control::GetOutputInfo(sys.get())}}; });
    obj.implement("GetBtInfo", [sys](const Args&) { return Reply{{control::GetBtInfo(sys.get())}}; });
    obj.implement("SetBtVolume", noReply([sys](const Args& a) { control::SetBtVolume(sys.get(), a.u16(0)); }));
    obj.implement("BtVolumeUp", noReply([sys](const Args&) { control::BtVolumeUp(sys.get()); }));
    obj.implement("BtVolumeDown", noReply([sys](const Args&) { control::BtVolumeDown(sys.get()); }));
    obj.implement("GetStatus", [c](const Args&) { return Reply{{control::GetStatus(c->service())}}; });
    obj.implement("GetSonridTracks", [](const Args&) { return Reply{{control::GetSonridTracks()}}; });
    obj.implement("AddSonridTrack", noReply([c](const Args& a) {
                      control::AddSonridTrack(*c, a.str(0), a.str(1), a.str(2), a.str(3), a.i32(4), a.i32(5));
                  }));
}

} // namespace velmo::app
