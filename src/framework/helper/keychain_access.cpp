#include "framework/helper/keychain_access.hpp"

#include <exception>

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
    if (auto client = Configuration().clientID(); client && !client->empty()) return "app." + *client;
    return std::nullopt;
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

bool KeychainAccess::writeStringToKeychain(std::string_view key, std::string_view value) const {
    try {
        openStore().withAccessibility(Accessibility::WhenUnlocked).writeText(value, key);
        return true;
    } catch (const std::exception& e) {
        writeStoreErrorLine(e);
        return false;
    }
}

bool KeychainAccess::writeDataToKeychain(std::string_view key, const Bytes& value) const {
    try {
        openStore().withAccessibility(Accessibility::WhenUnlocked).writeData(value, key);
        return true;
    } catch (const std::exception& e) {
        writeStoreErrorLine(e);
        return false;
    }
}

bool KeychainAccess::deleteFromSharedKeychain(std::string_view key) const {
    try {
        openStore().remove(key);
        return true;
    } catch (const std::exception& e) {
        writeStoreErrorLine(e);
        return false;
    }
}

}  // namespace viro
