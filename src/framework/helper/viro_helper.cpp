#include "framework/helper/viro_helper.hpp"

#include <viro/url_handler.hpp>

#include "platform/queue.hpp"

namespace viro {

void VIROHelper::openExternalURL(const std::string& url) {
    platform::mainQueue().async([url] { url_handling::handler()->open(url); });
}

}  // namespace viro
