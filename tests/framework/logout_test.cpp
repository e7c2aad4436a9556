// Ending the login against the local provider: logout online and offline,
// logout while nobody is signed in, clean(), and what a restart finds after a
// logout.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include <viro/viro_api.hpp>

#include "framework/helper/keychain_access.hpp"
#include "framework/helper/state_handler.hpp"
#include "framework/helper/token_handler.hpp"
#include "framework/token.hpp"
#include "framework/viro_configuration.hpp"
#include "platform/reachability.hpp"
#include "sign_in_fixture.hpp"

namespace {

using namespace viro;
using viro::test::sha256Hex;

const VIROState kInitialized{VIROState::initialized};
const VIROState kLoggedIn{VIROState::initialized, VIROState::loggedIn};
const VIROState kLoggedOut{VIROState::initialized, VIROState::loggedOut};

bool tokenStored() { return KeychainAccess::shared().getDataFromKeychain(TokenHandler::kViroToken).has_value(); }

class Logout : public viro::test::SignInFixture {
protected:
    void TearDown() override {
        platform::overrideReachability(std::nullopt);
        SignInFixture::TearDown();
    }
};

TEST_F(Logout, OnlineRevokesBothTokensInOrderAndForgetsThem) {
    signIn();
    platform::overrideReachability(true);
    const auto token = VIRO().token();
    const auto before = provider().revocations().size();

    VIRO().requestLogout();

    auto revocations = provider().revocations();
    ASSERT_EQ(revocations.size(), before + 2);
    EXPECT_EQ(revocations[before].kind, "AccessToken");
    EXPECT_EQ(revocations[before].sha256, sha256Hex(*token->accessToken()));
    EXPECT_EQ(revocations[before + 1].kind, "RefreshToken");
    EXPECT_EQ(revocations[before + 1].hint, "refresh_token");
    EXPECT_EQ(revocations[before + 1].sha256, sha256Hex(*token->refreshToken()));

    EXPECT_EQ(VIRO().getState(), kLoggedOut);
    EXPECT_EQ(StateHandler::loadCurrentState(), kLoggedOut);
    EXPECT_EQ(VIRO().token(), nullptr);
    EXPECT_FALSE(tokenStored());
    auto calls = delegate().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].state, kLoggedOut);
    EXPECT_FALSE(calls[0].error.has_value());
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());  // from the background queue

    // The tokens are dead at the provider: the old refresh token renews nothing.
    VIRO().setToken(token);
    EXPECT_THROW(VIRO().refreshAccessToken(), Error);
    VIRO().setToken(nullptr);
}

TEST_F(Logout, OfflineSendsNothingAndStillLogsOut) {
    signIn();
    platform::overrideReachability(false);
    const auto before = provider().revocations().size();
    VIRO().requestLogout();
    EXPECT_EQ(provider().revocations().size(), before);
    EXPECT_EQ(VIRO().getState(), kLoggedOut);
    EXPECT_EQ(VIRO().token(), nullptr);
    EXPECT_FALSE(tokenStored());
    auto calls = delegate().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].state, kLoggedOut);
}

TEST_F(Logout, WhileNotSignedInOnlyTellsTheDelegateOnTheCallersThread) {
    platform::overrideReachability(true);
    ASSERT_EQ(initialize(), kInitialized);
    const auto before = provider().revocations().size();
    VIRO().requestLogout();
    EXPECT_EQ(provider().revocations().size(), before);
    EXPECT_EQ(VIRO().getState(), kInitialized);
    auto calls = delegate().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].state, kInitialized);
    EXPECT_FALSE(calls[0].error.has_value());
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
}

TEST_F(Logout, RestartAfterLogoutFindsNoLogin) {
    signIn();
    platform::overrideReachability(false);
    VIRO().requestLogout();
    // A new start reads what the secure store holds.
    EXPECT_EQ(initialize(), kInitialized);
    EXPECT_EQ(VIRO().token(), nullptr);
    EXPECT_THROW(VIRO().createSession(), Error);
}

TEST_F(Logout, RevokeTokenWithoutATokenSendsNothing) {
    platform::overrideReachability(true);
    initialize();
    VIRO().setToken(nullptr);
    const auto before = provider().revocations().size();
    VIRO().revokeToken();
    EXPECT_EQ(provider().revocations().size(), before);
}

TEST_F(Logout, CleanWhileSignedInLogsOutThenForgetsEverything) {
    signIn();
    platform::overrideReachability(true);
    const auto before = provider().revocations().size();
    EXPECT_EQ(VIRO().clean(), VIROState({VIROState::uninitialized}));
    EXPECT_EQ(provider().revocations().size(), before + 2);
    auto calls = delegate().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].state, kLoggedOut);
    EXPECT_EQ(VIRO().authDelegate(), nullptr);
    EXPECT_FALSE(Configuration().clientID().has_value());
    EXPECT_EQ(StateHandler::loadCurrentState(), VIROState({VIROState::uninitialized}));
    EXPECT_FALSE(tokenStored());
}

TEST_F(Logout, CleanWhileNotSignedInReportsNothing) {
    initialize();
    EXPECT_EQ(VIRO().clean(), VIROState({VIROState::uninitialized}));
    EXPECT_TRUE(delegate().calls().empty());
    EXPECT_EQ(VIRO().authDelegate(), nullptr);
    // Signing in again starts with initialize().
    VIRO().setAuthDelegate(nullptr);
    EXPECT_EQ(VIRO().getState(), VIROState({VIROState::uninitialized}));
}

}  // namespace
