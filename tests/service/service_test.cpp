/*
 * Drives the service object through its emitters and checks what arrives at three recorders: the
 * signal sink, the web hub and the MPRIS side. Emitters store the state they announce, and
 * RequestState later replays that state as signals. Capabilities are worked out from the queue,
 * the current index, the repeat mode and playback, so the calls made before a check decide its
 * result. Tests outside the fixture build their own service for shutdown, threads and the error
 * list, or call the text helpers directly.
 */
#include "recorder.h"
#include "service/service.h"

#include <gtest/gtest.h>

#include <thread>

using namespace velmo;
using namespace velmo::service;
using velmo::testing::MprisRecorder;
using velmo::testing::SignalRecorder;
using velmo::testing::WebRecorder;

namespace {

class ServiceRecord : public ::testing::Test {
protected:
    // The recorders are declared after svc but are already built here, because a constructor's
    // body runs once all members exist.
    ServiceRecord() : settings(defaultSettings()), svc(&settings) {
        svc.addSignalSink(&rec);
        svc.SSEHub = &web;
        svc.mpris = &mpris;
    }
    // Returns the flags of the newest "capabilities" signal by searching from the back, as earlier
    // emitters may have sent older ones. Empty means none was sent. std::get throws on an argument
    // that is not a bool, so a changed type fails the test.
    std::vector<bool> caps() {
        for (auto it = rec.got.rbegin(); it != rec.got.rend(); ++it)
            if (it->name == "capabilities") {
                std::vector<bool> out;
                for (auto& a : it->args) out.push_back(std::get<bool>(a));
                return out;
            }
        return {};
    }
    // Stands before svc because members are built in declaration order and svc is given its
    // address.
    Settings settings;
    dbusService svc;
    SignalRecorder rec;
    WebRecorder web;
    MprisRecorder mpris;
};

} // namespace

TEST_F(ServiceRecord, RequestStateBeforeAnythingPlayedSendsOnlyEqSpecAndCapabilities) {
    svc.RequestState();
    EXPECT_EQ(rec.names(), (std::vector<std::string>{"eqSpec", "capabilities"}));
    // The spec is sent even when empty, so a client that has just connected learns that no EQ is
    // active.
    EXPECT_EQ(std::get<std::string>(rec.got[0].args[0]), "");
    EXPECT_TRUE(web.events.empty()) << "the replay sends no web events";
    EXPECT_TRUE(mpris.calls.empty());
}

TEST_F(ServiceRecord, RequestStateReplaysInOrder) {
    svc.setQueuePaths({"/a.mp3", "/b.mp3"});
    svc.emitQueueList(R"([{"path":"/a.mp3"}])");
    svc.emitTrackInfo("T", "A", "L", "/art.jpg", "MP3", 44100, 16, 180000, -9.5);
    svc.emitFormatInfo(320, 2, 7);
    svc.emitPlayingState(true);
    svc.emitLyrics("[]");
    // Throws away the signals of the emitters above, so that what follows holds the replay alone.
    rec.take();

    svc.RequestState();
    auto got = rec.take();
    std::vector<std::string> names;
    for (auto& r : got) names.push_back(r.name);
    // Values that no emitter has set here, such as bpm and volume, are replayed as well.
    // repeatMode is absent because none has been announced.
    EXPECT_EQ(names, (std::vector<std::string>{"trackInfo", "formatInfo", "sinkName", "duration", "silenceInfo",
                                               "crossfadeState", "position", "playingState", "bpm", "normDB",
                                               "skipSilence", "volume", "queueList", "lyrics", "eqSpec",
                                               "capabilities"}));
    // The replay keeps only the first of the three values: 320, 2, 7 was emitted, and 320, 0, 0
    // comes back.
    EXPECT_EQ(got[1].args, (SignalArgs{int32_t{320}, int32_t{0}, int32_t{0}}));
    EXPECT_EQ(got[2].args, (SignalArgs{std::string()}));
    EXPECT_EQ(got[0].args[8], SignalArg(-9.5));

    svc.emitRepeatMode("all");
    rec.take();
    svc.RequestState();
    names.clear();
    for (auto& r : rec.take()) names.push_back(r.name);
    // Once set, repeatMode goes between volume (index 11) and queueList, which moves up to 13.
    EXPECT_EQ(names[12], "repeatMode");
}

TEST_F(ServiceRecord, CapabilitiesFollowQueueAndRepeat) {
    svc.setQueuePaths({"a", "b", "c"});
    struct Case {
        int current;
        const char* repeat;
        bool canNext;
    };
    // With three entries, index 2 is the last. Next is then possible only if repeat is "one" or
    // "all"; from index 1 it is possible without repeat.
    for (auto c : std::vector<Case>{{2, "", false}, {2, "off", false}, {2, "one", true}, {2, "all", true},
                                    {1, "", true}}) {
        // The repeat mode goes first, so the signal sent for the queue change already reflects
        // both values.
        svc.emitRepeatMode(c.repeat);
        svc.emitQueueChanged(c.current);
        EXPECT_EQ(caps(), (std::vector<bool>{true, false, c.canNext, true, false}))
            << c.current << " " << c.repeat;
    }
    svc.emitDuration(1000);
    svc.emitPlayingState(true);
    // The loop left index 1 and an empty repeat mode behind, so the third flag stays true. Playing
    // swaps the first two flags, and with a duration known the last one turns on.
    EXPECT_EQ(caps(), (std::vector<bool>{false, true, true, true, true}));
    svc.setQueuePaths({});
    svc.emitQueueChanged(-1);
    // Emptying the queue turns off the third and fourth flags only. Those that depend on playback
    // stay as they were.
    EXPECT_EQ(caps(), (std::vector<bool>{false, true, false, false, true}));
}

TEST_F(ServiceRecord, EmittersFeedWebEventsAndMpris) {
    svc.emitTrackInfo("My Song", "Art", "Alb", "file:///c/a b.jpg", "FLAC", 48000, 24, 1000, -14);
    svc.emitPosition(1500);
    svc.emitPlayingState(false);
    svc.emitQueueList("[]");
    svc.emitLyrics(R"([{"t":0}])");
    svc.emitNextTrackInfo("", "", "", "");
    // Must be an ASSERT, as the checks below index into the list.
    ASSERT_GE(web.events.size(), 6u);
    // The web gets an /art link with the path encoded, while MPRIS below gets the file URL
    // unchanged. The bit depth of 24 is not part of this event.
    EXPECT_EQ(web.events[0],
              "track {\"album\":\"Alb\",\"artPath\":\"/art?path=%2Fc%2Fa+b.jpg\",\"artist\":\"Art\",\"codec\":\"FLAC\","
              "\"duration\":1000,\"lufs\":-14,\"sampleRate\":48000,\"title\":\"My Song\"}");
    EXPECT_EQ(web.events[1].rfind("capabilities ", 0), 0u);
    EXPECT_EQ(web.events[2], "position {\"ms\":1500}");
    EXPECT_EQ(web.events[3], "playing {\"playing\":false}");
    EXPECT_EQ(web.events[5], "raw event: queue\ndata: []\n\n");
    // Lyrics are still the last event, so the empty next-track announcement after them produced
    // nothing for the web.
    EXPECT_EQ(web.events.back(), "raw event: lyrics\ndata: [{\"t\":0}]\n\n");
    EXPECT_EQ(mpris.calls, (std::vector<std::string>{"meta My Song|Art|Alb|file:///c/a b.jpg|1000", "status Paused",
                                                     "canGoNext false"}));
    // An empty title clears the track. The same "not playing" that read Paused above now reads
    // Stopped; the three earlier calls remain in the list, so the new ones start at index 3.
    svc.emitTrackInfo("", "", "", "", "", 0, 0, 0, 0);
    svc.emitPlayingState(false);
    EXPECT_EQ(mpris.calls[3], "status Stopped");
    EXPECT_EQ(mpris.calls[4], "status Stopped");
}

TEST(EqStateSpec, Texts) {
    // Only the last band gets the gain, so a check that looked at the first band alone would fail.
    // n must be at least 1 because of back().
    auto bands = [](size_t n, double gain) {
        std::vector<EQBandDef> b(n, EQBandDef{"peak", 1000, 0, 1});
        b.back().Gain = gain;
        return b;
    };
    EXPECT_EQ(eqStateSpec(true, bands(10, 0)), "");
    EXPECT_EQ(eqStateSpec(true, bands(10, 0.5)), "10B EQ");
    EXPECT_EQ(eqStateSpec(true, bands(5, -3)), "5B EQ");
    EXPECT_EQ(eqStateSpec(true, bands(7, 1)), "7B EQ");
    EXPECT_EQ(eqStateSpec(false, bands(5, 6)), "");
    EXPECT_EQ(eqStateSpec(true, {}), "");
}

TEST(FilePathToWebURL, Forms) {
    EXPECT_EQ(filePathToWebURL("file:///home/u/My Art.jpg"), "/art?path=%2Fhome%2Fu%2FMy+Art.jpg");
    EXPECT_EQ(filePathToWebURL("/a/b.png"), "/art?path=%2Fa%2Fb.png");
    EXPECT_EQ(filePathToWebURL("file://"), "");
    EXPECT_EQ(filePathToWebURL(""), "");
}

TEST(ServiceShutdown, ClosesOnceAndIgnoresAnAbsentChannel) {
    Settings s = defaultSettings();
    dbusService svc(&s);
    svc.requestShutdown();  // before start-up attached it: nothing
    Chan<int> ch(0);
    svc.ShutdownCh = &ch;
    svc.requestShutdown();
    // A second request must be harmless, as the channel is already closed.
    svc.requestShutdown();
    EXPECT_TRUE(ch.closed());
}

// Emitters race from many threads (the player, the queue, method threads):
// every signal arrives whole and the stored state stays consistent.
TEST(ServiceConcurrency, EmittersFromManyThreads) {
    Settings s = defaultSettings();
    dbusService svc(&s);
    SignalRecorder rec;
    svc.addSignalSink(&rec);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                svc.emitPosition(i);
                svc.emitPlayingState(i % 2 == 0);
                // Queues of one to four entries meet indexes 0 to 2, so the current index is at
                // times past the end of the queue.
                svc.setQueuePaths(std::vector<std::string>(static_cast<size_t>(t + 1), "x"));
                svc.emitQueueChanged(i % 3);
                if (i % 50 == 0) svc.RequestState();
            }
        });
    // rec.got is read without a lock below, which is valid only once every thread has ended.
    for (auto& th : threads) th.join();
    for (auto& r : rec.got) {
        if (r.name == "capabilities") {
            ASSERT_EQ(r.args.size(), 5u);
        }
        EXPECT_NE(r.name, "trackInfo") << "no track was announced";
    }
    std::lock_guard<std::mutex> g(svc.mu);
    // Every thread's final position is 299, so whichever writes last, this value must remain.
    EXPECT_EQ(svc.stPosition, 299);
}

TEST(ServiceStatus, ErrorListKeepsTheTenLatestWithTimes) {
    Settings s = defaultSettings();
    dbusService svc(&s);
    // Eleven errors go in and ten fit, so e1 drops out: slot 0 holds e2 and slot 9 holds e11.
    for (int i = 1; i <= 11; ++i) svc.addStatusError("scan: e" + std::to_string(i));
    std::lock_guard<std::mutex> g(svc.mu);
    ASSERT_EQ(svc.stRecentErrors.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        const std::string& e = svc.stRecentErrors[static_cast<size_t>(i)];
        ASSERT_GE(e.size(), 9u);
        // The time prefix is two digits, colon, two digits, colon, two digits and a space. That
        // makes nine characters, so the message starts at offset 9.
        EXPECT_TRUE(isdigit(e[0]) && isdigit(e[1]) && e[2] == ':' && e[5] == ':' && e[8] == ' ') << e;
        EXPECT_EQ(e.substr(9), "scan: e" + std::to_string(i + 2));
    }
}
