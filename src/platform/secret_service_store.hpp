// The secure store on the desktop's Secret Service (freedesktop), through
// libsecret. Items are generic secrets with three attributes: the service,
// the access group ("" for none) and the account; values are stored as raw
// bytes, zeros included.
//
// Nothing here prompts or waits without bound: every call carries a time
// limit, and a locked collection or item is reported as
// SecureStoreStatus::Locked before anything could ask the user to unlock it
// (libsecret's simple lookup would instead answer "no item").
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include <viro/secure_store_backend.hpp>

#include "platform/glib_handles.hpp"

namespace viro::platform {

class SecretServiceStore : public SecureStoreBackend {
public:
    static constexpr std::chrono::milliseconds kDefaultBound{5000};

    // Connects to the Secret Service on the session bus, starting it if the
    // bus knows how, within the bound. Throws SecureStoreError (Unavailable)
    // when there is no session bus or nothing answers in time.
    static std::shared_ptr<SecretServiceStore> connect(std::chrono::milliseconds bound = kDefaultBound);

    std::optional<Bytes> read(const ItemName& name) override;
    void write(const ItemName& name, std::span<const std::uint8_t> value, Accessibility access) override;
    void remove(const ItemName& name) override;

    // Whether the collection that new items go to is locked.
    bool defaultCollectionLocked();

    SecretServiceStore(GObjectPtr<SecretService> service, std::chrono::milliseconds bound);

private:
    void requireUnlockedDefault(GCancellable* cancellable);
    // The matching items; throws Locked when any of them is locked.
    GObjectListPtr unlockedItems(const ItemName& name, bool loadSecrets, GCancellable* cancellable);

    GObjectPtr<SecretService> service_;
    std::chrono::milliseconds bound_;
    std::mutex mutex_;
};

}  // namespace viro::platform
