// Time from requestLogin() to the delegate's signed-in call on a desktop
// without the sign-in app: through the system Chromium (headless, started by
// xdg-open from $BROWSER as the desktop's browser) with the loopback
// redirect, against the same login through the sign-in app stand-in (no
// browser at all) in the same run. Prints min/median/max of each and the
// ratio of the medians; the browser's own start-up is most of the difference.
//
// Needs chromium and `npm ci` in tests/browser (scripts/provider-deps.sh).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <viro/memory_store.hpp>
#include <viro/secure_store_backend.hpp>
#include <viro/settings.hpp>
#include <viro/url_handler.hpp>
#include <viro/viro_api.hpp>

#include "bench_timing.hpp"
#include "provider/local_provider.hpp"
#include "provider/signin_app_standin.hpp"
#include "provider/standin_url_handler.hpp"

namespace {

using namespace viro;
using bench::median;
using bench::milliseconds;
using bench::SteadyClock;
namespace fs = std::filesystem;

constexpr int kRounds = 5;

class Signal : public VIROapiDelegate {
public:
    void viroAuthStateChanged(VIROState state, const std::optional<Error>&) override {
        std::lock_guard lock(mutex_);
        if (state.contains(VIROState::loggedIn)) signedIn_ = true;
        cv_.notify_all();
    }
    void reset() {
        std::lock_guard lock(mutex_);
        signedIn_ = false;
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return signedIn_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool signedIn_ = false;
};

// Signs in once and returns the milliseconds it took, or a negative number.
double signIn(const test::LocalProvider& provider, Signal& signal) {
    const auto& o = provider.options();
    VIRO().initialize(o.clientId, o.clientSecret, "openid offline_access", o.redirectUri, false);
    signal.reset();
    const auto start = SteadyClock::now();
    VIRO().requestLogin();
    const bool ok = signal.wait();
    const double took = milliseconds(SteadyClock::now() - start);
    VIRO().requestLogout();
    return ok ? took : -1;
}

void print(const char* name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%-28s min %8.1f ms  median %8.1f ms  max %8.1f ms\n", name, v.front(), median(v), v.back());
}

}  // namespace

int main() {
    const char* chromium = std::getenv("VIRO_CHROMIUM");
    const fs::path driver = fs::path(VIRO_SOURCE_DIR) / "tests/browser/open-in-chromium.mjs";
    if (!chromium || !fs::exists(driver)) {
        std::fprintf(stderr, "set VIRO_CHROMIUM to the chromium binary (and run scripts/provider-deps.sh)\n");
        return 2;
    }
    test::ProviderOptions loopback;
    loopback.redirectUri = "http://127.0.0.1/cb";
    test::LocalProvider browserProvider(loopback);
    test::LocalProvider standInProvider;
    browserProvider.start();
    standInProvider.start();

    char pattern[] = "/tmp/viro-browser-bench-XXXXXX";
    const fs::path home = ::mkdtemp(pattern);
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"}) ::unsetenv(name);
    fs::create_directories(home / "config");
    fs::create_directories(home / "data");
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (home / "data").c_str(), 1);
    ::setenv("BROWSER", driver.c_str(), 1);
    ::setenv("VIRO_BROWSER_CA", browserProvider.caFile().c_str(), 1);
    ::setenv("VIRO_BROWSER_REPORT", (home / "report.jsonl").c_str(), 1);
    ::setenv("VIRO_BROWSER_GO", (home / "go").c_str(), 1);
    ::setenv("VIRO_BROWSER_USER", loopback.user.c_str(), 1);
    ::setenv("VIRO_BROWSER_PASSWORD", loopback.password.c_str(), 1);
    ::setenv("VIRO_BROWSER_DEADLINE_MS", "25000", 1);

    secure_store::setBackend(std::make_shared<MemoryStore>());
    auto signal = std::make_shared<Signal>();
    VIRO().setAuthDelegate(signal);

    std::vector<double> browser, standIn;
    for (int round = 0; round < kRounds; ++round) {
        browserProvider.applyToSettings();
        url_handling::setHandler(nullptr);  // xdg-open, which starts $BROWSER
        browser.push_back(signIn(browserProvider, *signal));

        standInProvider.applyToSettings();
        test::SignInAppStandIn app(standInProvider);
        url_handling::setHandler(
            std::make_shared<test::StandInURLHandler>(app, [](const std::string& r) { VIRO().handleURL(r); }));
        standIn.push_back(signIn(standInProvider, *signal));
    }
    url_handling::setHandler(nullptr);
    fs::remove_all(home);
    for (double v : browser)
        if (v < 0) return std::fprintf(stderr, "a browser sign-in did not finish\n"), 1;
    for (double v : standIn)
        if (v < 0) return std::fprintf(stderr, "a stand-in sign-in did not finish\n"), 1;
    print("real browser + loopback", browser);
    print("sign-in app stand-in", standIn);
    std::printf("ratio of medians (browser / stand-in): %.1f\n", median(browser) / median(standIn));
    return 0;
}
