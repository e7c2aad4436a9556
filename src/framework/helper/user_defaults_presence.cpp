// The user-defaults presence test of VIROHelper.
#include "framework/helper/viro_helper.hpp"
#include "platform/user_defaults.hpp"

namespace viro {

// Delegates to the overload below with the standard defaults; that overload takes the store as a
// parameter, so another one can be asked.
bool VIROHelper::isKeyPresentInUserDefaults(std::string_view key) {
    return isKeyPresentInUserDefaults(key, platform::UserDefaults::standard());
}

bool VIROHelper::isKeyPresentInUserDefaults(std::string_view key, const platform::UserDefaults& defaults) {
    return defaults.contains(key);
}

}  // namespace viro
