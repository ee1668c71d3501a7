#include "control/settings_ops.h"

#include "control/local_ip.h"
#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "core/settings.h"
#include "core/settings_save.h"
#include "dsp/biquad.h"
#include "mix/output.h"
#include "mix/pipeline.h"
#include "queue/session.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>

namespace velmo::control {

namespace {

// A preset is a few bands; anything this large is not one.
constexpr size_t kMaxPresetBytes = 1 << 20;

// Installs on the running mixer, if there is one, the chain of the record as
// it is now: heard at once. One install at a time, each reading the record
// when its turn comes, so that of two changes racing the chain left on the
// mixer is the one of the later change, never the earlier's. With the
// equaliser off the mixer gets an empty chain, or keeps the one it has when
// clearWhenOff is false.
void installCurrentEQ(service::dbusService& svc, bool clearWhenOff) {
    static std::mutex installMu;
    std::lock_guard<std::mutex> one(installMu);
    std::shared_ptr<mix::pipeline> pipe;
    int sampleRate = 0;
    bool enabled = false;
    std::vector<EQBandDef> bands;
    {
        std::lock_guard<std::mutex> g(svc.mu);
        pipe = svc.pipe;
        sampleRate = svc.stSampleRate;
        enabled = svc.settings->EQEnabled;
        if (enabled) bands = svc.settings->EQBands;
    }
    if (!pipe) return;
    if (!enabled) {
        if (clearWhenOff) pipe->setEQ({});
        return;
    }
    pipe->setEQ(dsp::buildEQFilters(mix::eqBands(bands), sampleRate > 0 ? sampleRate : 44100));
}

// The preset folder exists whenever a preset method runs; a failure to make
// it shows in the read or write that follows.
void ensurePresetDir() {
    try {
        makeDirs(eqPresetDir(), 0755);
    } catch (const Error&) {
    }
}

// Saving, loading and deleting all build the path here, so a given name leads to the same file in
// each.
std::string presetPath(const std::string& name) {
    return joinPath(eqPresetDir(), queue::safeName(name) + ".json");
}

} // namespace

Settings updateSettings(service::dbusService& svc, const std::function<void(Settings&)>& change) {
    Settings changed;
    {
        std::lock_guard<std::mutex> g(svc.mu);
        change(*svc.settings);
        changed = *svc.settings;
    }
    // What is written may already hold a later change as well.
    saveSharedSettings(svc.mu, *svc.settings);
    return changed;
}

std::string GetSettings(Control& c) {
    auto& svc = c.service();
    json::Value v;
    {
        std::lock_guard<std::mutex> g(svc.mu);
        v = settingsToJson(*svc.settings);
    }
    return json::write(v);
}

void SetSettings(Control& c, const std::string& text) {
    auto& svc = c.service();
    // Decoded completely before anything is touched: a bad value anywhere
    // leaves the record as it was.
    const Settings fresh = decodeSettings(json::parse(text), zeroSettings());
    int oldXfade;
    bool oldSkip;
    std::string xfadeSpec;
    bool xfading;
    {
        std::lock_guard<std::mutex> g(svc.mu);
        oldXfade = svc.settings->CrossfadeSec;
        oldSkip = svc.settings->SkipSilence;
        *svc.settings = fresh;
        xfadeSpec = svc.stXfadeSpec;
        xfading = svc.stXfading;
    }
    saveSharedSettings(svc.mu, *svc.settings);
    if (fresh.CrossfadeSec != oldXfade && !xfadeSpec.empty() && !xfading)
        svc.emitCrossfadeState(fresh.CrossfadeSec < 1 ? "" : std::to_string(fresh.CrossfadeSec) + "s XFADE", false);
    if (fresh.SkipSilence != oldSkip) svc.emitSkipSilence(fresh.SkipSilence);
}

std::string GetEQ(Control& c) {
    auto& svc = c.service();
    std::vector<EQBandDef> bands;
    {
        std::lock_guard<std::mutex> g(svc.mu);
        bands = svc.settings->EQBands;
    }
    return bands.empty() ? "null" : json::write(eqBandsToJson(bands));
}

void SetEQ(Control& c, const std::string& text) {
    auto& svc = c.service();
    const std::vector<EQBandDef> bands = decodeEQBands(json::parse(text));
    updateSettings(svc, [&](Settings& s) { s.EQBands = bands; });
    // While the equaliser is off the mixer keeps the chain it has.
    installCurrentEQ(svc, false);
    svc.emitEQState();
}

void SetEQEnabled(Control& c, bool enabled) {
    auto& svc = c.service();
    updateSettings(svc, [&](Settings& s) { s.EQEnabled = enabled; });
    installCurrentEQ(svc, true);
    svc.emitEQState();
}

std::string eqPresetDir() { return joinPath(configDir(), "eq_presets"); }

std::string GetEQPresets(Control&) {
    ensurePresetDir();
    const std::string dir = eqPresetDir();
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (struct dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            // At least one character must precede the suffix: "a.json" gives the preset "a", while
            // ".json" alone is skipped.
            if (n.size() <= 5 || n.compare(n.size() - 5, 5, ".json") != 0) continue;
            struct stat st {};
            // stat follows symbolic links, so a link to a preset file counts and a dangling one is
            // left out.
            if (::stat(joinPath(dir, n).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
            names.push_back(n.substr(0, n.size() - 5));
        }
        ::closedir(d);
    }
    if (names.empty()) return "null";
    // readdir promises no order, so the names are sorted to give a stable list.
    std::sort(names.begin(), names.end());
    json::Array a;
    for (auto& n : names) a.push_back(json::Value::object().set("name", std::move(n)));
    return json::write(a);
}

void SaveEQPreset(Control& c, const std::string& name) {
    const std::string text = GetEQ(c);  // the band list as a preset holds it
    ensurePresetDir();
    // Without this test, a name that safeName reduces to nothing would be written as ".json",
    // which GetEQPresets does not list.
    if (queue::safeName(name).empty()) throw Error("invalid name");
    // A preset that was not written is reported: the user would otherwise
    // look for it in vain later.
    writeFileAtomic(presetPath(name), text, 0644);
}

void LoadEQPreset(Control& c, const std::string& name) {
    ensurePresetDir();
    const std::string path = presetPath(name);
    UniqueFd fd = openRegularFile(path);
    const std::string text = readAll(fd.get(), path, kMaxPresetBytes);
    if (text.size() > kMaxPresetBytes) throw Error("read " + path + ": preset larger than 1 MiB");
    // A malformed preset throws in SetEQ's decoding, before the stored bands change.
    SetEQ(c, text);
}

void DeleteEQPreset(Control&, const std::string& name) {
    ensurePresetDir();
    ::unlink(presetPath(name).c_str());
}

void SetSkipSilence(Control& c, bool enabled) {
    updateSettings(c.service(), [&](Settings& s) { s.SkipSilence = enabled; });
    c.service().emitSkipSilence(enabled);
}

double GetVolume(Control& c) {
    auto& svc = c.service();
    std::lock_guard<std::mutex> g(svc.mu);
    return svc.settings->Volume;
}

void SetVolume(Control& c, double fraction) {
    // NaN has no place in [0, 2] and cannot be written to the settings file.
    if (std::isnan(fraction)) throw Error("invalid volume");
    // Infinities pass the NaN test and end at the nearer limit; 2.7 becomes 2.0 and -0.5 becomes
    // 0.0. The record, the signal and the queue command then carry the same number.
    fraction = std::clamp(fraction, 0.0, 2.0);
    auto& svc = c.service();
    updateSettings(svc, [&](Settings& s) { s.Volume = fraction; });
    svc.emitVolume(fraction);
    c.offer({QueueCmdSetVolume, fraction});
}

namespace {

// Copies the pointer under the lock, so that requests to the sound server run without holding
// svc.mu and the client lives until they are done.
std::shared_ptr<mix::outputClient> soundClient(service::dbusService& svc) {
    std::lock_guard<std::mutex> g(svc.mu);
    return svc.paClient;
}

} // namespace

double GetSystemVolume(Control& c) {
    auto client = soundClient(c.service());
    if (!client) return 1.0;
    try {
        const mix::SinkInfo info = client->getSinkInfo(mix::kDefaultSink);
        if (info.volumes.empty()) return 1.0;
        // The first channel stands for the whole device. 65536 is full volume, so 32768 gives 0.5.
        return static_cast<double>(info.volumes[0]) / 65536.0;
    } catch (const Error&) {
        return 1.0;
    }
}

void SetSystemVolume(Control& c, double fraction) {
    if (std::isnan(fraction)) throw Error("invalid volume");
    if (fraction < 0) fraction = 0;
    auto client = soundClient(c.service());
    if (!client) return;
    mix::SinkInfo info;
    try {
        info = client->getSinkInfo(mix::kDefaultSink);
    } catch (const Error&) {
        return;
    }
    // The cap must come before the conversion, since a huge product would not fit uint32_t and
    // converting it is undefined. The highest result is 1.5 * 65536 = 98304.
    const auto v = static_cast<uint32_t>(65536.0 * std::min(fraction, 1.5));
    client->setSinkVolume(info.index, mix::ChannelVolumes(info.volumes.size(), v));
}

std::string GetLocalURL(Control& c) {
    auto& svc = c.service();
    bool enabled;
    int port;
    {
        std::lock_guard<std::mutex> g(svc.mu);
        enabled = svc.settings->HTTPEnabled;
        port = svc.settings->HTTPPort;
    }
    if (!enabled || port == 0) return "";
    return localURL(port);
}

} // namespace velmo::control
