// The secure store on the desktop's Secret Service (freedesktop). Items are
// generic secrets with three attributes: the service, the access group (""
// for none) and the account; values are stored as raw bytes, zeros included.
// Items are found by those attributes alone; the label only tells a user in
// the keyring manager which app an item belongs to and what it holds
// ("Example App: sign-in token (VIRO)").
// The calls go straight to the daemon over D-Bus, one or two round trips
// each (a read: one search, then the secret when an unlocked item matched),
// with the secrets encrypted on the way (secret_session.hpp). The D-Bus
// client is our own (dbus_connection.hpp): it works on the calling thread,
// so the store starts no thread and loads no GLib. Only storing into a
// keyring that has no default collection yet goes through libsecret, which
// is loaded then (secret_service_first_collection.hpp).
//
// Nothing here prompts or waits without bound: every operation has one time
// budget (its own bound, cut to the thread's secure_store::Deadline), and a
// locked collection or item is reported as SecureStoreStatus::Locked before
// anything could ask the user to unlock it. The store talks to one daemon
// over a connection of its own; when that daemon is gone (restarted, or the
// connection closed) the failed call is tried once more on a new connection
// to whoever serves the Secret Service now, within the same budget.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <viro/secure_store_backend.hpp>

namespace viro::platform {

class SecretServiceStore : public SecureStoreBackend {
public:
    static constexpr std::chrono::milliseconds kDefaultBound{5000};

    // Connects to the Secret Service on the session bus, starting it if the
    // bus knows how, within the bound. Throws SecureStoreError (Unavailable)
    // when there is no session bus or nothing answers in time.
    static std::shared_ptr<SecretServiceStore> connect(std::chrono::milliseconds bound = kDefaultBound);

    // The same, but nothing when no Secret Service exists at all: no session
    // bus, nobody owns the name and the bus cannot start anyone for it. One
    // that exists but does not answer in time is still an error.
    static std::shared_ptr<SecretServiceStore> connectIfPresent(std::chrono::milliseconds bound = kDefaultBound);

    std::optional<Bytes> read(const ItemName& name) override;
    void write(const ItemName& name, std::span<const std::uint8_t> value, Accessibility access) override;
    void remove(const ItemName& name) override;

    // Whether the collection that new items go to is locked.
    bool defaultCollectionLocked();

    // One connection to one daemon, with the session opened on it.
    struct Link;
    class Budget;

    SecretServiceStore(std::shared_ptr<Link> link, std::chrono::milliseconds bound);
    ~SecretServiceStore() override;

private:
    static std::shared_ptr<Link> openLink(const Budget& budget, bool mustExist);
    template <typename Op>
    auto run(Op&& op);
    std::shared_ptr<Link> current();
    std::shared_ptr<Link> reconnect(const std::shared_ptr<Link>& failed, const Budget& budget);

    std::chrono::milliseconds bound_;
    std::mutex mutex_;
    std::shared_ptr<Link> link_;
};

}  // namespace viro::platform
