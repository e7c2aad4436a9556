// The secure store: a handle on one service's items, the library's way to
// keep secrets and persistent state.
//
//   auto store = viro::SecureStore::open("test.orvek.viro.secureCache");
//   store.withAccessibility(viro::Accessibility::WhenUnlocked).writeText("5", "viroCurrentState");
//   std::optional<std::string> state = store.readText("viroCurrentState");
//
// Every open makes a new, independent handle on the backend in force at that
// moment (see secure_store_backend.hpp); handles are cheap, copyable and
// usable from any thread. Failures throw SecureStoreError; a missing item is
// not a failure. Opening with the backend in force can fail too (the setting
// asks for a Secret Service and none answers). Inside a
// secure_store::Deadline scope every call waits at most for the time left.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <viro/export.h>
#include <viro/secure_store_backend.hpp>
#include <viro/secure_store_deadline.hpp>
#include <viro/secure_store_error.hpp>

namespace viro {

class VIRO_EXPORT SecureStore {
public:
    // A handle on the service's items outside any access group.
    static SecureStore open(std::string service);
    // A handle on the service's items in an access group shared with other apps.
    static SecureStore open(std::string service, std::string accessGroup);
    // A handle on a given backend, bypassing the one in force.
    static SecureStore open(std::shared_ptr<SecureStoreBackend> backend, std::string service,
                            std::optional<std::string> accessGroup = std::nullopt);

    // A copy whose writes store the given accessibility.
    SecureStore withAccessibility(Accessibility access) const;

    // The item's bytes; nothing when there is no item.
    std::optional<Bytes> readData(std::string_view key) const;
    // The item's bytes as UTF-8 text; nothing when there is no item; an error
    // (SecureStoreStatus::NotText) when the bytes are not UTF-8.
    std::optional<std::string> readText(std::string_view key) const;
    // Adds the item or replaces its value.
    void writeData(std::span<const std::uint8_t> value, std::string_view key) const;
    void writeText(std::string_view value, std::string_view key) const;
    // Removes the item; a missing item is no error.
    void remove(std::string_view key) const;

    const std::string& service() const noexcept { return service_; }
    const std::optional<std::string>& accessGroup() const noexcept { return accessGroup_; }

private:
    VIRO_HIDDEN SecureStore(std::shared_ptr<SecureStoreBackend> backend, std::string service,
                            std::optional<std::string> accessGroup, Accessibility access);
    VIRO_HIDDEN ItemName nameFor(std::string_view key) const;

    std::shared_ptr<SecureStoreBackend> backend_;
    std::string service_;
    std::optional<std::string> accessGroup_;
    Accessibility access_;
};

}  // namespace viro
