#pragma once
// A music library as the daemon builds it: FLAC files encoded by flac and
// tagged by metaflac in a temporary folder, their rows written by the
// library's own tag code into a real SQLite file. The data, cache and
// configuration folders point into the same temporary folder (the XDG
// variables the daemon reads), so every test starts from nothing.
#include "../common/run_command.h"
#include "../common/wav_file.h"
#include "control/control.h"
#include "control/library_ops.h"
#include "core/channel.h"
#include "core/files.h"
#include "core/job_pool.h"
#include "core/messages.h"
#include "core/scan_result.h"
#include "core/settings.h"
#include "library/art.h"
#include "library/library.h"
#include "library/tags.h"
#include "service/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmo::albumtest {

// A word for the shell, in single quotes.
inline std::string shellWord(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

class TempHome : public ::testing::Test {
protected:
    TempHome() {
        char tmpl[] = "/tmp/velmo-albums-XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        root = d ? d : "";
        ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    }
    ~TempHome() override {
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CACHE_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    void SetUp() override { ASSERT_FALSE(root.empty()) << "mkdtemp failed"; }

    library::LibraryPtr db() { return library::openLibrary(); }

    // Makes the library file unusable: its content is not a database.
    void spoilLibrary() {
        std::filesystem::create_directories(dataDir());
        writeFileAtomic(dataDir() + "/library.db", std::string(8192, 'x'));
    }

    std::string root;
};

// A cell of the path's row as text; "NULL" for NULL, "no row" without one.
inline std::string libText(library::Library& db, const std::string& column, const std::string& path) {
    library::Stmt q = db.prepare("SELECT " + column + " FROM tracks WHERE path=?");
    q.bind(1, path);
    if (!q.step()) return "no row";
    return q.isNull(0) ? "NULL" : q.text(0);
}
inline bool libIsNull(library::Library& db, const std::string& column, const std::string& path) {
    return libText(db, column, path) == "NULL";
}
inline int64_t libTrackHidden(library::Library& db, const std::string& path) {
    library::Stmt q = db.prepare("SELECT hidden FROM tracks WHERE path=?");
    q.bind(1, path);
    return q.step() ? q.int64(0) : -1;
}
inline int64_t libCount(library::Library& db, const std::string& where) {
    library::Stmt q = db.prepare("SELECT COUNT(*) FROM tracks WHERE " + where);
    return q.step() ? q.int64(0) : -1;
}

// One FLAC file: its Vorbis comments ("TITLE=..."), optionally a picture.
struct Tagged {
    std::string rel;
    std::vector<std::string> tags;
    bool picture = false;
};

class AlbumLibrary : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        testing::writeToneWav(root + "/tone.wav", 100);
        ASSERT_EQ(std::system(("flac -s -f " + shellWord(root + "/tone.wav") + " -o " +
                               shellWord(root + "/base.flac"))
                                  .c_str()),
                  0);
        // A PNG signature is all the cache looks at; the size is given so
        // metaflac does not parse the image.
        writeFileAtomic(root + "/cover.png", std::string("\x89PNG\r\n\x1a\n", 8) + "cover art bytes");
    }

    // Encodes, tags and records the file through the library's tag code
    // (readTags + libSetFromTags), in call order (the table's own order).
    std::string add(const Tagged& t) {
        const std::string path = root + "/music/" + t.rel;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::filesystem::copy_file(root + "/base.flac", path, std::filesystem::copy_options::overwrite_existing);
        std::string cmd = "metaflac --remove-all-tags";
        for (const auto& tag : t.tags) cmd += " --set-tag=" + shellWord(tag);
        if (t.picture) cmd += " --import-picture-from=" + shellWord("3|image/png||1x1x24|" + root + "/cover.png");
        cmd += " " + shellWord(path) + " 2>&1";
        const std::string out = testing::runCommand(cmd + "; echo rc=$?");
        EXPECT_NE(out.find("rc=0"), std::string::npos) << cmd << "\n" << out;
        const TrackTags tags = library::readTags(path);
        auto lib = db();
        library::libSetFromTags(*lib, path, &tags);
        return path;
    }

    // Album art as the metadata download stores it.
    std::string downloadedArt(const std::string& albumKey, const std::string& album) {
        std::filesystem::create_directories(library::artCacheDir());
        const std::string p = library::metaArtBase(albumKey + "_" + album) + ".jpg";
        writeFileAtomic(p, "downloaded jpeg");
        return p;
    }

    // The cache file the embedded picture of path is extracted to.
    static std::string embeddedArt(const std::string& path, const std::string& ext) {
        return library::artCacheDir() + "/" + library::embeddedArtStem(path) + ext;
    }
};

// The test collection: an album with an album artist, two discs, a hidden
// track, a track without number and one without title, an embedded picture
// in its third file and a description; two albums of the same title by
// different artists (one with downloaded art, one with an uploaded file); a
// wholly hidden album; an album without any artist; two loose tracks, one
// untagged and hidden.
class Collection : public AlbumLibrary {
protected:
    void SetUp() override {
        AlbumLibrary::SetUp();
        if (HasFatalFailure()) return;
        const std::vector<std::string> aurora = {"ALBUM=Northern Lights", "ALBUMARTIST=Aurora Ensemble"};
        auto with = [](std::vector<std::string> base, std::initializer_list<std::string> more) {
            base.insert(base.end(), more);
            return base;
        };
        // Rows go in this order, which is the table's own order: the first
        // file of the album has no picture, the third has one.
        dawn = add({"aurora/01 dawn.flac",
                    with(aurora, {"TITLE=Dawn", "ARTIST=Aurora Ensemble", "TRACKNUMBER=1", "DISCNUMBER=1",
                                  "DATE=2019", "GENRE=Ambient"})});
        glow = add({"aurora/02 glow.flac",
                    with(aurora, {"TITLE=Glow", "ARTIST=Aurora Ensemble feat. Kai", "TRACKNUMBER=2",
                                  "TRACKTOTAL=12", "DISCNUMBER=1", "DATE=2020", "GENRE=Electronic"})});
        dusk = add({"aurora/03 dusk.flac",
                    with(aurora, {"TITLE=Dusk", "ARTIST=Aurora Ensemble", "TRACKNUMBER=1", "DISCNUMBER=2"}),
                    true});
        bonus = add({"aurora/04 bonus.flac",
                     with(aurora, {"TITLE=Bonus \"Live\" – Ørsted", "ARTIST=Aurora Ensemble", "DISCNUMBER=2"})});
        untitled = add({"aurora/05 untitled.flac", with(aurora, {"ARTIST=Aurora Ensemble", "TRACKNUMBER=3"})});
        alpha1 = add({"alpha/hits1.flac", {"TITLE=Alpha One", "ARTIST=Alpha", "ALBUM=Greatest Hits", "TRACKNUMBER=1"}});
        alpha2 = add({"alpha/hits2.flac", {"TITLE=Alpha Two", "ARTIST=Alpha", "ALBUM=Greatest Hits", "TRACKNUMBER=2"}});
        beta1 = add({"beta/hits1.flac", {"TITLE=Beta One", "ARTIST=Beta", "ALBUMARTIST=Beta", "ALBUM=Greatest Hits",
                                         "TRACKNUMBER=1", "DATE=2001", "GENRE=Pop"}});
        zedA = add({"zed/a.flac", {"TITLE=Gem A", "ARTIST=Zed", "ALBUM=Hidden Gems", "TRACKNUMBER=1"}});
        zedB = add({"zed/b.flac", {"TITLE=Gem B", "ARTIST=Zed", "ALBUM=Hidden Gems", "TRACKNUMBER=2"}});
        demo = add({"demos/demo.flac", {"TITLE=Demo", "ALBUM=Untitled Demos"}});
        solo = add({"loose/solo.flac", {"TITLE=Loose Song", "ARTIST=Solo"}});
        noise = add({"loose/noise.flac", {}});
        upload = add({"uploads/up.flac", {"TITLE=Alpha Upload", "ARTIST=Alpha", "ALBUM=Greatest Hits",
                                          "TRACKNUMBER=3"}});

        auto lib = db();
        // An uploaded file (the web remote marks it) and the album
        // description the metadata lookup stores.
        ASSERT_TRUE(lib->exec("UPDATE tracks SET is_temp=1 WHERE path=?", upload));
        ASSERT_TRUE(lib->exec("INSERT INTO meta_albums (artist, album, description) VALUES (?, ?, ?)",
                              "Aurora Ensemble", "Northern Lights", "Music for long nights."));
        control::SetTrackHidden(glow, 1);
        control::SetTrackHidden(noise, 1);
        control::SetAlbumHidden("Zed", "Hidden Gems", 1);
        betaArt = downloadedArt("Beta", "Greatest Hits");

        // An analysis with a full envelope for the first track.
        ScanResult r;
        r.LUFS = -12.5;
        r.HasLUFS = true;
        r.DurationMs = 100;
        r.SampleRate = 44100;
        r.EndOffsetMs = 90;
        r.Envelope.assign(600, 0.5f);
        const float special[] = {0.1f,
                                 1.0f / 3,
                                 1e-7f,
                                 -0.0f,
                                 std::numeric_limits<float>::max(),
                                 std::numeric_limits<float>::denorm_min(),
                                 1.0f,
                                 16777216.0f,
                                 std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(),
                                 0.0025f};
        std::copy(std::begin(special), std::end(special), r.Envelope.begin());
        library::libSave(*lib, dawn, r);
    }

    std::string dawn, glow, dusk, bonus, untitled, alpha1, alpha2, beta1, zedA, zedB, demo, solo, noise, upload;
    std::string betaArt;
};


// The daemon's control layer with a real command queue of the daemon's
// capacity, a scan request queue and a job pool of its own.
struct ControlRig {
    ControlRig() : settings(defaultSettings()), svc(&settings), ctl(svc, pool) {
        svc.QueueCmdCh = &cmds;
        svc.ScanReqCh = &scans;
    }
    ~ControlRig() { pool.waitIdle(); }

    void setNoAutoplay(bool on) {
        std::lock_guard<std::mutex> g(svc.mu);
        settings.NoAutoplay = on;
    }

    // Runs op while a reader takes every command, waiting for room as the
    // queue task does, and returns what was sent once all jobs are done.
    template <class Op>
    std::vector<QueueCmd> sent(Op op) {
        std::vector<QueueCmd> got;
        std::thread reader([&] {
            while (auto c = cmds.recv()) got.push_back(std::move(*c));
        });
        op();
        pool.waitIdle();
        cmds.close();
        reader.join();
        return got;
    }

    Settings settings;
    service::dbusService svc;
    JobPool pool{"albums-test", 2};
    control::Control ctl;
    Chan<QueueCmd> cmds{8};
    Chan<ScanRequest> scans{32};
};

// A command as text, for whole-sequence comparisons:
// "clear", "add PATH", "add PATH paused", "play-at N".
inline std::string describe(const QueueCmd& c) {
    switch (c.Type) {
    case QueueCmdClear: return "clear";
    case QueueCmdAdd: {
        const auto* p = std::get_if<std::string>(&c.Payload);
        return "add " + (p ? *p : std::string("?")) + (c.NoAutoplay ? " paused" : "");
    }
    case QueueCmdPlayAt: {
        const auto* i = std::get_if<int64_t>(&c.Payload);
        return "play-at " + (i ? std::to_string(*i) : std::string("?"));
    }
    default: return "type " + std::to_string(c.Type);
    }
}

inline std::vector<std::string> describeAll(const std::vector<QueueCmd>& cmds) {
    std::vector<std::string> out;
    for (const auto& c : cmds) out.push_back(describe(c));
    return out;
}

} // namespace velmo::albumtest
