// Sessions that carry the user's access token, against the local provider:
// when they refresh first, what they carry, and that they reach a protected
// resource. With refresh-token rotation, callers that need a refresh at the
// same time share one.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <viro/url_session.hpp>
#include <viro/viro_api.hpp>

#include "framework/instant.hpp"
#include "framework/token.hpp"
#include "platform/reachability.hpp"
#include "sign_in_fixture.hpp"
#include "framework/controller.hpp"

namespace {

using namespace viro;
using viro::test::sha256Hex;

// Both flags must be set; a state with only one of them does not compare equal.
const VIROState kLoggedIn{VIROState::initialized, VIROState::loggedIn};

// Returns the whole header value, "Bearer " prefix included, or nothing when the session has no
// such header. It reads the configuration only and sends no request.
std::optional<std::string> bearerOf(const URLSession& session) {
    const auto& headers = session.configuration().httpAdditionalHeaders;
    auto it = headers.find("Authorization");
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

class AuthenticatedSession : public viro::test::SignInFixture {
protected:
    // Sends a real request and gives its HTTP status. -1 stands for no usable response, so a
    // transport failure cannot be mistaken for the 401 of a request without a token.
    long protectedStatus(const URLSession& session) {
        auto result = session.data(URLRequest(provider().issuer() + "/test/protected"));
        if (result.error || !result.response) return -1;
        return result.response->statusCode;
    }
};

TEST_F(AuthenticatedSession, RefreshesOnlyWhenTheAccessTokenExpiredMoreThanFiveSecondsAgo) {
    signIn();
    // Keeping the old token alive lets the later ASSERT_NE compare pointers reliably: its address
    // cannot be reused for the renewed one.
    const auto first = viro::Controller::shared().token();
    const std::string bearer = "Bearer " + *first->accessToken();
    // Counts are compared as differences from here, so requests made earlier do not matter.
    const auto before = provider().refreshRequests();

    // Valid: the session carries the token and reaches the protected resource.
    auto session = VIRO().createSession();
    EXPECT_EQ(bearerOf(session), bearer);
    EXPECT_EQ(protectedStatus(session), 200);

    // Expired 3 seconds ago: still used as it is.
    Clock::freeze(*first->accessTokenExpirationDate() + Seconds(3));
    EXPECT_EQ(bearerOf(VIRO().createSession()), bearer);
    EXPECT_EQ(provider().refreshRequests(), before);

    // Expired 10 seconds ago: one refresh, and the new token is carried.
    Clock::freeze(*first->accessTokenExpirationDate() + Seconds(10));
    // The refresh has to finish inside createSession(), since the session it returns must already
    // carry the new token.
    session = VIRO().createSession();
    EXPECT_EQ(provider().refreshRequests(), before + 1);
    const auto renewed = viro::Controller::shared().token();
    ASSERT_NE(renewed, first);
    EXPECT_EQ(bearerOf(session), "Bearer " + *renewed->accessToken());
    EXPECT_EQ(protectedStatus(session), 200);
    EXPECT_EQ(VIRO().getState(), kLoggedIn);
    // A successful refresh is silent: the state stays logged in and the delegate hears nothing.
    EXPECT_TRUE(delegate().calls().empty());

    // The Tavrel client gets a session of the same kind.
    Clock::thaw();
    // The expected bearer is still the renewed one, so a needless second refresh at this point
    // would show.
    auto tavrel = VIRO().tavrelAPI();
    ASSERT_TRUE(tavrel.has_value());
    EXPECT_EQ(bearerOf(tavrel->session()), "Bearer " + *renewed->accessToken());
}

TEST_F(AuthenticatedSession, WithoutATokenThereIsNoAuthenticatedSession) {
    initialize();
    // The controller is shared, so a token it may still hold is removed explicitly.
    viro::Controller::shared().setToken(nullptr);
    try {
        VIRO().createSession();
        FAIL() << "createSession() made a session without a token";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), 1);
        EXPECT_EQ(e.underlyingErrorKey(), "1F6487D6DBA6");
        EXPECT_EQ(e.localizedDescription(), "Session could not be established. There is no token available.");
    }
    // Unlike createSession(), session() does not throw here but gives a session without the
    // header. The 401 shows that its request did reach the provider.
    auto plain = VIRO().session();
    EXPECT_FALSE(bearerOf(plain).has_value());
    EXPECT_EQ(protectedStatus(plain), 401);
    EXPECT_FALSE(VIRO().tavrelAPI().has_value());
}

TEST_F(AuthenticatedSession, FailedRefreshIsThrownAndSessionFallsBackToAPlainOne) {
    signIn();
    const auto signedIn = viro::Controller::shared().token();
    // Only the refresh token is replaced by one the provider does not know; access token and dates
    // stay real. The refresh therefore fails because it is refused, not because the token is
    // incomplete.
    viro::Controller::shared().setToken(std::make_shared<const Token>(
        "Bearer", *signedIn->accessToken(), "unknown-refresh-token", 3600, "", 60,
        *signedIn->accessTokenExpirationDate(), *signedIn->refreshTokenExpirationDate()));
    Clock::freeze(*signedIn->accessTokenExpirationDate() + Seconds(10));
    try {
        VIRO().createSession();
        FAIL() << "a refused refresh gave a session";
    } catch (const Error& e) {
        EXPECT_EQ(e.underlyingErrorKey(), "5FE2F54019DE");
    }
    // The fallback carries no header at all, rather than the expired access token, and the Tavrel
    // client is not built on it.
    EXPECT_FALSE(bearerOf(VIRO().session()).has_value());
    EXPECT_FALSE(VIRO().tavrelAPI().has_value());
}

// Rotation on, and tokens that hold "+" and "/".
class RotatingProvider : public AuthenticatedSession {
protected:
    // Hides the inherited set-up, so this suite runs against a provider started with its own
    // options.
    static void SetUpTestSuite() {
        viro::test::ProviderOptions options;
        options.rotateRefreshTokens = true;
        options.tokensWithPlusAndSlash = true;
        startProvider(options);
    }
    // The override is undone here and not at the end of a test, because a failed ASSERT leaves the
    // test early and would let it leak into the next one.
    void TearDown() override {
        platform::overrideReachability(std::nullopt);
        AuthenticatedSession::TearDown();
    }
};

TEST_F(RotatingProvider, CallersNeedingARefreshAtOnceShareOne) {
    signIn();
    const auto first = viro::Controller::shared().token();
    const auto before = provider().refreshRequests();
    Clock::freeze(*first->accessTokenExpirationDate() + Seconds(10));

    constexpr int kCallers = 8;
    // Sized before the threads start, so each one writes only its own slot and nothing
    // reallocates. That, with the joins before the first read, makes a lock unnecessary.
    std::vector<std::optional<std::string>> bearers(kCallers);
    std::vector<std::string> failures(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        // The index is captured by value, because the loop changes it while the threads run.
        callers.emplace_back([&, i] {
            // An exception leaving a thread's function would end the whole process, so the error
            // is kept as text and checked after the join.
            try {
                bearers[i] = bearerOf(VIRO().createSession());
            } catch (const Error& e) {
                failures[i] = e.localizedDescription();
            }
        });
    }
    for (auto& caller : callers) caller.join();

    // Eight callers, yet the count grows by 1 and not by 8; all of them must then carry the one
    // renewed token.
    EXPECT_EQ(provider().refreshRequests(), before + 1);
    const auto renewed = viro::Controller::shared().token();
    // Guards the dereferences in the loop below. A caller that got no header leaves an empty slot,
    // which compares unequal to the expected string.
    ASSERT_TRUE(renewed && renewed->accessToken());
    ASSERT_NE(renewed, first);
    for (int i = 0; i < kCallers; ++i) {
        EXPECT_EQ(failures[i], "") << "caller " << i;
        EXPECT_EQ(bearers[i], "Bearer " + *renewed->accessToken()) << "caller " << i;
    }
    EXPECT_EQ(VIRO().getState(), kLoggedIn);
    EXPECT_TRUE(delegate().calls().empty());
}

TEST_F(RotatingProvider, TokensWithPlusAndSlashSurviveRefreshAndRevocation) {
    signIn();
    const auto first = viro::Controller::shared().token();
    // Without both characters in the token the test would pass without proving anything about
    // encoding, so their presence is asserted first.
    ASSERT_NE(first->refreshToken()->find_first_of("+"), std::string::npos);
    ASSERT_NE(first->refreshToken()->find_first_of("/"), std::string::npos);

    // Unencoded, the "+" would reach the provider as a space and the
    // refresh token would be unknown there.
    viro::Controller::shared().refreshAccessToken();
    const auto renewed = viro::Controller::shared().token();
    ASSERT_NE(renewed, first);
    EXPECT_NE(renewed->refreshToken(), first->refreshToken());  // rotated
    EXPECT_EQ(protectedStatus(VIRO().createSession()), 200);

    // Logout sends its revocations only while the network counts as reachable, so that is forced
    // here.
    platform::overrideReachability(true);
    const auto before = provider().revocations().size();
    VIRO().requestLogout();
    auto revocations = provider().revocations();
    // Fatal on purpose: the next lines index the two new entries. Their order is part of the
    // expectation, access token first and refresh token second, and both must be the renewed ones.
    ASSERT_EQ(revocations.size(), before + 2);
    EXPECT_EQ(revocations[before].sha256, sha256Hex(*renewed->accessToken()));
    EXPECT_EQ(revocations[before + 1].sha256, sha256Hex(*renewed->refreshToken()));
}

}  // namespace
