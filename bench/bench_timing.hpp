// Timing helpers shared by the benchmark programs that time whole operations
// themselves and print medians.
#pragma once

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace viro::bench {

// Benchmarks of the Secret Service run inside a private keyring: outside
// one, `self` starts again through `script` (with-secret-service.sh), and
// what to exit with comes back. Nothing inside one.
inline std::optional<int> enterPrivateKeyring(const std::string& script, char* self) {
    if (std::getenv("VIRO_PRIVATE_SECRET_SERVICE")) return std::nullopt;
    if (const char* skip = std::getenv("VIRO_SECRET_SERVICE_SKIP")) {
        std::printf("skipped: %s\n", skip);
        return 0;
    }
    ::execl(script.c_str(), script.c_str(), self, nullptr);
    std::perror("cannot start the private keyring");
    return 1;
}

using SteadyClock = std::chrono::steady_clock;

inline double milliseconds(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
inline double microseconds(SteadyClock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// How long one call of `f` takes, in microseconds of wall time: for work
// that waits (network, D-Bus, other processes).
template <typename F>
double timeOnce(F&& f) {
    const auto start = SteadyClock::now();
    f();
    return microseconds(SteadyClock::now() - start);
}

// The CPU time the calling thread has used so far, in microseconds. Other
// processes running on a loaded machine do not add to it, so CPU-bound work
// is timed with it.
inline double threadCpuMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// How much CPU time of the calling thread one call of `f` takes, in
// microseconds.
template <typename F>
double cpuTimeOnce(F&& f) {
    const double start = threadCpuMicroseconds();
    f();
    return threadCpuMicroseconds() - start;
}

// The middle value (the upper one of the two middles for an even count).
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// "min A  median B  max C" of per-round ratios.
inline void printSpread(const char* label, const std::vector<double>& ratios, const char* target = "") {
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("  %-40s min %6.3f  median %6.3f  max %6.3f   %s\n", label, *lo, median(ratios), *hi, target);
}

}  // namespace viro::bench
