// A stand-in for BlueZ on a private bus: owns "org.bluez", serves an object
// manager at "/" and, for one device, the objects and interfaces the
// daemon uses, the way BlueZ lays them out:
//
//   /org/bluez/hci0                      org.bluez.Adapter1
//   /org/bluez/hci0/dev_AA_..            org.bluez.Device1 (Name),
//                                        org.bluez.MediaControl1 (VolumeUp, VolumeDown)
//   /org/bluez/hci0/dev_AA_../player0    org.bluez.MediaPlayer1 (no transport)
//   /org/bluez/hci0/dev_AA_../sep1/fd0   org.bluez.MediaTransport1 (Volume q, writable 0-127)
//
// plus a second device with a transport of its own, which must never be
// taken for the first one's. Every method call that reaches it is appended
// to the log file before it is answered, one line each:
//   CALL PATH IFACE.MEMBER [ARG ...]
//
// Usage: bluez_standin --bus ADDRESS --log FILE --device AA:BB:CC:DD:EE:FF
//          [--name NAME] (no Name property without it)
//          [--volume N] (no Volume property without it)
//          [--no-transport] [--no-media-control]
//          [--stall MEMBER] (stops answering anything once MEMBER is called)
// Prints "ready" once the name is owned; ends when the bus goes or on SIGTERM.
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Options {
    std::string bus, log, device, name, stall;
    bool hasName = false, hasVolume = false, transport = true, mediaControl = true;
    uint16_t volume = 0;
};

Options opt;
FILE* logFile = nullptr;

std::string devicePath(const std::string& mac) {
    std::string p = "/org/bluez/hci0/dev_" + mac;
    for (char& c : p)
        if (c == ':') c = '_';
    return p;
}

// Arguments of the calls the daemon makes, as text.
std::string describeArgs(sd_bus_message* m) {
    std::string out;
    for (;;) {
        char type = 0;
        const char* contents = nullptr;
        if (sd_bus_message_peek_type(m, &type, &contents) <= 0) break;
        if (type == 's') {
            const char* s = nullptr;
            sd_bus_message_read_basic(m, 's', &s);
            out += std::string(" ") + s;
        } else if (type == 'v' && contents && std::strcmp(contents, "q") == 0) {
            uint16_t q = 0;
            sd_bus_message_read(m, "v", "q", &q);
            out += " q:" + std::to_string(q);
        } else if (type == 'v') {
            out += std::string(" v:") + (contents ? contents : "?");
            sd_bus_message_skip(m, "v");
        } else {
            out += std::string(" ") + type;
            sd_bus_message_skip(m, nullptr);
        }
    }
    sd_bus_message_rewind(m, 1);
    return out;
}

int filter(sd_bus_message* m, void*, sd_bus_error*) {
    if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return 0;
    const char* path = sd_bus_message_get_path(m);
    const char* iface = sd_bus_message_get_interface(m);
    const char* member = sd_bus_message_get_member(m);
    std::fprintf(logFile, "CALL %s %s.%s%s\n", path ? path : "-", iface ? iface : "-", member ? member : "-",
                 describeArgs(m).c_str());
    std::fflush(logFile);
    if (!opt.stall.empty() && member && opt.stall == member) {
        // A BlueZ that hangs: nothing is answered any more.
        for (;;) ::pause();  // until the test ends the process
    }
    return 0;
}

int getName(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", static_cast<std::string*>(userdata)->c_str());
}

struct Transport {
    std::string device;
    uint16_t volume = 0;
};

int getDevice(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "o", static_cast<Transport*>(userdata)->device.c_str());
}

int getVolume(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "q", static_cast<Transport*>(userdata)->volume);
}

// BlueZ takes 0 to 127 and refuses the rest.
int setVolume(sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void* userdata,
              sd_bus_error* err) {
    uint16_t v = 0;
    int r = sd_bus_message_read(value, "q", &v);
    if (r < 0) return r;
    if (v > 127) return sd_bus_error_set(err, "org.bluez.Error.InvalidArguments", "Invalid arguments in method call");
    static_cast<Transport*>(userdata)->volume = v;
    return 0;
}

int replyEmpty(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, nullptr); }

void fail(const char* what, int r) {
    std::fprintf(stderr, "bluez_standin: %s: %s\n", what, std::strerror(-r));
    std::exit(1);
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "bluez_standin: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--bus")
            opt.bus = next();
        else if (a == "--log")
            opt.log = next();
        else if (a == "--device")
            opt.device = next();
        else if (a == "--name")
            opt.name = next(), opt.hasName = true;
        else if (a == "--volume")
            opt.volume = static_cast<uint16_t>(std::atoi(next().c_str())), opt.hasVolume = true;
        else if (a == "--no-transport")
            opt.transport = false;
        else if (a == "--no-media-control")
            opt.mediaControl = false;
        else if (a == "--stall")
            opt.stall = next();
        else {
            std::fprintf(stderr, "bluez_standin: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (opt.bus.empty() || opt.log.empty() || opt.device.empty()) {
        std::fprintf(stderr, "bluez_standin: --bus, --log and --device are needed\n");
        return 2;
    }
    logFile = std::fopen(opt.log.c_str(), "a");
    if (!logFile) {
        std::perror("bluez_standin: log");
        return 1;
    }

    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, opt.bus.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    if (r < 0) fail("connect", r);
    if ((r = sd_bus_add_filter(bus, nullptr, filter, nullptr)) < 0) fail("filter", r);
    if ((r = sd_bus_add_object_manager(bus, nullptr, "/")) < 0) fail("object manager", r);

    static std::string dev, transportPath, player, otherDev, otherTransportPath;
    dev = devicePath(opt.device);
    transportPath = dev + "/sep1/fd0";
    player = dev + "/player0";
    otherDev = devicePath("AA:BB:CC:DD:EE:FF");
    otherTransportPath = otherDev + "/sep1/fd0";
    static std::string otherName = "Other Device";
    static Transport transport{dev, opt.volume}, otherTransport{otherDev, 99};

    static const sd_bus_vtable adapter[] = {SD_BUS_VTABLE_START(0), SD_BUS_VTABLE_END};
    static const sd_bus_vtable deviceNamed[] = {SD_BUS_VTABLE_START(0),
                                                SD_BUS_PROPERTY("Name", "s", getName, 0, SD_BUS_VTABLE_PROPERTY_CONST),
                                                SD_BUS_VTABLE_END};
    static const sd_bus_vtable deviceUnnamed[] = {SD_BUS_VTABLE_START(0), SD_BUS_VTABLE_END};
    static const sd_bus_vtable mediaControl[] = {SD_BUS_VTABLE_START(0),
                                                 SD_BUS_METHOD("VolumeUp", "", "", replyEmpty, 0),
                                                 SD_BUS_METHOD("VolumeDown", "", "", replyEmpty, 0), SD_BUS_VTABLE_END};
    static const sd_bus_vtable mediaPlayer[] = {SD_BUS_VTABLE_START(0), SD_BUS_VTABLE_END};
    static const sd_bus_vtable transportWithVolume[] = {
        SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("Device", "o", getDevice, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_WRITABLE_PROPERTY("Volume", "q", getVolume, setVolume, 0, 0), SD_BUS_VTABLE_END};
    static const sd_bus_vtable transportPlain[] = {
        SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("Device", "o", getDevice, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_VTABLE_END};

    auto add = [&](const std::string& path, const char* iface, const sd_bus_vtable* table, void* data) {
        int rr = sd_bus_add_object_vtable(bus, nullptr, path.c_str(), iface, table, data);
        if (rr < 0) fail(iface, rr);
    };
    add("/org/bluez/hci0", "org.bluez.Adapter1", adapter, nullptr);
    add(dev, "org.bluez.Device1", opt.hasName ? deviceNamed : deviceUnnamed, &opt.name);
    if (opt.mediaControl) add(dev, "org.bluez.MediaControl1", mediaControl, nullptr);
    add(player, "org.bluez.MediaPlayer1", mediaPlayer, nullptr);
    if (opt.transport)
        add(transportPath, "org.bluez.MediaTransport1", opt.hasVolume ? transportWithVolume : transportPlain,
            &transport);
    add(otherDev, "org.bluez.Device1", deviceNamed, &otherName);
    add(otherTransportPath, "org.bluez.MediaTransport1", transportWithVolume, &otherTransport);

    if ((r = sd_bus_request_name(bus, "org.bluez", 0)) < 0) fail("request name", r);
    std::printf("ready\n");
    std::fflush(stdout);

    for (;;) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        if (r > 0) continue;
        if (sd_bus_wait(bus, UINT64_MAX) < 0) break;
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}
