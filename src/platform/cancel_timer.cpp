/*
 * Creates the cancellable before the timer, because the timer's action holds a bare pointer to it.
 */
#include "platform/cancel_timer.hpp"

namespace viro::platform {

CancelTimer::CancelTimer(std::chrono::milliseconds bound)
    : cancellable_(glib().cancellableNew()),
      timer_(bound, [cancellable = cancellable_.get()] { glib().cancellableCancel(cancellable); }) {}

}  // namespace viro::platform
