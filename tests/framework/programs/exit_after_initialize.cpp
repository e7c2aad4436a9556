// Restores a stored login and returns from main at once, while the start-up
// check it scheduled may still be running: the exit must print nothing and
// crash nothing.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <viro/memory_store.hpp>
#include <viro/secure_store_backend.hpp>
#include <viro/viro_api.hpp>

#include "framework/helper/keychain_access.hpp"
#include "framework/helper/token_handler.hpp"
#include "framework/instant.hpp"
#include "framework/token.hpp"

namespace {

// A store as slow as a desktop keyring over the bus, so that the check is
// still busy with it while the process exits.
class SlowStore : public viro::MemoryStore {
public:
    std::optional<viro::Bytes> read(const viro::ItemName& name) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return MemoryStore::read(name);
    }
    void write(const viro::ItemName& name, std::span<const std::uint8_t> value, viro::Accessibility access) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        MemoryStore::write(name, value, access);
    }
};

}  // namespace

int main() {
    using namespace viro;
    // Runs last at exit, after the library's static objects are gone: the
    // background work then has time to reach them, as it would on a slow
    // machine.
    std::atexit([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
    secure_store::setBackend(std::make_shared<SlowStore>());
    const auto now = Clock::now();
    // Expired access token, live refresh token: the check goes to the network
    // (an address that does not exist here) while main returns.
    Token token("Bearer", "access", "refresh", 86400, "", 60, now - Seconds(60), now + Seconds(86400));
    KeychainAccess::shared().writeDataToKeychain(TokenHandler::kViroToken, token.archivedData());
    KeychainAccess::shared().writeStringToKeychain("viroCurrentState", "5");
    VIRO().initialize("client", "secret", "openid", "org.orvek.virodemo://signin", false);
    return 0;
}
