// The album methods as the front end calls them: the daemon's object on a
// private session bus, its methods registered as start-up registers them.
#include "../dbus/dbus_fixture.h"
#include "album_library.h"
#include "app/dbus_methods.h"
#include "service/dbus/service_object.h"

using namespace velmo;
using namespace velmo::albumtest;
using velmo::dbus::Value;
using velmo::testing::CallResult;
using velmo::testing::TestClient;

namespace {

class AlbumMethodsOnTheBus : public Collection {
protected:
    void SetUp() override {
        Collection::SetUp();
        // A failed ASSERT returns only from the function it stands in, so a failure in the base
        // set-up has to be checked here before going on.
        if (HasFatalFailure()) return;
        busPid = velmo::testing::startDbusDaemon(root + "/bus");
        ASSERT_GT(busPid, 0) << "dbus-daemon did not start";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root + "/bus").c_str(), 1);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root + "/no-system-bus").c_str(), 1);
        // The private bus must be running and both addresses set before this, because the
        // connection is found through the environment. The methods are registered before start(),
        // so a client never meets an object without them.
        obj = dbus::startDbus(rig.svc);
        app::registerDbusMethods(*obj, rig.ctl);
        obj->start();
        client = std::make_unique<TestClient>();
    }
    // Takes things down in the reverse order of SetUp: the client and the object leave the bus
    // before its daemon is stopped. GoogleTest also calls this after a failed SetUp, when both
    // pointers may still be null.
    void TearDown() override {
        client.reset();
        obj.reset();
        velmo::testing::stopDbusDaemon(busPid);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        Collection::TearDown();
    }

    CallResult call(const std::string& member, const std::vector<Value>& args = {}) {
        return client->call(dbus::kBusName, dbus::kObjectPath, dbus::kInterface, member, args);
    }
    // The one string a JSON method answers.
    std::string json(const std::string& member, const std::vector<Value>& args = {}) {
        CallResult r = call(member, args);
        EXPECT_TRUE(r.ok) << member << ": " << r.errorName << " " << r.errorMessage;
        EXPECT_EQ(r.out.size(), 1u) << member;
        // The EXPECTs above do not leave the function, so this condition keeps a failed call from
        // reading a missing first value.
        return r.ok && r.out.size() == 1 ? r.out[0].str() : "";
    }
    void expectSuccess(const std::string& member, const std::vector<Value>& args) {
        CallResult r = call(member, args);
        EXPECT_TRUE(r.ok) << member << ": " << r.errorName << " " << r.errorMessage;
        EXPECT_TRUE(r.out.empty()) << member;
    }
    // The commands come from pool jobs, so the pool must be idle before the queue is drained.
    // Nothing reads in the meantime: a sequence longer than the queue's eight places would keep
    // the job, and this wait, from ending. The longest one here has five.
    std::vector<std::string> commands() {
        rig.pool.waitIdle();
        std::vector<std::string> out;
        while (auto c = rig.cmds.tryRecv()) out.push_back(describe(*c));
        return out;
    }

    // The service object is built on this rig's service and control layer, so the rig is declared
    // first and outlives it.
    ControlRig rig;
    pid_t busPid = 0;
    std::unique_ptr<dbus::ServiceObject> obj;
    std::unique_ptr<TestClient> client;
};

Value s(const std::string& v) { return Value(v); }
Value i(int32_t v) { return Value(v); }

} // namespace

TEST_F(AlbumMethodsOnTheBus, EachMethodAnswersWithItsOperation) {
    EXPECT_EQ(json("GetAlbums"), control::GetAlbums());
    EXPECT_EQ(json("GetAlbumTracks", {s("Greatest Hits"), s("Alpha")}),
              control::GetAlbumTracks("Greatest Hits", "Alpha"));
    // An unknown album gives "null", while a file without an analysis gives an empty array below.
    EXPECT_EQ(json("GetAlbumTracks", {s("Nothing"), s("Nobody")}), "null");
    EXPECT_EQ(json("GetEnvelope", {s(dawn)}), control::GetEnvelope(dawn));
    EXPECT_EQ(json("GetEnvelope", {s(root + "/none.flac")}), "[]");

    expectSuccess("PlayAlbumAt", {s("Greatest Hits"), s("Alpha"), i(1)});
    // The upload has track number 3 and so comes last; index 1 is the second track, alpha2.
    EXPECT_EQ(commands(), (std::vector<std::string>{"clear", "add " + alpha1, "add " + alpha2, "add " + upload,
                                                    "play-at 1"}));
    // Index 99 lies outside the three tracks, so no play-at follows the adds.
    expectSuccess("PlayAlbumAt", {s("Greatest Hits"), s("Alpha"), i(99)});
    EXPECT_EQ(commands().size(), 4u) << "clear and three adds";
    expectSuccess("AddAlbumTracks", {s("Greatest Hits"), s("Beta")});
    EXPECT_EQ(commands(), std::vector<std::string>{"add " + beta1});

    // The album key comes first in SetAlbumHidden.
    auto lib = db();
    expectSuccess("SetAlbumHidden", {s("Zed"), s("Hidden Gems"), i(0)});
    EXPECT_EQ(libTrackHidden(*lib, zedA), 0);
    EXPECT_EQ(libTrackHidden(*lib, zedB), 0);
    expectSuccess("SetTrackHidden", {s(zedA), i(1)});
    EXPECT_EQ(libTrackHidden(*lib, zedA), 1);

    // With every title cleared, a title that comes back must have been read from its file.
    // Rescanning one album restores "Gem B" and leaves dawn NULL until its own rescan.
    ASSERT_TRUE(lib->exec("UPDATE tracks SET title=NULL"));
    expectSuccess("RescanAlbumTags", {s("Hidden Gems"), s("Zed")});
    EXPECT_EQ(libText(*lib, "title", zedB), "Gem B");
    EXPECT_EQ(libText(*lib, "title", dawn), "NULL");
    expectSuccess("RescanTrack", {s(dawn)});
    EXPECT_EQ(libText(*lib, "title", dawn), "Dawn");
    // The first request waiting is dawn's, so the calls before RescanTrack asked for no scan.
    auto req = rig.scans.tryRecv();
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->Path, dawn);
}

TEST_F(AlbumMethodsOnTheBus, AnUnusableLibraryAnswersAsTheFrontEndExpects) {
    // SetUp has already filled the library; the file is overwritten afterwards, so the operations
    // below fail when they open it.
    spoilLibrary();
    EXPECT_EQ(json("GetAlbums"), "[]");
    EXPECT_EQ(json("GetAlbumTracks", {s("Greatest Hits"), s("Alpha")}), "[]");
    EXPECT_EQ(json("GetEnvelope", {s(dawn)}), "[]");
    CallResult r = call("AddAlbumTracks", {s("Greatest Hits"), s("Alpha")});
    EXPECT_FALSE(r.ok);
    // The library error reaches the client as the general D-Bus failure, with the exception's text
    // as its message.
    EXPECT_EQ(r.errorName, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(r.errorMessage, "open " + dataDir() + "/library.db: prepare: file is not a database");
    for (const auto& [member, args] : std::vector<std::pair<std::string, std::vector<Value>>>{
             {"PlayAlbumAt", {s("Greatest Hits"), s("Alpha"), i(0)}},
             {"SetTrackHidden", {s(dawn), i(1)}},
             {"SetAlbumHidden", {s("Alpha"), s("Greatest Hits"), i(1)}},
             {"RescanAlbumTags", {s("Greatest Hits"), s("Alpha")}},
             {"RescanTrack", {s(dawn)}}})
        expectSuccess(member, args);
    EXPECT_TRUE(commands().empty());
}
