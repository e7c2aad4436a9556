// Timing helpers shared by the benchmark programs that time whole operations
// themselves and print medians.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace viro::bench {

using SteadyClock = std::chrono::steady_clock;

inline double milliseconds(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
inline double microseconds(SteadyClock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// How long one call of `f` takes, in microseconds.
template <typename F>
double timeOnce(F&& f) {
    const auto start = SteadyClock::now();
    f();
    return microseconds(SteadyClock::now() - start);
}

// The middle value (the upper one of the two middles for an even count).
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace viro::bench
