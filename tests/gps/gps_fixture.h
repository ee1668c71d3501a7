#pragma once
// The speed-volume tests' world: a private session bus for the process, the
// Geoclue stand-in as a child process that records what the bus saw, a test
// connection that asks the stand-in for velocity signals, a recorder of the
// service's signals and a log capture.
#include "../dbus/dbus_fixture.h"
#include "service/service.h"

#include <fstream>
#include <variant>

namespace velmo::testing {

// The shared private bus, plus XDG folders of its own for the settings the
// controller saves. The folder is reachable from the tests (GpsWorld::root).
class GpsWorld : public PrivateBusEnv {
public:
    void SetUp() override {
        PrivateBusEnv::SetUp();
        root() = PrivateBusEnv::dir;
        ::setenv("XDG_CONFIG_HOME", (root() + "/cfg").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root() + "/data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root() + "/cache").c_str(), 1);
    }
    static std::string& root() {
        static std::string d;
        return d;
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
        record_ = GpsWorld::root() + "/record." + std::to_string(++n);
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
