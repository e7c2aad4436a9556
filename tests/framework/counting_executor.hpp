// The library's background work, counted, so that a test can wait until the
// work it started (a became-active check) has finished. CountedBackground
// installs one for as long as it lives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include <viro/executor.hpp>

namespace viro::test {

class CountingExecutor : public Executor {
public:
    explicit CountingExecutor(std::shared_ptr<Executor> inner) : inner_(std::move(inner)) {}
    void post(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            ++pending_;
        }
        inner_->post([this, task = std::move(task)] {
            task();
            std::lock_guard lock(mutex_);
            --pending_;
            idle_.notify_all();
        });
    }
    bool runsTasksOnCurrentThread() const override { return inner_->runsTasksOnCurrentThread(); }
    bool waitIdle() {
        std::unique_lock lock(mutex_);
        return idle_.wait_for(lock, std::chrono::seconds(20), [&] { return pending_ == 0; });
    }

private:
    std::shared_ptr<Executor> inner_;
    std::mutex mutex_;
    std::condition_variable idle_;
    int pending_ = 0;
};

// Counts the library's background work while it lives; once gone, the work
// it counted has finished and the library's own executor is back.
class CountedBackground {
public:
    CountedBackground() : counter_(std::make_shared<CountingExecutor>(executors::background())) {
        executors::setBackground(counter_);
    }
    ~CountedBackground() {
        counter_->waitIdle();
        executors::setBackground(nullptr);
    }
    CountedBackground(const CountedBackground&) = delete;
    CountedBackground& operator=(const CountedBackground&) = delete;

    bool waitIdle() { return counter_->waitIdle(); }

private:
    std::shared_ptr<CountingExecutor> counter_;
};

}  // namespace viro::test
