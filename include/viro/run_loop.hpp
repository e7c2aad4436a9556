// A plain event loop: tasks posted from any thread run one after another on
// the thread that runs the loop. The library's default main queue is one of
// these on a thread of its own; a command-line host can instead run one on its
// main thread and install it with executors::setMain.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <viro/executor.hpp>
#include <viro/export.h>

namespace viro {

class VIRO_EXPORT RunLoop : public Executor {
public:
    RunLoop();
    ~RunLoop() override;
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    void post(std::function<void()> task) override;
    bool runsTasksOnCurrentThread() const override;

    // Runs tasks on the calling thread until stop() is called; tasks already
    // queued at that moment still run first. The thread that last entered
    // run() or runPending() counts as the loop's thread.
    void run();

    // Makes run() return once the queue is empty; callable from any thread
    // and from inside a task.
    void stop();

    // Runs what is queued now (not what those tasks post) and returns how
    // many tasks ran. For hosts that drive the loop from their own loop.
    std::size_t runPending();

private:
    VIRO_HIDDEN bool runOne(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::atomic<std::thread::id> owner_{};
};

}  // namespace viro
