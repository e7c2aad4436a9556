// Utilities of the sign-in flow that talk to the desktop.
#pragma once

#include <optional>
#include <string>

namespace viro {

class VIROHelper {
public:
    // Kept for hosts that identify themselves; nothing reads or sets it.
    std::optional<std::string> userAgent;

    // Hands `url` to the desktop (viro::url_handling::handler()) on the main
    // queue and returns at once; nothing is reported back.
    static void openExternalURL(const std::string& url);
};

}  // namespace viro
