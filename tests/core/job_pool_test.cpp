/*
 * Runs closures through a job pool and checks order, thread count, queue length and what happens
 * when a job or a thread start fails. Jobs are posted, waitIdle holds the test until they are
 * done, and only then are results read. A gate keeps jobs inside their workers while the counts
 * are checked. The last test supplies its own thread starter and so owns the threads, which it
 * joins after the pool is destroyed.
 */
#include "core/job_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace velmo;
using namespace std::chrono_literals;

namespace {

// A latch the jobs wait on, so a test decides when they may finish.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
    // Counts itself before blocking. Both kinds of waiter share one condition variable, so
    // notify_all is needed to reach the test as well as the jobs.
    void wait() {
        std::unique_lock<std::mutex> l(mu);
        ++waiting;
        cv.notify_all();
        cv.wait(l, [&] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> g(mu);
        open = true;
        cv.notify_all();
    }
    bool waitForWaiting(int n) {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, 20s, [&] { return waiting >= n; });
    }
};

} // namespace

TEST(JobPool, OneWorkerRunsJobsInOrder) {
    std::vector<int> order;
    std::mutex mu;
    {
        JobPool pool("test", 1);
        for (int i = 0; i < 100; ++i)
            pool.post([&, i] {
                std::lock_guard<std::mutex> g(mu);
                order.push_back(i);
            });
        pool.waitIdle();
        EXPECT_EQ(pool.workers(), 1u);
    }
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST(JobPool, WorkersNeverExceedTheBoundAndEveryJobRuns) {
    JobPool pool("test", 3);
    Gate gate;
    std::atomic<int> done{0};
    for (int i = 0; i < 1000; ++i)
        pool.post([&] {
            gate.wait();
            ++done;
        });
    // Once three jobs are held, no worker can take another, so the counts stand still: 1000 posted
    // less 3 running leaves 997 queued.
    ASSERT_TRUE(gate.waitForWaiting(3));
    EXPECT_EQ(pool.workers(), 3u);
    EXPECT_EQ(pool.queued(), 997u);
    gate.release();
    pool.waitIdle();
    EXPECT_EQ(done.load(), 1000);
    EXPECT_EQ(pool.workers(), 3u);
}

TEST(JobPool, AThrowingJobLeavesTheWorkerServing) {
    JobPool pool("test", 1);
    std::atomic<int> ran{0};
    pool.post([] { throw std::runtime_error("boom"); });
    pool.post([&] { ++ran; });
    pool.waitIdle();
    EXPECT_EQ(ran.load(), 1);
}

TEST(JobPool, ARefusedThreadLosesNoJobAndIsTriedAgain) {
    std::atomic<int> refusals{2};
    std::vector<std::thread> started;
    std::mutex startedMu;
    {
        JobPool pool("test", 2, [&](std::function<void()> body) {
            // fetch_sub returns the value before the subtraction: 2 and 1 refuse, 0 lets the third
            // start through.
            if (refusals.fetch_sub(1) > 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            std::lock_guard<std::mutex> g(startedMu);
            started.emplace_back(std::move(body));
            return true;
        });
        std::atomic<int> ran{0};
        pool.post([&] { ++ran; });  // refused: waits in the queue
        EXPECT_EQ(pool.workers(), 0u);
        EXPECT_EQ(pool.queued(), 1u);
        pool.post([&] { ++ran; });  // refused again
        pool.post([&] { ++ran; });  // a worker starts and runs all three
        pool.waitIdle();
        EXPECT_EQ(ran.load(), 3);
    }
    // A std::thread destroyed while still joinable ends the program, so each one is joined here.
    for (auto& t : started) t.join();
}
