#include "framework/helper/keychain_access.hpp"

#include <exception>
#include <mutex>

#include <viro/secure_store.hpp>
#include <viro/settings.hpp>

#include "framework/helper/store_error_line.hpp"
#include "framework/viro_configuration.hpp"

namespace viro {

namespace {

SecureStore openStore() {
    auto service = settings::get(Setting::KeychainService);
    if (auto group = KeychainAccess::loginAccessGroup()) return SecureStore::open(std::move(service), std::move(*group));
    return SecureStore::open(std::move(service));
}

}  // namespace

KeychainAccess& KeychainAccess::shared() {
    static auto* const instance = new KeychainAccess;
    return *instance;
}

std::string KeychainAccess::KEYCHAIN_SERVICE() const { return settings::get(Setting::KeychainService); }

std::optional<std::string> KeychainAccess::loginAccessGroup() {
    if (auto shared = settings::get(Setting::LoginAccessGroup); !shared.empty()) return shared;
    // The "app." prefix keeps an app's own group apart from every group that
    // apps share on purpose ("group."), whatever its id looks like.
    if (auto id = settings::get(Setting::ApplicationId); !id.empty()) return "app." + id;
    // The group named after the last client registration outlives it: after
    // clean() the app's login still lives there, and a write that catches up
    // with a refused one must land there, not outside every app's group.
    // Never destroyed: background work may still reach the store at exit.
    struct Remembered {
        std::mutex mutex;
        std::optional<std::string> group;
    };
    static auto* const remembered = new Remembered;
    std::lock_guard lock(remembered->mutex);
    if (auto client = Configuration().clientID(); client && !client->empty()) remembered->group = "app." + *client;
    return remembered->group;
}

std::optional<std::string> KeychainAccess::getStringFromKeychain(std::string_view key) const {
    auto read = readString(key);
    return read.answered() ? std::move(read.value) : std::string();
}

std::optional<Bytes> KeychainAccess::getDataFromKeychain(std::string_view key) const { return readData(key).value; }

StoreRead<std::string> KeychainAccess::readString(std::string_view key) const {
    try {
        return {openStore().readText(key), std::nullopt};
    } catch (const SecureStoreError& e) {
        return {std::nullopt, e};
    } catch (const std::exception& e) {
        return {std::nullopt, SecureStoreError(SecureStoreStatus::Internal, e.what())};
    }
}

StoreRead<Bytes> KeychainAccess::readData(std::string_view key) const {
    try {
        return {openStore().readData(key), std::nullopt};
    } catch (const SecureStoreError& e) {
        return {std::nullopt, e};
    } catch (const std::exception& e) {
        return {std::nullopt, SecureStoreError(SecureStoreStatus::Internal, e.what())};
    }
}

namespace {

// Runs one store write; the refusal is printed and returned.
template <typename Write>
std::optional<SecureStoreError> refusalOf(Write&& write) {
    try {
        write();
        return std::nullopt;
    } catch (const SecureStoreError& e) {
        writeStoreErrorLine(e);
        return e;
    } catch (const std::exception& e) {
        writeStoreErrorLine(e);
        return SecureStoreError(SecureStoreStatus::Internal, e.what());
    }
}

}  // namespace

std::optional<SecureStoreError> KeychainAccess::writeString(std::string_view key, std::string_view value) const {
    return refusalOf([&] { openStore().withAccessibility(Accessibility::WhenUnlocked).writeText(value, key); });
}

std::optional<SecureStoreError> KeychainAccess::writeData(std::string_view key, const Bytes& value) const {
    return refusalOf([&] { openStore().withAccessibility(Accessibility::WhenUnlocked).writeData(value, key); });
}

std::optional<SecureStoreError> KeychainAccess::remove(std::string_view key) const {
    return refusalOf([&] { openStore().remove(key); });
}

bool KeychainAccess::writeStringToKeychain(std::string_view key, std::string_view value) const {
    return !writeString(key, value);
}

bool KeychainAccess::writeDataToKeychain(std::string_view key, const Bytes& value) const {
    return !writeData(key, value);
}

bool KeychainAccess::deleteFromSharedKeychain(std::string_view key) const { return !remove(key); }

}  // namespace viro
