// The stored login is the one truth for every process of the app: these tie
// the controller's reads and writes of it to the app-wide lock and tell the
// other processes when it changed. Only the stores the library brings (the
// file store, the Secret Service) are shared; with any other (the in-memory
// store, a host's own) the lock is this process's alone and no notices are
// given.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/shared_login.hpp"

namespace viro {

class LoginLock {
public:
    // Held until destroyed; nothing when the lock was not free within `wait`.
    // The same thread may take it again while it holds it.
    static std::optional<LoginLock> take(std::chrono::milliseconds wait);

private:
    explicit LoginLock(platform::SharedLoginLock::Hold hold) : hold_(std::move(hold)) {}
    platform::SharedLoginLock::Hold hold_;
};

// Whether other processes can share the stored login.
bool loginIsShared();

// After a write of the stored login: the app's other processes look again.
void announceLoginChanged();

// Watches for the other processes' changes of the stored login and calls
// `changed` for each; none when the store is this process's alone.
std::unique_ptr<platform::LoginChangeWatcher> watchLoginChanges(std::function<void()> changed);

}  // namespace viro
