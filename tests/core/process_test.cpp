// Helper programs run the way the daemon runs them: from a thread that
// blocks SIGINT/SIGTERM, with a time-out.
#include "core/error.h"
#include "core/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <sys/wait.h>

using namespace velmo;
using namespace std::chrono_literals;

namespace {

std::string errorOf(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    try {
        runProcess(argv, timeout);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// No child of this process is left, running or as a zombie.
void expectNoChildren() {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(RunProcess, OutputAndFailures) {
    EXPECT_EQ(runProcess({"echo", "hi", "two words"}, 10s), "hi two words\n");
    // Arguments are words, never shell text.
    EXPECT_EQ(runProcess({"echo", "$HOME;", "`id`"}, 10s), "$HOME; `id`\n");

    EXPECT_EQ(errorOf({"false"}, 10s), "false: exit status 1");
    EXPECT_EQ(errorOf({"sh", "-c", "echo out; echo 'bad thing' >&2; exit 3"}, 10s), "sh: exit status 3: bad thing");
    EXPECT_EQ(errorOf({"sh", "-c", "kill -KILL $$"}, 10s), "sh: killed by signal 9");
    EXPECT_THROW(runProcess({"velmo-no-such-program"}, 10s), NotFoundError);
    EXPECT_EQ(errorOf({"velmo-no-such-program"}, 10s), "velmo-no-such-program: No such file or directory");
    EXPECT_EQ(errorOf({}, 10s), "run: no program given");
    expectNoChildren();
}

TEST(RunProcess, TimeOutKillsAndReaps) {
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"sleep", "30"},
          // A shell whose own child keeps the output pipe open.
          std::vector<std::string>{"sh", "-c", "sleep 30; echo never"}}) {
        SCOPED_TRACE(argv.back());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(errorOf(argv, 500ms), argv[0] + ": timed out after 0.5 s");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        expectNoChildren();
    }
}

TEST(RunProcess, ChildStartsWithCleanSignals) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    struct sigaction ignore {}, oldPipe {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &oldPipe), 0);

    std::string status;
    try {
        // grep itself, not through a shell: dash clears its mask at start.
        status = runProcess({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, 10s);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    sigaction(SIGPIPE, &oldPipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
    // SIGPIPE is signal 13: bit 12 of the ignored set.
    const size_t at = status.find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos) << status;
    const unsigned long long ignored = std::stoull(status.substr(at + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << status;
}

} // namespace
