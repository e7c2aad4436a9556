// Renewing the login with the refresh token against the local provider: the
// token checks on became-active, what a refresh leaves behind when the
// provider answers, refuses or answers nonsense.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <viro/app_events.hpp>
#include <viro/settings.hpp>
#include <viro/viro_api.hpp>

#include "framework/helper/keychain_access.hpp"
#include "framework/helper/token_handler.hpp"
#include "framework/instant.hpp"
#include "framework/token.hpp"
#include "platform/reachability.hpp"
#include "sign_in_fixture.hpp"
#include "support/https_server.hpp"
#include "framework/controller.hpp"

namespace {

using namespace viro;
using viro::test::HttpsServer;
using viro::test::Reply;

// Both constants carry the initialized flag, and comparisons are on the whole set, so a state with
// the right login flag but without initialized still fails.
const VIROState kLoggedIn{VIROState::initialized, VIROState::loggedIn};
const VIROState kLoggedOut{VIROState::initialized, VIROState::loggedOut};

// Returns void because ASSERT_TRUE needs it. A failed ASSERT leaves only this helper, and the
// calling test goes on.
void expectRefreshError(const std::optional<Error>& error) {
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), "Refresh token");
    EXPECT_EQ(error->code(), 2);
    EXPECT_EQ(error->underlyingErrorKey(), "5FE2F54019DE");
    EXPECT_EQ(error->localizedDescription(), "Refresh token");
    EXPECT_EQ(error->localizedFailureReason(), "Most likely that the refresh token is expired");
}

// Reads the secure store afresh on each call instead of asking the controller, so tests can
// compare what is kept with what is in memory. Null means either that nothing is stored or that
// the archive could not be read back.
std::shared_ptr<const Token> storedToken() {
    auto data = KeychainAccess::shared().getDataFromKeychain(TokenHandler::kViroToken);
    if (!data) return nullptr;
    auto token = Token::fromArchive(*data);
    return token ? std::make_shared<const Token>(*token) : nullptr;
}

// Catches only the library's Error; another exception type passes through to the test framework.
// An empty result means that the operation returned normally.
template <typename F>
std::optional<Error> errorThrownBy(F&& operation) {
    try {
        operation();
    } catch (const Error& e) {
        return e;
    }
    return std::nullopt;
}

// The defaults equal the outcome of a check that ended in a logout without an error, so tests also
// look at the state to tell the two apart.
struct CheckOutcome {
    bool signedIn = false;
    std::optional<Error> error;
};

CheckOutcome runCheck() {
    CheckOutcome outcome;
    // The callback writes to a local by reference, so this helper relies on checkToken calling
    // back before it returns.
    TokenHandler::shared().checkToken([&](bool signedIn, std::optional<Error> error) {
        outcome = {signedIn, std::move(error)};
    });
    return outcome;
}

class Refresh : public viro::test::SignInFixture {
protected:
    void SetUp() override {
        SignInFixture::SetUp();
        // Pinned after the base set-up, so that refreshes do not depend on the network state the
        // machine reports. TearDown lifts the override again with nullopt.
        platform::overrideReachability(true);
    }
    void TearDown() override {
        platform::overrideReachability(std::nullopt);
        SignInFixture::TearDown();
    }
};

// The three steps build on each other: the second starts from the first token, the third from the
// renewed one. Freezing the clock just past a token's own expiry date replaces waiting.
TEST_F(Refresh, TokenCheckDecidesByWhichTokensAreStillValid) {
    signIn();
    const auto first = viro::Controller::shared().token();
    const auto before = provider().refreshRequests();

    // A valid access token: nothing is sent, nothing changes.
    auto outcome = runCheck();
    EXPECT_TRUE(outcome.signedIn);
    EXPECT_EQ(provider().refreshRequests(), before);
    // Compares pointers, not contents: even an equal token put in its place would fail here.
    EXPECT_EQ(viro::Controller::shared().token(), first);

    // Only the refresh token valid: one refresh, new tokens in memory and in
    // the store, no delegate call.
    Clock::freeze(*first->accessTokenExpirationDate() + Seconds(1));
    outcome = runCheck();
    EXPECT_TRUE(outcome.signedIn);
    EXPECT_FALSE(outcome.error.has_value());
    EXPECT_EQ(provider().refreshRequests(), before + 1);
    const auto renewed = viro::Controller::shared().token();
    ASSERT_TRUE(renewed && renewed->accessToken());
    EXPECT_NE(*renewed->accessToken(), *first->accessToken());
    ASSERT_TRUE(storedToken());
    EXPECT_EQ(storedToken()->accessToken(), renewed->accessToken());
    EXPECT_EQ(VIRO().getState(), kLoggedIn);
    // signIn() leaves the delegate's record empty, so this covers the checks alone. A successful
    // refresh leaves the state as it was and is not reported.
    EXPECT_TRUE(delegate().calls().empty());

    // Both expired: a logout that revokes both tokens at the provider.
    const auto revokedBefore = provider().revocations().size();
    // Uses the renewed token's date because the refresh in the step before replaced the first
    // token.
    Clock::freeze(*renewed->refreshTokenExpirationDate() + Seconds(1));
    outcome = runCheck();
    EXPECT_FALSE(outcome.signedIn);
    // A login that ran out of time is an ordinary logout, not a failure: neither the check nor the
    // delegate gets an error.
    EXPECT_FALSE(outcome.error.has_value());
    EXPECT_EQ(VIRO().getState(), kLoggedOut);
    EXPECT_EQ(viro::Controller::shared().token(), nullptr);
    // One revocation request for the access token and one for the refresh token.
    EXPECT_EQ(provider().revocations().size(), revokedBefore + 2);
    auto calls = delegate().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].state, kLoggedOut);
    EXPECT_FALSE(calls[0].error.has_value());
}

TEST_F(Refresh, BecomingActiveWithAnExpiredAccessTokenRefreshesInTheBackground) {
    signIn();
    const auto first = viro::Controller::shared().token();
    const auto before = provider().refreshRequests();
    // The clock must be moved before the event is posted, since the background check may read it
    // at once.
    Clock::freeze(*first->accessTokenExpirationDate() + Seconds(1));
    postAppEvent(AppEvent::BecameActive);
    // The check runs on a background queue; wait for its outcome, bounded.
    for (int i = 0; i < 200 && viro::Controller::shared().token() == first; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop above gives up after 200 waits of 50 ms, about 10 seconds. The old pointer is then
    // still there and the test stops here.
    ASSERT_NE(viro::Controller::shared().token(), first);
    EXPECT_EQ(provider().refreshRequests(), before + 1);
    EXPECT_EQ(VIRO().getState(), kLoggedIn);
}

TEST_F(Refresh, RefusedRefreshKeepsTheTokenAndReportsTheRefreshError) {
    signIn();
    // A refresh token the provider does not know: it answers with a JSON
    // error object.
    const auto signedIn = viro::Controller::shared().token();
    // Only the refresh token is made unusable; the access token and both expiry dates are carried
    // over, so the failure can come only from the provider's refusal.
    auto forged = std::make_shared<const Token>(
        signedIn->tokenType().value_or(""), *signedIn->accessToken(), "not-a-refresh-token",
        signedIn->refreshTokenExpiresIn().value_or(0), signedIn->idToken().value_or(""),
        signedIn->accessTokenExpiresIn().value_or(0), *signedIn->accessTokenExpirationDate(),
        *signedIn->refreshTokenExpirationDate());
    viro::Controller::shared().setToken(forged);
    // Saved as well, so that memory and store both hold the forged token before the refresh fails.
    TokenHandler::shared().saveToken();

    // Calls the refresh directly, because the token check sends nothing while the access token is
    // still valid.
    expectRefreshError(errorThrownBy([] { viro::Controller::shared().refreshAccessToken(); }));
    EXPECT_EQ(viro::Controller::shared().token(), forged);  // not replaced by a token without access token
    ASSERT_TRUE(storedToken());
    EXPECT_EQ(storedToken()->accessToken(), forged->accessToken());
    // A refusal changes the state but leaves the token in place, unlike the expiry of both tokens,
    // which also clears the token.
    EXPECT_EQ(VIRO().getState(), kLoggedOut);
    auto calls = delegate().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].state, kLoggedOut);
    expectRefreshError(calls[0].error);
}

// A host that answers the refresh error by asking for a session again.
class SessionSeekingDelegate : public VIROapiDelegate {
public:
    void viroAuthStateChanged(VIROState, const std::optional<Error>& error) override {
        if (!error) return;
        // Calls back into the library from inside the report, while the failed refresh is still
        // under way. Plain means that the session carries no Authorization header.
        plainSession = !VIRO().session().configuration().httpAdditionalHeaders.contains("Authorization");
    }
    // Stays empty if no report with an error arrives, so comparing it with true catches both a
    // missing call and a session that carries the token.
    std::optional<bool> plainSession;
};

TEST_F(Refresh, DelegateAskingForASessionDuringTheFailedRefreshGetsAPlainOne) {
    signIn();
    const auto signedIn = viro::Controller::shared().token();
    viro::Controller::shared().setToken(std::make_shared<const Token>(
        "Bearer", *signedIn->accessToken(), "unknown-refresh-token", 3600, "", 60,
        *signedIn->accessTokenExpirationDate(), *signedIn->refreshTokenExpirationDate()));
    // With the access token expired, createSession() has to refresh first, and the unknown refresh
    // token makes that fail.
    Clock::freeze(*signedIn->accessTokenExpirationDate() + Seconds(10));
    auto host = std::make_shared<SessionSeekingDelegate>();
    VIRO().setAuthDelegate(host);
    expectRefreshError(errorThrownBy([] { VIRO().createSession(); }));
    EXPECT_EQ(host->plainSession, true);
}

class RefreshWithTokenEndpoint : public Refresh {
protected:
    void SetUp() override {
        Refresh::SetUp();
        // Answers with whatever reply_ holds when the request comes in, so a test picks the answer
        // by setting reply_ beforehand. The route is registered before the server starts.
        tokenEndpoint_.on("POST", "/token", [this](const auto& request) {
            std::lock_guard lock(mutex_);
            bodies_.push_back(request.body);
            return reply_;
        });
        tokenEndpoint_.start();
    }
    // After the sign-in, the API host becomes the stand-in.
    void useStandIn() { settings::set(Setting::ApiHost, tokenEndpoint_.hostPort()); }
    std::vector<std::string> bodies() {
        std::lock_guard lock(mutex_);
        return bodies_;
    }

    HttpsServer tokenEndpoint_;
    std::mutex mutex_;
    std::vector<std::string> bodies_;
    // The default status is 200, so a test that needs a successful answer sets only the body.
    Reply reply_{200, "application/json", "", {}};
};

TEST_F(RefreshWithTokenEndpoint, OnlyTheProvidersRefusalEndsTheLogin) {
    // No answer from the provider (a proxy's page, nothing, a server error)
    // keeps the login and reports the refresh error with its cause; the
    // provider's refusal, or an answer granting nothing, ends it. Either way
    // the old token stays.
    struct Case {
        int status;
        const char* body;
        bool ends;
        ErrorCause::Kind cause;
    };
    // The cause follows the body: unreadable content gives HTTPStatus even with status 200, while
    // a JSON object gives Provider. Whether the login ends depends on the status too:
    // invalid_grant ends it with 400 but not with 500.
    const Case cases[] = {
        {502, "<html>Bad gateway</html>", false, ErrorCause::Kind::HTTPStatus},
        {200, "", false, ErrorCause::Kind::HTTPStatus},
        {503, "{\"error\":\"temporarily_unavailable\"}", false, ErrorCause::Kind::Provider},
        // A server error is no verdict on the login, whatever its body says.
        {500, "{\"error\":\"invalid_grant\"}", false, ErrorCause::Kind::Provider},
        {503, "{\"error\":\"invalid_request\"}", false, ErrorCause::Kind::Provider},
        {400, "{\"error\":\"invalid_grant\"}", true, ErrorCause::Kind::Provider},
        {200, "{}", true, ErrorCause::Kind::Provider},
        {200, "{\"access_token\":\"\",\"expires_in\":60}", true, ErrorCause::Kind::Provider},
    };
    // Well-formed JSON with a usable access token, but nested 100,000 arrays deep. It must count
    // as an unreadable answer: AT1 is not taken over and the login stays.
    const std::string deep = "{\"access_token\":\"AT1\",\"expires_in\":3600,\"x\":" + std::string(100000, '[') +
                             std::string(100000, ']') + "}";
    // Case keeps only a pointer to the body, so deep has to outlive the loop.
    const Case hostile{200, deep.c_str(), false, ErrorCause::Kind::HTTPStatus};
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.push_back(hostile);
    for (const auto& c : all) {
        SCOPED_TRACE(std::string(c.body).substr(0, 80));
        // Each case needs its own login, since some cases end it. It must come before
        // useStandIn(), which turns the token requests away from the real provider.
        signIn();
        useStandIn();
        reply_.status = c.status;
        reply_.body = c.body;
        const auto before = viro::Controller::shared().token();
        auto thrown = errorThrownBy([] { viro::Controller::shared().refreshAccessToken(); });
        expectRefreshError(thrown);
        EXPECT_EQ(viro::Controller::shared().token(), before);
        ASSERT_TRUE(storedToken());
        EXPECT_EQ(storedToken()->accessToken(), before->accessToken());
        const VIROState after = c.ends ? kLoggedOut : kLoggedIn;
        EXPECT_EQ(VIRO().getState(), after);
        EXPECT_EQ(KeychainAccess::shared().getStringFromKeychain("viroCurrentState"),
                  std::to_string(after.rawValue()));
        auto calls = delegate().calls();
        // One report is due even when the state stays logged in, because it carries the error.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].state, after);
        expectRefreshError(calls[0].error);
        ASSERT_TRUE(calls[0].error->cause());
        EXPECT_EQ(calls[0].error->cause()->kind, c.cause);
        viro::test::LocalProvider::resetSettings();
        provider().applyToSettings();
        VIRO().requestLogout();
    }
}

TEST_F(Refresh, LostConnectionKeepsTheLoginAndTheNextCheckRenewsIt) {
    signIn();
    const auto signedIn = viro::Controller::shared().token();
    Clock::freeze(*signedIn->accessTokenExpirationDate() + Seconds(10));
    // libcurl sends a request again once when a reused connection closes
    // without an answer, so more than one is dropped.
    provider().setTokenFault(viro::test::LocalProvider::TokenFault::Drop, 3);
    auto first = runCheck();
    // Drops left over would hit the second check: a request and its one repeat use up two of the
    // three.
    provider().setTokenFault(viro::test::LocalProvider::TokenFault::None);
    // False says that the check could not confirm the login, not that it ended; the state below is
    // still logged in.
    EXPECT_FALSE(first.signedIn);
    expectRefreshError(first.error);
    ASSERT_TRUE(first.error->cause());
    EXPECT_EQ(first.error->cause()->kind, ErrorCause::Kind::Transport);
    EXPECT_EQ(VIRO().getState(), kLoggedIn);
    EXPECT_EQ(viro::Controller::shared().token(), signedIn);

    // The clock is still frozen past the expiry, so this check has to refresh again, now with an
    // answer.
    auto second = runCheck();
    EXPECT_TRUE(second.signedIn);
    EXPECT_FALSE(second.error);
    EXPECT_NE(viro::Controller::shared().token(), signedIn);
    EXPECT_EQ(VIRO().getState(), kLoggedIn);
}

TEST_F(RefreshWithTokenEndpoint, RefreshTokenIsFormEncodedInTheBody) {
    signIn();
    const auto signedIn = viro::Controller::shared().token();
    // Each special character here has a meaning in a form body. Left as it is, the & would start a
    // second grant_type field and %20 would be decoded to a space.
    const std::string awkward = "a+b/c=d&grant_type=password%20x";
    viro::Controller::shared().setToken(std::make_shared<const Token>(
        "Bearer", *signedIn->accessToken(), awkward, 3600, "", 60, *signedIn->accessTokenExpirationDate(),
        *signedIn->refreshTokenExpirationDate()));
    useStandIn();
    reply_.body = "{\"access_token\":\"new\",\"refresh_token\":\"r2\",\"expires_in\":60,\"token_type\":\"Bearer\"}";
    viro::Controller::shared().refreshAccessToken();
    auto sent = bodies();
    ASSERT_EQ(sent.size(), 1u);
    // The token's & becomes %26 and its = becomes %3D, so it stays one value; the % of %20 becomes
    // %25, which gives %2520.
    EXPECT_EQ(sent[0], "grant_type=refresh_token&refresh_token=a%2Bb%2Fc%3Dd%26grant_type%3Dpassword%2520x");
    EXPECT_EQ(viro::Controller::shared().token()->accessToken(), "new");
    EXPECT_TRUE(delegate().calls().empty());
}

}  // namespace
