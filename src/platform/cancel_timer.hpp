// Bounds a blocking GLib call: the cancellable it hands out is cancelled when
// the time runs out, which makes the call return with G_IO_ERROR_CANCELLED.
#pragma once

#include <chrono>

#include "platform/glib_handles.hpp"
#include "platform/one_shot_timer.hpp"

namespace viro::platform {

class CancelTimer {
public:
    explicit CancelTimer(std::chrono::milliseconds bound);
    CancelTimer(const CancelTimer&) = delete;
    CancelTimer& operator=(const CancelTimer&) = delete;

    GCancellable* cancellable() const { return cancellable_.get(); }
    bool expired() const { return glib().cancellableIsCancelled(cancellable_.get()); }

private:
    GObjectPtr<GCancellable> cancellable_;
    // Declared last: destroyed first, so the call it bounded is over and the
    // cancellable still there while the timer stops.
    OneShotTimer timer_;
};

}  // namespace viro::platform
