/*
 * Answers feature-flag questions from the secure store. Each flag method passes its key through
 * flag() to getPropertyForKey(), which looks up the settings and opens the store anew, so nothing
 * is cached between calls.
 */
#include "framework/helper/access_rights_helper.hpp"

#include <exception>

#include <viro/secure_store.hpp>
#include <viro/settings.hpp>

#include "framework/helper/store_error_line.hpp"

namespace viro {

std::string AccessRightsHelper::KEYCHAIN_ACCESSGROUP() const { return settings::get(Setting::KeychainAccessGroup); }

std::optional<std::string> AccessRightsHelper::getPropertyForKey(std::string_view key) const {
    try {
        // The settings lookups and the opening sit inside the try as well, so their exceptions
        // also end as an absent value.
        return SecureStore::open(settings::get(Setting::FeatureFlagService), KEYCHAIN_ACCESSGROUP()).readText(key);
    } catch (const std::exception& e) {
        writeStoreErrorLine(e);
        return std::nullopt;
    }
}

// An empty optional compares unequal to the text, so no separate check is needed.
bool AccessRightsHelper::flag(std::string_view key) const { return getPropertyForKey(key) == "true"; }

bool AccessRightsHelper::allowsOneDevice() const { return flag("allow_one_device"); }

bool AccessRightsHelper::isOneDeviceActivated() const { return flag("activated_one_device"); }

bool AccessRightsHelper::allowsOfflineCrypto() const { return flag("allow_offline_crypto"); }

bool AccessRightsHelper::isOfflineCryptoActivated() const { return flag("activated_offline_crypto"); }

}  // namespace viro
