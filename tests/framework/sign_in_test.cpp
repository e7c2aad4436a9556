// Sign-in from end to end against a real OpenID Connect provider on
// 127.0.0.1: requestLogin() hands the request to the sign-in app stand-in,
// which signs the test user in and comes back with the provider's redirect;
// handleURL() checks it and exchanges the code at the provider's token
// endpoint.
#include <gtest/gtest.h>

#include "support/library_output.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <viro/settings.hpp>
#include <viro/url_handler.hpp>
#include <viro/viro_api.hpp>

#include "framework/helper/state_handler.hpp"
#include "framework/helper/token_handler.hpp"
#include "framework/instant.hpp"
#include "framework/token.hpp"
#include "framework/viro_configuration.hpp"
#include "framework/recording_delegate.hpp"
#include "provider/local_provider.hpp"
#include "provider/signin_app_standin.hpp"
#include "provider/standin_url_handler.hpp"
#include "sign_in_fixture.hpp"
#include "support/https_server.hpp"
#include "framework/controller.hpp"

namespace {

using namespace viro;
using viro::test::HttpsServer;
using viro::test::queryValue;
using viro::test::Reply;

// The expected states are compared whole, so a login that set loggedIn but dropped initialized
// would fail as much as one that never signed in.
const VIROState kLoggedIn{VIROState::initialized, VIROState::loggedIn};
const VIROState kLoggedOut{VIROState::initialized, VIROState::loggedOut};

class SignIn : public viro::test::SignInFixture {};

TEST_F(SignIn, FullLoginStoresStateAndTokenAndTellsTheDelegateOnce) {
    // A fresh start holds initialized alone. That is neither kLoggedIn nor kLoggedOut, and the
    // later tests compare with it to show that nothing has changed.
    ASSERT_EQ(initialize(), VIROState({VIROState::initialized}));
    // Must come before requestLogin(): from then on the redirect is handed to handleURL() on a
    // thread of its own, without the test doing it.
    deliverToApp(true);
    VIRO().requestLogin();
    auto calls = delegate().waitFor(1);
    ASSERT_EQ(calls.size(), 1u) << standInFailures();
    EXPECT_EQ(calls[0].state, kLoggedIn);
    EXPECT_FALSE(calls[0].error.has_value());
    EXPECT_EQ(calls[0].thread, deliveryThread());  // the thread that called handleURL
    EXPECT_EQ(lastHandleURLResult(), true);

    auto handed = app().handedOver();
    ASSERT_EQ(handed.size(), 1u);
    // rfind() with position 0 can match only at the very start, so this is a "starts with" check
    // that does not search the rest of the URL.
    EXPECT_EQ(handed[0].rfind("ORVEKLorimo://authorize?state=", 0), 0u) << handed[0];
    EXPECT_TRUE(handed[0].ends_with("&displayname=Viro%20Test%20App&isOrvek=true")) << handed[0];

    EXPECT_EQ(VIRO().getState(), kLoggedIn);
    EXPECT_EQ(StateHandler::loadCurrentState(), kLoggedIn);
    auto token = viro::Controller::shared().token();
    ASSERT_TRUE(token && token->accessToken());
    std::string access = *token->accessToken();
    // The token in memory has to go first. With it still in place, the comparison with access
    // below would hold even if loadToken() had found nothing.
    viro::Controller::shared().setToken(nullptr);
    TokenHandler::shared().loadToken();  // back from the secure store
    ASSERT_TRUE(viro::Controller::shared().token() && viro::Controller::shared().token()->accessToken());
    EXPECT_EQ(*viro::Controller::shared().token()->accessToken(), access);
    EXPECT_TRUE(viro::Controller::shared().token()->refreshToken().has_value());
    EXPECT_EQ(viro::Controller::shared().waitingForAccessToken(), false);
    // Counted once more at the end: neither reloading the token nor anything after the first call
    // may have told the delegate a second time.
    EXPECT_EQ(delegate().calls().size(), 1u);
}

TEST_F(SignIn, SandboxLoginOpensTheHttpsRequestAndSignsIn) {
    initialize(/*sandbox=*/true);
    deliverToApp(true);
    VIRO().requestLogin();
    auto calls = delegate().waitFor(1);
    ASSERT_EQ(calls.size(), 1u) << standInFailures();
    EXPECT_EQ(calls[0].state, kLoggedIn);
    auto handed = app().handedOver();
    ASSERT_EQ(handed.size(), 1u);
    // The sandbox login is an https URL under the provider's issuer, where the plain login above
    // uses the ORVEKLorimo: scheme.
    EXPECT_EQ(handed[0].rfind(provider().issuer() + "/openidsandbox/authorize?state=", 0), 0u);
    EXPECT_TRUE(handed[0].ends_with("&isOrvek=true"));
}

TEST_F(SignIn, StateWithOneCharacterChangedFailsTheCheckAndChangesNothing) {
    initialize();
    // Starts an attempt and gives the redirect to the test instead of to handleURL(), so that it
    // can be altered, delayed or delivered twice.
    std::string redirect = redirectOfNewLogin();
    std::string state = queryValue(redirect, "state");
    std::string changed = redirect;
    // find() gives the place of the "s" in "state=", and six characters further is the first one
    // of the value. "state=abc" becomes "state=bbc" and "state=xbc" becomes "state=abc", so the
    // value differs whatever it began with, while its length stays the same.
    auto at = changed.find("state=") + 6;
    changed[at] = changed[at] == 'a' ? 'b' : 'a';

    EXPECT_FALSE(VIRO().handleURL(changed));
    auto calls = delegate().calls();
    ASSERT_EQ(calls.size(), 1u);
    // Not the awaited answer: reported, but the attempt and the stored
    // state are as they were.
    EXPECT_EQ(calls[0].state, VIROState({VIROState::initialized}));
    ASSERT_TRUE(calls[0].error);
    EXPECT_EQ(calls[0].error->domain(), "Handle URL");
    EXPECT_EQ(calls[0].error->code(), 0);
    EXPECT_EQ(calls[0].error->underlyingErrorKey(), "6F6E0CB51F0B");
    EXPECT_EQ(StateHandler::loadCurrentState(), VIROState({VIROState::initialized}));
    EXPECT_EQ(viro::Controller::shared().waitingForAccessToken(), true);

    // The genuine answer still completes the login.
    EXPECT_TRUE(VIRO().handleURL(redirect));
    EXPECT_EQ(VIRO().getState(), kLoggedIn);
}

// The state counts as long as its attempt waits (LoginTimeoutMs): an answer
// the app would refuse must not get that far, nor one it waits for be refused.
TEST_F(SignIn, StateIsGoodAsLongAsItsAttemptWaitsAndNotOneSecondMore) {
    // One timeout and the last whole second at which its answer still counts: 120000 ms gives 120,
    // so second 121 is refused; the default gives 600, so second 601 is refused.
    struct Case {
        const char* timeoutMs;  // nullptr: the default, 10 minutes
        int lastGoodSecond;
    };
    const Case cases[] = {{"120000", 120}, {nullptr, 600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeoutMs ? c.timeoutMs : "default");
        if (c.timeoutMs) settings::set(Setting::LoginTimeoutMs, c.timeoutMs);
        initialize();
        // The fixture and its delegate serve both rounds, so calls of the first must be dropped
        // for the count of one below to mean this round.
        delegate().clear();
        const Instant start = Clock::now();
        // The clock is frozen before the login starts, so the attempt begins exactly at start.
        // With a running clock, the time spent fetching the redirect would blur a limit that is
        // tested to the second.
        Clock::freeze(start);
        std::string redirect = redirectOfNewLogin();

        // The late second is tried first and the clock then set back. A refused answer leaves the
        // attempt waiting, so the same redirect can still succeed; the other way round, the
        // accepted answer would have ended the attempt and the refusal would prove nothing about
        // time.
        Clock::freeze(start + std::chrono::seconds(c.lastGoodSecond + 1));
        EXPECT_FALSE(VIRO().handleURL(redirect));
        ASSERT_EQ(delegate().calls().size(), 1u);
        EXPECT_EQ(delegate().calls()[0].error->underlyingErrorKey(), "6F6E0CB51F0B");

        Clock::freeze(start + std::chrono::seconds(c.lastGoodSecond));
        EXPECT_TRUE(VIRO().handleURL(redirect));
        EXPECT_EQ(VIRO().getState(), kLoggedIn);
        // Undoes the round for the next one. If the setting stayed, the nullptr case would run
        // with 120000 ms instead of the default, and without the logout it would start signed in.
        Clock::thaw();
        settings::reset(Setting::LoginTimeoutMs);
        VIRO().requestLogout();
    }
}

TEST_F(SignIn, ReplayedRedirectIsNoLongerAnAnswer) {
    initialize();
    std::string redirect = redirectOfNewLogin();
    ASSERT_TRUE(VIRO().handleURL(redirect));
    ASSERT_EQ(VIRO().getState(), kLoggedIn);

    viro::test::LibraryOutput output;
    // The first delivery used the attempt up, so the same URL is now turned away without a
    // delegate call. A wrong state during a waiting attempt, by contrast, is reported.
    EXPECT_FALSE(VIRO().handleURL(redirect));
    output.take();
    EXPECT_EQ(VIRO().getState(), kLoggedIn);
    EXPECT_EQ(delegate().calls().size(), 1u);
}

TEST_F(SignIn, DeniedSignInWhileWaitingThenAgainWhenNoLongerWaiting) {
    initialize();
    app().setAnswer(viro::test::SignInAppStandIn::Answer::Deny);
    std::string redirect = redirectOfNewLogin();
    ASSERT_NE(redirect.find("#error=access_denied"), std::string::npos);

    // The same denial is delivered twice: the first ends the waiting attempt, the second finds
    // none. Both count as handled and report the same state, domain and code, so only the
    // underlying key tells the two cases apart.
    EXPECT_TRUE(VIRO().handleURL(redirect));
    EXPECT_TRUE(VIRO().handleURL(redirect));
    auto calls = delegate().calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.state, kLoggedOut);
        ASSERT_TRUE(call.error);
        EXPECT_EQ(call.error->domain(), "Access token");
        EXPECT_EQ(call.error->code(), 1);
    }
    EXPECT_EQ(calls[0].error->underlyingErrorKey(), "C563E15CC0B2");
    EXPECT_EQ(calls[1].error->underlyingErrorKey(), "278D190FB7FB");
    EXPECT_EQ(viro::Controller::shared().token(), nullptr);
}

TEST_F(SignIn, FileUrlIsIgnoredEvenWhileALoginIsPending) {
    initialize();
    std::string redirect = redirectOfNewLogin();
    std::string state = queryValue(redirect, "state");
    // The URL carries the pending attempt's genuine state in both query and fragment, along with a
    // code, so a state mismatch cannot be why it is ignored. It gets no delegate call, and the
    // attempt goes on waiting.
    EXPECT_FALSE(VIRO().handleURL("file:///home/user/x.html?state=" + state + "#code=abc&state=" + state));
    EXPECT_TRUE(delegate().calls().empty());
    EXPECT_EQ(viro::Controller::shared().waitingForAccessToken(), true);
}

TEST_F(SignIn, ProviderRefusingTheClientSecretIsReportedAsTokenEndpointError) {
    // The first argument is the sandbox flag, the second the client secret the library will send.
    // The provider still signs the user in, so the failure appears only at the exchange.
    initialize(false, "not-the-secret");
    std::string redirect = redirectOfNewLogin();
    viro::test::LibraryOutput output;
    // True although the login fails: the result says that the URL was an answer to the attempt,
    // and the outcome goes to the delegate.
    EXPECT_TRUE(VIRO().handleURL(redirect));
    std::string printed = output.take();
    EXPECT_NE(printed.find("invalid_client"), std::string::npos) << printed;
    // The diagnostic output has to name the provider's error without ever repeating the secret
    // that was sent.
    EXPECT_EQ(printed.find("not-the-secret"), std::string::npos);

    auto calls = delegate().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].state, kLoggedOut);
    ASSERT_TRUE(calls[0].error);
    EXPECT_EQ(calls[0].error->domain(), "Request token");
    EXPECT_EQ(calls[0].error->code(), 2);
    ASSERT_TRUE(viro::Controller::shared().token());
    EXPECT_EQ(viro::Controller::shared().token()->error(), "invalid_client");
    // The error answer's token carries no access token: no session with it.
    EXPECT_THROW(VIRO().createSession(), Error);
    // Memory is emptied before loading, so that a null token afterwards speaks for the store and
    // not for what was left from the exchange.
    viro::Controller::shared().setToken(nullptr);
    TokenHandler::shared().loadToken();
    EXPECT_EQ(viro::Controller::shared().token(), nullptr);  // the error token was not stored
}

// The token endpoint replaced by a local HTTPS server, the login still at
// the provider.
class SignInWithTokenEndpoint : public viro::test::SignInFixture {
protected:
    void SetUp() override {
        SignInFixture::SetUp();
        // The handler reads reply_ when a request arrives, not when it is registered, so a test
        // can change the answer at any time before it delivers the redirect.
        tokenEndpoint_.on("POST", "/token", [this](const auto&) { return reply_; });
        tokenEndpoint_.start();
        // Read after start(), and set after the base SetUp(), so that token requests go to this
        // server while the login page stays with the provider.
        settings::set(Setting::ApiHost, tokenEndpoint_.hostPort());
    }
    HttpsServer tokenEndpoint_;
    // A complete successful answer by default. Tests replace all of it or, where only the JSON
    // matters, just the body.
    Reply reply_{200, "application/json", "{\"access_token\":\"a\",\"refresh_token\":\"r\",\"expires_in\":60}", {}};
};

TEST_F(SignInWithTokenEndpoint, NonJsonAnswerIsReportedAsAuthorizationError) {
    initialize();
    reply_ = Reply{502, "text/html", "<html><body>Bad gateway</body></html>", {}};
    // The attempt is over after this, even though the answer could not be read as a token: the
    // delegate hears loggedOut, not a state that still waits.
    EXPECT_TRUE(VIRO().handleURL(redirectOfNewLogin()));
    auto calls = delegate().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].state, kLoggedOut);
    EXPECT_EQ(calls[0].error->domain(), "Authorization");
    EXPECT_EQ(calls[0].error->code(), 1);
    EXPECT_EQ(calls[0].error->underlyingErrorKey(), "923198C51852");
    EXPECT_EQ(calls[0].error->localizedDescription(), "Resource owner denied access");
    // The cause: the HTTP status of an answer that was no token answer.
    ASSERT_TRUE(calls[0].error->cause());
    EXPECT_EQ(calls[0].error->cause()->kind, ErrorCause::Kind::HTTPStatus);
    EXPECT_EQ(calls[0].error->cause()->code, 502);
}

TEST_F(SignInWithTokenEndpoint, HostileAnswersAreRefusedWithoutHarm) {
    // Nested far deeper than any token answer (copying it whole used to
    // recurse once per level), and larger than any token answer.
    const std::string deep = "{\"access_token\":\"AT1\",\"expires_in\":3600,\"x\":" + std::string(100000, '[') +
                             std::string(100000, ']') + "}";
    // About three million characters in a single member. Like the nested body, it is well-formed
    // JSON with an access token, so it has to be refused for its size or depth and not for missing
    // content.
    const std::string huge = "{\"access_token\":\"" + std::string(3 * 1024 * 1024, 'a') + "\",\"expires_in\":60}";
    for (const std::string* body : {&deep, &huge}) {
        SCOPED_TRACE(body->size());
        initialize();
        delegate().clear();
        reply_ = Reply{200, "application/json", *body, {}};
        EXPECT_TRUE(VIRO().handleURL(redirectOfNewLogin()));
        auto calls = delegate().calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].state, kLoggedOut);
        ASSERT_TRUE(calls[0].error);
        EXPECT_EQ(calls[0].error->underlyingErrorKey(), "923198C51852");
    }
}

TEST_F(SignInWithTokenEndpoint, AnswersThatSignNobodyInAreNotSuccesses) {
    // Each body is valid JSON sent with status 200, yet none holds an access token, so neither the
    // status nor successful parsing may count as a login.
    for (const char* body : {"[]", "{}", "{\"error\":\"\"}", "\"text\""}) {
        initialize();
        reply_ = Reply{200, "application/json", body, {}};
        EXPECT_TRUE(VIRO().handleURL(redirectOfNewLogin())) << body;
        auto calls = delegate().calls();
        ASSERT_FALSE(calls.empty());
        // The calls are not cleared between rounds, so the list grows and the newest entry is the
        // one that belongs to this body.
        EXPECT_EQ(calls.back().state, kLoggedOut) << body;
        ASSERT_TRUE(calls.back().error) << body;
        EXPECT_EQ(calls.back().error->underlyingErrorKey(), "923198C51852") << body;
    }
}

TEST_F(SignInWithTokenEndpoint, EmptyErrorMemberWithTokensIsASuccess) {
    initialize();
    // An empty error member counts as no error. The same member without tokens fails in the test
    // above, so it is the tokens that decide.
    reply_.body = "{\"error\":\"\",\"access_token\":\"a\",\"refresh_token\":\"r\",\"expires_in\":60}";
    EXPECT_TRUE(VIRO().handleURL(redirectOfNewLogin()));
    EXPECT_EQ(VIRO().getState(), kLoggedIn);
}

TEST_F(SignInWithTokenEndpoint, CodeWithoutValueSendsNothing) {
    initialize();
    std::string redirect = redirectOfNewLogin();
    std::string state = queryValue(redirect, "state");
    // The state is genuine and only the "=" and value after "code" are missing, so the failure
    // comes from the code itself. It must be noticed before any request goes out, which the empty
    // request list shows.
    std::string bare = provider().options().redirectUri + "#code&state=" + state;
    EXPECT_TRUE(VIRO().handleURL(bare));
    auto calls = delegate().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].error->domain(), "Authorization");
    EXPECT_EQ(calls[0].error->underlyingErrorKey(), "4EE8381F52F1");
    EXPECT_TRUE(tokenEndpoint_.requests().empty());
}

TEST_F(SignInWithTokenEndpoint, CodeIsFormEncodedSoItCannotAddBodyParameters) {
    initialize();
    std::string redirect = redirectOfNewLogin();
    std::string state = queryValue(redirect, "state");
    // Decoded by the redirect handling to "a+b&grant_type=x%1".
    std::string crafted =
        provider().options().redirectUri + "#code=a%2Bb%26grant_type%3Dx%251&state=" + state + "&id_token=x";
    EXPECT_TRUE(VIRO().handleURL(crafted));
    auto requests = tokenEndpoint_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& body = requests[0].body;
    // The decoded code is encoded again for the body: "+" to %2B, "&" to %26, "=" to %3D and "%"
    // to %25, which gives back the text of the redirect. The code comes last, so the end of the
    // body shows that nothing follows it.
    EXPECT_TRUE(body.ends_with("&redirect_uri=" + provider().options().redirectUri + "&code=a%2Bb%26grant_type%3Dx%251"))
        << body;
    // Together the two searches prove exactly one grant_type parameter: one at position 0 and none
    // from position 1 on. The crafted one does not match, because its "=" is still %3D.
    EXPECT_EQ(body.find("grant_type="), 0u);
    EXPECT_EQ(body.find("grant_type=", 1), std::string::npos);
}

}  // namespace
