/*
 * Turns the settings record into JSON and back, and keeps it as settings.json in the config
 * directory. Loading decodes the file's text over defaultSettings(), so a key the file lacks keeps
 * its default; saving writes the whole record. Decoding runs on tables that pair a key with a
 * function writing into one field, so a new setting needs an entry in both settingsToJson() and
 * decodeSettings(). A load that fails on an existing file sets a flag under gKeepMu, and the next
 * save acts on it before writing.
 */
#include "core/settings.h"

#include "core/error.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <pwd.h>
#include <unistd.h>

namespace velmo {

double clampPlaybackSpeed(double x) {
    // std::clamp would hand NaN back unchanged and turn infinity into 4, so both are caught first.
    // A speed of 0, as zeroSettings() leaves it, becomes 0.25.
    if (!std::isfinite(x)) return 1;
    return std::clamp(x, 0.25, 4.0);
}

std::vector<EQBandDef> defaultEQBands() {
    return {
        {"lowshelf", 60, 0, 0.9},
        {"peak", 250, 0, 1.41},
        {"peak", 1000, 0, 1.41},
        {"peak", 4000, 0, 1.41},
        {"highshelf", 16000, 0, 0.9},
    };
}

Settings defaultSettings() {
    // Only the two lists are filled here; the other defaults are the member initialisers in
    // Settings.
    Settings s;
    s.MusicPaths = {{joinPath(homeDir(), "Music"), "local", "Phone"}};
    s.EQBands = defaultEQBands();
    return s;
}

std::string homeDir() {
    // An empty HOME counts as unset. The password entry lives in storage that a later getpwuid()
    // may overwrite, so its path is copied into the returned string at once.
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

// With the variable set to /x the result lies under /x and the fallback parts are ignored; unset
// or empty, with HOME=/home/u and the part ".config", it lies under /home/u/.config.
static std::string xdgDir(const char* var, std::initializer_list<const char*> fallback) {
    const char* v = std::getenv(var);
    std::string base;
    if (v && *v) {
        base = v;
    } else {
        base = homeDir();
        for (const char* part : fallback) base = joinPath(base, part);
    }
    return joinPath(base, "zq.orvane/velmo");
}

std::string configDir() { return xdgDir("XDG_CONFIG_HOME", {".config"}); }
std::string cacheDir() { return xdgDir("XDG_CACHE_HOME", {".cache"}); }
std::string dataDir() { return xdgDir("XDG_DATA_HOME", {".local", "share"}); }

// The record starts from the member initialisers, so a field whose initialiser is not empty, false
// or 0 must be reset here. If a new one is forgotten, a client record that leaves it out gets the
// default back instead of a cleared field.
Settings zeroSettings() {
    Settings s;
    s.HTTPPort = 0;
    s.HTTPEnabled = false;
    s.TargetLUFS = 0;
    s.CrossfadeSec = 0;
    s.SkipSilence = false;
    s.Volume = 0;
    s.EQEnabled = false;
    s.GPSVolume = false;
    s.GPSMinKmh = 0;
    s.GPSMaxKmh = 0;
    s.GPSMaxBoostDB = 0;
    s.GPSUnit.clear();
    s.EQBands.clear();
    s.ScanLUFS = false;
    s.ScanBPM = false;
    s.ScanSilence = false;
    s.PlaybackSpeed = 0;
    s.EnrichLyrics = false;
    s.DisplayLyrics = false;
    s.EnrichMeta = false;
    s.NoAutoplay = false;
    s.AlbumGridView = false;
    s.PlayerPage.clear();
    s.UploadQuotaMB = 0;
    return s;
}

json::Value musicPathsToJson(const std::vector<MusicPath>& paths) {
    json::Array a;
    for (const auto& m : paths)
        a.push_back(json::Value::object().set("path", m.Path).set("type", m.Type).set("label", m.Label));
    return a;
}

json::Value eqBandsToJson(const std::vector<EQBandDef>& bands) {
    json::Array a;
    for (const auto& b : bands)
        a.push_back(json::Value::object().set("type", b.Type).set("freq", b.Freq).set("gain", b.Gain).set("q", b.Q));
    return a;
}

json::Value settingsToJson(const Settings& s) {
    // The keys must match the table in decodeSettings() apart from case: one written here but not
    // known there is ignored on the next load and its value is lost.
    json::Value o = json::Value::object();
    o.set("musicPaths", musicPathsToJson(s.MusicPaths))
        .set("playlistPath", s.PlaylistPath)
        .set("uploadPath", s.UploadPath)
        .set("httpPort", s.HTTPPort)
        .set("httpEnabled", s.HTTPEnabled)
        .set("targetLUFS", s.TargetLUFS)
        .set("crossfadeSec", s.CrossfadeSec)
        .set("skipSilence", s.SkipSilence)
        .set("volume", s.Volume)
        .set("eqEnabled", s.EQEnabled)
        .set("gpsVolume", s.GPSVolume)
        .set("gpsMinKmh", s.GPSMinKmh)
        .set("gpsMaxKmh", s.GPSMaxKmh)
        .set("gpsMaxBoostDb", s.GPSMaxBoostDB)
        .set("gpsUnit", s.GPSUnit)
        .set("eqBands", eqBandsToJson(s.EQBands))
        .set("scanLUFS", s.ScanLUFS)
        .set("scanBPM", s.ScanBPM)
        .set("scanSilence", s.ScanSilence)
        .set("playbackSpeed", s.PlaybackSpeed)
        .set("enrichLyrics", s.EnrichLyrics)
        .set("displayLyrics", s.DisplayLyrics)
        .set("enrichMeta", s.EnrichMeta)
        .set("noAutoplay", s.NoAutoplay)
        .set("albumGridView", s.AlbumGridView)
        .set("playerPage", s.PlayerPage)
        .set("uploadQuotaMB", s.UploadQuotaMB);
    return o;
}

namespace {

// Decoding of one JSON value into a field, over the field's current value.
// null leaves scalars alone (lists are emptied, as null means "no list").
[[noreturn]] void typeError(const std::string& key, const char* want, const json::Value& got) {
    // Indexed by the numeric value of got.type(), so the order of the names has to follow that
    // enum.
    static const char* names[] = {"null", "bool", "number", "number", "string", "array", "object"};
    throw Error("cannot unmarshal " + std::string(names[static_cast<int>(got.type())]) + " into field " + key +
                " of type " + want);
}

void decodeField(const std::string& key, const json::Value& v, bool& out) {
    if (v.isNull()) return;
    if (!v.isBool()) typeError(key, "bool", v);
    out = v.asBool();
}
void decodeField(const std::string& key, const json::Value& v, int& out) {
    if (v.isNull()) return;
    // The range is tested before the cast, so 3000000000 is reported as a type error instead of
    // being cut down to some other int.
    if (!v.isInt() || v.asInt() < INT_MIN || v.asInt() > INT_MAX) typeError(key, "int32", v);
    out = static_cast<int>(v.asInt());
}
void decodeField(const std::string& key, const json::Value& v, double& out) {
    if (v.isNull()) return;
    if (!v.isNumber()) typeError(key, "float64", v);
    out = v.asDouble();
}
void decodeField(const std::string& key, const json::Value& v, std::string& out) {
    if (v.isNull()) return;
    if (!v.isString()) typeError(key, "string", v);
    out = v.asString();
}

using FieldFn = std::function<void(const json::Value&)>;
using FieldTable = std::vector<std::pair<const char*, FieldFn>>;

// Members matched ignoring case; the last of several matching keys wins.
void decodeObject(const std::string& what, const json::Value& v, const FieldTable& fields) {
    // A null list element therefore keeps what decodeList() put there, and a null document yields
    // the base record unchanged.
    if (v.isNull()) return;
    if (!v.isObject()) typeError(what, "object", v);
    // Members are applied in document order, which is what lets a later duplicate overwrite an
    // earlier one; a later null, though, leaves an earlier scalar standing. A key that matches no
    // entry calls nothing.
    for (const auto& [k, val] : v.asObject()) {
        const std::string lk = toLower(k);
        for (const auto& [name, fn] : fields) {
            if (toLower(name) == lk) {
                fn(val);
                break;
            }
        }
    }
}

// The result has the length of the JSON array, and old elements are matched by position only. Over
// the default bands, [{}, {"gain": 3}] gives two bands: the 60 Hz shelf as it was and the 250 Hz
// peak with gain 3. Elements past the old length start from T's own defaults. The new list
// replaces out only at the end, so a throw leaves out untouched.
template <class T, class ElemFn>
void decodeList(const std::string& key, const json::Value& v, std::vector<T>& out, ElemFn decodeElem) {
    if (v.isNull()) {
        out.clear();
        return;
    }
    if (!v.isArray()) typeError(key, "list", v);
    const auto& a = v.asArray();
    std::vector<T> res(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        if (i < out.size()) res[i] = out[i];  // elements decode over the old ones
        decodeElem(a[i], res[i]);
    }
    out = std::move(res);
}

// In decodeSettings() the list starts as the base's bands, so a member left out is inherited; in
// decodeEQBands() it starts empty, so the same member ends up 0 or empty.
void decodeBandList(const json::Value& v, std::vector<EQBandDef>& out) {
    decodeList("eqBands", v, out, [](const json::Value& e, EQBandDef& b) {
        decodeObject("eqBands", e,
                     {{"type", [&](const json::Value& x) { decodeField("type", x, b.Type); }},
                      {"freq", [&](const json::Value& x) { decodeField("freq", x, b.Freq); }},
                      {"gain", [&](const json::Value& x) { decodeField("gain", x, b.Gain); }},
                      {"q", [&](const json::Value& x) { decodeField("q", x, b.Q); }}});
    });
}

} // namespace

std::vector<EQBandDef> decodeEQBands(const json::Value& j) {
    std::vector<EQBandDef> bands;
    decodeBandList(j, bands);
    return bands;
}

Settings decodeSettings(const json::Value& j, Settings s) {
    // Each entry refers to the member of s itself, so the table must not outlive s. The member's
    // type picks the decodeField() overload, and with it the check: changing a field from int to
    // double also changes what the file may hold.
    auto f = [](const char* key, auto& field) {
        return std::pair<const char*, FieldFn>(key, [key, &field](const json::Value& v) { decodeField(key, v, field); });
    };
    FieldTable table = {
        {"musicPaths",
         [&](const json::Value& v) {
             decodeList("musicPaths", v, s.MusicPaths, [](const json::Value& e, MusicPath& m) {
                 decodeObject("musicPaths", e,
                              {{"path", [&](const json::Value& x) { decodeField("path", x, m.Path); }},
                               {"type", [&](const json::Value& x) { decodeField("type", x, m.Type); }},
                               {"label", [&](const json::Value& x) { decodeField("label", x, m.Label); }}});
             });
         }},
        f("playlistPath", s.PlaylistPath),
        f("uploadPath", s.UploadPath),
        f("httpPort", s.HTTPPort),
        f("httpEnabled", s.HTTPEnabled),
        f("targetLUFS", s.TargetLUFS),
        f("crossfadeSec", s.CrossfadeSec),
        f("skipSilence", s.SkipSilence),
        f("volume", s.Volume),
        f("eqEnabled", s.EQEnabled),
        f("gpsVolume", s.GPSVolume),
        f("gpsMinKmh", s.GPSMinKmh),
        f("gpsMaxKmh", s.GPSMaxKmh),
        f("gpsMaxBoostDb", s.GPSMaxBoostDB),
        f("gpsUnit", s.GPSUnit),
        {"eqBands", [&](const json::Value& v) { decodeBandList(v, s.EQBands); }},
        f("scanLUFS", s.ScanLUFS),
        f("scanBPM", s.ScanBPM),
        f("scanSilence", s.ScanSilence),
        f("playbackSpeed", s.PlaybackSpeed),
        f("enrichLyrics", s.EnrichLyrics),
        f("displayLyrics", s.DisplayLyrics),
        f("enrichMeta", s.EnrichMeta),
        f("noAutoplay", s.NoAutoplay),
        f("albumGridView", s.AlbumGridView),
        f("playerPage", s.PlayerPage),
        f("uploadQuotaMB", s.UploadQuotaMB),
    };
    // s is this function's own copy, so when a wrong type throws half-way, the fields already
    // decoded are dropped with it and the caller's base is unaffected.
    decodeObject("settings", j, table);
    s.PlaybackSpeed = clampPlaybackSpeed(s.PlaybackSpeed);
    return s;
}

namespace {

// Set when this run could not load the file it found (unreadable, malformed,
// a value of the wrong type): the next save keeps that file aside before it
// writes, so a user's hand-edited settings are never silently replaced.
std::mutex gKeepMu;
bool gKeepUnloadable = false;

void setKeepUnloadable(bool keep) {
    std::lock_guard<std::mutex> g(gKeepMu);
    gKeepUnloadable = keep;
}

// False when the file could not be kept: it must not be written over then.
bool keepUnloadableLocked(const std::string& path) {
    // The caller holds gKeepMu. setKeepUnloadable() locks the same non-recursive mutex, so the
    // flag is changed directly here.
    if (!gKeepUnloadable) return true;
    std::string real;
    try {
        // If settings.json is a symbolic link, renaming the link itself would leave the real file
        // in place under its own name; the resolved path moves the file and keeps the link.
        real = resolveLinks(path);
    } catch (const Error& e) {
        logWarn("settings: {}", e.what());
        return false;
    }
    const std::string bad = real + ".bad";
    if (::rename(real.c_str(), bad.c_str()) != 0) {
        // Saved at once, because logging may change errno.
        const int e = errno;
        if (e != ENOENT) {
            logWarn("settings: keep {}: {}", path, std::strerror(e));
            return false;
        }
        // Gone meanwhile: nothing left to keep.
    } else {
        logWarn("settings: kept unreadable file as {}", bad);
    }
    // Reached only when the file was moved or is gone. The failing paths above leave the flag set,
    // so the next save tries again.
    gKeepUnloadable = false;
    return true;
}

} // namespace

void saveSettings(const Settings& s) {
    try {
        const std::string dir = configDir();
        makeDirs(dir, 0755);
        const std::string path = joinPath(dir, "settings.json");
        const std::string text = json::write(settingsToJson(s), {.indent = 2, .htmlSafe = true});
        // Held across the write so that two saves racing after a bad load
        // cannot both move a file aside (the second would move the first's).
        std::lock_guard<std::mutex> g(gKeepMu);
        // Returning here leaves the file found at start-up as it is; the new values live in memory
        // only.
        if (!keepUnloadableLocked(path)) return;
        writeFileAtomic(path, text, 0644);
    } catch (const Error&) {
        // Settings stay in memory; the next change tries again.
    }
}

Settings loadSettings() {
    const std::string path = joinPath(configDir(), "settings.json");
    std::string data;
    try {
        data = readFile(path);
    } catch (const NotFoundError&) {
        setKeepUnloadable(false);
        Settings d = defaultSettings();
        saveSettings(d);
        return d;
    } catch (const Error& e) {
        logWarn("settings: {}", e.what());
        // Set before the save below, so that this very save moves the unreadable file aside and
        // then writes the defaults, or writes nothing if the move fails.
        setKeepUnloadable(true);
        Settings d = defaultSettings();
        saveSettings(d);
        return d;
    }
    Settings s;
    try {
        s = decodeSettings(json::parse(data), defaultSettings());
    } catch (const Error& e) {
        logWarn("settings: parse error: {}", e.what());
        // Unlike the unreadable case, nothing is saved now: the malformed file stays in place
        // until the first later save. One value of the wrong type is enough to get here, and the
        // run then uses the defaults for all fields, not just that one.
        setKeepUnloadable(true);
        return defaultSettings();
    }
    setKeepUnloadable(false);
    // An eqBands of [] or null in the file brings back the default bands, while an empty
    // musicPaths stays empty.
    if (s.EQBands.empty()) s.EQBands = defaultEQBands();
    logf("settings: loaded from {}", path);
    return s;
}

} // namespace velmo
