#include "core/process.h"

#include "core/error.h"
#include "core/files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmo {

namespace {

constexpr size_t kMaxOutput = size_t{16} << 20;
// Stored in an error message at most.
constexpr size_t kMaxErrorText = 4096;

std::string errnoText(int e) { return std::strerror(e); }

struct SpawnAttr {
    posix_spawnattr_t a;
    SpawnAttr() { posix_spawnattr_init(&a); }
    ~SpawnAttr() { posix_spawnattr_destroy(&a); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
};

struct FileActions {
    posix_spawn_file_actions_t f;
    FileActions() { posix_spawn_file_actions_init(&f); }
    ~FileActions() { posix_spawn_file_actions_destroy(&f); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

void makePipe(UniqueFd& readEnd, UniqueFd& writeEnd, const std::string& cmd) {
    int fds[2];
    // Close-on-exec, so a program spawned by another thread at the same
    // time never holds our ends open.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Error(cmd + ": pipe: " + errnoText(errno));
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
}

// The spawned child until it has been reaped; a throw on the way kills it
// first, so no caller leaves a process or a zombie behind.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {
        // A descriptor that becomes readable when the child exits lets one
        // poll wait for output and exit together; without it (old kernels)
        // the exit is looked for between short polls.
        const long fd = ::syscall(SYS_pidfd_open, pid, 0);
        if (fd >= 0) exitFd_.reset(static_cast<int>(fd));
    }
    ~Child() {
        if (!reaped_) killAndReap();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int exitFd() const { return exitFd_.get(); }
    bool reaped() const { return reaped_; }
    int status() const { return status_; }

    // True once the child has exited and was reaped.
    bool tryReap() {
        if (reaped_) return true;
        int st = 0;
        pid_t r;
        do r = ::waitpid(pid_, &st, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            reaped_ = true;
            status_ = st;
            exitFd_.reset();
        }
        return reaped_;
    }

    void killAndReap() {
        // The whole group: a shell's own children go too and cannot keep
        // the pipes open.
        ::kill(-pid_, SIGKILL);
        if (reaped_) return;
        ::kill(pid_, SIGKILL);
        int st = 0;
        pid_t r;
        do r = ::waitpid(pid_, &st, 0);
        while (r < 0 && errno == EINTR);
        reaped_ = true;
        status_ = st;
        exitFd_.reset();
    }

private:
    pid_t pid_;
    UniqueFd exitFd_;
    bool reaped_ = false;
    int status_ = 0;
};

std::string secondsText(std::chrono::milliseconds t) { return fmt::format("{:g}", static_cast<double>(t.count()) / 1000); }

std::string trimmedTail(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    if (s.size() > kMaxErrorText) s = "..." + s.substr(s.size() - kMaxErrorText);
    return s;
}

} // namespace

std::string runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    if (argv.empty() || argv[0].empty()) throw Error("run: no program given");
    const std::string& cmd = argv[0];
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    UniqueFd outRead, outWrite, errRead, errWrite;
    makePipe(outRead, outWrite, cmd);
    makePipe(errRead, errWrite, cmd);

    FileActions fa;
    posix_spawn_file_actions_addopen(&fa.f, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa.f, outWrite.get(), 1);
    posix_spawn_file_actions_adddup2(&fa.f, errWrite.get(), 2);

    SpawnAttr at;
    sigset_t empty;
    sigemptyset(&empty);
    // Blocked signals and ignored ones survive exec; the daemon blocks
    // SIGINT/SIGTERM everywhere, and a child that cannot be stopped or that
    // never sees a broken pipe is not what anyone running it expects.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&at.a, &empty);
    posix_spawnattr_setsigdefault(&at.a, &defaults);
    posix_spawnattr_setpgroup(&at.a, 0);
    posix_spawnattr_setflags(&at.a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, cmd.c_str(), &fa.f, &at.a, args.data(), environ);
    outWrite.reset();
    errWrite.reset();
    if (rc != 0) {
        const std::string msg = cmd + ": " + errnoText(rc);
        if (rc == ENOENT) throw NotFoundError(msg);
        throw Error(msg);
    }
    Child child(pid);

    std::string out, err;
    char buf[65536];
    for (;;) {
        if (!outRead && !errRead && child.tryReap()) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            child.killAndReap();
            throw Error(cmd + ": timed out after " + secondsText(timeout) + " s");
        }
        auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();

        pollfd fds[3];
        UniqueFd* owners[3];
        std::string* sinks[3];
        nfds_t n = 0;
        for (auto [fd, sink] : {std::pair{&outRead, &out}, std::pair{&errRead, &err}}) {
            if (!*fd) continue;
            fds[n] = {fd->get(), POLLIN, 0};
            owners[n] = fd;
            sinks[n++] = sink;
        }
        const nfds_t pipes = n;
        if (child.exitFd() >= 0) {
            fds[n++] = {child.exitFd(), POLLIN, 0};
        } else if (!child.reaped()) {
            waitMs = std::min<decltype(waitMs)>(waitMs, 20);
        }
        const int pr = ::poll(fds, n, static_cast<int>(std::min<decltype(waitMs)>(waitMs, 60000)));
        if (pr < 0) {
            if (errno == EINTR) continue;
            throw Error(cmd + ": poll: " + errnoText(errno));
        }
        for (nfds_t i = 0; i < pipes; ++i) {
            if (!fds[i].revents) continue;
            const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                throw Error(cmd + ": read: " + errnoText(errno));
            }
            if (r == 0) {
                owners[i]->reset();
                continue;
            }
            sinks[i]->append(buf, static_cast<size_t>(r));
            if (sinks[i]->size() > kMaxOutput) throw Error(cmd + ": output larger than 16 MiB");
        }
        child.tryReap();
    }

    const int st = child.status();
    if (WIFSIGNALED(st)) throw Error(cmd + ": killed by signal " + std::to_string(WTERMSIG(st)));
    if (WIFEXITED(st) && WEXITSTATUS(st) != 0) {
        std::string msg = cmd + ": exit status " + std::to_string(WEXITSTATUS(st));
        if (std::string text = trimmedTail(std::move(err)); !text.empty()) msg += ": " + text;
        throw Error(msg);
    }
    return out;
}

} // namespace velmo
