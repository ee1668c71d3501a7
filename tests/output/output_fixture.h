#pragma once
// What the output tests share: private session and "system" buses for the
// whole executable, a pactl stand-in first on PATH, the BlueZ stand-in
// process, and temporary home and XDG folders.
#include "../dbus/dbus_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace velmo::testing {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// True while the process exists and is not a zombie.
inline bool processAlive(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// One environment for the executable: a session bus, a "system" bus (where
// the BlueZ stand-in lives) and the pactl stand-in's folder first on PATH.
class OutputEnv : public ::testing::Environment {
public:
    static OutputEnv*& instance() {
        static OutputEnv* e = nullptr;
        return e;
    }

    void SetUp() override {
        instance() = this;
        char tmpl[] = "/tmp/velmo-output-test.XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        ASSERT_NE(d, nullptr);
        dir = d;
        sessionPid = startDbusDaemon(dir + "/session");
        systemPid = startDbusDaemon(dir + "/system");
        ASSERT_GT(sessionPid, 0) << "dbus-daemon did not start";
        ASSERT_GT(systemPid, 0) << "dbus-daemon did not start";
        systemAddress = "unix:path=" + dir + "/system";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/session").c_str(), 1);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", systemAddress.c_str(), 1);

        pactlDir = dir + "/pactl";
        fs::create_directories(pactlDir);
        fs::copy_file(fs::path(__FILE__).parent_path() / "pactl_standin.sh", pactlDir + "/pactl");
        fs::permissions(pactlDir + "/pactl", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                 fs::perms::others_read | fs::perms::others_exec);
        const char* path = std::getenv("PATH");
        realPath = path ? path : "/usr/bin:/bin";
        ::setenv("PATH", (pactlDir + ":" + realPath).c_str(), 1);
        if (const char* p = std::getenv("PULSE_SERVER")) realPulseServer = p;
    }
    void TearDown() override {
        stopDbusDaemon(sessionPid);
        stopDbusDaemon(systemPid);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::string dir, systemAddress, pactlDir, realPath, realPulseServer;
    pid_t sessionPid = 0, systemPid = 0;
};

inline OutputEnv& env() { return *OutputEnv::instance(); }

// The pactl stand-in's answers and its record of calls.
class PactlStandin {
public:
    PactlStandin() { reset(); }
    ~PactlStandin() { reset(); }

    void reset() {
        for (const char* f :
             {"short.txt", "long.txt", "short.fail", "long.fail", "short.hang", "long.hang", "calls", "hung.pids"})
            fs::remove(fs::path(env().pactlDir) / f);
        spit(fs::path(env().pactlDir) / "short.txt", "");
        spit(fs::path(env().pactlDir) / "long.txt", "");
    }
    void listings(const std::string& shortList, const std::string& longList) {
        spit(fs::path(env().pactlDir) / "short.txt", shortList);
        spit(fs::path(env().pactlDir) / "long.txt", longList);
    }
    // "short" or "long".
    void fail(const std::string& which) { spit(fs::path(env().pactlDir) / (which + ".fail"), ""); }
    void hang(const std::string& which) { spit(fs::path(env().pactlDir) / (which + ".hang"), ""); }
    std::vector<std::string> calls() const { return splitLines(slurp(fs::path(env().pactlDir) / "calls")); }
    void clearCalls() { fs::remove(fs::path(env().pactlDir) / "calls"); }
    // The hung stand-in's shell and its child, once it has hung.
    std::vector<pid_t> hungPids() const {
        std::vector<pid_t> out;
        std::istringstream in(slurp(fs::path(env().pactlDir) / "hung.pids"));
        for (pid_t p; in >> p;)
            out.push_back(p);
        return out;
    }
};

// The BlueZ stand-in (tests/output/standin) on the private system bus.
class BluezStandin {
public:
    explicit BluezStandin(const std::vector<std::string>& options) {
        logPath = env().dir + "/bluez-" + std::to_string(++serial()) + ".log";
        std::vector<std::string> args = {VELMO_BLUEZ_STANDIN, "--bus", env().systemAddress, "--log", logPath};
        args.insert(args.end(), options.begin(), options.end());
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) < 0) throw std::runtime_error("pipe");
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            ::dup2(fds[1], 1);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string line;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(fds[0]);
        if (line != "ready") {
            stop();
            throw std::runtime_error("BlueZ stand-in did not start");
        }
    }
    ~BluezStandin() { stop(); }
    BluezStandin(const BluezStandin&) = delete;
    BluezStandin& operator=(const BluezStandin&) = delete;

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }
    // The calls that reached it ("CALL PATH IFACE.MEMBER ARGS").
    std::vector<std::string> calls() const { return splitLines(slurp(logPath)); }
    size_t count(const std::string& part) const {
        size_t n = 0;
        for (const auto& l : calls())
            if (l.find(part) != std::string::npos) ++n;
        return n;
    }

    std::string logPath;

private:
    static int& serial() {
        static int n = 0;
        return n;
    }
    pid_t pid_ = 0;
};

// A fresh home and XDG folders for one test; removed afterwards.
class TempHome {
public:
    TempHome() {
        char tmpl[] = "/tmp/velmo-output-home.XXXXXX";
        root = ::mkdtemp(tmpl);
        home = root + "/home é 'q\"";  // quotes and a non-ASCII name on the way to every file
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        // The default cache folder, under the home: the same filesystem as
        // sonrid's cache, so its covers can be linked.
        ::unsetenv("XDG_CACHE_HOME");
    }
    ~TempHome() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string root, home;
};

} // namespace velmo::testing
