// Runs an action once after a delay unless it is cancelled first. The action
// runs on the timer's own thread, which the destructor cancels and joins, so
// nothing is left running after the timer is gone. The action must not
// destroy its timer (hand that to a queue instead).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace viro::platform {

class OneShotTimer {
public:
    OneShotTimer(std::chrono::milliseconds delay, std::function<void()> action);
    ~OneShotTimer();
    OneShotTimer(const OneShotTimer&) = delete;
    OneShotTimer& operator=(const OneShotTimer&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable cancelled_;
    bool cancel_ = false;
    std::thread thread_;
};

}  // namespace viro::platform
