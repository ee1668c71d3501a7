#pragma once
// The speed-volume tests' world: a private session bus for the process, the
// Geoclue stand-in as a child process that records what the bus saw, a test
// connection that asks the stand-in for velocity signals, a recorder of the
// service's signals and a log capture.
#include "common/waiting.h"
#include "core/log.h"
#include "service/service.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <variant>
#include <vector>

namespace velmo::testing {

// Starts "dbus-daemon --session" at socketPath; its pid once it listens, 0
// when it could not start. It dies with the test process.
inline pid_t startDbusDaemon(const std::string& socketPath) {
    const std::string addr = "--address=unix:path=" + socketPath;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) return 0;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return 0;
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(1);
        ::dup2(fds[1], 1);
        ::execlp("dbus-daemon", "dbus-daemon", "--session", addr.c_str(), "--nofork", "--nopidfile",
                 "--print-address=1", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;  // the address line comes once the socket listens
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    if (line.empty()) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        return 0;
    }
    return pid;
}

// One private session bus and one set of XDG folders per test process.
class PrivateBusEnv : public ::testing::Environment {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/velmo-gps-test.XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        ASSERT_NE(d, nullptr);
        dir() = d;
        pid_ = startDbusDaemon(dir() + "/bus");
        ASSERT_GT(pid_, 0) << "dbus-daemon did not start";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir() + "/bus").c_str(), 1);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir() + "/no-system-bus").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir() + "/cfg").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir() + "/data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (dir() + "/cache").c_str(), 1);
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir(), ec);
    }
    static std::string& dir() {
        static std::string d;
        return d;
    }

private:
    pid_t pid_ = 0;
};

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
    LogCapture() {
        clear();
        setLogHook(&LogCapture::hook);
    }
    ~LogCapture() { setLogHook(nullptr); }
    static size_t count(const std::string& part) {
        std::lock_guard<std::mutex> g(mu());
        size_t n = 0;
        for (const auto& l : store())
            if (l.find(part) != std::string::npos) ++n;
        return n;
    }
    static bool waitFor(const std::string& part) {
        return eventually([&] { return count(part) > 0; }, kPatience, std::chrono::milliseconds(5));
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
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& store() {
        static std::vector<std::string> s;
        return s;
    }
};

// The service's speedBoost signals.
class BoostRecorder : public service::SignalSink {
public:
    void signal(const std::string& name, const service::SignalArgs& args) override {
        if (name != "speedBoost") return;
        std::lock_guard<std::mutex> g(mu_);
        seen_.push_back(args);
    }
    std::vector<service::SignalArgs> all() const {
        std::lock_guard<std::mutex> g(mu_);
        return seen_;
    }
    size_t count() const { return all().size(); }
    bool waitCount(size_t n) const {
        return eventually([&] { return count() >= n; }, kPatience, std::chrono::milliseconds(2));
    }

private:
    mutable std::mutex mu_;
    std::vector<service::SignalArgs> seen_;
};

// An argument of a velocity signal as a provider may send it.
using WireArg = std::variant<int32_t, double, std::string>;

// The Geoclue stand-in (tests/gps/standin), a child process on the private
// bus; stopped when this goes. Its record lines for one client, with the
// client's name taken out ("call AddReference", "bus RemoveMatch RULE",
// "gone"), show what that client did, in the bus's order.
class StandIn {
public:
    explicit StandIn(std::vector<std::string> extra = {}) {
        static int n = 0;
        record_ = PrivateBusEnv::dir() + "/record." + std::to_string(++n);
        std::vector<std::string> argv{GEOCLUE_STANDIN, record_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            ::execv(cargv[0], cargv.data());
            ::_exit(127);
        }
        if (!eventually([&] { return has("ready"); }, kPatience, std::chrono::milliseconds(5)))
            throw std::runtime_error("the Geoclue stand-in did not come up");
        if (sd_bus_open_user(&bus_) < 0) throw std::runtime_error("test client: no session bus");
    }
    ~StandIn() {
        sd_bus_flush_close_unref(bus_);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream f(record_);
        for (std::string l; std::getline(f, l);) out.push_back(l);
        return out;
    }
    bool has(const std::string& line) const {
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }
    // The sender of the first Geoclue call (the listener's connection).
    std::string client() const {
        for (const auto& l : lines())
            if (l.rfind("call ", 0) == 0) return l.substr(5, l.find(' ', 5) - 5);
        return {};
    }
    std::vector<std::string> linesOf(const std::string& sender) const {
        std::vector<std::string> out;
        const std::string mid = " " + sender;
        for (const auto& l : lines()) {
            const size_t sp = l.find(' ');
            if (sp == std::string::npos || l.compare(sp, mid.size(), mid) != 0) continue;
            const size_t rest = sp + mid.size();
            if (rest != l.size() && l[rest] != ' ') continue;
            out.push_back(l.substr(0, sp) + l.substr(rest));
        }
        return out;
    }
    bool waitLine(const std::string& sender, const std::string& line) const {
        return eventually(
            [&] {
                for (const auto& l : linesOf(sender))
                    if (l == line) return true;
                return false;
            },
            kPatience, std::chrono::milliseconds(5));
    }

    // VelocityChanged with these arguments, sent by the stand-in; returns
    // once it went out.
    void emit(const std::vector<WireArg>& args) {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(bus_, &m, "org.freedesktop.Geoclue.Providers.Hybris",
                                               "/org/freedesktop/Geoclue/Providers/Hybris", "velmo.test.Geoclue",
                                               "Emit");
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
        for (const auto& a : args) {
            if (r < 0) break;
            if (const auto* i = std::get_if<int32_t>(&a))
                r = sd_bus_message_append(m, "v", "i", *i);
            else if (const auto* d = std::get_if<double>(&a))
                r = sd_bus_message_append(m, "v", "d", *d);
            else
                r = sd_bus_message_append(m, "v", "s", std::get<std::string>(a).c_str());
        }
        if (r >= 0) r = sd_bus_message_close_container(m);
        sd_bus_error err = SD_BUS_ERROR_NULL;
        if (r >= 0) r = sd_bus_call(bus_, m, 10'000'000, &err, nullptr);
        sd_bus_message_unref(m);
        const std::string why = err.message ? err.message : std::to_string(r);
        sd_bus_error_free(&err);
        if (r < 0) throw std::runtime_error("Emit: " + why);
    }

private:
    std::string record_;
    pid_t pid_ = 0;
    sd_bus* bus_ = nullptr;
};

} // namespace velmo::testing
