// Restores a stored login and returns from main at once, while the start-up
// check it scheduled may still be running: the exit must print nothing and
// crash nothing.
//
//   exit_after_initialize STORE [--slow-exit]
//
// STORE is "memory" (a slow in-memory store), "file" (the file store under
// $VIRO_FILE_STORE_DIR) or "secret-service" (the session's Secret Service).
// --slow-exit holds the exit after the library's static objects and
// OpenSSL's clean-up would have run, as a slow machine would. Exits 3 when
// initialize() did not restore the login, so a run that restored nothing
// cannot pass for a clean exit.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <viro/memory_store.hpp>
#include <viro/secure_store_backend.hpp>
#include <viro/settings.hpp>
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

int main(int argc, char** argv) {
    using namespace viro;
    if (argc < 2) return 2;
    const std::string store = argv[1];
    if (argc > 2 && std::strcmp(argv[2], "--slow-exit") == 0) {
        // Registered before the library first uses OpenSSL, so it runs after
        // every clean-up registered later.
        std::atexit([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
    }
    if (store == "memory") {
        secure_store::setBackend(std::make_shared<SlowStore>());
    } else {
        settings::set(Setting::SecureStore, store);
    }
    // The login is stored under the app's identity before initialize(), as a
    // previous run of the app would have left it.
    settings::set(Setting::ApplicationId, "org.orvek.exittest");
    const auto now = Clock::now();
    // Expired access token, live refresh token: the check goes to the network
    // (an address that does not exist here) while main returns.
    Token token("Bearer", "access", "refresh", 86400, "", 60, now - Seconds(60), now + Seconds(86400));
    if (!KeychainAccess::shared().writeDataToKeychain(TokenHandler::kViroToken, token.archivedData()) ||
        !KeychainAccess::shared().writeStringToKeychain("viroCurrentState", "5")) {
        return 4;
    }
    const auto state = VIRO().initialize("client", "secret", "openid", "org.orvek.virodemo://signin", false);
    return state.contains(VIROState::loggedIn) ? 0 : 3;
}
