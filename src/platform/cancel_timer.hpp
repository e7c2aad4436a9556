// Bounds a blocking GLib call: the cancellable it hands out is cancelled when
// the time runs out, which makes the call return with G_IO_ERROR_CANCELLED.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/glib_handles.hpp"

namespace viro::platform {

class CancelTimer {
public:
    explicit CancelTimer(std::chrono::milliseconds bound);
    // Stops the timer; the call it bounded is over by then.
    ~CancelTimer();
    CancelTimer(const CancelTimer&) = delete;
    CancelTimer& operator=(const CancelTimer&) = delete;

    GCancellable* cancellable() const { return cancellable_.get(); }
    bool expired() const { return g_cancellable_is_cancelled(cancellable_.get()); }

private:
    GObjectPtr<GCancellable> cancellable_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread timer_;
};

}  // namespace viro::platform
