#include "platform/exit_gate.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace viro::platform {
namespace {

// Long enough for a keyring read over the bus, short enough that a host's
// exit is not noticeably held.
constexpr std::chrono::seconds kExitWait{2};

struct Gate {
    std::mutex mutex;
    std::condition_variable idle;
    int inFlight = 0;
    bool exiting = false;
};

// Never destroyed: passes may still be handed out and returned during exit.
Gate& gate() {
    static auto* const instance = new Gate;
    return *instance;
}

void closeAtExit() {
    auto& g = gate();
    std::unique_lock lock(g.mutex);
    g.exiting = true;
    g.idle.wait_for(lock, kExitWait, [&] { return g.inFlight == 0; });
}

}  // namespace

void ExitGate::arm() {
    static const bool armed = [] {
        gate();
        return std::atexit(&closeAtExit) == 0;
    }();
    (void)armed;
}

ExitGate::Pass::Pass() {
    auto& g = gate();
    std::lock_guard lock(g.mutex);
    admitted_ = !g.exiting;
    if (admitted_) ++g.inFlight;
}

ExitGate::Pass::~Pass() {
    if (!admitted_) return;
    auto& g = gate();
    std::lock_guard lock(g.mutex);
    if (--g.inFlight == 0) g.idle.notify_all();
}

}  // namespace viro::platform
