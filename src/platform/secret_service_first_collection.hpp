// The one way of the Secret Service store that still goes through
// libsecret: storing into a keyring that has no default collection yet.
// Making that collection may have the daemon ask the user for a password,
// which libsecret knows how to see through; a keyring in use never takes
// this way, so GLib and libsecret are loaded only when one does.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <viro/secure_store_backend.hpp>

namespace viro::platform {

// Has libsecret make the default collection and store the item in it, within
// the bound. Throws SecureStoreError: Unavailable when libsecret and GLib
// cannot be loaded or the daemon fails or takes too long, Locked when the
// keyring stays locked.
void storeMakingTheDefaultCollection(const ItemName& name, const std::string& label,
                                     std::span<const std::uint8_t> value, std::chrono::milliseconds bound);

}  // namespace viro::platform
