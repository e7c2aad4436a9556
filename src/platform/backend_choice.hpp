// Makes the secure-store backend that a value of VIRO_SECURE_STORE names.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include <viro/secure_store_backend.hpp>

namespace viro::platform {

// "memory", "file", "secret-service" or "auto" (the Secret Service when one
// answers on the session bus within a few seconds, otherwise the file store).
// Throws SecureStoreError when "secret-service" is asked for and none answers.
std::shared_ptr<SecureStoreBackend> chooseBackend(std::string_view setting);

// Where the file store keeps items and key unless the settings say otherwise:
// $XDG_DATA_HOME/viro/secure-store and $XDG_CONFIG_HOME/viro/secure-store.key,
// with the usual fall-backs under the home folder.
std::filesystem::path defaultFileStoreFolder();
std::filesystem::path defaultFileStoreKeyFile();

}  // namespace viro::platform
