// Makes the secure-store backend that a value of VIRO_SECURE_STORE names.
#pragma once

#include <memory>
#include <string_view>

#include <viro/secure_store_backend.hpp>

namespace viro::platform {

// "memory", "file", "secret-service" or "auto" (the Secret Service when one
// answers on the session bus, otherwise the file store).
std::shared_ptr<SecureStoreBackend> chooseBackend(std::string_view setting);

}  // namespace viro::platform
