// Ending a login against the local OpenID Connect provider on loopback HTTPS:
// requestLogout() (revocation of the access token, then of the refresh
// token, and forgetting both) against one refreshAccessToken(), measured in
// the same run on the same logins. Each round signs in afresh (untimed),
// refreshes once (timed) and logs out (timed). Prints the medians and their
// ratio (target <= 1.5).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <viro/memory_store.hpp>
#include <viro/secure_store_backend.hpp>
#include <viro/settings.hpp>
#include <viro/url_handler.hpp>
#include <viro/viro_api.hpp>

#include "bench_timing.hpp"
#include "platform/reachability.hpp"
#include "provider/local_provider.hpp"
#include "provider/signin_app_standin.hpp"
#include "provider/standin_url_handler.hpp"
#include "framework/controller.hpp"

namespace {

using namespace viro;
using bench::median;
using bench::milliseconds;
using bench::SteadyClock;

// Turns the delegate's callback into something main() can block on. The mutex guards the last
// reported state, so the callback may come from another thread, and a state that arrives before
// wait() is kept rather than lost.
class Signal : public VIROapiDelegate {
public:
    void viroAuthStateChanged(VIROState state, const std::optional<Error>&) override {
        std::lock_guard lock(mutex_);
        last_ = state;
        cv_.notify_all();
    }
    // Has to run before the request whose outcome is awaited; otherwise wait() would return at
    // once with the previous round's state.
    void reset() {
        std::lock_guard lock(mutex_);
        last_.reset();
    }
    // Returns an empty optional when no callback came within 30 seconds. The predicate also covers
    // spurious wake-ups and a callback that came first.
    std::optional<VIROState> wait() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return last_.has_value(); });
        return last_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<VIROState> last_;
};

}  // namespace

int main() {
    test::LocalProvider provider;
    provider.start();
    provider.applyToSettings();
    secure_store::setBackend(std::make_shared<MemoryStore>());
    platform::overrideReachability(true);

    test::SignInAppStandIn app(provider);
    url_handling::setHandler(std::make_shared<test::StandInURLHandler>(
        app, [](const std::string& redirect) { VIRO().handleURL(redirect); }));
    auto signal = std::make_shared<Signal>();
    VIRO().setAuthDelegate(signal);
    const auto& o = provider.options();

    constexpr int kRounds = 15;
    std::vector<double> refresh, logout;
    for (int round = 0; round < kRounds; ++round) {
        signal->reset();
        VIRO().initialize(o.clientId, o.clientSecret, "openid offline_access", o.redirectUri, false);
        VIRO().requestLogin();
        auto state = signal->wait();
        // An empty optional (timeout) and a reported state without loggedIn both end the run,
        // since the timings below need a live login.
        if (!state || !state->contains(VIROState::loggedIn)) {
            std::fprintf(stderr, "round %d: the sign-in failed\n", round);
            return 1;
        }

        auto start = SteadyClock::now();
        viro::Controller::shared().refreshAccessToken();
        refresh.push_back(milliseconds(SteadyClock::now() - start));

        signal->reset();
        start = SteadyClock::now();
        VIRO().requestLogout();
        logout.push_back(milliseconds(SteadyClock::now() - start));
        // Checked right after the call with no wait, so the logout must have taken effect by the
        // time requestLogout() returns.
        if (VIRO().getState().contains(VIROState::loggedIn)) {
            std::fprintf(stderr, "round %d: still signed in after the logout\n", round);
            return 1;
        }
    }
    // Two revocations per round, so 15 rounds must give 30. Fewer would mean the timed logouts did
    // less work than the ratio assumes.
    if (provider.revocations().size() != 2u * kRounds) {
        std::fprintf(stderr, "expected %d revocations, the provider saw %zu\n", 2 * kRounds,
                     provider.revocations().size());
        return 1;
    }

    // The ratio divides the two medians rather than taking a median of per-round ratios: 3 ms
    // against 2 ms prints 1.50. Missing the target does not change the exit code.
    const double r = median(refresh), l = median(logout);
    std::printf("refreshAccessToken (one token request)   median %.2f ms over %d rounds\n", r, kRounds);
    std::printf("requestLogout (two revocation requests)  median %.2f ms over %d rounds\n", l, kRounds);
    std::printf("ratio logout / refresh: %.2f (target <= 1.5)\n", l / r);
    return 0;
}
