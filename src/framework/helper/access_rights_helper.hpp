// Reads the device feature flags that the maker's apps share through a
// secure-store access group. A flag is on exactly when its item holds the
// text "true"; a missing item or a failed read leaves it off.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace viro {

class AccessRightsHelper {
public:
    // The shared access group: the KeychainAccessGroup setting.
    std::string KEYCHAIN_ACCESSGROUP() const;

    // The flag item's text; none when there is no item or the read fails (a
    // failure also writes an "error: " line to standard output).
    std::optional<std::string> getPropertyForKey(std::string_view key) const;

    bool allowsOneDevice() const;
    bool isOneDeviceActivated() const;
    bool allowsOfflineCrypto() const;
    bool isOfflineCryptoActivated() const;

private:
    bool flag(std::string_view key) const;
};

}  // namespace viro
