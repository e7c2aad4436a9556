// The default executor of the global background queues: worker threads that
// are started as work arrives while every existing worker is busy, up to a
// limit, and kept for later work until they have been idle for a while, so
// that a process at rest keeps none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <viro/executor.hpp>

namespace viro::platform {

class WorkerPool : public Executor {
public:
    // Tasks that block on one another need threads of their own, so the
    // limit is generous; beyond it tasks wait for a free worker.
    // The workers carry `threadName` (at most 15 characters). A worker that
    // found nothing to do for `idleLimit` ends.
    explicit WorkerPool(std::size_t maxThreads = 64, const char* threadName = "viro-worker",
                        std::chrono::milliseconds idleLimit = std::chrono::seconds(2));
    // Runs what is queued, then joins the workers.
    ~WorkerPool() override;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(std::function<void()> task) override;
    bool runsTasksOnCurrentThread() const override;

    std::size_t threadCount() const;

private:
    void work();

    const std::size_t maxThreads_;
    const char* const threadName_;
    const std::chrono::milliseconds idleLimit_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace viro::platform
