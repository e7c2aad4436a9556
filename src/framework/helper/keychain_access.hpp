// The framework's key-value store for secrets and persistent state: texts and
// bytes under text keys, as secure-store items of one service. Every failure
// becomes an absent value, the empty text or false (plus an "error: " line on
// standard output), so callers never handle errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <viro/secure_store_backend.hpp>
#include <viro/secure_store_error.hpp>

namespace viro {

// What a read found: the value, nothing stored, or a store that did not
// answer. "Did not answer" (locked, slow, gone) is not "nothing stored": a
// caller must not forget, overwrite or delete a login because of it.
template <typename T>
struct StoreRead {
    std::optional<T> value;
    std::optional<SecureStoreError> failure;

    bool answered() const { return !failure; }
};

class KeychainAccess {
public:
    static KeychainAccess& shared();

    // The service of every item: the KeychainService setting.
    std::string KEYCHAIN_SERVICE() const;

    // The access group the login is kept in: the LoginAccessGroup setting
    // when apps share one login on purpose; otherwise the app's own, named
    // after the ApplicationId setting or, without one, the client id. Two
    // apps on one desktop therefore never pick up each other's login.
    static std::optional<std::string> loginAccessGroup();

    // The item's text; none when there is no item; the empty text when the
    // store refuses the read (locked, unavailable, not text).
    std::optional<std::string> getStringFromKeychain(std::string_view key) const;
    // The item's bytes; none when there is no item or the read fails.
    std::optional<Bytes> getDataFromKeychain(std::string_view key) const;
    // The same two reads, telling a refused read apart from a missing item.
    StoreRead<std::string> readString(std::string_view key) const;
    StoreRead<Bytes> readData(std::string_view key) const;

    // Add or replace, readable only while the store is unlocked; true when stored.
    bool writeStringToKeychain(std::string_view key, std::string_view value) const;
    bool writeDataToKeychain(std::string_view key, const Bytes& value) const;
    // True when the item is gone afterwards, also when there was none.
    bool deleteFromSharedKeychain(std::string_view key) const;

    // The same three, giving the store's refusal instead of false (it is
    // printed all the same).
    std::optional<SecureStoreError> writeString(std::string_view key, std::string_view value) const;
    std::optional<SecureStoreError> writeData(std::string_view key, const Bytes& value) const;
    std::optional<SecureStoreError> remove(std::string_view key) const;

private:
    KeychainAccess() = default;
};

}  // namespace viro
