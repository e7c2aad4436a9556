// Ending the login against the local provider: logout online and offline,
// logout while nobody is signed in, clean(), and what a restart finds after a
// logout.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <viro/settings.hpp>
#include <viro/viro_api.hpp>

#include "framework/helper/keychain_access.hpp"
#include "framework/helper/state_handler.hpp"
#include "framework/helper/token_handler.hpp"
#include "framework/token.hpp"
#include "framework/viro_configuration.hpp"
#include "platform/reachability.hpp"
#include "sign_in_fixture.hpp"
#include "support/https_server.hpp"
#include "framework/controller.hpp"

namespace {

using namespace viro;
using viro::test::sha256Hex;

// initialize() without a login gives the first state; a logout adds loggedOut to it rather than
// returning to it, so the tests can tell the two apart.
const VIROState kInitialized{VIROState::initialized};
const VIROState kLoggedIn{VIROState::initialized, VIROState::loggedIn};
const VIROState kLoggedOut{VIROState::initialized, VIROState::loggedOut};

// Reads the secure store itself, so a token dropped only from the controller's memory would still
// show.
bool tokenStored() { return KeychainAccess::shared().getDataFromKeychain(TokenHandler::kViroToken).has_value(); }

class Logout : public viro::test::SignInFixture {
protected:
    // The override outlives the fixture object, so it is lifted here, before the base class clears
    // up, or later tests would run with a forced reachability.
    void TearDown() override {
        platform::overrideReachability(std::nullopt);
        SignInFixture::TearDown();
    }
};

TEST_F(Logout, OnlineRevokesBothTokensInOrderAndForgetsThem) {
    signIn();
    platform::overrideReachability(true);
    // Kept because the logout sets the controller's token to null, while the hashes below need the
    // old values.
    const auto token = viro::Controller::shared().token();
    // Revocations are counted from here, since the provider may already have recorded some.
    const auto before = provider().revocations().size();

    VIRO().requestLogout();

    auto revocations = provider().revocations();
    // ASSERT, as the lines below index two entries starting at before: with before at 0 they are 0
    // for the access token and 1 for the refresh token.
    ASSERT_EQ(revocations.size(), before + 2);
    EXPECT_EQ(revocations[before].kind, "AccessToken");
    EXPECT_EQ(revocations[before].sha256, sha256Hex(*token->accessToken()));
    EXPECT_EQ(revocations[before + 1].kind, "RefreshToken");
    EXPECT_EQ(revocations[before + 1].hint, "refresh_token");
    EXPECT_EQ(revocations[before + 1].sha256, sha256Hex(*token->refreshToken()));

    EXPECT_EQ(VIRO().getState(), kLoggedOut);
    EXPECT_EQ(StateHandler::loadCurrentState(), kLoggedOut);
    EXPECT_EQ(viro::Controller::shared().token(), nullptr);
    EXPECT_FALSE(tokenStored());
    auto calls = delegate().calls();
    // Read without waiting: although the call comes from another thread, requestLogout() has to
    // return only after the delegate was told.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].state, kLoggedOut);
    EXPECT_FALSE(calls[0].error.has_value());
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());  // from the background queue

    // The tokens are dead at the provider: the old refresh token renews nothing.
    viro::Controller::shared().setToken(token);
    EXPECT_THROW(viro::Controller::shared().refreshAccessToken(), Error);
    // The old token was put back only for the refresh attempt; it is removed so nothing later
    // finds a dead login.
    viro::Controller::shared().setToken(nullptr);
}

TEST_F(Logout, OfflineSendsNothingAndStillLogsOut) {
    signIn();
    platform::overrideReachability(false);
    const auto before = provider().revocations().size();
    VIRO().requestLogout();
    // No revocation is tried without a network, yet the local state, the token and its stored copy
    // must change all the same.
    EXPECT_EQ(provider().revocations().size(), before);
    EXPECT_EQ(VIRO().getState(), kLoggedOut);
    EXPECT_EQ(viro::Controller::shared().token(), nullptr);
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
    // With no login to end, the state stays as it was and the delegate is told that unchanged
    // state, not loggedOut.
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
    EXPECT_EQ(viro::Controller::shared().token(), nullptr);
    // With no token restored there is nothing to build a session from, so the call throws.
    EXPECT_THROW(VIRO().createSession(), Error);
}

TEST_F(Logout, RevokeTokenWithoutATokenSendsNothing) {
    platform::overrideReachability(true);
    initialize();
    viro::Controller::shared().setToken(nullptr);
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
    // The one report is the logout's. The move to uninitialized that follows is visible in the
    // return value and the saved state but is not reported.
    EXPECT_EQ(calls[0].state, kLoggedOut);
    EXPECT_EQ(VIRO().authDelegate(), nullptr);
    EXPECT_FALSE(Configuration().clientID().has_value());
    EXPECT_EQ(StateHandler::loadCurrentState(), VIROState({VIROState::uninitialized}));
    EXPECT_FALSE(tokenStored());
}

TEST_F(Logout, CleanWhileNotSignedInReportsNothing) {
    initialize();
    EXPECT_EQ(VIRO().clean(), VIROState({VIROState::uninitialized}));
    // The fixture still holds its recording delegate, so it can be read although VIRO() has let go
    // of it.
    EXPECT_TRUE(delegate().calls().empty());
    EXPECT_EQ(VIRO().authDelegate(), nullptr);
    // Signing in again starts with initialize().
    VIRO().setAuthDelegate(nullptr);
    EXPECT_EQ(VIRO().getState(), VIROState({VIROState::uninitialized}));
}

TEST_F(Logout, LongTokensAreRevokedWhole) {
    signIn();
    platform::overrideReachability(true);
    viro::test::HttpsServer revocation;
    revocation.on("POST", "/revoke", [](const auto&) { return viro::test::Reply{200, "application/json", "", {}}; });
    revocation.start();
    // JWTs of real providers run to a few thousand characters; "+", "/" and
    // "=" triple in the form body.
    const std::string accessToken = std::string(1500, 'a') + "+/=" + std::string(600, 'b');
    const std::string refreshToken = std::string(1800, 'r') + "+/=";
    const auto signedIn = viro::Controller::shared().token();
    // The expiry dates are those of the real login, so the long tokens count as no more expired
    // than that one's.
    viro::Controller::shared().setToken(std::make_shared<const Token>("Bearer", accessToken, refreshToken, 3600, "", 60,
                                                  *signedIn->accessTokenExpirationDate(),
                                                  *signedIn->refreshTokenExpirationDate()));
    // Switched only after signIn(), which needs the local provider; from here revocations go to
    // the recording server.
    settings::set(Setting::ApiHost, revocation.hostPort());
    VIRO().requestLogout();

    auto requests = revocation.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, "token=" + std::string(1500, 'a') + "%2B%2F%3D" + std::string(600, 'b') +
                                    "&token_type_hint=access_token");
    EXPECT_EQ(requests[1].body, "token=" + std::string(1800, 'r') + "%2B%2F%3D&token_type_hint=refresh_token");
    auto calls = delegate().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].error);
}

TEST_F(Logout, RevocationsThatCannotBeSentAreReportedWithinOneBudget) {
    // A revocation endpoint that never answers, and one where nothing
    // listens. Both revocations together get the one transfer time-out.
    viro::test::SilentServer silent;
    // libcurl's code 28 is an operation that timed out, 7 a connection that could not be made.
    const struct {
        std::string host;
        std::int64_t curlCode;
    } cases[] = {
        {"127.0.0.1:" + std::to_string(silent.port()), 28},
        {"127.0.0.1:" + std::to_string(viro::test::refusedPort()), 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // The round before ended in a logout, so each round needs its own login.
        signIn();
        platform::overrideReachability(true);
        settings::set(Setting::ApiHost, c.host);
        settings::set(Setting::TotalTimeoutMs, "1500");
        const auto started = std::chrono::steady_clock::now();
        VIRO().requestLogout();
        const auto took = std::chrono::steady_clock::now() - started;
        // Restored before the checks, because a failing ASSERT leaves the test at once; the next
        // round's signIn() also needs the provider's settings back.
        settings::reset(Setting::TotalTimeoutMs);
        provider().applyToSettings();

        EXPECT_LT(took, std::chrono::milliseconds(2900));  // two time-outs in a row would be 3 s
        EXPECT_EQ(VIRO().getState(), kLoggedOut);
        EXPECT_EQ(viro::Controller::shared().token(), nullptr);
        EXPECT_FALSE(tokenStored());
        auto calls = delegate().calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].state, kLoggedOut);
        // The failure is reported with the logout, not instead of it: the state is loggedOut and
        // the error comes in the same call.
        ASSERT_TRUE(calls[0].error);
        EXPECT_EQ(calls[0].error->domain(), "Revoke token");
        ASSERT_TRUE(calls[0].error->cause());
        EXPECT_EQ(calls[0].error->cause()->kind, ErrorCause::Kind::Transport);
        EXPECT_EQ(calls[0].error->cause()->code, c.curlCode);
    }
}

}  // namespace
