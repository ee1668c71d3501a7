#include "app/startup.h"

#include "app/cmdline.h"
#include "core/channel.h"
#include "core/error.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/select.h"
#include "core/settings.h"
#include "service/dbus/service_object.h"
#include "service/service.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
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

// Blocks SIGINT and SIGTERM in every thread (threads inherit the mask) and
// turns them into values on sigCh from one thread of their own.
void watchSignals(Chan<int>& sigCh) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    std::thread([set, &sigCh]() {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) == 0) sigCh.trySend(sig);
        }
    }).detach();
}

void blockSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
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

    // Lives for the whole process; every task holds a reference.
    auto* settings = new Settings(loadSettings());
    auto* q = new Queues();
    auto* svc = new service::dbusService(settings);

    std::unique_ptr<dbus::ServiceObject> bus;
    try {
        bus = dbus::startDbus(*svc);
    } catch (const std::exception& e) {
        logf("dbus: {}", e.what());
        endProcess(1);
    }
    bus->implement("Shutdown", [svc](const dbus::InArgs&) {
        svc->requestShutdown();
        return service::SignalArgs{};
    });

    {
        std::lock_guard<std::mutex> g(svc->mu);
        svc->QueueCmdCh = &q->queueCmd;
        svc->ScanReqCh = &q->scanReq;
        svc->ShutdownCh = &q->shutdown;
        svc->stSkipSilence = settings->SkipSilence;
        svc->stVolume = settings->Volume;
    }

    watchSignals(q->sig);
    Select sel;
    bool done = false;
    sel.closed(q->shutdown, [&] { done = true; });
    sel.recv(q->sig, [&](int) { done = true; });
    while (!done) sel.wait();

    printOut("shutting down");
    endProcess(0);
}

} // namespace velmo::app
