// Runs an action once after a delay unless it is cancelled first. Every
// timer of the process waits on one shared thread, started when a timer is
// armed and ended once none is left, so arming a timer (each login attempt,
// each bounded keyring connection) costs no thread of its own and an idle
// process keeps none. Actions run on that thread one after another and
// must therefore be short: hand anything longer to a queue. Destroying a
// timer cancels it and, if its action is running on the shared thread at
// that moment, waits for the action to finish, so nothing of the timer runs
// once it is gone. The action must not destroy its own timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace viro::platform {

class OneShotTimer {
public:
    OneShotTimer(std::chrono::milliseconds delay, std::function<void()> action);
    ~OneShotTimer();
    OneShotTimer(const OneShotTimer&) = delete;
    OneShotTimer& operator=(const OneShotTimer&) = delete;

private:
    std::uint64_t id_;
};

}  // namespace viro::platform
