// Makes the secure-store backend that a value of VIRO_SECURE_STORE names.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include <viro/secure_store_backend.hpp>

namespace viro::platform {

// "memory", "file", "secret-service" or "auto" (the Secret Service when the
// session bus has one, running or startable; the file store when it has none
// or there is no bus). Throws SecureStoreError when a Secret Service is to be
// used and does not answer within a few seconds (or the thread's
// secure_store::Deadline), or is locked.
std::shared_ptr<SecureStoreBackend> chooseBackend(std::string_view setting);

// Where the file store keeps items and key unless the settings say otherwise:
// $XDG_DATA_HOME/viro/secure-store and $XDG_CONFIG_HOME/viro/secure-store.key,
// with the usual fall-backs under the home folder.
std::filesystem::path defaultFileStoreFolder();
std::filesystem::path defaultFileStoreKeyFile();

}  // namespace viro::platform
