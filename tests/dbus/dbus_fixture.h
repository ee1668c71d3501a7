/*
 * Gives bus tests a session bus of their own and the means to watch what happens on it.
 * PrivateBusEnv starts the daemon on a socket in a temporary folder and then sets the bus address
 * variables, so connections have to be opened after its SetUp. TestClient has no thread of its
 * own: asynchronous replies and signals reach its callbacks only while the test runs waitFor or
 * pump. LogCapture collects log lines in storage shared by the whole process, guarded by a mutex.
 */
#pragma once
// A private dbus-daemon for the bus tests, a plain sd-bus client that talks
// to the objects the way a front end does, and a log capture.
#include "../common/run_command.h"
#include "../common/waiting.h"
#include "core/log.h"
#include "service/dbus/value.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <systemd/sd-bus.h>
#include <vector>

namespace velmo::testing {

// Starts "dbus-daemon --session" listening at socketPath and returns its pid
// once it accepts connections (0 when it could not start). It is a child of
// the test that dies with it, so a test killed on a time-out leaves no
// daemon behind. Stop it with stopDbusDaemon.
inline pid_t startDbusDaemon(const std::string& socketPath) {
    const std::string addr = "--address=unix:path=" + socketPath;
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the daemon. The copy that dup2 puts on descriptor
    // 1 lacks the flag, so standard output is the daemon's one link back to the test.
    if (::pipe2(fds, O_CLOEXEC) < 0) return 0;
    // Taken before the fork so that the child can compare. The death signal covers only a parent
    // that dies after prctl; if it died earlier, the child already has another parent and exits by
    // itself.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return 0;
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(1);
        ::dup2(fds[1], 1);
        // Our own configuration, not the machine's session.conf: its service
        // folders would let the bus activate an installed velmo.
        ::execlp("dbus-daemon", "dbus-daemon", "--config-file=" VELMO_PRIVATE_BUS_CONF, addr.c_str(), "--nofork",
                 "--nopidfile", "--print-address=1", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // The address line comes once the socket listens.
    std::string line;
    // The write end is closed above, so if the daemon fails to start, the read reports end of file
    // instead of blocking for ever. Reading single bytes stops right at the newline.
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    // No output means that the child ended before it was listening, for instance with 127 when
    // dbus-daemon is not installed. It still has to be reaped.
    if (line.empty()) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        return 0;
    }
    return pid;
}

// The guard matters because kill with pid 0 signals the caller's whole process group, and 0 is
// what a failed start returns. Waiting afterwards reaps the child, so the daemon is gone on
// return.
inline void stopDbusDaemon(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// One private session bus per test process (ctest runs every test in a
// process of its own); the system bus points nowhere.
class PrivateBusEnv : public ::testing::Environment {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/velmo-dbus-test.XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        ASSERT_NE(d, nullptr);
        dir = d;
        pid = startDbusDaemon(dir + "/bus");
        ASSERT_GT(pid, 0) << "dbus-daemon did not start";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/bus").c_str(), 1);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir + "/no-system-bus").c_str(), 1);
    }
    void TearDown() override {
        stopDbusDaemon(pid);
        // With an error code, remove_all reports a failure there instead of throwing out of the
        // teardown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
    pid_t pid = 0;
};

// The kernel lists one entry per thread, next to "." and "..", which the dot check skips: five
// entries mean three threads. Returns 0 if the folder cannot be opened.
inline size_t threadCount() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// Every log line while it lives.
class LogCapture {
public:
    // Old lines are dropped before the hook goes in. Keep one instance alive at a time: the lines
    // are shared, and the first destructor removes the hook for all.
    LogCapture() {
        clear();
        setLogHook(&LogCapture::hook);
    }
    ~LogCapture() { setLogHook(nullptr); }
    // Returns a copy made under the lock, so callers can search it while other threads go on
    // logging.
    static std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(mu());
        return store();
    }
    // Counts lines, not occurrences: a line containing part twice adds one.
    static size_t count(const std::string& part) {
        size_t n = 0;
        for (const auto& l : lines())
            if (l.find(part) != std::string::npos) ++n;
        return n;
    }
    // Polls for a line containing part, up to the bound.
    static bool waitFor(const std::string& part, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        // Lines captured before the call count as well, so call clear() first when waiting for a
        // fresh one.
        return eventually([&] { return count(part) > 0; }, bound, std::chrono::milliseconds(10));
    }
    static void clear() {
        std::lock_guard<std::mutex> g(mu());
        store().clear();
    }

private:
    static void hook(const std::string& line) {
        std::lock_guard<std::mutex> g(mu());
        store().push_back(line);
    }
    // A static inside a function is created on first use, in a thread-safe way, and needs no
    // definition outside this header.
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& store() {
        static std::vector<std::string> s;
        return s;
    }
};

// When ok is true, out holds the reply's values; otherwise the two error strings describe the
// failure and out is empty.
struct CallResult {
    bool ok = false;
    std::string errorName, errorMessage;
    std::vector<dbus::Value> out;
};

struct Received {
    std::string path, iface, member;
    std::vector<dbus::Value> args;
    std::string readError;
};

// A client connection used from the test thread only.
class TestClient {
public:
    TestClient() {
        int r = sd_bus_open_user(&bus_);
        if (r < 0) throw std::runtime_error("client: cannot connect to the session bus");
    }
    // Releasing the slots first cancels their callbacks while the Pending objects they point to
    // still exist. The bus goes last, after sending what is still queued.
    ~TestClient() {
        for (auto& c : pending_) sd_bus_slot_unref(c->slot);
        for (auto* s : matches_) sd_bus_slot_unref(s);
        sd_bus_flush_close_unref(bus_);
    }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    std::string uniqueName() {
        const char* n = nullptr;
        sd_bus_get_unique_name(bus_, &n);
        return n ? n : "";
    }

    CallResult call(const std::string& dest, const std::string& path, const std::string& iface,
                    const std::string& member, const std::vector<dbus::Value>& args = {}) {
        sd_bus_message* m = newCall(dest, path, iface, member, args);
        sd_bus_error err = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // Blocks for up to 60 seconds (the limit is in microseconds). The service must therefore
        // run on another thread or in another process, or it could never answer.
        int r = sd_bus_call(bus_, m, 60'000'000, &err, &reply);
        sd_bus_message_unref(m);
        CallResult res;
        if (r < 0) {
            res.errorName = err.name ? err.name : "(none)";
            res.errorMessage = err.message ? err.message : "";
            sd_bus_error_free(&err);
            return res;
        }
        res = fromReply(reply);
        sd_bus_message_unref(reply);
        return res;
    }

    // Sends a call without waiting; its result appears in asyncResult(id).
    size_t callAsync(const std::string& dest, const std::string& path, const std::string& iface,
                     const std::string& member, const std::vector<dbus::Value>& args = {}) {
        sd_bus_message* m = newCall(dest, path, iface, member, args);
        // Allocated on its own because sd-bus keeps its address for onReply. Growth of pending_
        // moves the pointers but not the objects, and entries are not removed, so an id stays
        // valid for the client's lifetime.
        auto p = std::make_unique<Pending>();
        int r = sd_bus_call_async(bus_, &p->slot, m, &TestClient::onReply, p.get(), 60'000'000);
        sd_bus_message_unref(m);
        if (r < 0) throw std::runtime_error("client: call_async failed");
        pending_.push_back(std::move(p));
        return pending_.size() - 1;
    }
    const std::optional<CallResult>& asyncResult(size_t id) const { return pending_[id]->result; }
    // Counts finished calls whether they succeeded or failed.
    size_t asyncDone() const {
        size_t n = 0;
        for (const auto& p : pending_)
            if (p->result) ++n;
        return n;
    }

    // Receives the signals matching rule into signals.
    void subscribe(const std::string& rule) {
        sd_bus_slot* s = nullptr;
        int r = sd_bus_add_match(bus_, &s, rule.c_str(), &TestClient::onSignal, this);
        if (r < 0) throw std::runtime_error("client: add_match failed");
        matches_.push_back(s);
    }

    // Processes messages until cond holds or the bound passes.
    bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        // The condition is tested before each message, so processing stops as soon as it holds.
        // When nothing is queued, the wait lasts at most 50 ms, which lets a condition changed by
        // another thread be noticed without any bus traffic.
        const auto end = std::chrono::steady_clock::now() + bound;
        for (;;) {
            if (cond()) return true;
            int r = sd_bus_process(bus_, nullptr);
            if (r < 0) return false;
            if (r > 0) continue;
            if (std::chrono::steady_clock::now() > end) return cond();
            sd_bus_wait(bus_, 50'000);
        }
    }
    // Handles whatever has arrived, without waiting.
    void pump() {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
    }
    void flush() { sd_bus_flush(bus_); }

    std::deque<Received> signals;

private:
    struct Pending {
        sd_bus_slot* slot = nullptr;
        std::optional<CallResult> result;
    };

    // An empty iface leaves the interface out of the message, which D-Bus allows for method calls.
    // The caller owns the returned message and must unref it.
    sd_bus_message* newCall(const std::string& dest, const std::string& path, const std::string& iface,
                            const std::string& member, const std::vector<dbus::Value>& args) {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(bus_, &m, dest.c_str(), path.c_str(),
                                               iface.empty() ? nullptr : iface.c_str(), member.c_str());
        if (r < 0) throw std::runtime_error("client: new_method_call failed");
        dbus::appendValues(m, args);
        return m;
    }

    static CallResult fromReply(sd_bus_message* reply) {
        CallResult res;
        if (sd_bus_message_is_method_error(reply, nullptr)) {
            const sd_bus_error* e = sd_bus_message_get_error(reply);
            res.errorName = e && e->name ? e->name : "";
            res.errorMessage = e && e->message ? e->message : "";
            return res;
        }
        res.ok = true;
        res.out = dbus::readValues(reply);
        return res;
    }

    static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* p = static_cast<Pending*>(userdata);
        p->result = fromReply(m);
        return 0;
    }

    static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* c = static_cast<TestClient*>(userdata);
        Received r;
        r.path = sd_bus_message_get_path(m) ? sd_bus_message_get_path(m) : "";
        r.iface = sd_bus_message_get_interface(m) ? sd_bus_message_get_interface(m) : "";
        r.member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
        // This runs inside a callback from a C library, so an exception must not escape. A signal
        // whose arguments cannot be read is still recorded, with empty args and the reason in
        // readError.
        try {
            r.args = dbus::readValues(m);
        } catch (const std::exception& e) {
            r.readError = e.what();
        }
        c->signals.push_back(std::move(r));
        return 0;
    }

    sd_bus* bus_ = nullptr;
    std::vector<std::unique_ptr<Pending>> pending_;
    std::vector<sd_bus_slot*> matches_;
};

} // namespace velmo::testing
