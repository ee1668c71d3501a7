// A stand-in for the Geoclue "Hybris" provider on the session bus, for the
// speed-volume tests:
//
//   geoclue-standin RECORD [--no-reply MEMBER]...
//
// It owns "org.freedesktop.Geoclue.Providers.Hybris", answers AddReference,
// SetOptions and RemoveReference (except the members named with
// --no-reply, which it leaves unanswered), and on the test's request
// (velmo.test.Geoclue.Emit, one argument "av") emits VelocityChanged with the
// variants' contents as its arguments, so a test can send any shape.
//
// A second connection monitors the bus (BecomeMonitor), so RECORD gets, in
// the order the bus handled them:
//   ready                                 once the name is owned and the monitor runs
//   call SENDER MEMBER [KEY=TYPE:VALUE]...  each Geoclue call (SetOptions with its map)
//   bus SENDER AddMatch|RemoveMatch RULE  match rules that mention Geoclue
//   gone SENDER                           a sender of the lines above left the bus
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <set>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* kName = "org.freedesktop.Geoclue.Providers.Hybris";
constexpr const char* kPath = "/org/freedesktop/Geoclue/Providers/Hybris";
constexpr const char* kGeoclue = "org.freedesktop.Geoclue";
constexpr const char* kTestIface = "velmo.test.Geoclue";

FILE* record = nullptr;
std::set<std::string> noReply;
std::set<std::string> senders;
bool owned = false, monitoring = false, readySaid = false;

[[noreturn]] void die(const char* what, int r) {
    std::fprintf(stderr, "geoclue-standin: %s: %s\n", what, std::strerror(r < 0 ? -r : r));
    std::exit(1);
}

void line(const std::string& text) {
    std::fprintf(record, "%s\n", text.c_str());
    std::fflush(record);
}

void maybeReady() {
    if (owned && monitoring && !readySaid) {
        readySaid = true;
        line("ready");
    }
}

std::string str(const char* s) { return s ? s : ""; }

// "KEY=TYPE:VALUE" for each entry of an a{sv}.
std::string readOptions(sd_bus_message* m) {
    std::string out;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return " (no map)";
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        const char* contents = nullptr;
        char type = 0;
        sd_bus_message_read_basic(m, 's', &key);
        sd_bus_message_peek_type(m, &type, &contents);
        out += " " + str(key) + "=" + str(contents) + ":";
        sd_bus_message_enter_container(m, 'v', contents);
        char t = contents && contents[0] ? contents[0] : 0;
        if (t == 'i') {
            int32_t v = 0;
            sd_bus_message_read_basic(m, 'i', &v);
            out += std::to_string(v);
        } else if (t == 'u') {
            uint32_t v = 0;
            sd_bus_message_read_basic(m, 'u', &v);
            out += std::to_string(v);
        } else if (t == 's') {
            const char* v = nullptr;
            sd_bus_message_read_basic(m, 's', &v);
            out += str(v);
        } else {
            sd_bus_message_skip(m, nullptr);
            out += "?";
        }
        sd_bus_message_exit_container(m);  // v
        sd_bus_message_exit_container(m);  // {sv}
    }
    sd_bus_message_exit_container(m);
    return out;
}

void onMonitored(sd_bus_message* m) {
    uint8_t type = 0;
    sd_bus_message_get_type(m, &type);
    const std::string iface = str(sd_bus_message_get_interface(m));
    const std::string member = str(sd_bus_message_get_member(m));
    const std::string sender = str(sd_bus_message_get_sender(m));
    if (type == SD_BUS_MESSAGE_METHOD_CALL && iface == kGeoclue) {
        senders.insert(sender);
        line("call " + sender + " " + member + (member == "SetOptions" ? readOptions(m) : ""));
    } else if (type == SD_BUS_MESSAGE_METHOD_CALL && iface == "org.freedesktop.DBus" &&
               (member == "AddMatch" || member == "RemoveMatch")) {
        const char* rule = nullptr;
        if (sd_bus_message_read_basic(m, 's', &rule) > 0 && std::strstr(rule, "Geoclue")) {
            senders.insert(sender);
            line("bus " + sender + " " + member + " " + rule);
        }
    } else if (type == SD_BUS_MESSAGE_SIGNAL && iface == "org.freedesktop.DBus" && member == "NameOwnerChanged") {
        const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) > 0 && str(newOwner).empty() &&
            senders.count(str(name)))
            line("gone " + str(name));
    }
}

// Emit(av): VelocityChanged with each variant's contents as one argument.
int emitFrom(sd_bus* bus, sd_bus_message* call) {
    sd_bus_message* sig = nullptr;
    int r = sd_bus_message_new_signal(bus, &sig, kPath, "org.freedesktop.Geoclue.Velocity", "VelocityChanged");
    if (r >= 0) r = sd_bus_message_enter_container(call, 'a', "v");
    while (r >= 0) {
        const char* contents = nullptr;
        r = sd_bus_message_peek_type(call, nullptr, &contents);
        if (r <= 0) break;
        r = sd_bus_message_enter_container(call, 'v', contents);
        if (r >= 0) r = sd_bus_message_copy(sig, call, false);
        if (r >= 0) r = sd_bus_message_exit_container(call);
    }
    if (r >= 0) r = sd_bus_send(bus, sig, nullptr);
    sd_bus_message_unref(sig);
    return r;
}

int onProvider(sd_bus_message* m, void*, sd_bus_error*) {
    sd_bus* bus = sd_bus_message_get_bus(m);
    if (sd_bus_message_is_signal(m, "org.freedesktop.DBus", "NameAcquired") > 0) {
        const char* name = nullptr;
        if (sd_bus_message_read_basic(m, 's', &name) > 0 && str(name) == kName) {
            owned = true;
            maybeReady();
        }
        return 0;
    }
    if (sd_bus_message_is_method_call(m, kTestIface, "Emit") > 0) {
        const int r = emitFrom(bus, m);
        if (r < 0) return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "emit: %s", std::strerror(-r));
        return sd_bus_reply_method_return(m, nullptr);
    }
    if (sd_bus_message_is_method_call(m, kGeoclue, nullptr) > 0) {
        if (noReply.count(str(sd_bus_message_get_member(m)))) return 1;  // left unanswered
        return sd_bus_reply_method_return(m, nullptr);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: geoclue-standin RECORD [--no-reply MEMBER]...\n");
        return 2;
    }
    for (int i = 2; i + 1 < argc; i += 2)
        if (std::strcmp(argv[i], "--no-reply") == 0) noReply.insert(argv[i + 1]);
    record = std::fopen(argv[1], "a");
    if (!record) die("record", errno);

    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) die("DBUS_SESSION_BUS_ADDRESS", EINVAL);

    // The monitor first, so that nothing the provider sees goes unrecorded.
    sd_bus* mon = nullptr;
    int r = sd_bus_new(&mon);
    if (r >= 0) r = sd_bus_set_monitor(mon, 1);
    if (r >= 0) r = sd_bus_set_address(mon, address);
    if (r >= 0) r = sd_bus_set_bus_client(mon, 1);
    if (r >= 0) r = sd_bus_start(mon);
    if (r < 0) die("monitor connection", r);
    sd_bus_message* become = nullptr;
    r = sd_bus_message_new_method_call(mon, &become, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus.Monitoring", "BecomeMonitor");
    if (r >= 0) r = sd_bus_message_append(become, "asu", 0, 0u);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    if (r >= 0) r = sd_bus_call(mon, become, 10'000'000, &err, nullptr);
    if (r < 0) die(err.message ? err.message : "BecomeMonitor", r);
    sd_bus_message_unref(become);
    monitoring = true;

    sd_bus* prov = nullptr;
    r = sd_bus_open_user(&prov);
    if (r >= 0) r = sd_bus_add_filter(prov, nullptr, onProvider, nullptr);
    if (r < 0) die("provider connection", r);
    // Queued behind a stand-in of an earlier test that is still leaving.
    r = sd_bus_request_name(prov, kName, SD_BUS_NAME_QUEUE);
    if (r < 0) die("RequestName", r);
    if (r > 0) owned = true;
    maybeReady();

    for (;;) {
        bool busy = false;
        r = sd_bus_process(prov, nullptr);
        if (r < 0) die("provider", r);
        busy |= r > 0;
        sd_bus_message* m = nullptr;
        r = sd_bus_process(mon, &m);
        if (r < 0) die("monitor", r);
        if (m) {
            onMonitored(m);
            sd_bus_message_unref(m);
        }
        busy |= r > 0;
        if (busy) continue;
        pollfd fds[2] = {{sd_bus_get_fd(prov), static_cast<short>(sd_bus_get_events(prov)), 0},
                         {sd_bus_get_fd(mon), static_cast<short>(sd_bus_get_events(mon)), 0}};
        ::poll(fds, 2, -1);
    }
}
