#include <viro/run_loop.hpp>

#include <utility>

namespace viro {

RunLoop::RunLoop() = default;

// A loop destroyed with tasks queued drops them; whoever owns the loop decides
// when that is acceptable.
RunLoop::~RunLoop() = default;

void RunLoop::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

bool RunLoop::runsTasksOnCurrentThread() const { return owner_.load() == std::this_thread::get_id(); }

// Runs the front task with the lock released, so tasks may post or stop.
bool RunLoop::runOne(std::unique_lock<std::mutex>& lock) {
    if (tasks_.empty()) return false;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
    return true;
}

void RunLoop::run() {
    owner_.store(std::this_thread::get_id());
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (!runOne(lock) && stopping_) break;
    }
    stopping_ = false;
}

void RunLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}

std::size_t RunLoop::runPending() {
    owner_.store(std::this_thread::get_id());
    std::unique_lock lock(mutex_);
    std::size_t count = tasks_.size();
    std::size_t ran = 0;
    while (ran < count && runOne(lock)) ++ran;
    return ran;
}

}  // namespace viro
