// What the library knows of itself and of the host app it runs in.
#pragma once

#include <optional>
#include <string>

namespace viro::platform {

// The library's version as built, for example "1.0.0".
std::optional<std::string> frameworkVersion();

// The host app's name as shown to the user at sign-in: the setting
// VIRO_APP_DISPLAY_NAME, or the program's name when that is empty; nothing
// when neither is known.
std::optional<std::string> hostAppName();

}  // namespace viro::platform
