#include "platform/worker_pool.hpp"

#include "platform/thread_name.hpp"

#include <algorithm>
#include <utility>

namespace viro::platform {
namespace {
thread_local const WorkerPool* currentPool = nullptr;
}

WorkerPool::WorkerPool(std::size_t maxThreads, const char* threadName, std::chrono::milliseconds idleLimit)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), threadName_(threadName), idleLimit_(idleLimit) {}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void WorkerPool::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        // Queued tasks beyond the idle workers each deserve a thread, or a
        // task blocking on a later one would wait forever.
        if (!stopping_ && tasks_.size() > idle_ && threads_.size() < maxThreads_) threads_.emplace_back([this] { work(); });
    }
    wake_.notify_one();
}

bool WorkerPool::runsTasksOnCurrentThread() const { return currentPool == this; }

std::size_t WorkerPool::threadCount() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void WorkerPool::work() {
    nameCurrentThread(threadName_);
    currentPool = this;
    std::unique_lock lock(mutex_);
    while (true) {
        ++idle_;
        const bool woken = wake_.wait_for(lock, idleLimit_, [this] { return stopping_ || !tasks_.empty(); });
        --idle_;
        if (!woken) {
            // Idle long enough: the thread leaves the pool, which no longer
            // joins it. Once stopping has begun a wait always ends woken, so
            // the list is never changed while the destructor joins it.
            const auto self = std::this_thread::get_id();
            const auto it = std::find_if(threads_.begin(), threads_.end(),
                                         [&](const std::thread& t) { return t.get_id() == self; });
            if (it != threads_.end()) {
                it->detach();
                threads_.erase(it);
            }
            return;
        }
        if (tasks_.empty()) break;  // stopping, and nothing left to do
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace viro::platform
