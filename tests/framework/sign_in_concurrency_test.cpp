// The controller's properties under threads: a redirect delivered from
// several threads at once, while other threads read the state, the token and
// the waiting flag. Runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <viro/viro_api.hpp>

#include "framework/token.hpp"
#include "sign_in_fixture.hpp"
#include "framework/controller.hpp"

namespace {

using namespace viro;

// Both tests leave the fixture's delivery switched off, so a redirect reaches the controller only
// when a test thread passes it on. The first races four deliveries of one redirect against a
// reader; the second races four login requests and delivers nothing, so the sign-in stays open for
// its checks.
class SignInConcurrency : public viro::test::SignInFixture {};

TEST_F(SignInConcurrency, RedirectDeliveredFromSeveralThreadsIsExchangedOnce) {
    initialize();
    std::string redirect = redirectOfNewLogin();
    ASSERT_FALSE(redirect.empty());

    constexpr int kDeliverers = 4;
    std::atomic<int> accepted{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kDeliverers; ++i)
        threads.emplace_back([&] { accepted += VIRO().handleURL(redirect) ? 1 : 0; });
    std::thread reader([&] {
        for (int i = 0; i < 10000 && !done; ++i) {
            (void)VIRO().getState();
            (void)viro::Controller::shared().token();
            (void)viro::Controller::shared().waitingForAccessToken();
        }
    });
    // Joining the deliverers before setting done lets the reader overlap them up to its cap of
    // 10000 rounds.
    for (auto& t : threads) t.join();
    done = true;
    reader.join();

    EXPECT_EQ(accepted.load(), 1);
    // Read without waitFor(): the login must already be reported once the last handleURL() has
    // returned.
    auto calls = delegate().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].state, VIROState({VIROState::initialized, VIROState::loggedIn}));
    EXPECT_FALSE(calls[0].error);
    EXPECT_NE(viro::Controller::shared().token(), nullptr);
}

TEST_F(SignInConcurrency, LoginsStartedFromSeveralThreadsLeaveOneConsistentAttempt) {
    initialize();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([] { VIRO().requestLogin(); });
    for (auto& t : threads) t.join();
    // Every attempt's redirect reaches the test; only the latest state passes.
    std::string last;
    // Hand-overs may still be arriving after the joins, so this polls up to 200 times 50 ms, about
    // 10 seconds.
    for (int i = 0; i < 200 && app().handedOver().size() < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(app().handedOver().size(), 4u) << standInFailures();
    // With no redirect delivered, an attempt must still be pending.
    EXPECT_TRUE(viro::Controller::shared().oAuthState().has_value());
    EXPECT_EQ(viro::Controller::shared().waitingForAccessToken(), true);
}

}  // namespace
