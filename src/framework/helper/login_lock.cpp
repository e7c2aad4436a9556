#include "framework/helper/login_lock.hpp"

#include <cstdlib>
#include <string>

#include <viro/file_store.hpp>
#include <viro/secure_store_backend.hpp>
#include <viro/settings.hpp>

#include "framework/helper/keychain_access.hpp"
#include "platform/secret_service_store.hpp"

namespace viro {
namespace {

// The stores the library brings that outlive the process. Any other (the
// in-memory store, a host's own) is taken as this process's alone.
bool storeIsShared() {
    const auto store = secure_store::backend();
    return dynamic_cast<FileStore*>(store.get()) != nullptr ||
           dynamic_cast<platform::SecretServiceStore*>(store.get()) != nullptr;
}

// What names one stored login: its service and group, and where it is kept
// (the file store's folder, the session's Secret Service), so that unrelated
// stores never wait for each other.
std::string loginName() {
    std::string name = KeychainAccess::shared().KEYCHAIN_SERVICE();
    name += '\n';
    name += KeychainAccess::loginAccessGroup().value_or("");
    name += '\n';
    name += settings::get(Setting::FileStoreDir);
    name += '\n';
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) name += bus;
    return name;
}

}  // namespace

bool loginIsShared() { return storeIsShared(); }

std::optional<LoginLock> LoginLock::take(std::chrono::milliseconds wait) {
    auto hold = platform::SharedLoginLock::take(loginName(), wait, storeIsShared());
    if (!hold) return std::nullopt;
    return LoginLock(std::move(*hold));
}

void announceLoginChanged() {
    if (storeIsShared()) platform::announceLoginChange(loginName());
}

std::unique_ptr<platform::LoginChangeWatcher> watchLoginChanges(std::function<void()> changed) {
    if (!storeIsShared()) return nullptr;
    return std::make_unique<platform::LoginChangeWatcher>(loginName(), std::move(changed));
}

}  // namespace viro
