/*
 * Exercises loading and saving of the settings file, the decoding of its JSON over the defaults,
 * the clamp on playback speed and the choice of per-user folders. The fixture gives each test an
 * empty root and points HOME and XDG_CONFIG_HOME into it before anything is loaded, so the real
 * user's files stay out of reach. Tests put a file or folder in place, call loadSettings or
 * saveSettings, then look at the returned record, the bytes on disk and the captured log. Whole
 * records are compared as the JSON text they serialise to, which covers each serialised field and
 * shows the difference on failure.
 */
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sys/stat.h>

using namespace velmo;
namespace fs = std::filesystem;

namespace {

std::mutex gLogMu;
std::vector<std::string> gLog;
void captureLog(const std::string& line) {
    std::lock_guard<std::mutex> g(gLogMu);
    gLog.push_back(line);
}

class SettingsFile : public ::testing::Test {
protected:
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal. HOME is redirected as well because the default music path is built
    // from it: the root followed by /Music. The cfg folder is only named here, not created, so a
    // test starts with no configuration folder at all.
    void SetUp() override {
        char tmpl[] = "/tmp/velmo-settings-XXXXXX";
        root_ = mkdtemp(tmpl);
        setenv("XDG_CONFIG_HOME", (root_ + "/cfg").c_str(), 1);
        setenv("HOME", root_.c_str(), 1);
        gLog.clear();
        setLogHook(&captureLog);
    }
    void TearDown() override {
        setLogHook(nullptr);
        unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(root_);
    }
    std::string dir() const { return root_ + "/cfg/zq.orvane/velmo"; }
    std::string file() const { return dir() + "/settings.json"; }
    // Makes the folder first because the root is empty at the start of a test. The text goes in as
    // given, valid or not, which lets the tests plant broken files.
    void writeSettings(const std::string& text) {
        makeDirs(dir());
        writeFileAtomic(file(), text);
    }
    // Lines are joined without a separator, which is enough for the substring searches below. When
    // a loop checks several cases, gLog has to be cleared before each load, or a line from an
    // earlier case would satisfy the search.
    std::string log() const {
        std::string all;
        for (auto& l : gLog) all += l;
        return all;
    }
    std::string root_;
};

} // namespace

// The first load both returns the defaults and writes them out, without logging anything. The
// expected modes are the usual creation modes less a umask of 022: 0777 becomes 0755 for the
// folder and 0666 becomes 0644 for the file. Under another umask these two checks would give
// different bits.
TEST_F(SettingsFile, MissingFileGivesDefaultsWrittenToANewFile) {
    Settings s = loadSettings();
    EXPECT_EQ(json::write(settingsToJson(s)), json::write(settingsToJson(defaultSettings())));
    ASSERT_TRUE(fileExists(file()));
    EXPECT_EQ(log(), "");
    struct stat st {};
    ASSERT_EQ(stat(dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(SettingsFile, WrittenFormExactly) {
    saveSettings(defaultSettings());
    const std::string home = root_;
    // Pins key order, two-space indentation and the lack of a final newline, so a new or renamed
    // setting has to be added here at its exact place. Real fields holding whole numbers are
    // written without a fraction: volume 1 appears as 1, not 1.0.
    const std::string want = "{\n"
                             "  \"musicPaths\": [\n"
                             "    {\n"
                             "      \"path\": \"" + home + "/Music\",\n"
                             "      \"type\": \"local\",\n"
                             "      \"label\": \"Phone\"\n"
                             "    }\n"
                             "  ],\n"
                             "  \"playlistPath\": \"\",\n"
                             "  \"uploadPath\": \"\",\n"
                             "  \"httpPort\": 4040,\n"
                             "  \"httpEnabled\": true,\n"
                             "  \"targetLUFS\": -14,\n"
                             "  \"crossfadeSec\": 5,\n"
                             "  \"skipSilence\": true,\n"
                             "  \"volume\": 1,\n"
                             "  \"eqEnabled\": true,\n"
                             "  \"gpsVolume\": false,\n"
                             "  \"gpsMinKmh\": 30,\n"
                             "  \"gpsMaxKmh\": 120,\n"
                             "  \"gpsMaxBoostDb\": 6,\n"
                             "  \"gpsUnit\": \"kmh\",\n"
                             "  \"eqBands\": [\n"
                             "    {\n"
                             "      \"type\": \"lowshelf\",\n"
                             "      \"freq\": 60,\n"
                             "      \"gain\": 0,\n"
                             "      \"q\": 0.9\n"
                             "    },\n"
                             "    {\n"
                             "      \"type\": \"peak\",\n"
                             "      \"freq\": 250,\n"
                             "      \"gain\": 0,\n"
                             "      \"q\": 1.41\n"
                             "    },\n"
                             "    {\n"
                             "      \"type\": \"peak\",\n"
                             "      \"freq\": 1000,\n"
                             "      \"gain\": 0,\n"
                             "      \"q\": 1.41\n"
                             "    },\n"
                             "    {\n"
                             "      \"type\": \"peak\",\n"
                             "      \"freq\": 4000,\n"
                             "      \"gain\": 0,\n"
                             "      \"q\": 1.41\n"
                             "    },\n"
                             "    {\n"
                             "      \"type\": \"highshelf\",\n"
                             "      \"freq\": 16000,\n"
                             "      \"gain\": 0,\n"
                             "      \"q\": 0.9\n"
                             "    }\n"
                             "  ],\n"
                             "  \"scanLUFS\": true,\n"
                             "  \"scanBPM\": false,\n"
                             "  \"scanSilence\": true,\n"
                             "  \"playbackSpeed\": 1,\n"
                             "  \"enrichLyrics\": true,\n"
                             "  \"displayLyrics\": true,\n"
                             "  \"enrichMeta\": true,\n"
                             "  \"noAutoplay\": false,\n"
                             "  \"albumGridView\": false,\n"
                             "  \"playerPage\": \"\",\n"
                             "  \"uploadQuotaMB\": 2048\n"
                             "}";
    EXPECT_EQ(readFile(file()), want);
}

// One JSON text and the change it should make to the defaults. Since expect edits a default
// record, a case states just its differences, and an empty function means the text must change
// nothing.
struct DecodeCase {
    const char* name;
    const char* json;
    std::function<void(Settings&)> expect;  // applied to the defaults
};

TEST_F(SettingsFile, DecodesOverTheDefaults) {
    // Lists decode element by element over the default at the same index, and the result takes the
    // length of the JSON list. For example {"type":"peak","freq":100} lands on the default low
    // shelf (60 Hz, gain 0, q 0.9), giving a peak at 100 with q still 0.9 and one band instead of
    // five. Five empty objects keep the five defaults, while a sixth has no default under it and
    // starts with freq and q at 0.
    const std::vector<DecodeCase> cases = {
        {"only crossfade", R"({"crossfadeSec":0})", [](Settings& s) { s.CrossfadeSec = 0; }},
        {"empty bands fall back to the defaults", R"({"eqBands":[]})", [](Settings&) {}},
        {"null bands fall back to the defaults", R"({"eqBands":null})", [](Settings&) {}},
        {"key case ignored", R"({"CROSSFADESEC":2,"TargetLufs":-18.5,"HTTPENABLED":false})",
         [](Settings& s) {
             // Keys match whatever their letter case, so CROSSFADESEC and TargetLufs both reach
             // their fields.
             s.CrossfadeSec = 2;
             s.TargetLUFS = -18.5;
             s.HTTPEnabled = false;
         }},
        {"unknown keys ignored", R"({"colour":"blue","volume":0.5,"nested":{"a":[1,2]}})",
         [](Settings& s) { s.Volume = 0.5; }},
        {"band decoded over the first default band", R"({"eqBands":[{"type":"peak","freq":100}]})",
         [](Settings& s) { s.EQBands = {{"peak", 100, 0, 0.9}}; }},
        {"bands beyond the defaults start from zero",
         R"({"eqBands":[{},{},{},{},{},{"type":"peak","gain":3}]})",
         [](Settings& s) { s.EQBands.push_back({"peak", 0, 3, 0}); }},
        {"music paths replaced", R"({"musicPaths":[{"path":"/sd/music","label":"Card"}]})",
         [](Settings& s) {
             // Only path and label change here, since type was absent from the JSON and keeps the
             // default's "local".
             s.MusicPaths[0].Path = "/sd/music";
             s.MusicPaths[0].Label = "Card";
         }},
        {"integral real for a real field", R"({"volume":2,"gpsMinKmh":10})",
         [](Settings& s) {
             // The volume of 2 comes through as written: decoding puts no upper limit of 1 on it.
             s.Volume = 2;
             s.GPSMinKmh = 10;
         }},
        {"null scalar keeps the default", R"({"httpPort":null})", [](Settings&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeSettings(c.json);
        // Cleared so that the searches below see this load's lines alone.
        gLog.clear();
        Settings got = loadSettings();
        Settings want = defaultSettings();
        c.expect(want);
        EXPECT_EQ(json::write(settingsToJson(got)), json::write(settingsToJson(want)));
        EXPECT_EQ(log().find("parse error"), std::string::npos) << log();
        EXPECT_NE(log().find("settings: loaded from " + file()), std::string::npos) << log();
        // The merged record is not written back.
        EXPECT_EQ(readFile(file()), c.json);
    }
}

// Finite speeds are limited to 0.25 to 4, however large: 1e300 gives 4 and -1 gives 0.25. NaN and
// both infinities fall back to normal speed, 1, rather than to the nearer bound.
TEST(PlaybackSpeed, ClampedToAQuarterToFourTimes) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, double> cases[] = {
        {0.1, 0.25}, {5, 4},    {std::nan(""), 1}, {inf, 1}, {-inf, 1}, {-1, 0.25},
        {1.5, 1.5},  {0.25, 0.25}, {4, 4},         {0, 0.25}, {1e300, 4},
    };
    for (auto [in, want] : cases) EXPECT_EQ(clampPlaybackSpeed(in), want) << in;
}

TEST_F(SettingsFile, PlaybackSpeedFromTheFileIsClamped) {
    // 1e999 is too large for a double and must end as 1, which is both the default speed and what
    // the clamp returns for infinity.
    const std::pair<const char*, double> cases[] = {
        {R"({"playbackSpeed":0.1})", 0.25}, {R"({"playbackSpeed":5})", 4}, {R"({"playbackSpeed":-1})", 0.25},
        {R"({"playbackSpeed":1e999})", 1},  {R"({"playbackSpeed":1.5})", 1.5},
    };
    for (auto [text, want] : cases) {
        SCOPED_TRACE(text);
        writeSettings(text);
        EXPECT_EQ(loadSettings().PlaybackSpeed, want);
    }
    // JSON has no way to write NaN, so the value is built in memory and handed to decodeSettings
    // directly, bypassing the text parser.
    json::Value v = json::Value::object();
    v.set("playbackSpeed", std::nan(""));
    EXPECT_EQ(decodeSettings(v, defaultSettings()).PlaybackSpeed, 1);
}

// One bad value rejects the whole file, not just its own key: with httpPort given as a string, the
// valid crossfadeSec of 1 is dropped and the default 5 is returned. An empty file counts as a
// parse error too, unlike a missing one. Loading must not repair or overwrite the file, so the
// user can still correct it by hand.
TEST_F(SettingsFile, BadFilesGiveDefaultsAndStayUntouched) {
    const std::vector<const char*> bad = {
        R"({"httpPort":"4040","crossfadeSec":1})",  // string for an integer; valid keys are dropped too
        R"({"crossfadeSec":1.5})",                  // fraction for an integer
        R"({"httpPort":99999999999})",              // out of range
        R"({"skipSilence":"yes"})",
        R"({"eqBands":{"type":"peak"}})",
        R"({"eqBands":["peak"]})",
        R"({"volume":0.5)",                         // truncated
        "",
        "[1,2]",
        "\xff\xfe garbage",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        writeSettings(text);
        gLog.clear();
        Settings got = loadSettings();
        EXPECT_EQ(json::write(settingsToJson(got)), json::write(settingsToJson(defaultSettings())));
        EXPECT_NE(log().find("settings: parse error: "), std::string::npos) << log();
        EXPECT_EQ(readFile(file()), text);
    }
}

TEST_F(SettingsFile, UnwritableFolderKeepsDefaultsInMemory) {
    // A file where the configuration folder should be: nothing can be created.
    makeDirs(root_ + "/cfg");
    // A plain file in the folder's place makes creation fail even for root, whom permission bits
    // would not stop. Neither the load nor the save may throw, and the blocking file must survive
    // both.
    writeFileAtomic(root_ + "/cfg/zq.orvane", "not a folder");
    Settings s = loadSettings();
    EXPECT_EQ(s.HTTPPort, 4040);
    saveSettings(s);  // silent
    EXPECT_EQ(readFile(root_ + "/cfg/zq.orvane"), "not a folder");
}

TEST_F(SettingsFile, SaveReplacesWholeAndLeavesNoTemporaryFiles) {
    Settings s = defaultSettings();
    // The first save gives the second one something to replace. The page name holds characters
    // that some JSON writers escape, and it has to come back unchanged.
    s.CrossfadeSec = 9;
    s.PlayerPage = "lyrics <&>";
    saveSettings(s);
    s.CrossfadeSec = 3;
    saveSettings(s);
    Settings back = loadSettings();
    EXPECT_EQ(back.CrossfadeSec, 3);
    EXPECT_EQ(back.PlayerPage, "lyrics <&>");
    // Exactly one entry means that settings.json stands alone, with neither a temporary file nor a
    // .bad copy beside it.
    int files = 0;
    for (auto& e : fs::directory_iterator(dir())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1);
}

TEST_F(SettingsFile, UnloadableFileIsKeptBeforeItIsWrittenOver) {
    struct Case {
        const char* what;
        std::function<void()> make;  // puts the unloadable thing in place
        const char* loadLog;         // what the load logs
        bool folder;                 // the kept thing is a folder
    };
    const std::string old = R"({"crossfadeSec":7,"targetLUFS":-16,)";  // truncated by hand
    // The last case makes settings.json a folder with a subfolder inside, so opening it as a file
    // fails whatever the user's rights. It also shows that the whole tree is moved, since inner
    // must turn up under the .bad name.
    const std::vector<Case> cases = {
        {"malformed", [&] { writeSettings(old); }, "settings: parse error: ", false},
        {"wrong type", [&] { writeSettings(R"({"httpPort":"8080"})"); }, "settings: parse error: ", false},
        {"unreadable (a folder)", [&] { fs::create_directories(file() + "/inner"); }, "settings: open ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the previous case's settings file and its .bad copy, which would otherwise let
        // this case pass on old leftovers.
        fs::remove_all(dir());
        c.make();
        // Has to be read before the save, which moves the content away. A folder has no text to
        // read, so its case checks for the inner folder instead.
        const std::string before = c.folder ? "" : readFile(file());
        gLog.clear();
        Settings s = loadSettings();
        EXPECT_NE(log().find(c.loadLog), std::string::npos) << log();
        // 2 differs from the default 5 and from the 7 in the truncated text, so reading 2 back
        // proves that the new file was written and loads.
        s.CrossfadeSec = 2;
        saveSettings(s);  // the first change after the load writes the file
        const std::string bad = file() + ".bad";
        EXPECT_NE(log().find("settings: kept unreadable file as " + bad), std::string::npos) << log();
        if (c.folder)
            EXPECT_TRUE(fs::is_directory(bad + "/inner"));
        else
            EXPECT_EQ(readFile(bad), before);
        EXPECT_EQ(loadSettings().CrossfadeSec, 2);
        // Kept once: later saves leave the kept file alone.
        gLog.clear();
        // The file on disk is valid by now, so another save must neither log a move nor replace
        // the kept original with good settings.
        s.CrossfadeSec = 3;
        saveSettings(s);
        EXPECT_EQ(log().find("kept unreadable"), std::string::npos) << log();
        if (!c.folder) {
            EXPECT_EQ(readFile(bad), before);
        }
    }
}

TEST_F(SettingsFile, LoadableOrMissingFilesAreNeverKeptAside) {
    // Covers both ways a load can go well, from no file and from a valid one. Neither may lead a
    // later save to set a file aside.
    loadSettings();  // missing: defaults written
    writeSettings(R"({"crossfadeSec":1})");
    Settings s = loadSettings();
    saveSettings(s);
    EXPECT_FALSE(fileExists(file() + ".bad"));
    EXPECT_EQ(log().find("kept unreadable"), std::string::npos) << log();
}

TEST_F(SettingsFile, NewFileFollowsTheUmaskAndAnEditedModeStays) {
    // The umask belongs to the whole process, so it is put back straight after the load. A new
    // file's 0666 less 077 leaves 0600.
    const mode_t old = ::umask(077);
    loadSettings();
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "as a plain create under umask 077";
    // 0640 is neither the 0600 the file was created with nor the 0644 of a new file under umask
    // 022, so the check passes only if the save carries the existing mode over.
    ASSERT_EQ(chmod(file().c_str(), 0640), 0);
    saveSettings(defaultSettings());
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(SettingsFile, SymbolicLinkIsWrittenThroughAndStays) {
    const std::string target = root_ + "/dotfiles/velmo.json";
    fs::create_directories(root_ + "/dotfiles");
    fs::create_directories(dir());
    writeFileAtomic(target, R"({"crossfadeSec":4})");
    // The settings path is a link into another folder, as with a dotfiles collection. Replacing
    // the link itself with a new file would cut that connection, so the save has to resolve it and
    // write the target.
    fs::create_symlink(target, file());
    Settings s = loadSettings();
    EXPECT_EQ(s.CrossfadeSec, 4);
    s.CrossfadeSec = 6;
    saveSettings(s);
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(loadSettings().CrossfadeSec, 6);
    EXPECT_NE(readFile(target).find("\"crossfadeSec\": 6"), std::string::npos);

    // An unloadable target is kept beside itself; the link still leads to the new file.
    writeFileAtomic(target, "{oops");
    gLog.clear();
    s = loadSettings();
    saveSettings(s);
    EXPECT_NE(log().find("settings: kept unreadable file as " + target + ".bad"), std::string::npos) << log();
    EXPECT_EQ(readFile(target + ".bad"), "{oops");
    EXPECT_TRUE(fs::is_symlink(file()));
    // The load of the broken target gave the defaults, and those were saved, so crossfade is back
    // at 5 and not at the 6 from before.
    EXPECT_EQ(loadSettings().CrossfadeSec, 5);
}

TEST(Directories, XdgVariablesAndHomeFallback) {
    setenv("HOME", "/home/u", 1);
    struct Case {
        const char* var;
        const char* value;
        std::string (*fn)();
        const char* want;
    };
    // An empty variable counts as unset and leads to the fallback under HOME, and a trailing slash
    // in the value is not doubled in the result. A null value stands for a variable that is not
    // set at all.
    const std::vector<Case> cases = {
        {"XDG_CONFIG_HOME", "/x/cfg", configDir, "/x/cfg/zq.orvane/velmo"},
        {"XDG_CONFIG_HOME", "", configDir, "/home/u/.config/zq.orvane/velmo"},
        {"XDG_CACHE_HOME", "/x/cache/", cacheDir, "/x/cache/zq.orvane/velmo"},
        {"XDG_CACHE_HOME", nullptr, cacheDir, "/home/u/.cache/zq.orvane/velmo"},
        {"XDG_DATA_HOME", "/x/data", dataDir, "/x/data/zq.orvane/velmo"},
        {"XDG_DATA_HOME", "", dataDir, "/home/u/.local/share/zq.orvane/velmo"},
    };
    for (const auto& c : cases) {
        if (c.value)
            setenv(c.var, c.value, 1);
        else
            unsetenv(c.var);
        EXPECT_EQ(c.fn(), c.want) << c.var << "=" << (c.value ? c.value : "(unset)");
        // Unset again so that no value reaches the next case or a later test in the same process.
        unsetenv(c.var);
    }
}
