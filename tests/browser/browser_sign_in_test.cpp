// Signing in on a desktop without the sign-in app, end to end: the library
// opens the HTTPS sign-in page through xdg-open, which starts the desktop's
// browser (here the system Chromium, driven headless by open-in-chromium.mjs
// and named in $BROWSER as a desktop without its own handler would have it).
// The browser loads the local provider's real pages, the user signs in, and
// the provider's redirect reaches the library's loopback listener.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <viro/memory_store.hpp>
#include <viro/secure_store_backend.hpp>
#include <viro/settings.hpp>
#include <viro/url_handler.hpp>
#include <viro/viro_api.hpp>

#include "framework/helper/keychain_access.hpp"
#include "framework/recording_delegate.hpp"
#include "platform/queue.hpp"
#include "provider/local_provider.hpp"

namespace viro::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const VIROState kLoggedIn{VIROState::initialized, VIROState::loggedIn};
const VIROState kLoggedOut{VIROState::initialized, VIROState::loggedOut};

class BrowserSignInTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ProviderOptions options;
        options.redirectUri = "http://127.0.0.1/cb";
        provider_ = new LocalProvider(options);
        provider_->start();
    }
    static void TearDownTestSuite() {
        delete provider_;
        provider_ = nullptr;
    }

    void SetUp() override {
        char pattern[] = "/tmp/viro-browser-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        home_ = pattern;
        fs::create_directories(home_ / "config");
        fs::create_directories(home_ / "data");
        report_ = home_ / "report.jsonl";
        go_ = home_ / "go";
        // A desktop of its own: no display, nothing registered, the browser
        // named in $BROWSER, which is where xdg-open then sends web URLs.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                                 "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
            ::unsetenv(name);
        setEnv("XDG_CONFIG_HOME", home_ / "config");
        setEnv("XDG_DATA_HOME", home_ / "data");
        setEnv("XDG_DATA_DIRS", home_ / "data");
        setEnv("BROWSER", VIRO_BROWSER_DRIVER);
        setEnv("VIRO_CHROMIUM", VIRO_CHROMIUM_PATH);
        setEnv("VIRO_BROWSER_CA", provider_->caFile());
        setEnv("VIRO_BROWSER_REPORT", report_);
        setEnv("VIRO_BROWSER_GO", go_);
        setEnv("VIRO_BROWSER_USER", provider_->options().user);
        setEnv("VIRO_BROWSER_PASSWORD", provider_->options().password);
        setEnv("VIRO_BROWSER_DEADLINE_MS", "25000");
        ::unsetenv("VIRO_BROWSER_ACTION");
        ::unsetenv("VIRO_BROWSER_RELOAD");

        provider_->applyToSettings();
        secure_store::setBackend(std::make_shared<MemoryStore>());
        url_handling::setHandler(nullptr);
        delegate_ = std::make_shared<RecordingDelegate>();
        VIRO().setAuthDelegate(delegate_);
        const auto& o = provider_->options();
        ASSERT_EQ(VIRO().initialize(o.clientId, o.clientSecret, "openid offline_access", o.redirectUri, false),
                  VIROState({VIROState::initialized}));
        tokenRequestsBefore_ = provider_->tokenRequests().size();
    }

    void TearDown() override {
        // The browser ends by itself at its deadline at the latest; wait for
        // it so that no browser outlives its case.
        waitForStep("done|failed|deadline", std::chrono::seconds(30));
        VIRO().cancelLogin();
        VIRO().setAuthDelegate(nullptr);
        platform::mainQueue().sync([] {});
        LocalProvider::resetSettings();
        settings::reset(Setting::LoginTimeoutMs);
        for (const char* name : {"BROWSER", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS"}) ::unsetenv(name);
        fs::remove_all(home_);
    }

    static void setEnv(const char* name, const fs::path& value) { ::setenv(name, value.c_str(), 1); }

    std::vector<Json> steps() const {
        std::vector<Json> all;
        std::ifstream in(report_);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) all.push_back(Json::parse(line, nullptr, false));
        return all;
    }

    // The first reported step whose name is one of `names` ("a|b"), waiting
    // (bounded) for it.
    Json waitForStep(const std::string& names, std::chrono::seconds bound = std::chrono::seconds(25)) const {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& step : steps()) {
                if (!step.is_object() || !step.contains("step")) continue;
                const std::string name = step["step"];
                if (("|" + names + "|").find("|" + name + "|") != std::string::npos) return step;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return Json();
    }

    std::string trail() const {
        std::string all;
        for (const auto& s : steps()) all += s.dump() + "\n";
        return all;
    }

    std::size_t newTokenRequests() const { return provider_->tokenRequests().size() - tokenRequestsBefore_; }

    static inline LocalProvider* provider_ = nullptr;
    std::shared_ptr<RecordingDelegate> delegate_;
    fs::path home_;
    fs::path report_;
    fs::path go_;
    std::size_t tokenRequestsBefore_ = 0;
};

// No sign-in app is installed, so the HTTPS sign-in page opens in the browser;
// the answer comes back through the loopback listener, which the browser
// shows as the closing page, and which is gone for a reload of that page.
TEST_F(BrowserSignInTest, SignsInThroughTheDefaultBrowserAndTheLoopbackRedirect) {
    ASSERT_FALSE(VIRO().isLorimoAvailable());
    setEnv("VIRO_BROWSER_RELOAD", "1");
    VIRO().requestLogin();

    const auto calls = delegate_->waitFor(1, std::chrono::seconds(40));
    ASSERT_EQ(calls.size(), 1u) << trail();
    EXPECT_EQ(calls[0].state, kLoggedIn) << (calls[0].error ? calls[0].error->localizedFailureReason() : "");
    EXPECT_FALSE(calls[0].error);
    EXPECT_TRUE(KeychainAccess::shared().getDataFromKeychain("viroToken")) << "the token is stored";

    const auto opened = waitForStep("opened");
    EXPECT_EQ(opened.value("url", ""), provider_->issuer() + "/openid/authorize") << "the HTTPS request, not the app's";
    const auto answered = waitForStep("answered");
    ASSERT_TRUE(answered.is_object()) << trail();
    EXPECT_TRUE(answered.value("closed", false)) << trail();
    EXPECT_NE(answered.value("text", "").find("You can close this window."), std::string::npos);
    EXPECT_EQ(answered.value("url", "").rfind("http://127.0.0.1:", 0), 0u);

    const auto reloaded = waitForStep("reloaded");
    EXPECT_NE(reloaded.value("outcome", "").find("ERR_CONNECTION_REFUSED"), std::string::npos) << trail();
    EXPECT_EQ(newTokenRequests(), 1u) << "the answer is exchanged once";
    EXPECT_EQ(delegate_->calls().size(), 1u);
}

// The user gives up (cancel) or takes too long (time-out) while the browser
// shows the sign-in page; signing in there afterwards reaches nobody.
TEST_F(BrowserSignInTest, ALoginGivenUpWhileTheBrowserWaitsRefusesItsAnswer) {
    struct Case {
        const char* name;
        bool cancel;
        const char* errorKey;
    };
    const Case cases[] = {{"cancelled", true, "E4B17C2A9F30"}, {"timed out", false, "5A9E03D7C6B1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(report_);
        fs::remove(go_);
        delegate_->clear();
        setEnv("VIRO_BROWSER_ACTION", "wait");
        if (!c.cancel) settings::set(Setting::LoginTimeoutMs, "1500");
        VIRO().requestLogin();
        ASSERT_TRUE(waitForStep("sign-in-page").is_object()) << trail();
        if (c.cancel) {
            EXPECT_TRUE(VIRO().cancelLogin());
        }
        const auto calls = delegate_->waitFor(1, std::chrono::seconds(20));
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].state, kLoggedOut);
        ASSERT_TRUE(calls[0].error);
        EXPECT_EQ(calls[0].error->underlyingErrorKey(), c.errorKey);
        EXPECT_FALSE(VIRO().cancelLogin()) << "nothing waits any more";

        std::ofstream(go_).put('\n');
        const auto answered = waitForStep("answered|failed");
        ASSERT_TRUE(answered.is_object()) << trail();
        EXPECT_FALSE(answered.value("closed", true)) << trail();
        EXPECT_TRUE(answered.value("unreachable", false)) << "the listener is closed: " << trail();
        EXPECT_TRUE(waitForStep("done|failed|deadline", std::chrono::seconds(30)).is_object());
        EXPECT_EQ(newTokenRequests(), 0u);
        EXPECT_EQ(delegate_->calls().size(), 1u);
        EXPECT_EQ(VIRO().currentState(), kLoggedOut);
        settings::reset(Setting::LoginTimeoutMs);
    }
}

// A desktop with neither the sign-in app nor any browser: the delegate hears
// so at once, instead of nothing ever happening.
TEST_F(BrowserSignInTest, NothingToOpenTheSignInIsReportedAtOnce) {
    ::unsetenv("BROWSER");
    ASSERT_FALSE(url_handling::handler()->canOpen("https://example.test/"));
    VIRO().requestLogin();
    const auto calls = delegate_->waitFor(1, std::chrono::seconds(20));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].state, kLoggedOut);
    ASSERT_TRUE(calls[0].error);
    EXPECT_EQ(calls[0].error->underlyingErrorKey(), "C2F86A41E0D5");
    EXPECT_FALSE(VIRO().waitingForAccessToken().value_or(false));
    EXPECT_FALSE(VIRO().cancelLogin());
    EXPECT_TRUE(steps().empty()) << "no browser ran";
    std::ofstream(report_).put('\n');
    std::ofstream(report_) << R"({"step":"done"})" << "\n";
}

}  // namespace
}  // namespace viro::test
