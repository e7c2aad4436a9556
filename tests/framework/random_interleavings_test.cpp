// Seeded random schedules of everything a host, a desktop and a network do to
// a login at once: logins, stray redirects, became-active events, sessions,
// refreshes, logouts, clean(), a keyring locking for a moment or refusing
// writes, a token endpoint dropping connections or answering server errors,
// and access tokens running out, from several threads against the real
// provider. After each schedule:
// - the secure store holds what the controller holds;
// - no operation blocked past its bound;
// - after a final logout no token the provider issued during the schedule
//   still works there.
// A failure names its seed; VIRO_INTERLEAVING_SEED reruns one schedule.
// Runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <viro/app_events.hpp>
#include <viro/executor.hpp>
#include <viro/viro_api.hpp>

#include "counting_executor.hpp"
#include "framework/helper/keychain_access.hpp"
#include "framework/helper/token_handler.hpp"
#include "framework/token.hpp"
#include "platform/reachability.hpp"
#include "controlled_sign_in.hpp"
#include "support/faulty_store.hpp"
#include "framework/controller.hpp"

namespace {

using namespace viro;
using namespace std::chrono_literals;
using viro::test::LocalProvider;

constexpr int kThreads = 3;
constexpr int kOperationsPerThread = 6;
// No single operation may take longer; the transfers' own time-outs are 30 s.
constexpr auto kOperationBound = 45s;

const VIROState kLoggedIn{VIROState::initialized, VIROState::loggedIn};

class RandomInterleavings : public viro::test::ControlledSignIn<viro::test::FaultyStore> {
protected:
    void TearDown() override {
        quiesce();
        ControlledSignIn::TearDown();
    }

    // Ends every fault and waits for the work still running.
    void quiesce() {
        store_->setLocked(false);
        store_->refuseNext(0);
        provider().setTokenFault(LocalProvider::TokenFault::None);
        provider().releaseTokenRequests();
        for (int i = 0; i < 3; ++i) {
            background_->waitIdle();
            platform::mainQueue().sync([] {});
        }
    }

    void operate(int kind, std::mt19937& random) {
        const std::string redirect = provider().options().redirectUri;
        switch (kind) {
        case 0:
            VIRO().requestLogin();
            break;
        case 1:
            VIRO().handleURL(redirect + "#error=access_denied&state=forged");
            break;
        case 2:
            postAppEvent(AppEvent::BecameActive);
            break;
        case 3:
            (void)VIRO().session();
            break;
        case 4:
            try {
                viro::Controller::shared().refreshAccessToken();
            } catch (const Error&) {
            }
            break;
        case 5:
            VIRO().requestLogout();
            break;
        case 6:
            store_->setLocked(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
            store_->setLocked(false);
            break;
        case 7:
            provider().setTokenFault(LocalProvider::TokenFault::Drop, 2);
            break;
        case 8:
            if (auto token = viro::Controller::shared().token(); token && token->accessTokenExpirationDate())
                Clock::freeze(*token->accessTokenExpirationDate() + Seconds(10));
            break;
        case 9:
            VIRO().clean();
            VIRO().setAuthDelegate(delegateHandle());
            initialize();
            break;
        case 10:
            // Whatever writes next (an exchange, a refresh, a logout) is refused.
            store_->refuseNext(2);
            break;
        case 11:
            // A server error that claims the grant is invalid ends no login.
            provider().setTokenFault(LocalProvider::TokenFault::ServerError, 1, "invalid_grant");
            break;
        }
    }

};

std::vector<unsigned> seeds() {
    if (const char* one = std::getenv("VIRO_INTERLEAVING_SEED")) return {static_cast<unsigned>(std::strtoul(one, nullptr, 10))};
    return {11, 23, 37, 41, 59, 73};
}

TEST_F(RandomInterleavings, LoginSurvivesEverythingButItsEndAndLeavesNothingAlive) {
    for (unsigned seed : seeds()) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " (VIRO_INTERLEAVING_SEED=" + std::to_string(seed) + ")");
        Clock::thaw();
        provider().forgetIssuedTokens();
        initialize();
        deliverToApp(true);
        delegate().clear();
        VIRO().requestLogin();
        ASSERT_EQ(delegate().waitFor(1).size(), 1u) << standInFailures();
        ASSERT_EQ(VIRO().getState(), kLoggedIn);

        std::vector<std::thread> threads;
        std::vector<std::string> overran(kThreads);
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937 random(seed * 131 + t);
                for (int i = 0; i < kOperationsPerThread; ++i) {
                    const int kind = static_cast<int>(random() % 12);
                    const auto started = std::chrono::steady_clock::now();
                    operate(kind, random);
                    if (std::chrono::steady_clock::now() - started > kOperationBound)
                        overran[t] += "operation " + std::to_string(kind) + " ";
                }
            });
        }
        for (auto& t : threads) t.join();
        for (const auto& o : overran) EXPECT_EQ(o, "") << "blocked past its bound";
        quiesce();
        // The next became-active check settles what a locked moment left
        // behind: it writes a newer login or reads one it could not read.
        postAppEvent(AppEvent::BecameActive);
        quiesce();

        const auto state = VIRO().getState();
        EXPECT_EQ(KeychainAccess::shared().getStringFromKeychain("viroCurrentState"),
                  std::to_string(state.rawValue()));
        const auto token = viro::Controller::shared().token();
        const auto stored = KeychainAccess::shared().getDataFromKeychain(TokenHandler::kViroToken);
        if (state.contains(VIROState::loggedIn)) {
            ASSERT_TRUE(token && stored);
            const auto restored = Token::fromArchive(*stored);
            ASSERT_TRUE(restored);
            EXPECT_EQ(restored->accessToken(), token->accessToken());
        }

        deliverToApp(false);
        Clock::thaw();
        VIRO().requestLogout();
        EXPECT_FALSE(VIRO().getState().contains(VIROState::loggedIn));
        EXPECT_EQ(provider().liveTokens(), 0u) << "tokens of this schedule still work at the provider";
    }
}

}  // namespace
