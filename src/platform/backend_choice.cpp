#include "platform/backend_choice.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <pwd.h>
#include <unistd.h>

#include <viro/file_store.hpp>
#include <viro/memory_store.hpp>
#include <viro/settings.hpp>

#include "platform/secret_service_store.hpp"

namespace viro::platform {
namespace {

std::filesystem::path home() {
    if (const char* h = std::getenv("HOME"); h && *h == '/') return h;
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
    throw SecureStoreError(SecureStoreStatus::Unavailable, "There is no home folder for the file store");
}

// An XDG base folder: the variable when it holds an absolute path, as the
// base-directory rules require, else the fall-back under the home folder.
std::filesystem::path xdgFolder(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value && *value == '/') return value;
    return home() / fallback;
}

std::shared_ptr<SecureStoreBackend> fileStore() {
    std::filesystem::path folder = settings::get(Setting::FileStoreDir);
    std::filesystem::path keyFile = settings::get(Setting::FileStoreKeyFile);
    if (folder.empty()) folder = defaultFileStoreFolder();
    if (keyFile.empty()) keyFile = defaultFileStoreKeyFile();
    return std::make_shared<FileStore>(folder, keyFile);
}

}  // namespace

std::filesystem::path defaultFileStoreFolder() { return xdgFolder("XDG_DATA_HOME", ".local/share") / "viro/secure-store"; }

std::filesystem::path defaultFileStoreKeyFile() {
    return xdgFolder("XDG_CONFIG_HOME", ".config") / "viro/secure-store.key";
}

std::shared_ptr<SecureStoreBackend> chooseBackend(std::string_view setting) {
    if (setting == "memory") return std::make_shared<MemoryStore>();
    if (setting == "file") return fileStore();
    if (setting == "secret-service") return SecretServiceStore::connect();
    // Only where no Secret Service exists does the file store take over: one
    // that is slow or locked keeps the user's items, and taking the file
    // store instead would leave the two stores disagreeing afterwards.
    if (auto secretService = SecretServiceStore::connectIfPresent()) return secretService;
    return fileStore();
}

}  // namespace viro::platform
