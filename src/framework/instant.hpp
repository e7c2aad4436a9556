// Points in time as the token model keeps them, and the clock that produces
// them.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace viro {

// Seconds with fraction since the Unix epoch, held as a double so that any
// lifetime a server states can be added without overflow: a huge lifetime
// gives a huge instant, never a wrapped one.
using Seconds = std::chrono::duration<double>;
using Instant = std::chrono::time_point<std::chrono::system_clock, Seconds>;

inline Instant instantFromSeconds(double secondsSinceEpoch) { return Instant(Seconds(secondsSinceEpoch)); }

inline double secondsSinceEpoch(Instant instant) { return instant.time_since_epoch().count(); }

// The time source of the token model and the validity checks. It reads the
// system clock unless a test has frozen it, so that expiry boundaries can be
// checked to the exact instant.
class Clock {
public:
    static Instant now();

    // Makes now() return `instant` until thaw().
    static void freeze(Instant instant);
    static void thaw();

private:
    static std::mutex mutex_;
    static std::optional<Instant> frozen_;
};

}  // namespace viro
