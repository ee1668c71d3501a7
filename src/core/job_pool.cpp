#include "core/job_pool.h"

#include "core/log.h"
#include "core/thread_name.h"

#include <exception>
#include <system_error>

namespace velmo {

JobPool::JobPool(std::string name, size_t workers, ThreadStarter starter, std::string threadPrefix)
    : name_(std::move(name)), threadName_(threadPrefix.empty() ? name_ : std::move(threadPrefix)),
      max_(workers == 0 ? 1 : workers), starter_(std::move(starter)) {}

JobPool::~JobPool() {
    {
        std::unique_lock<std::mutex> lock(mu_);
        if (started_ == 0 && !jobs_.empty()) startWorkerLocked(lock);
        if (started_ == 0) {
            // No thread to run them on, ever: say what is lost.
            if (!jobs_.empty()) logWarn("jobs: {}: {} jobs dropped, no worker could start", name_, jobs_.size());
            jobs_.clear();
        }
        idle_.wait(lock, [&] { return jobs_.empty() && running_ == 0; });
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    // Threads from a custom starter are not ours to join: wait for them to leave.
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [&] { return started_ == 0; });
}

void JobPool::startWorkerLocked(std::unique_lock<std::mutex>&) {
    ++started_;
    // A refused start leaves its number free for the next worker.
    std::string thread = threadName_ + "-" + std::to_string(everStarted_ + 1);
    bool ok = false;
    std::string why;
    try {
        if (starter_) {
            ok = starter_([this, thread] { work(thread); });
            why = "refused";
        } else {
            threads_.emplace_back([this, thread] { work(thread); });
            ok = true;
        }
    } catch (const std::system_error& e) {
        why = e.what();
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (ok) {
        ++everStarted_;
    } else {
        --started_;
        logWarn("jobs: {}: cannot start a worker: {}", name_, why);
    }
}

void JobPool::post(std::function<void()> job) {
    {
        std::unique_lock<std::mutex> lock(mu_);
        jobs_.push_back(std::move(job));
        // A new worker only when every started one is busy with an earlier job.
        if (idleWorkers_ < jobs_.size() && started_ < max_) startWorkerLocked(lock);
    }
    cv_.notify_one();
}

void JobPool::work(const std::string& thread) {
    setThreadName(thread);
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        ++idleWorkers_;
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        --idleWorkers_;
        if (jobs_.empty()) break;  // stopping
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            logWarn("jobs: {}: {}", name_, e.what());
        } catch (...) {
            logWarn("jobs: {}: unknown failure", name_);
        }
        job = nullptr;  // what the job held is released outside the lock
        lock.lock();
        --running_;
        if (jobs_.empty() && running_ == 0) idle_.notify_all();
    }
    --started_;
    idle_.notify_all();
}

void JobPool::waitIdle() {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [&] { return jobs_.empty() && running_ == 0; });
}

size_t JobPool::workers() const {
    std::lock_guard<std::mutex> g(mu_);
    return started_;
}

size_t JobPool::queued() const {
    std::lock_guard<std::mutex> g(mu_);
    return jobs_.size();
}

JobPool& backgroundJobs() {
    // Never destroyed: jobs may still run while the process exits.
    static JobPool* pool = new JobPool("background", 4, {}, "job");
    return *pool;
}

} // namespace velmo
