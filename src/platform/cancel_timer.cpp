#include "platform/cancel_timer.hpp"

namespace viro::platform {

CancelTimer::CancelTimer(std::chrono::milliseconds bound)
    : cancellable_(g_cancellable_new()),
      timer_(bound, [cancellable = cancellable_.get()] { g_cancellable_cancel(cancellable); }) {}

}  // namespace viro::platform
