#include "framework/controller_port.hpp"

#include <atomic>

#include "framework/controller_stand_in.hpp"

namespace viro {

namespace {
std::atomic<ControllerPort*> installed{nullptr};
}

ControllerPort& controller() {
    if (auto* port = installed.load(std::memory_order_acquire)) return *port;
    return StandInController::shared();
}

void installController(ControllerPort* port) { installed.store(port, std::memory_order_release); }

}  // namespace viro
