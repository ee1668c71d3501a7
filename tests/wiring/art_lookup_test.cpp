#include "core/files.h"
#include "core/track_tags.h"
#include "library/art.h"
#include "wiring/art_lookup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace velmo;
namespace fs = std::filesystem;

namespace {

std::string fixture(const std::string& name) {
    const char* dir = std::getenv("VELMO_FIXTURES");
    return std::string(dir ? dir : ".") + "/" + name;
}

class ArtLookupTest : public ::testing::Test {
protected:
    ArtLookupTest() {
        char tmpl[] = "/tmp/velmo-art-XXXXXX";
        root = mkdtemp(tmpl);
        setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
    }
    ~ArtLookupTest() override {
        unsetenv("XDG_CACHE_HOME");
        fs::remove_all(root);
    }
    TrackRef entry(const std::string& path, const std::string& artist = "", const std::string& album = "") {
        auto t = std::make_shared<TrackInfo>(path);
        if (!artist.empty() || !album.empty()) {
            auto tags = std::make_shared<TrackTags>();
            tags->Artist = artist;
            tags->Album = album;
            t->Tags = std::shared_ptr<const TrackTags>(tags);
        }
        return t;
    }
    // What the library answers entry by entry: the lookup must agree.
    std::vector<std::string> oneByOne(const std::vector<TrackRef>& list) {
        std::vector<std::string> out;
        for (const auto& t : list) out.push_back(library::bestArtPath(*t));
        return out;
    }
    std::string metaArt(const std::string& artist, const std::string& album, const std::string& ext) {
        fs::create_directories(library::artCacheDir());
        const std::string p = library::metaArtBase(artist + "_" + album) + ext;
        writeFileAtomic(p, "img");
        return "file://" + p;
    }
    std::string root;
};

} // namespace

TEST_F(ArtLookupTest, AgreesWithTheLibraryAsTheCacheChanges) {
    const std::string pictured = root + "/pictured.mp3", plain = root + "/plain.mp3";
    fs::copy_file(fixture("full.mp3"), pictured);
    fs::copy_file(fixture("plain.mp3"), plain);
    const std::vector<TrackRef> list = {entry(plain, "Band", "Album"), entry(pictured, "Band", "Album"),
                                        entry(plain), entry(root + "/missing.mp3", "Band", ""),
                                        entry(plain, "Band", "Album")};
    wiring::ArtLookup lookup;

    // Nothing cached yet: the embedded picture is extracted on first need.
    auto got = lookup(list);
    const std::string embedded = "file://" + library::artCacheDir() + "/" + library::crcHex(pictured) + ".jpg";
    EXPECT_EQ(got, (std::vector<std::string>{"", embedded, "", "", ""}));
    EXPECT_EQ(got, oneByOne(list));

    // Album art downloaded later shows at the next publication; the embedded
    // picture still wins for its file. ".jpg" is preferred over ".png".
    const std::string png = metaArt("Band", "Album", ".png");
    got = lookup(list);
    EXPECT_EQ(got, (std::vector<std::string>{png, embedded, "", "", png}));
    EXPECT_EQ(got, oneByOne(list));
    const std::string jpg = metaArt("Band", "Album", ".jpg");
    got = lookup(list);
    EXPECT_EQ(got[0], jpg);
    EXPECT_EQ(got, oneByOne(list));

    // A cleared cache is filled again from the file.
    fs::remove_all(library::artCacheDir());
    got = lookup(list);
    EXPECT_EQ(got, (std::vector<std::string>{"", embedded, "", "", ""}));
    EXPECT_TRUE(fs::exists(embedded.substr(7)));
}

TEST_F(ArtLookupTest, AFileWithoutPictureIsOpenedOnceWhileQueued) {
    // Told apart by what happens when the file gains a picture: while it
    // stays queued the lookup keeps its answer; queued anew, it looks again.
    const std::string path = root + "/song.mp3";
    fs::copy_file(fixture("plain.mp3"), path);
    wiring::ArtLookup lookup;
    EXPECT_EQ(lookup({entry(path)}), std::vector<std::string>{""});
    fs::copy_file(fixture("full.mp3"), path, fs::copy_options::overwrite_existing);
    EXPECT_EQ(lookup({entry(path)}), std::vector<std::string>{""});
    EXPECT_EQ(lookup({}), std::vector<std::string>{});
    EXPECT_EQ(lookup({entry(path)}), oneByOne({entry(path)}));
    EXPECT_NE(lookup({entry(path)})[0], "");
}
