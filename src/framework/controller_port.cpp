/*
 * Keeps the installed port in one atomic pointer; the release store pairs with the acquire load,
 * publishing what was written before installation.
 */
#include "framework/controller_port.hpp"

#include <atomic>

namespace viro {

namespace {
std::atomic<ControllerPort*> installed{nullptr};
}

ControllerPort& controller() {
    if (auto* port = installed.load(std::memory_order_acquire)) return *port;
    return sharedControllerPort();
}

void installController(ControllerPort* port) { installed.store(port, std::memory_order_release); }

}  // namespace viro
