// A read of the stored token through the Secret Service backend against a
// bare libsecret lookup of the same item (secret_password_lookup_binary_sync,
// its shared service and session already open), on a private keyring daemon
// in a private D-Bus session. Rounds of the two sides are interleaved, the
// order alternating; prints each side's median per read and the ratio's
// min/median/max over the rounds (target <= 1.3). A second line does the same
// for an item that does not exist, which a locked keyring could hide and
// therefore costs the backend a question about the lock (asked alongside the
// search). A third line times what a host pays for initialize() restoring a
// stored login: the call itself and the start-up check it schedules in the
// background, until that check has finished, against bare lookups of the two
// items a login is made of (its token and its state). All in wall time: the
// work is the daemon's, in another process.
//
// Run it as it is: it starts itself again inside
// scripts/with-secret-service.sh, so it never touches the user's keyring.
#include <libsecret/secret.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <viro/secure_store.hpp>
#include <viro/secure_store_backend.hpp>
#include <viro/settings.hpp>
#include <viro/viro_api.hpp>

#include "bench_timing.hpp"
#include "framework/counting_executor.hpp"
#include "framework/helper/keychain_access.hpp"
#include "framework/helper/state_handler.hpp"
#include "framework/helper/token_handler.hpp"
#include "framework/instant.hpp"
#include "framework/token.hpp"
#include "platform/secret_service_store.hpp"

namespace {

using viro::bench::median;
using viro::bench::timeOnce;

constexpr int kRounds = 15;
constexpr int kReadsPerRound = 100;
constexpr const char* kService = "bench.orvek.viro.secureCache";

const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema x{};
        x.name = "viro.GenericPassword";
        x.flags = SECRET_SCHEMA_NONE;
        x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        x.attributes[1] = {"access-group", SECRET_SCHEMA_ATTRIBUTE_STRING};
        x.attributes[2] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return x;
    }();
    return &s;
}

// The bytes the bare lookup finds, or nothing.
std::optional<viro::Bytes> bareLookup(const char* account, const char* service = kService, const char* group = "") {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service,
                                                            "access-group", group, "account", account, nullptr);
    if (error) {
        std::fprintf(stderr, "bare lookup failed: %s\n", error->message);
        g_error_free(error);
        std::exit(1);
    }
    if (!value) return std::nullopt;
    gsize length = 0;
    const auto* data = reinterpret_cast<const std::uint8_t*>(secret_value_get(value, &length));
    viro::Bytes bytes(data, data + length);
    secret_value_unref(value);
    return bytes;
}

struct Figures {
    std::vector<double> ours, bare, ratios;
};

template <typename Ours, typename Bare>
Figures compare(Ours&& ours, Bare&& bare, int perRound = kReadsPerRound) {
    Figures f;
    for (int round = 0; round < kRounds; ++round) {
        const auto timeOurs = [&] {
            return timeOnce([&] {
                       for (int i = 0; i < perRound; ++i) ours();
                   }) /
                   perRound;
        };
        const auto timeBare = [&] {
            return timeOnce([&] {
                       for (int i = 0; i < perRound; ++i) bare();
                   }) /
                   perRound;
        };
        double o = 0;
        double b = 0;
        if (round % 2 == 0) {
            o = timeOurs();
            b = timeBare();
        } else {
            b = timeBare();
            o = timeOurs();
        }
        f.ours.push_back(o);
        f.bare.push_back(b);
        f.ratios.push_back(o / b);
    }
    return f;
}

void print(const char* what, const Figures& f, int perRound = kReadsPerRound) {
    std::printf("%-26s viro %7.1f us  libsecret %7.1f us  ratio min %.2f median %.2f max %.2f (%d rounds x %d)\n",
                what, median(f.ours), median(f.bare), *std::min_element(f.ratios.begin(), f.ratios.end()),
                median(f.ratios), *std::max_element(f.ratios.begin(), f.ratios.end()), kRounds, perRound);
}

// initialize() with a stored login whose tokens are fresh: it reads the token
// and the state, and schedules a start-up check that finds nothing to renew.
// The check runs in the background; it is timed too, as the host pays for it.
void compareInitialize(std::shared_ptr<viro::SecureStoreBackend> backend) {
    using namespace viro;
    secure_store::setBackend(std::move(backend));
    settings::set(Setting::ApplicationId, "bench.initialize");
    const auto now = Clock::now();
    const Token token("Bearer", std::string(900, 'a'), std::string(700, 'r'), 86400, "", 3600, now + Seconds(3600),
                      now + Seconds(86400));
    if (!KeychainAccess::shared().writeDataToKeychain(TokenHandler::kViroToken, token.archivedData()) ||
        !KeychainAccess::shared().writeStringToKeychain(StateHandler::kVIROCurrentState, "5")) {
        std::fprintf(stderr, "the stored login could not be written\n");
        std::exit(1);
    }
    const std::string service = settings::get(Setting::KeychainService);
    const std::string group = *KeychainAccess::loginAccessGroup();
    const std::string tokenAccount(TokenHandler::kViroToken);
    const std::string stateAccount(StateHandler::kVIROCurrentState);
    viro::test::CountedBackground background;
    const auto initialize = [&background] {
        if (!VIRO().initialize("client", "secret", "openid", "org.orvek.virodemo://signin", false)
                 .contains(VIROState::loggedIn)) {
            std::fprintf(stderr, "initialize() did not restore the login\n");
            std::exit(1);
        }
        if (!background.waitIdle()) {
            std::fprintf(stderr, "the start-up check did not finish\n");
            std::exit(1);
        }
    };
    initialize();
    constexpr int kInitializePerRound = 10;
    Figures f;
    for (int round = 0; round < kRounds; ++round) {
        double ours = 0;
        double bare = 0;
        for (int i = 0; i < kInitializePerRound; ++i) {
            const auto timeOurs = [&] { ours += timeOnce(initialize); };
            const auto timeBare = [&] {
                bare += timeOnce([&] {
                    (void)bareLookup(tokenAccount.c_str(), service.c_str(), group.c_str());
                    (void)bareLookup(stateAccount.c_str(), service.c_str(), group.c_str());
                });
            };
            if ((round + i) % 2 == 0) {
                timeOurs();
                timeBare();
            } else {
                timeBare();
                timeOurs();
            }
        }
        f.ours.push_back(ours / kInitializePerRound);
        f.bare.push_back(bare / kInitializePerRound);
        f.ratios.push_back(ours / bare);
    }
    print("initialize() restore + check", f, kInitializePerRound);
}

}  // namespace

int main(int, char** argv) {
    if (auto exit = viro::bench::enterPrivateKeyring(VIRO_SOURCE_DIR "/scripts/with-secret-service.sh", argv[0]))
        return *exit;

    auto backend = viro::platform::SecretServiceStore::connect();
    const auto store = viro::SecureStore::open(backend, kService);
    // About the size of a JWT access token with its refresh token, archived.
    viro::Bytes token(1800);
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(i * 131 + 7);
    store.writeData(token, "viroToken");
    if (bareLookup("viroToken") != token || store.readData("viroToken") != token) {
        std::fprintf(stderr, "the two sides do not read the same item\n");
        return 1;
    }
    // Warm both sides (libsecret's shared service and session).
    for (int i = 0; i < 20; ++i) {
        (void)store.readData("viroToken");
        (void)bareLookup("viroToken");
    }

    print("read of a stored item", compare([&] { (void)store.readData("viroToken"); },
                                             [&] { (void)bareLookup("viroToken"); }));
    print("read of a missing item", compare([&] { (void)store.readData("neverWritten"); },
                                              [&] { (void)bareLookup("neverWritten"); }));
    compareInitialize(backend);
    return 0;
}
