// Thread names as the system shows them (top -H, gdb, /proc): a started
// thread and every job-pool worker carry their own, never the creator's.
#include "core/job_pool.h"
#include "core/thread_name.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace velmo;
using namespace std::chrono_literals;

namespace {

// The calling thread's name as the kernel reports it to everyone else.
std::string commOfThisThread() {
    const long tid = ::syscall(SYS_gettid);
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(f, name);
    return name;
}

// Collects the names the jobs saw; each job holds its worker until all of
// them have started, so every worker gets one.
struct Names {
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::string> seen;
    size_t arrived = 0;
    size_t want = 0;
    void jobOnEveryWorker() {
        std::unique_lock<std::mutex> l(mu);
        seen.insert(commOfThisThread());
        ++arrived;
        cv.notify_all();
        cv.wait_for(l, 20s, [&] { return arrived >= want; });
    }
};

} // namespace

TEST(ThreadName, AStartedThreadCarriesItsNameCutToFifteenBytes) {
    struct Case {
        std::string given, shown;
    };
    const std::vector<Case> cases = {
        {"player", "player"},
        {"watch-stream", "watch-stream"},
        {"exactly-15-char", "exactly-15-char"},
        {"a-name-longer-than-fifteen", "a-name-longer-t"},
    };
    for (const auto& c : cases) {
        std::string comm, own;
        namedThread(c.given, [&] {
            comm = commOfThisThread();
            own = threadName();
        }).join();
        EXPECT_EQ(comm, c.shown) << c.given;
        EXPECT_EQ(own, c.shown) << c.given;
    }
    // The creator keeps its own name.
    const std::string mine = commOfThisThread();
    namedThread("other", [] {}).join();
    EXPECT_EQ(commOfThisThread(), mine);
}

TEST(ThreadName, JobPoolWorkersAreNumberedUnderTheirPrefix) {
    struct Case {
        std::string pool, prefix;
        size_t workers;
        std::set<std::string> shown;
    };
    const std::vector<Case> cases = {
        {"background", "job", 4, {"job-1", "job-2", "job-3", "job-4"}},
        {"dbus", "dbus-call", 2, {"dbus-call-1", "dbus-call-2"}},
        {"tests", "", 2, {"tests-1", "tests-2"}},
    };
    for (const auto& c : cases) {
        Names names;
        names.want = c.workers;
        {
            JobPool pool(c.pool, c.workers, {}, c.prefix);
            for (size_t i = 0; i < c.workers; ++i) pool.post([&] { names.jobOnEveryWorker(); });
            pool.waitIdle();
        }
        EXPECT_EQ(names.seen, c.shown) << c.pool;
    }
}

TEST(ThreadName, WorkersFromACustomStarterAreNamedToo) {
    // A refused start does not use up a number: the first worker that runs
    // is the first one.
    int refusals = 1;
    std::vector<std::thread> started;
    Names names;
    names.want = 2;
    {
        JobPool pool("custom", 2, [&](std::function<void()> body) {
            if (refusals-- > 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            started.emplace_back(std::move(body));
            return true;
        }, "w");
        pool.post([&] { names.jobOnEveryWorker(); });  // refused, waits
        pool.post([&] { names.jobOnEveryWorker(); });
        pool.post([&] { names.jobOnEveryWorker(); });
        pool.waitIdle();
    }
    for (auto& t : started) t.join();
    EXPECT_EQ(names.seen, (std::set<std::string>{"w-1", "w-2"}));
}

TEST(ThreadName, TheDaemonsBackgroundJobsRunOnJobWorkers) {
    std::mutex mu;
    std::condition_variable cv;
    std::string seen;
    backgroundJobs().post([&] {
        std::lock_guard<std::mutex> g(mu);
        seen = commOfThisThread();
        cv.notify_all();
    });
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return !seen.empty(); }));
    EXPECT_TRUE(seen == "job-1" || seen == "job-2" || seen == "job-3" || seen == "job-4") << seen;
}
