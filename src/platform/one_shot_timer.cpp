#include "platform/one_shot_timer.hpp"

namespace viro::platform {

OneShotTimer::OneShotTimer(std::chrono::milliseconds delay, std::function<void()> action) {
    thread_ = std::thread([this, delay, action = std::move(action)] {
        {
            std::unique_lock lock(mutex_);
            if (cancelled_.wait_for(lock, delay, [this] { return cancel_; })) return;
        }
        action();
    });
}

OneShotTimer::~OneShotTimer() {
    {
        std::lock_guard lock(mutex_);
        cancel_ = true;
    }
    cancelled_.notify_all();
    thread_.join();
}

}  // namespace viro::platform
