#pragma once
// A private PulseAudio server with a 48 kHz null sink "out", and recording
// of what it plays from "out.monitor" with parec. Every process is started
// here and stopped by its pid.
#include "../common/run_command.h"
#include "../common/waiting.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velmo::mixtest {

// Starts argv[0] (searched in PATH) with extra environment entries, stdout
// and stderr sent to the given files ("" = /dev/null). Returns the pid.
inline pid_t spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& out = "", const std::string& err = "") {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        bool overridden = false;
        for (const auto& o : env)
            if (kv.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0) overridden = true;
        if (!overridden) envs.push_back(kv);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> av, ev;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (const auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.empty() ? "/dev/null" : err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
        return -1;
    }
    return pid;
}

// Sends sig and reaps the process; SIGKILL after the grace period. Returns
// the wait status (or -1).
inline int stopProcess(pid_t pid, int sig, std::chrono::milliseconds grace = std::chrono::seconds(5)) {
    if (pid <= 0) return -1;
    ::kill(pid, sig);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return status;
}

// Waits for a process to end by itself; -1 on time-out (it is then killed).
inline int waitProcess(pid_t pid, std::chrono::milliseconds timeout) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stopProcess(pid, SIGKILL);
    return -1;
}

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits until a file that a recorder writes holds some bytes: the recorder
// is connected and the sink renders to it.
inline bool waitForData(const std::string& path) {
    return velmo::testing::eventually([&] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        return !ec && size > 0;
    });
}

class PulseServer {
public:
    PulseServer() = default;
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;
    ~PulseServer() {
        stop();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // Starts the server and waits until it answers. A listener with a short
    // latency is kept on the monitor so the idle null sink leaves its 2 s
    // blocks before any test records: its first data comes when the block
    // that was running at its start is done.
    bool start(bool keepAwake = true) {
        char tmpl[] = "/tmp/velmo-mix-pa.XXXXXX";
        if (!::mkdtemp(tmpl)) return false;
        dir_ = tmpl;
        ::mkdir((dir_ + "/run").c_str(), 0700);
        ::mkdir((dir_ + "/home").c_str(), 0700);
        pid_ = spawnProcess({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                             "--use-pid-file=no", "--disable-shm=yes", "-L",
                             "module-native-protocol-unix auth-anonymous=1 socket=" + dir_ + "/pulse.sock", "-L",
                             "module-null-sink sink_name=out rate=48000"},
                            // Off the session bus: a server that finds another one's
                            // name there refuses to start.
                            {"XDG_RUNTIME_DIR=" + dir_ + "/run", "HOME=" + dir_ + "/home",
                             "XDG_CONFIG_HOME=" + dir_ + "/home",
                             "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ + "/no-bus",
                             "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_ + "/no-bus"},
                            "", dir_ + "/pulseaudio.log");
        // A loaded machine (sanitizer builds, parallel tests) can take many
        // seconds to bring a server up.
        for (int i = 0; i < 600; ++i) {
            if (pactl("info").find("Server Name") != std::string::npos) {
                if (keepAwake) {
                    // 8 kB/s: the file grows slowly over a whole run.
                    const std::string kept = dir_ + "/keeper.raw";
                    keeper_ = spawnProcess({"parec", "-d", "out.monitor", "--latency-msec=10", "--raw",
                                            "--format=u8", "--rate=8000", "--channels=1"},
                                           env(), kept);
                    if (!waitForData(kept)) return false;
                }
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    void stop(int sig = SIGTERM) {
        if (keeper_ > 0) stopProcess(keeper_, SIGINT);
        keeper_ = -1;
        if (pid_ > 0) stopProcess(pid_, sig);
        pid_ = -1;
    }

    std::string address() const { return "unix:" + dir_ + "/pulse.sock"; }
    std::vector<std::string> env() const { return {"PULSE_SERVER=" + address()}; }
    const std::string& dir() const { return dir_; }

    // pactl's output (stdout and stderr).
    std::string pactl(const std::string& args) const {
        return velmo::testing::runCommand("PULSE_SERVER='" + address() + "' pactl " + args + " 2>&1");
    }

private:
    std::string dir_;
    pid_t pid_ = -1, keeper_ = -1;
};

// parec on the null sink's monitor: raw s16le, 48 kHz, stereo.
class Recorder {
public:
    Recorder(const PulseServer& s, const std::string& name) : path_(s.dir() + "/" + name + ".raw") {
        pid_ = spawnProcess({"parec", "-d", "out.monitor", "--latency-msec=10", "--format=s16le", "--rate=48000",
                             "--channels=2", "--raw"},
                            s.env(), path_);
        // Recording from here on: the monitor is awake (see
        // PulseServer::start), so data comes as soon as parec is connected.
        if (!waitForData(path_)) ADD_FAILURE() << "parec records nothing";
    }
    ~Recorder() { stop(); }

    // Interleaved stereo samples recorded so far (parec goes on).
    std::vector<int16_t> peek() const {
        std::ifstream in(path_, std::ios::binary | std::ios::ate);
        const auto size = static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0));
        std::vector<int16_t> s(size / 4 * 2);
        in.seekg(0);
        in.read(reinterpret_cast<char*>(s.data()), static_cast<std::streamsize>(s.size() * 2));
        s.resize(static_cast<size_t>(in.gcount()) / 4 * 2);
        return s;
    }
    // Waits until the recording has sound followed by at least `quiet` of
    // silence, the sound since the last silence of 50 ms or more lasting
    // at least `lastStretch`: what was played has come through the server.
    bool waitForQuietAfterSound(std::chrono::milliseconds quiet = std::chrono::milliseconds(300),
                                std::chrono::milliseconds lastStretch = std::chrono::milliseconds(0)) const;

    // Interleaved stereo samples recorded so far (stops parec).
    std::vector<int16_t> stop() {
        if (pid_ > 0) {
            stopProcess(pid_, SIGINT);
            pid_ = -1;
            const std::string raw = readText(path_);
            samples_.resize(raw.size() / 2);
            std::memcpy(samples_.data(), raw.data(), samples_.size() * 2);
        }
        return samples_;
    }

private:
    std::string path_;
    pid_t pid_ = -1;
    std::vector<int16_t> samples_;
};

// --- analysis of recorded stereo at 48 kHz ---

constexpr int kRecRate = 48000;

// Frame range [first, last] whose left or right sample exceeds threshold.
struct Span {
    long first = -1, last = -1;
    long frames() const { return first < 0 ? 0 : last - first + 1; }
};
inline Span audibleSpan(const std::vector<int16_t>& s, int threshold = 300) {
    Span sp;
    for (size_t f = 0; 2 * f + 1 < s.size(); ++f)
        if (std::abs(s[2 * f]) > threshold || std::abs(s[2 * f + 1]) > threshold) {
            if (sp.first < 0) sp.first = static_cast<long>(f);
            sp.last = static_cast<long>(f);
        }
    return sp;
}

inline bool Recorder::waitForQuietAfterSound(std::chrono::milliseconds quiet,
                                             std::chrono::milliseconds lastStretch) const {
    const long quietFrames = static_cast<long>(quiet.count()) * kRecRate / 1000;
    const long stretchFrames = static_cast<long>(lastStretch.count()) * kRecRate / 1000;
    return velmo::testing::eventually(
        [&] {
            const auto s = peek();
            const Span sp = audibleSpan(s);
            if (sp.frames() == 0 || static_cast<long>(s.size() / 2) - 1 - sp.last < quietFrames) return false;
            long f = sp.last, silent = 0;
            for (; f > sp.first && silent < kRecRate / 20; --f)
                silent = std::abs(s[2 * f]) < 50 && std::abs(s[2 * f + 1]) < 50 ? silent + 1 : 0;
            return sp.last - f >= stretchFrames;
        },
        velmo::testing::kPatience, std::chrono::milliseconds(20));
}

// RMS of one channel over frames [a, b), as a fraction of full scale.
inline double rmsOf(const std::vector<int16_t>& s, long a, long b, int ch = 0) {
    double sum = 0;
    long n = 0;
    for (long f = std::max(a, 0L); f < b && 2 * f + 1 < static_cast<long>(s.size()); ++f, ++n) {
        const double v = s[2 * f + ch] / 32768.0;
        sum += v * v;
    }
    return n ? std::sqrt(sum / n) : 0;
}

// Amplitude of the freq component of one channel over frames [a, b).
inline double toneAmplitude(const std::vector<int16_t>& s, long a, long b, double freq, int ch = 0) {
    double re = 0, im = 0;
    long n = 0;
    for (long f = std::max(a, 0L); f < b && 2 * f + 1 < static_cast<long>(s.size()); ++f, ++n) {
        const double v = s[2 * f + ch] / 32768.0, ph = 2 * 3.141592653589793 * freq * f / kRecRate;
        re += v * std::cos(ph);
        im += v * std::sin(ph);
    }
    return n ? 2 * std::hypot(re, im) / n : 0;
}

// Frequency of one channel over frames [a, b) from its interpolated
// rising zero crossings.
inline double zeroCrossingFreq(const std::vector<int16_t>& s, long a, long b, int ch = 0) {
    double first = -1, last = -1;
    int count = 0;
    for (long f = std::max(a, 1L); f < b && 2 * f + 1 < static_cast<long>(s.size()); ++f) {
        const double y0 = s[2 * (f - 1) + ch], y1 = s[2 * f + ch];
        if (y0 < 0 && y1 >= 0) {
            const double t = (f - 1) + (-y0) / (y1 - y0);
            if (first < 0) first = t;
            last = t;
            ++count;
        }
    }
    return count > 1 ? (count - 1) * kRecRate / (last - first) : 0;
}

} // namespace velmo::mixtest
