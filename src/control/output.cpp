/*
 * Finds out which output the music uses by running pactl and parsing its text, and keeps repeated
 * failures of outside tools from filling the log. GetOutputInfo looks for a Bluetooth sink first
 * and reads the long sink list only without one. The splitting helpers return views into the text
 * they are given, so that text must outlive them. The last failure logged for each kind is shared
 * state under one mutex.
 */
#include "control/output.h"

#include "control/bluetooth.h"
#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "core/process.h"

#include <map>
#include <mutex>

namespace velmo::control {

namespace {

constexpr std::string_view kSpace = " \t\n\r\v\f";

std::string_view trim(std::string_view s) {
    const size_t b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// A text that ends in a newline yields an empty last piece: "a\n" gives "a" and "". Both sink
// parsers skip such a piece, since it has no fields and no known prefix.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        const size_t nl = text.find('\n', start);
        out.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) return out;
        start = nl + 1;
    }
}

// Fields separated by runs of white space.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while ((i = line.find_first_not_of(kSpace, i)) != std::string_view::npos) {
        const size_t end = line.find_first_of(kSpace, i);
        out.push_back(line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
        if (end == std::string_view::npos) break;
        i = end;
    }
    return out;
}

std::mutex failMu;
std::map<std::string, std::string> lastFailure;  // kind -> text logged, under failMu

} // namespace

void reportOutsideFailure(const std::string& kind, const std::string& textIn) {
    // One log line, even for a tool that wrote several lines of errors.
    std::string text = textIn;
    // The replacement holds no newline itself, so each pass removes one and the loop ends: "a\nb"
    // becomes "a; b".
    for (size_t i; (i = text.find('\n')) != std::string::npos;)
        text.replace(i, 1, "; ");
    {
        std::lock_guard<std::mutex> g(failMu);
        // An unseen kind is inserted and logged. A known kind returns silently when the text is
        // the same, else the new text is stored and logged. The lock is released before the log
        // call.
        auto [it, fresh] = lastFailure.try_emplace(kind, text);
        if (!fresh) {
            if (it->second == text) return;
            it->second = text;
        }
    }
    logf("dbus: {}", text);
}

void reportOutsideSuccess(const std::string& kind) {
    std::lock_guard<std::mutex> g(failMu);
    // Forgetting the text makes the next failure count as fresh, so it is logged even if it reads
    // the same as the last one.
    lastFailure.erase(kind);
}

std::string runPactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, kPactlTimeout);
}

std::string sinkMACFromShortList(std::string_view text) {
    static constexpr std::string_view kPrefix = "bluez_sink.", kSuffix = ".a2dp_sink";
    for (std::string_view line : lines(text)) {
        const auto f = fields(line);
        // The sink name is the second field, so blank or one-word lines cannot hold one.
        if (f.size() < 2) continue;
        const std::string_view name = f[1];
        // Both must fit side by side: "bluez_sink.a2dp_sink" is no device.
        if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
            continue;
        // The prefix takes 11 characters and the suffix 10, so a 26-character name with "AA_BB" in
        // the middle leaves those 5, which become "AA:BB".
        std::string mac(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
        for (char& c : mac)
            if (c == '_') c = ':';
        return mac;
    }
    return {};
}

std::string outputTypeFromSinks(std::string_view text) {
    std::string type = "speaker";
    // Remembers the latest "Name:" line, because a port line does not say which sink it belongs
    // to. This relies on the name coming before the port within each sink.
    std::string_view sink;
    for (std::string_view raw : lines(text)) {
        const std::string_view line = trim(raw);
        if (line.starts_with("Name:")) {
            sink = trim(line.substr(5));
            // Returns at once, so such a sink outranks a headphone port already found on an
            // earlier one.
            if (!sink.starts_with("sink.") && !sink.starts_with("bluez_sink.")) return "usb";
        } else if (line.starts_with("Active Port:") && sink == "sink.primary_output") {
            const std::string_view port = trim(line.substr(12));
            if (port.find("headphone") != std::string_view::npos || port.find("headset") != std::string_view::npos)
                type = "headphone";
        }
    }
    return type;
}

std::string GetOutputInfo(SystemBus* sys) {
    if (const std::string mac = btFindSinkMAC(); !mac.empty()) {
        json::Value v = json::Value::object();
        v.set("name", btDeviceName(sys, mac)).set("type", "bt");
        return json::write(v);
    }
    std::string type = "speaker";
    try {
        // The type is assigned only when both the run and the parse succeed; a throw leaves
        // "speaker" in place and skips the success report.
        type = outputTypeFromSinks(runPactl({"list", "sinks"}));
        reportOutsideSuccess("pactl list sinks");
    } catch (const Error& e) {
        reportOutsideFailure("pactl list sinks", e.what());
    }
    json::Value v = json::Value::object();
    v.set("name", "").set("type", type);
    return json::write(v);
}

} // namespace velmo::control
