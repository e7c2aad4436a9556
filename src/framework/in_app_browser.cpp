#include <mutex>

#include <viro/in_app_browser.hpp>

#include "framework/viro_configuration.hpp"

namespace viro {

ViewController::~ViewController() = default;
Window::~Window() = default;
WindowSystem::~WindowSystem() = default;

namespace in_app_browser {
namespace {

std::mutex& guard() {
    static std::mutex m;
    return m;
}

std::shared_ptr<WindowSystem>& installed() {
    // Never destroyed: the main queue may still use it while the process exits.
    static auto* const w = new std::shared_ptr<WindowSystem>;
    return *w;
}

}  // namespace

void setWindowSystem(std::shared_ptr<WindowSystem> windowSystem) {
    std::lock_guard lock(guard());
    installed() = std::move(windowSystem);
}

std::shared_ptr<WindowSystem> windowSystem() {
    std::lock_guard lock(guard());
    return installed();
}

void setEnabled(bool enabled) { Configuration().setIsMediumSecure(enabled); }

bool enabled() { return Configuration().isMediumSecure(); }

}  // namespace in_app_browser
}  // namespace viro
