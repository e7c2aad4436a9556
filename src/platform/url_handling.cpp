#include <mutex>

#include <viro/url_handler.hpp>

namespace viro::url_handling {
namespace {

std::mutex& guard() {
    static std::mutex m;
    return m;
}

std::shared_ptr<URLHandler>& installed() {
    // Never destroyed: background work may open a URL while the process exits.
    static auto* const h = new std::shared_ptr<URLHandler>;
    return *h;
}

}  // namespace

void setHandler(std::shared_ptr<URLHandler> handler) {
    std::lock_guard lock(guard());
    installed() = std::move(handler);
}

std::shared_ptr<URLHandler> handler() {
    std::lock_guard lock(guard());
    if (!installed()) installed() = std::make_shared<DesktopURLHandler>();
    return installed();
}

}  // namespace viro::url_handling
