// Where the secure store keeps its items, and how a host app chooses it.
//
// Three backends come with the library: the desktop's Secret Service (the
// default wherever the session bus has one), an encrypted file store for
// machines without one, and an in-memory store for host apps' own tests.
// The setting VIRO_SECURE_STORE picks one ("auto", "secret-service", "file",
// "memory"); setBackend installs any object implementing the interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <viro/export.h>
#include <viro/secure_store_error.hpp>

namespace viro {

using Bytes = std::vector<std::uint8_t>;

// How long after writing an item may be read.
enum class Accessibility {
    Default,       // whatever the backend does without being asked
    WhenUnlocked,  // only while the user's store is unlocked
};

// An item is named by its service, an optional access group shared between
// apps, and the caller's key (the account).
struct ItemName {
    std::string service;
    std::optional<std::string> accessGroup;
    std::string account;
};

// A backend is used from any thread at once and must guard itself. Every
// failure is a SecureStoreError; a missing item is not a failure.
//
// The controller keeps each login change and its write together, so a
// backend is called while the controller holds its state lock: it must not
// call back into the controller (VIRO()), or that call waits for itself. It
// should answer within a few seconds; the library gives each operation's
// store calls one budget (viro/secure_store_deadline.hpp) and treats a call
// that outlives it as refused.
class VIRO_EXPORT SecureStoreBackend {
public:
    virtual ~SecureStoreBackend();

    // The item's bytes exactly as written, or nothing when there is no item.
    virtual std::optional<Bytes> read(const ItemName& name) = 0;

    // Adds the item or replaces its value; a reader sees the old or the new
    // value, never a mix.
    virtual void write(const ItemName& name, std::span<const std::uint8_t> value, Accessibility access) = 0;

    // Removes the item; removing a missing item succeeds.
    virtual void remove(const ItemName& name) = 0;
};

namespace secure_store {

// Installs a backend for every handle opened afterwards; nullptr returns to
// the one the setting VIRO_SECURE_STORE picks.
VIRO_EXPORT void setBackend(std::shared_ptr<SecureStoreBackend> backend);

// The backend in force. The first call after start-up or after
// setBackend(nullptr) makes the choice of the setting (for "auto" that may
// ask the session bus, bounded to a few seconds or the thread's Deadline).
// A Secret Service that exists but does not answer is an error, not a
// reason to choose the file store; the next call chooses again.
VIRO_EXPORT std::shared_ptr<SecureStoreBackend> backend();

}  // namespace secure_store
}  // namespace viro
