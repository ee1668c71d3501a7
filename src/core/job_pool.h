#pragma once
// A fixed set of worker threads over one FIFO of jobs: every short piece of
// background work (feeding a playlist, an enrichment insert, a lyrics look-up,
// deleting a temporary file, a method call) runs here, so the number of
// threads never depends on how many jobs arrive.
//
// Workers start on demand up to the bound. A worker that cannot be started
// (the system refused a thread) is logged and tried again on the next post;
// queued jobs wait, nothing is lost and nothing ends the process.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmo {

class JobPool {
public:
    // Starts one thread running the given body; false when it could not.
    using ThreadStarter = std::function<bool(std::function<void()>)>;

    // name appears in the log line of a failed thread start. The workers are
    // named threadPrefix-1, threadPrefix-2, ... (name-1, ... without a
    // prefix), cut to the system's 15 bytes.
    JobPool(std::string name, size_t workers, ThreadStarter starter = {}, std::string threadPrefix = {});
    // Waits for the queued and running jobs to finish, then joins the workers.
    ~JobPool();
    JobPool(const JobPool&) = delete;
    JobPool& operator=(const JobPool&) = delete;

    // Queues a job and returns at once. A job that throws is logged.
    void post(std::function<void()> job);

    // Blocks until no job is queued or running.
    void waitIdle();

    size_t maxWorkers() const { return max_; }
    size_t workers() const;  // started so far
    size_t queued() const;

private:
    void work(const std::string& thread);
    void startWorkerLocked(std::unique_lock<std::mutex>& lock);

    const std::string name_;
    const std::string threadName_;
    const size_t max_;
    ThreadStarter starter_;
    mutable std::mutex mu_;
    std::condition_variable cv_, idle_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    size_t started_ = 0;
    size_t everStarted_ = 0;  // numbers the workers' names
    size_t idleWorkers_ = 0;
    size_t running_ = 0;
    bool stopping_ = false;
};

// The daemon's pool for background jobs (four workers, "job-1" to "job-4").
JobPool& backgroundJobs();

} // namespace velmo
