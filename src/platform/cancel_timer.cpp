#include "platform/cancel_timer.hpp"

namespace viro::platform {

CancelTimer::CancelTimer(std::chrono::milliseconds bound) : cancellable_(g_cancellable_new()) {
    timer_ = std::thread([this, bound] {
        std::unique_lock lock(mutex_);
        if (!done_.wait_for(lock, bound, [this] { return finished_; })) g_cancellable_cancel(cancellable_.get());
    });
}

CancelTimer::~CancelTimer() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    done_.notify_all();
    timer_.join();
}

}  // namespace viro::platform
