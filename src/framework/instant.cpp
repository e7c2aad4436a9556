/*
 * Serves the current instant from a frozen value if one is set, otherwise from the system clock,
 * with one mutex guarding the frozen value.
 */
#include "framework/instant.hpp"

namespace viro {

std::mutex Clock::mutex_;
std::optional<Instant> Clock::frozen_;

Instant Clock::now() {
    {
        std::lock_guard lock(mutex_);
        if (frozen_) return *frozen_;
    }
    return std::chrono::time_point_cast<Seconds>(std::chrono::system_clock::now());
}

void Clock::freeze(Instant instant) {
    std::lock_guard lock(mutex_);
    frozen_ = instant;
}

void Clock::thaw() {
    std::lock_guard lock(mutex_);
    frozen_.reset();
}

}  // namespace viro
