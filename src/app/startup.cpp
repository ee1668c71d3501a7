#include "app/startup.h"

#include "app/cmdline.h"
#include "app/dbus_methods.h"
#include "mpris/mpris.h"
#include "control/control.h"
#include "core/job_pool.h"
#include "core/channel.h"
#include "core/error.h"
#include "core/log.h"
#include "core/messages.h"
#include "decode/audio_reader.h"
#include "core/select.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/thread_name.h"
#include "core/thread_priority.h"
#include "gps/gps.h"
#include "library/library.h"
#include "player/player.h"
#include "queue/queue.h"
#include "queue/session.h"
#include "wiring/scanner_backend.h"
#include "wiring/wiring.h"
#include "service/dbus/rtkit.h"
#include "service/dbus/service_object.h"
#include "service/service.h"
#include "web/server.h"
#include "web/sse_hub.h"
#include "web/upload.h"

#include <sys/stat.h>

#include <cerrno>
#include <atomic>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <functional>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace velmo::app {

namespace {

// Every queue between the tasks; created before any task starts, never closed
// (ShutdownCh aside, whose closing is the message).
struct Queues {
    Chan<QueueCmd> queueCmd{8};
    Chan<PlayerCmd> playerCmd{4};
    Chan<PlayerEvent> playerEvt{4};
    Chan<ScanRequest> scanReq{32};
    Chan<TrackRef> scanResult{4};
    Chan<std::string> scanStart{4};
    Chan<std::string> enrichDone{4};
    Chan<int> shutdown{0};
    Chan<int> sig{1};
};

// A task the process cannot run without: if the system refuses its thread,
// the daemon cannot work and says so.
void startTask(const char* name, std::function<void()> body) {
    try {
        namedThread(name, std::move(body)).detach();
    } catch (const std::system_error& e) {
        logErr("{}: cannot start: {}", name, e.what());
        std::fflush(stderr);
        std::_Exit(1);
    }
}

// Blocks SIGINT and SIGTERM in every thread (threads inherit the mask) and
// turns them into values on sigCh from one thread of their own.
void watchSignals(Chan<int>& sigCh) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    startTask("signals", [set, &sigCh]() {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) == 0) sigCh.trySend(sig);
        }
    });
}

void blockSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void addTrack(Chan<QueueCmd>& ch, const std::string& path, bool restore = false) {
    ch.send(QueueCmd{QueueCmdAdd, path, restore, false});
}

// With no paths on the command line: the last session, if there is one.
void restoreSession(Chan<QueueCmd>& ch) {
    std::vector<std::string> tracks;
    try {
        tracks = queue::parseM3U(joinPath(configDir(), "session.m3u"));
    } catch (const Error&) {
        return;
    }
    if (tracks.empty()) return;
    logf("restoring session: {} tracks", tracks.size());
    auto [current, pos] = queue::loadSessionPos();
    if (current < 0 || current >= static_cast<int>(tracks.size())) {
        current = 0;
        pos = 0;
    }
    for (size_t i = 0; i < tracks.size(); ++i) addTrack(ch, tracks[i], i == 0);
    if (current > 0 || pos > 0) ch.send(QueueCmd{QueueCmdRestorePos, RestorePosArgs{current, pos}});
}

// Files and playlists named on the command line, in order.
void addArguments(Chan<QueueCmd>& ch, const std::vector<std::string>& paths) {
    for (const auto& arg : paths) {
        const std::string ext = toLower(decode::pathExtension(arg));
        if (ext == ".m3u" || ext == ".m3u8") {
            try {
                auto tracks = queue::parseM3U(arg);
                logf("m3u: loaded {} tracks from {}", tracks.size(), arg);
                for (const auto& t : tracks) addTrack(ch, t);
            } catch (const std::exception& e) {
                logWarn("m3u: {}", e.what());
            }
            continue;
        }
        struct stat st {};
        if (::stat(arg.c_str(), &st) != 0) {
            logf("skip {}: stat {}: {}", arg, arg, std::strerror(errno));
            continue;
        }
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            // A named pipe or a device would block every task that opens it.
            logf("skip {}: not a regular file", arg);
            continue;
        }
        addTrack(ch, arg);
    }
}

[[noreturn]] void endProcess(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    // The tasks are still running: leave without running destructors under them.
    std::_Exit(status);
}

} // namespace

int runDaemon(const std::vector<std::string>& args) {
    // Before any thread exists, so that every thread inherits the mask.
    blockSignals();

    ParseOutcome parsed = parseCommandLine(args);
    if (!parsed.ok) {
        std::fputs(parsed.message.c_str(), stderr);
        return parsed.exitCode;
    }

    printOut("Velmo");

    // The sound server's callback thread asks for real time; a user without
    // the right to it gets it from RealtimeKit, as the sound server does.
    setRealTimeBroker([](pid_t tid, int priority, std::string& why) { return dbus::rtkitMakeRealTime(tid, priority, why); });

    // Lives for the whole process; every task holds a reference.
    auto* settings = new Settings(loadSettings());
    auto* q = new Queues();
    // A stop asked for at any point of start-up is seen by the wait below.
    watchSignals(q->sig);
    auto* svc = new service::dbusService(settings);

    // Phase one: connect, export and claim the name. Nothing is dispatched
    // yet: a call that arrives now waits in the bus until every method is
    // registered and every queue and sink attached.
    std::unique_ptr<dbus::ServiceObject> bus;
    try {
        bus = dbus::startDbus(*svc);
    } catch (const std::exception& e) {
        logErr("dbus: {}", e.what());
        endProcess(1);
    }
    auto* ctl = new control::Control(*svc, backgroundJobs());
    registerDbusMethods(*bus, *ctl);
    // The speed-volume controller: its method is in place before dispatching
    // begins; the listener starts below, once the queue is attached.
    auto* gpsCtl = new gps::gpsVolumeController(*svc);
    registerGpsMethods(*bus, *svc, *gpsCtl);
    {
        std::lock_guard<std::mutex> g(svc->mu);
        svc->QueueCmdCh = &q->queueCmd;
        svc->ScanReqCh = &q->scanReq;
        svc->ShutdownCh = &q->shutdown;
        svc->stSkipSilence = settings->SkipSilence;
        svc->stVolume = settings->Volume;
    }

    // Desktop media controls, on the same connection; the daemon runs on
    // without them when another player holds the name.
    std::unique_ptr<mpris::mprisService> mprisObj = mpris::startMPRIS(bus->session(), *ctl);
    svc->mpris = mprisObj.get();

    // The web remote: the -http port when given, else the setting; a -http
    // port never turns on a server the settings turn off.
    int webPort;
    bool webOn;
    {
        std::lock_guard<std::mutex> g(svc->mu);
        webPort = parsed.cmd.http >= 1 ? parsed.cmd.http : settings->HTTPPort;
        webOn = settings->HTTPEnabled && webPort > 0;
    }
    web::httpServer* webServer = nullptr;
    if (webOn) {
        auto* hub = new web::sseHub();
        webServer = new web::httpServer(*ctl, *hub, webPort);
        svc->SSEHub = hub;
    }

    bool gpsOn;
    {
        std::lock_guard<std::mutex> g(svc->mu);
        gpsOn = settings->GPSVolume;
    }
    if (gpsOn) gpsCtl->Start();

    // Every sink of the record (the bus's signals above; the MPRIS object and
    // the web event hub) is attached before this point: the tasks below emit
    // from their first moment and read the sinks without a lock.

    // The tasks, in order. Each holds references to what start-up made; none
    // ever returns while the process lives.
    Settings cleanupCopy;
    {
        std::lock_guard<std::mutex> g(svc->mu);
        cleanupCopy = *settings;
    }
    // Before the first upload of this run can arrive: the temporary uploads
    // the restored queue will not hold.
    web::sweepTemporaryUploads(parsed.cmd.paths.empty());
    if (webServer)
        startTask("http", [webServer] {
            // serve() already goes on past a handler's exception; this keeps
            // anything else from ending the process through the thread.
            try {
                webServer->run();
            } catch (const std::exception& e) {
                logErr("http: {}", e.what());
            }
        });
    startTask("clean-up", [cleanupCopy] { library::cleanupStaleTracks(cleanupCopy); });
    startTask("scanner", [q, svc] {
        auto backend = wiring::newScannerBackend();
        scanner::runScanner({q->scanReq, q->scanResult, q->scanStart, q->enrichDone}, *svc, *backend);
    });
    startTask("player", [q, svc] { wiring::runPlayer({q->playerCmd, q->playerEvt}, *svc); });
    startTask("queue", [q, svc] {
        queue::runQueue({q->queueCmd, q->playerCmd, q->playerEvt, q->scanReq, q->scanResult, q->scanStart,
                         q->enrichDone},
                        *svc, wiring::realQueueHooks(*svc));
    });

    // Phase two: everything is in place, calls may run.
    bus->start();

    // Fed from a job: a long playlist waits for room in the command queue,
    // and a stop must not wait for it.
    // Until the feed is through, the record does not hold the session yet and
    // session_pos.json still holds the last one: a stop then must keep it.
    auto* fed = new std::atomic<bool>(false);
    backgroundJobs().post([q, fed, paths = parsed.cmd.paths] {
        if (paths.empty())
            restoreSession(q->queueCmd);
        else
            addArguments(q->queueCmd, paths);
        fed->store(true);
    });

    Select sel;
    bool done = false;
    bool bySignal = false;
    sel.closed(q->shutdown, [&] { done = true; });
    sel.recv(q->sig, [&](int) { done = true; bySignal = true; });
    while (!done) sel.wait();

    // systemd, a log-out and Ctrl-C stop the daemon with a signal: the
    // position is kept as Shutdown keeps it, or a restart goes back to the
    // last periodic save.
    if (bySignal && fed->load()) ctl->saveSessionPosition();
    printOut("shutting down");
    // The positioning service keeps its fix going for as long as a client
    // holds a reference: hand ours back rather than just vanish.
    gpsCtl->release();
    bus->flush();
    endProcess(0);
}

} // namespace velmo::app
