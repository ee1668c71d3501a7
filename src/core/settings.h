#pragma once
// The user's settings: one record per process, read at start-up, changed by
// the control methods and written back whole after each change.
#include "core/json.h"

#include <string>
#include <vector>

namespace velmo {

struct MusicPath {
    std::string Path;
    std::string Type;
    std::string Label;
};

struct EQBandDef {
    std::string Type;  // "lowshelf", "peak" or "highshelf"
    double Freq = 0;
    double Gain = 0;
    double Q = 0;
};

// The default of the setting uploadQuotaMB.
inline constexpr int kDefaultUploadQuotaMB = 2048;

struct Settings {
    std::vector<MusicPath> MusicPaths;
    std::string PlaylistPath;
    std::string UploadPath;
    int HTTPPort = 4040;
    bool HTTPEnabled = true;
    double TargetLUFS = -14.0;
    int CrossfadeSec = 5;
    bool SkipSilence = true;
    double Volume = 1.0;
    bool EQEnabled = true;
    bool GPSVolume = false;
    double GPSMinKmh = 30;
    double GPSMaxKmh = 120;
    double GPSMaxBoostDB = 6;
    std::string GPSUnit = "kmh";
    std::vector<EQBandDef> EQBands;
    bool ScanLUFS = true;
    bool ScanBPM = false;
    bool ScanSilence = true;
    double PlaybackSpeed = 1.0;
    bool EnrichLyrics = true;
    bool DisplayLyrics = true;
    bool EnrichMeta = true;
    bool NoAutoplay = false;
    bool AlbumGridView = false;
    std::string PlayerPage;
    // What uploads from the web remote may hold together, in MiB; 0 or less
    // means the default.
    int UploadQuotaMB = kDefaultUploadQuotaMB;
};


// The playback speed every reader of the setting uses: 0.25..4, anything
// beyond pulled to the nearer bound, a value that is not finite (NaN, inf)
// normal speed.
double clampPlaybackSpeed(double x);

std::vector<EQBandDef> defaultEQBands();
Settings defaultSettings();
// Every field empty, false or 0: the base a client's whole record is decoded
// over, so a field its text leaves out is cleared rather than kept.
Settings zeroSettings();

// The record for this run: the file decoded over the defaults, or the
// defaults (written to a new file when there was none).
Settings loadSettings();
// Writes the record whole; write failures are silent and never leave a
// partial file. The first save after a load that could not use the file
// found first moves that file aside as "settings.json.bad" (and logs it);
// when that fails nothing is written.
void saveSettings(const Settings& s);

// The file's JSON, keys in file order.
json::Value settingsToJson(const Settings& s);
// Decodes j over `base` (keys matched ignoring case, unknown keys ignored,
// list elements decoded over the base's elements). Throws velmo::Error on a
// value of the wrong type.
Settings decodeSettings(const json::Value& j, Settings base);

// The band list and the music roots as in the file: arrays of objects
// {"type","freq","gain","q"} and {"path","type","label"}.
json::Value eqBandsToJson(const std::vector<EQBandDef>& bands);
json::Value musicPathsToJson(const std::vector<MusicPath>& paths);
// A band list from JSON (null is the empty list). Throws velmo::Error with
// the decoder's message.
std::vector<EQBandDef> decodeEQBands(const json::Value& j);

std::string configDir();
std::string cacheDir();
std::string dataDir();
std::string homeDir();

} // namespace velmo
