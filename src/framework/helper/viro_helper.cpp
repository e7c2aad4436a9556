/*
 * Defers opening a URL to the main queue; both overloads capture the URL by copy, because the
 * caller's string may be gone when the task runs.
 */
#include "framework/helper/viro_helper.hpp"

#include <viro/url_handler.hpp>

#include "platform/queue.hpp"

namespace viro {

void VIROHelper::openExternalURL(const std::string& url) {
    platform::mainQueue().async([url] { url_handling::handler()->open(url); });
}

void VIROHelper::openExternalURL(const std::string& url, std::function<void(bool opened)> opened) {
    platform::mainQueue().async(
        [url, opened = std::move(opened)]() mutable { url_handling::handler()->openURL(url, std::move(opened)); });
}

}  // namespace viro
