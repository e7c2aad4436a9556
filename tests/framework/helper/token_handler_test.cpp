/*
 * Checks how the token handler judges, stores, loads and refreshes the controller's token. The
 * handler reads the token and state from the controller, keeps the token as bytes under viroToken
 * in the keychain, and answers a check through a completion. A check may also refresh the token or
 * log out, and the recording controller notes these as events so that their order can be compared.
 * App events trigger the same work once the handler is started. Time is frozen in each test, which
 * makes expiry exact.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/library_output.hpp"

#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <viro/app_events.hpp>
#include <viro/logger.hpp>

#include "framework/helper/keychain_access.hpp"
#include "framework/helper/token_handler.hpp"
#include "framework/instant.hpp"
#include "framework/viro_error.hpp"
#include "recording_controller.hpp"

namespace {

using nlohmann::json;
using viro::Clock;
using viro::Instant;
using viro::Seconds;
using viro::Token;
using viro::TokenHandler;
using viro::VIROState;

// The half second is exact in a double and keeps the boundary off a whole second, so code that
// drops fractions would show.
const Instant kNow = viro::instantFromSeconds(1'800'000'000.5);
const VIROState kSignedIn{VIROState::initialized, VIROState::loggedIn};
const VIROState kSignedOut{VIROState::initialized, VIROState::loggedOut};

std::shared_ptr<const Token> tokenExpiring(Instant access, Instant refresh, const std::string& accessToken = "at") {
    // Both numeric arguments are 0 whatever the two instants are, so a test that varies the
    // instants shows that validity follows them alone.
    return std::make_shared<const Token>("Bearer", accessToken, "rt", 0, "id", 0, access, refresh);
}

// Gives the next instant a double can express in seconds. Near 1.8 billion that step is 2^-22 s,
// about 0.24 microseconds, so it is the tightest possible "later than now".
Instant justAfter(Instant t) {
    return viro::instantFromSeconds(std::nextafter(viro::secondsSinceEpoch(t), INFINITY));
}

// The handler is one shared object that outlives each test, so TearDown stops it while the scope
// and its controller still exist; members are destroyed only after TearDown. A handler left
// started would react to events posted by later tests.
class TokenHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::freeze(kNow); }
    void TearDown() override {
        Clock::thaw();
        handler.stop();
    }

    std::optional<viro::Bytes> stored() const { return viro::KeychainAccess::shared().getDataFromKeychain("viroToken"); }

    viro::test::ControllerScope scope;
    // Declared after scope because members are initialized in declaration order and this refers
    // into it.
    viro::test::RecordingController& controller = scope.controller;
    TokenHandler& handler = TokenHandler::shared();
};

TEST_F(TokenHandlerTest, ValidityAtTheExactInstantBoundaries) {
    struct Case {
        const char* name;
        std::shared_ptr<const Token> token;
        bool access, refresh;
    };
    // A token is valid only while its expiry lies strictly after now: equal to now already counts
    // as expired. The two answers are independent, so a valid access token may go with an expired
    // refresh token and the reverse.
    const Case cases[] = {
        {"no token", nullptr, false, false},
        {"both expire now", tokenExpiring(kNow, kNow), false, false},
        {"both a step after now", tokenExpiring(justAfter(kNow), justAfter(kNow)), true, true},
        {"one second ahead / behind", tokenExpiring(kNow + Seconds(1), kNow - Seconds(1)), true, false},
        {"behind / ahead", tokenExpiring(kNow - Seconds(1), kNow + Seconds(1)), false, true},
        // Only the instants count: an empty access token that has not expired is valid.
        {"empty access text", tokenExpiring(kNow + Seconds(1), kNow, ""), true, false},
    };
    for (const auto& c : cases) {
        controller.setToken(c.token);
        EXPECT_EQ(handler.isAccessTokenValid(), c.access) << c.name;
        EXPECT_EQ(handler.isRefreshTokenValid(), c.refresh) << c.name;
    }
}

TEST_F(TokenHandlerTest, AnswerWithoutRefreshLifetimeHasAnInvalidRefreshTokenAtOnce) {
    // Without refresh_token_expires_in the refresh token counts as expired from the start, while
    // the access token has 3600 seconds left on the frozen clock.
    controller.setToken(std::make_shared<const Token>(json{{"access_token", "a"}, {"expires_in", 3600}}));
    EXPECT_TRUE(handler.isAccessTokenValid());
    EXPECT_FALSE(handler.isRefreshTokenValid());
}

TEST_F(TokenHandlerTest, SavedTokenLoadsBackWithItsEightFields) {
    // Six fields come from the JSON, and the two expiry dates are worked out from the lifetimes.
    // The quarter second in 86400.25 must survive saving, since the comparisons below are exact.
    const auto saved = std::make_shared<const Token>(json{{"token_type", "Bearer"},
                                                          {"access_token", "at"},
                                                          {"refresh_token", "rt"},
                                                          {"id_token", "it"},
                                                          {"expires_in", 3600},
                                                          {"refresh_token_expires_in", 86400.25}});
    controller.setToken(saved);
    handler.saveToken();
    // Clears the memory copy, so whatever is found after loadToken can only come from the
    // keychain.
    controller.setToken(nullptr);
    handler.loadToken();
    const auto loaded = controller.token();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->tokenType(), saved->tokenType());
    EXPECT_EQ(loaded->accessToken(), saved->accessToken());
    EXPECT_EQ(loaded->refreshToken(), saved->refreshToken());
    EXPECT_EQ(loaded->idToken(), saved->idToken());
    EXPECT_EQ(loaded->accessTokenExpiresIn(), saved->accessTokenExpiresIn());
    EXPECT_EQ(loaded->refreshTokenExpiresIn(), saved->refreshTokenExpiresIn());
    EXPECT_EQ(loaded->accessTokenExpirationDate(), saved->accessTokenExpirationDate());
    EXPECT_EQ(loaded->refreshTokenExpirationDate(), saved->refreshTokenExpirationDate());
    EXPECT_FALSE(loaded->error());
}

TEST_F(TokenHandlerTest, SavingWithoutATokenKeepsTheStoredArchive) {
    controller.setToken(tokenExpiring(kNow, kNow));
    handler.saveToken();
    const auto before = stored();
    ASSERT_TRUE(before);
    // With no token, saveToken must leave the entry as it is. It neither deletes the older archive
    // nor writes an empty one, which the byte comparison at the end confirms.
    controller.setToken(nullptr);
    viro::Logger::setTraceEnabled(true);
    viro::test::LibraryOutput output;
    handler.saveToken();
    const auto out = output.take();
    viro::Logger::setTraceEnabled(false);
    EXPECT_THAT(out, testing::EndsWith("\nIt looks like token is NIL\n"));
    EXPECT_EQ(stored(), before);
}

TEST_F(TokenHandlerTest, LoadingNothingOrDamagedBytesLeavesNoToken) {
    // Setting a token does not store it, so the keychain is still empty here. The token is set so
    // that the test can see loadToken replace it with none when nothing is found.
    controller.setToken(tokenExpiring(kNow, kNow));
    viro::Logger::setTraceEnabled(true);
    viro::test::LibraryOutput output;
    handler.loadToken();
    const auto out = output.take();
    viro::Logger::setTraceEnabled(false);
    EXPECT_FALSE(controller.token());
    EXPECT_THAT(out, testing::EndsWith("\nIt looks like there is no token in keychain\n"));

    controller.setToken(tokenExpiring(kNow, kNow));
    // These four bytes are how an archive begins, but the data ends inside the header, so it must
    // be refused and the token in memory dropped as well.
    viro::KeychainAccess::shared().writeDataToKeychain("viroToken", viro::Bytes{'V', 'I', 'R', 'O'});
    handler.loadToken();
    EXPECT_FALSE(controller.token());
}

// One situation for checkToken with what must follow from it. An offset of 0 means expiring
// exactly now, which counts as expired. expectedEvents is in order, so it also fixes whether the
// completion runs before or after a refresh or logout.
struct CheckRow {
    const char* name;
    VIROState state;
    double accessIn, refreshIn;  // seconds from now until each expiry
    bool refreshFails;
    bool expectedFlag;
    bool expectError;
    std::vector<std::string> expectedEvents;
    const char* expectedMessage;  // nullptr: no message
};

TEST_F(TokenHandlerTest, CheckTokenDecidesByTheFirstRowThatHolds) {
    // The rows follow the order of the decision: state first, then access token, then refresh
    // token. The first row has two valid tokens and is still refused for its state. A refresh
    // comes before the completion, while a logout comes after it.
    const CheckRow rows[] = {
        {"not signed in", kSignedOut, 60, 60, false, false, false, {"completion"}, "You're not logged in."},
        {"access token valid", kSignedIn, 60, -60, false, true, false, {"completion"}, nullptr},
        {"only refresh token valid", kSignedIn, 0, 60, false, true, false, {"refresh", "completion"},
         "Refresh Token is still valid"},
        {"refresh throws", kSignedIn, 0, 60, true, false, true, {"refresh", "completion"},
         "Refresh Token is still valid"},
        {"both expired", kSignedIn, 0, 0, false, false, false, {"completion", "logout"},
         "Refresh Token is expired. We will call VIRO.requestLogout()"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A scope for each row starts with no events and no refresh failure left from the row
        // before.
        viro::test::ControllerScope rowScope;
        auto& c = rowScope.controller;
        c.setCurrentState(row.state);
        c.setToken(tokenExpiring(kNow + Seconds(row.accessIn), kNow + Seconds(row.refreshIn)));
        c.refreshedToken = tokenExpiring(kNow + Seconds(3600), kNow + Seconds(7200), "new");
        if (row.refreshFails) c.refreshFailure = viro::VIROError::refreshTokenError();

        int calls = 0;
        std::optional<bool> flag;
        std::optional<viro::Error> error;
        viro::Logger::setTraceEnabled(true);
        viro::test::LibraryOutput output;
        handler.checkToken([&](bool signedIn, std::optional<viro::Error> e) {
            ++calls;
            flag = signedIn;
            error = std::move(e);
            // The completion notes itself in the same list as the controller's refresh and logout,
            // which is what makes their order comparable.
            c.note("completion");
        });
        const auto out = output.take();
        viro::Logger::setTraceEnabled(false);

        // Read without waiting, so the completion must have run before checkToken returns.
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(flag, row.expectedFlag);
        EXPECT_EQ(c.events(), row.expectedEvents);
        if (row.expectError) {
            ASSERT_TRUE(error);
            EXPECT_EQ(*error, viro::VIROError::refreshTokenError());
        } else {
            EXPECT_FALSE(error);
        }
        EXPECT_THAT(out, testing::HasSubstr("viro::TokenHandler --> checkToken(completion:)\n"
                                            "UUID: \t\t 4E5227C6-FAC8-4641-8E29-B51CCBD233B1\n"));
        // Each row is searched for all three messages, so a message that shows up in the wrong
        // case fails too. The added line break makes sure the message is not followed by further
        // text.
        for (const char* m : {"You're not logged in.", "Refresh Token is still valid",
                              "Refresh Token is expired. We will call VIRO.requestLogout()"}) {
            const bool expected = row.expectedMessage && std::string(m) == row.expectedMessage;
            EXPECT_EQ(out.find(std::string(m) + "\n") != std::string::npos, expected) << m;
        }
    }
}

TEST_F(TokenHandlerTest, SuccessfulRefreshLeavesTheNewTokenAndBothExpiredLogsOut) {
    controller.setCurrentState(kSignedIn);
    controller.setToken(tokenExpiring(kNow, kNow + Seconds(60)));
    controller.refreshedToken = tokenExpiring(kNow + Seconds(3600), kNow + Seconds(7200), "new");
    // A null completion is allowed; the refresh must happen all the same.
    handler.checkToken(nullptr);
    EXPECT_EQ(controller.token()->accessToken(), "new");

    // Both tokens now expire at the frozen instant, so the check ends in a logout. That drops the
    // token and stores the signed-out state as 6.
    controller.setToken(tokenExpiring(kNow, kNow));
    handler.checkToken(nullptr);
    EXPECT_FALSE(controller.token());
    EXPECT_EQ(controller.currentState(), kSignedOut);
    EXPECT_EQ(viro::KeychainAccess::shared().getStringFromKeychain("viroCurrentState"), "6");
}

// Waits up to five seconds for the condition.
template <typename F>
bool eventually(F&& condition) {
    // 500 rounds of 10 ms make the five seconds, and the condition is tried once more after the
    // last sleep.
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

TEST_F(TokenHandlerTest, BecameActiveReloadsTheStoredStateAndChecks) {
    controller.setCurrentState(kSignedIn);
    controller.setToken(tokenExpiring(kNow, kNow));
    // The in-memory state differs from the stored one: the check must use the stored one.
    viro::KeychainAccess::shared().writeStringToKeychain("viroCurrentState", "5");
    handler.start();
    viro::postAppEvent(viro::AppEvent::BecameActive);
    // Events and state are read only once a logout has finished, so the assertions cannot run
    // ahead of work still going on after the post.
    ASSERT_TRUE(eventually([&] { return controller.finishedLogouts.load() == 1; }));
    EXPECT_EQ(controller.events(), std::vector<std::string>{"logout"});
    EXPECT_EQ(controller.currentState(), kSignedOut);
}

TEST_F(TokenHandlerTest, EnteredBackgroundSavesOnlyWhileStarted) {
    controller.setToken(tokenExpiring(kNow, kNow));
    viro::postAppEvent(viro::AppEvent::EnteredBackground);
    // Nothing waits here or below: a save has to be complete when postAppEvent returns.
    EXPECT_FALSE(stored()) << "saved before start()";
    handler.start();
    handler.start();  // a repeated start registers once
    viro::postAppEvent(viro::AppEvent::EnteredBackground);
    EXPECT_TRUE(stored());
    // Empties the entry, since the archive saved just before would otherwise hide whether stop()
    // took effect.
    viro::KeychainAccess::shared().deleteFromSharedKeychain("viroToken");
    handler.stop();
    viro::postAppEvent(viro::AppEvent::EnteredBackground);
    EXPECT_FALSE(stored()) << "saved after stop()";
}

TEST_F(TokenHandlerTest, OverlappingChecksEachCallTheirOwnCompletionOnce) {
    controller.setCurrentState(kSignedIn);
    // Both tokens are valid, so no check refreshes or logs out and the threads differ only in
    // their completions.
    controller.setToken(tokenExpiring(kNow + Seconds(60), kNow + Seconds(60)));
    constexpr int kThreads = 8;
    // One counter per thread: a completion handed to the wrong check would leave one counter at 0
    // and another at 2, which a single total would hide.
    std::atomic<int> calls[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { handler.checkToken([&, i](bool, std::optional<viro::Error>) { ++calls[i]; }); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(calls[i].load(), 1) << i;
}

}  // namespace
