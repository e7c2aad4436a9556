// The controller without a provider: life cycle, the login decision, the URL
// handed to the sign-in app, the in-app browser mode on a small window model,
// and the redirect checks that need no code exchange.
#include <gtest/gtest.h>

#include "support/library_output.hpp"

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <viro/in_app_browser.hpp>
#include <viro/memory_store.hpp>
#include <viro/secure_store_backend.hpp>
#include <viro/settings.hpp>
#include <viro/url_handler.hpp>
#include <viro/viro_api.hpp>

#include "framework/helper/state_handler.hpp"
#include "framework/instant.hpp"
#include "framework/recording_delegate.hpp"
#include "framework/viro_configuration.hpp"
#include "platform/queue.hpp"
#include "framework/controller.hpp"

namespace {

using namespace viro;

// There is one controller: a host can neither make nor copy another.
static_assert(!std::is_default_constructible_v<VIROapi>);
static_assert(!std::is_copy_constructible_v<VIROapi> && !std::is_copy_assignable_v<VIROapi>);

const VIROState kInitialized{VIROState::initialized};
const VIROState kLoggedIn{VIROState::initialized, VIROState::loggedIn};
const VIROState kLoggedOut{VIROState::initialized, VIROState::loggedOut};

// Records what the library asks the desktop to open, and on which queue.
class RecordingOpener : public URLHandler {
public:
    void open(const std::string& url) override {
        std::lock_guard lock(mutex_);
        opened_.push_back(url);
        onMainQueue_.push_back(platform::mainQueue().isCurrent());
        changed_.notify_all();
    }
    bool canOpen(const std::string& url) override {
        std::lock_guard lock(mutex_);
        asked_.push_back(url);
        // The desktop always has a browser; the sign-in app only when installed.
        return url.starts_with("https://") || installed_;
    }
    void setInstalled(bool installed) {
        std::lock_guard lock(mutex_);
        installed_ = installed;
    }
    std::vector<std::string> waitForOpen(std::size_t count = 1) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return opened_.size() >= count; });
        return opened_;
    }
    std::vector<bool> onMainQueue() {
        std::lock_guard lock(mutex_);
        return onMainQueue_;
    }
    std::vector<std::string> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> opened_, asked_;
    std::vector<bool> onMainQueue_;
    bool installed_ = false;
};

// Waits until the main queue has run everything posted so far.
void drainMainQueue() { platform::mainQueue().sync([] {}); }

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings::set(Setting::LoginHost, "login.example.test");
        settings::set(Setting::BrowserLoginHost, "browser.example.test");
        settings::set(Setting::AppDisplayName, "Viro Test App");
        secure_store::setBackend(std::make_shared<MemoryStore>());
        opener_ = std::make_shared<RecordingOpener>();
        url_handling::setHandler(opener_);
        delegate_ = std::make_shared<test::RecordingDelegate>();
        VIRO().setAuthDelegate(delegate_);
    }
    void TearDown() override {
        VIRO().setAuthDelegate(nullptr);
        url_handling::setHandler(nullptr);
        in_app_browser::setWindowSystem(nullptr);
        in_app_browser::setEnabled(false);
        for (auto key : {Setting::LoginHost, Setting::BrowserLoginHost, Setting::AppDisplayName}) settings::reset(key);
    }

    VIROState initialize(bool sandbox = false) {
        return VIRO().initialize("client", "secret", "openid profile", "org.example.app://signin", sandbox);
    }

    std::shared_ptr<RecordingOpener> opener_;
    std::shared_ptr<test::RecordingDelegate> delegate_;
};

TEST_F(ControllerTest, BeforeInitializeLoginOnlyReportsUninitialized) {
    EXPECT_EQ(VIRO().getState(), VIROState::uninitialized);
    VIRO().requestLogin();
    auto calls = delegate_->waitFor(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].state, VIROState::uninitialized);
    EXPECT_FALSE(calls[0].error);
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());  // from the background queue
    drainMainQueue();
    EXPECT_TRUE(opener_->waitForOpen(0).empty());
    EXPECT_FALSE(viro::Controller::shared().waitingForAccessToken().has_value());
    EXPECT_FALSE(viro::Controller::shared().oAuthState().has_value());
}

TEST_F(ControllerTest, InitializeTurnsAStoredLogoutIntoInitializedAndStoresIt) {
    viro::Controller::shared().setCurrentState(kLoggedOut);
    EXPECT_EQ(initialize(), kInitialized);
    EXPECT_EQ(StateHandler::loadCurrentState(), kInitialized);
    EXPECT_EQ(viro::Controller::shared().waitingForAccessToken(), false);
}

TEST_F(ControllerTest, InitializeKeepsTheRegistrationEncodedForAQuery) {
    initialize(/*sandbox=*/true);
    auto& configuration = Configuration();
    EXPECT_EQ(configuration.clientID(), "client");
    EXPECT_EQ(configuration.scope(), "openid%20profile");
    EXPECT_EQ(configuration.redirectURI(), "org.example.app://signin");
    EXPECT_FALSE(configuration.isProduction());
    viro::Controller::shared().setEndpoint(false);
    EXPECT_TRUE(configuration.isProduction());
}

TEST_F(ControllerTest, VersionIsTheLibrarysOwn) { EXPECT_EQ(VIRO().versionString(), "1.0.0"); }

TEST_F(ControllerTest, SignInAppAvailabilityIsAskedForItsScheme) {
    EXPECT_FALSE(VIRO().isLorimoAvailable());
    opener_->setInstalled(true);
    EXPECT_TRUE(VIRO().isLorimoAvailable());
    EXPECT_EQ(opener_->asked(), (std::vector<std::string>{"ORVEKLorimo://", "ORVEKLorimo://"}));
}

TEST_F(ControllerTest, SignedInUserGetsTheStateInsteadOfALogin) {
    initialize();
    viro::Controller::shared().setCurrentState(kLoggedIn);
    VIRO().requestLogin();
    auto calls = delegate_->waitFor(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].state, kLoggedIn);
    drainMainQueue();
    EXPECT_TRUE(opener_->waitForOpen(0).empty());
}

TEST_F(ControllerTest, ProductionLoginHandsTheRequestToTheSignInAppOnTheMainQueue) {
    opener_->setInstalled(true);
    initialize();
    const Instant before = Clock::now();
    VIRO().requestLogin();
    auto opened = opener_->waitForOpen();
    ASSERT_EQ(opened.size(), 1u);
    const std::string& url = opened[0];
    const std::string prefix = "ORVEKLorimo://authorize?state=";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    std::string state = url.substr(prefix.size(), 128);
    EXPECT_EQ(url.substr(prefix.size() + 128, 36), "&response_type=code%20id_token&scope");
    EXPECT_NE(url.find("&scope=openid%20profile&redirect_uri=org.example.app://signin&client_id=client&"),
              std::string::npos);
    EXPECT_TRUE(url.ends_with("&displayname=Viro%20Test%20App&isOrvek=true")) << url;
    EXPECT_EQ(opener_->onMainQueue(), std::vector<bool>{true});
    EXPECT_EQ(viro::Controller::shared().oAuthState(), state);
    EXPECT_EQ(viro::Controller::shared().waitingForAccessToken(), true);
    EXPECT_EQ(VIRO().getState(), kInitialized);
    EXPECT_TRUE(delegate_->calls().empty());
    (void)before;
}

TEST_F(ControllerTest, SandboxLoginOpensTheHttpsRequest) {
    initialize(/*sandbox=*/true);
    VIRO().requestLogin();
    auto opened = opener_->waitForOpen();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].rfind("https://login.example.test/openidsandbox/authorize?state=", 0), 0u) << opened[0];
    EXPECT_TRUE(opened[0].ends_with("&displayname=Viro%20Test%20App&isOrvek=true"));
}

TEST_F(ControllerTest, ProductionLoginWithoutTheSignInAppOpensTheHttpsRequest) {
    initialize();
    VIRO().requestLogin();
    auto opened = opener_->waitForOpen();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].rfind("https://login.example.test/openid/authorize?state=", 0), 0u) << opened[0];
    EXPECT_TRUE(opened[0].ends_with("&displayname=Viro%20Test%20App&isOrvek=true"));
    EXPECT_EQ(viro::Controller::shared().waitingForAccessToken(), true);
    EXPECT_TRUE(delegate_->calls().empty());
}

TEST_F(ControllerTest, ParametersComeFromQueryOrMovedFragment) {
    struct Case {
        const char* url;
        ParamMap expected;
    } cases[] = {
        {"app://cb#code=c1&state=s", {{"code", "c1"}, {"state", "s"}}},
        {"app://cb#error=access_denied&state=s&iss=https%3A%2F%2Fx", {{"error", "access_denied"}, {"state", "s"}, {"iss", "https://x"}}},
        {"app://cb?error", {{"error", std::nullopt}}},
        {"app://cb#state=s&code=c", {}},  // a fragment not starting with code or error stays a fragment
        {"app://cb", {}},
        {"app://cb?x=1#code=2", {{"x", "1?code=2"}}},
        {"not a url?state=s", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(viro::Controller::shared().getParams(c.url), c.expected) << c.url;
}

TEST_F(ControllerTest, RedirectWithoutStateFailsTheCheckAndChangesNothing) {
    initialize();
    EXPECT_FALSE(VIRO().handleURL("org.example.app://signin/deeplink?item=3"));
    auto calls = delegate_->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].state, kInitialized);
    EXPECT_EQ(StateHandler::loadCurrentState(), kInitialized);
    ASSERT_TRUE(calls[0].error);
    EXPECT_EQ(calls[0].error->underlyingErrorKey(), "6F6E0CB51F0B");
    EXPECT_EQ(calls[0].error->localizedFailureReason(), "The OAuth state does not match or has timed out.");
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
}

TEST_F(ControllerTest, MatchingStateOnAnotherUrlIsNeitherAnAnswerNorAnError) {
    initialize();
    viro::Controller::shared().saveStateTemporary("https://x/?state=S");
    viro::Controller::shared().setWaitingForAccessToken(true);
    viro::test::LibraryOutput output;
    EXPECT_FALSE(VIRO().handleURL("org.other.app://x?state=S"));
    output.take();
    EXPECT_TRUE(delegate_->calls().empty());
    EXPECT_EQ(viro::Controller::shared().waitingForAccessToken(), true);
    EXPECT_EQ(VIRO().getState(), kInitialized);
}

// A window model as a host's toolkit adapter would provide it.
struct FakeViewController : BrowserViewController {
    explicit FakeViewController(std::string n) : name(std::move(n)) {}
    std::shared_ptr<ViewController> presentedViewController() const override { return presented; }
    void present(std::shared_ptr<ViewController> c, bool animated, std::function<void()>) override {
        presented = std::move(c);
        presentedAnimated = animated;
    }
    void dismiss(bool animated, std::function<void()>) override {
        dismissed = true;
        dismissedAnimated = animated;
        dismissedOnMainQueue = platform::mainQueue().isCurrent();
    }
    void setModalPresentationStyle(ModalPresentationStyle s) override { style = s; }

    std::string name;
    std::shared_ptr<ViewController> presented;
    bool presentedAnimated = false, dismissed = false, dismissedAnimated = false, dismissedOnMainQueue = false;
    ModalPresentationStyle style = ModalPresentationStyle::FullScreen;
};

struct FakeWindow : Window {
    FakeWindow(double l, std::shared_ptr<ViewController> r, std::string d = "<GtkWindow>")
        : level(l), root(std::move(r)), text(std::move(d)) {}
    double windowLevel() const override { return level; }
    std::shared_ptr<ViewController> rootViewController() const override { return root; }
    std::string description() const override { return text; }
    double level;
    std::shared_ptr<ViewController> root;
    std::string text;
};

struct FakeWindowSystem : WindowSystem {
    std::shared_ptr<Window> keyWindow() const override { return key; }
    std::vector<std::shared_ptr<Window>> windows() const override { return all; }
    std::shared_ptr<BrowserViewController> makeBrowser(const std::string& url) override {
        urls.push_back(url);
        browser = std::make_shared<FakeViewController>("browser");
        return browser;
    }
    std::shared_ptr<Window> key;
    std::vector<std::shared_ptr<Window>> all;
    std::vector<std::string> urls;
    std::shared_ptr<FakeViewController> browser;
};

TEST_F(ControllerTest, TopViewControllerFollowsKeyWindowLevelsAndPresentations) {
    auto system = std::make_shared<FakeWindowSystem>();
    in_app_browser::setWindowSystem(system);
    auto a = std::make_shared<FakeViewController>("a"), b = std::make_shared<FakeViewController>("b");
    auto c = std::make_shared<FakeViewController>("c"), d = std::make_shared<FakeViewController>("d");
    auto main = std::make_shared<FakeWindow>(kNormalWindowLevel, a);
    auto other = std::make_shared<FakeWindow>(kNormalWindowLevel, d);
    auto alert = std::make_shared<FakeWindow>(2000.0, nullptr);
    system->all = {other, main, alert};
    system->key = alert;  // above the normal level: the window before the last one is used
    EXPECT_EQ(viro::Controller::shared().getTopViewController(), a);

    a->presented = b;
    b->presented = c;
    EXPECT_EQ(viro::Controller::shared().getTopViewController(), c);  // end of the modal chain

    // No key window: windows from the last, skipping helper windows.
    system->key = nullptr;
    auto helper = std::make_shared<FakeWindow>(kNormalWindowLevel, b, "<UITextEffectsWindow: 0x1>");
    system->all = {other, helper};
    viro::test::LibraryOutput output;
    EXPECT_EQ(viro::Controller::shared().getTopViewController(), d);
    EXPECT_EQ(output.take(), "do not use UITextEffectsWindow\n");

    c->presented = a;  // a chain that loops back is walked a bounded distance
    system->key = main;
    EXPECT_NE(viro::Controller::shared().getTopViewController(), nullptr);
    c->presented = nullptr;

    in_app_browser::setWindowSystem(nullptr);
    EXPECT_EQ(viro::Controller::shared().getTopViewController(), nullptr);
}

TEST_F(ControllerTest, InAppBrowserShowsTheBrowserHostAndIsDismissedByTheAnswer) {
    auto system = std::make_shared<FakeWindowSystem>();
    auto root = std::make_shared<FakeViewController>("root");
    system->key = std::make_shared<FakeWindow>(kNormalWindowLevel, root);
    system->all = {system->key};
    in_app_browser::setWindowSystem(system);
    in_app_browser::setEnabled(true);
    initialize();
    VIRO().requestLogin();
    for (int i = 0; i < 200 && !viro::Controller::shared().safariViewController(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    drainMainQueue();
    ASSERT_EQ(system->urls.size(), 1u);
    EXPECT_EQ(system->urls[0].rfind("https://browser.example.test/openid/authorize?state=", 0), 0u);
    EXPECT_EQ(system->browser->style, ModalPresentationStyle::Popover);
    EXPECT_EQ(root->presented, system->browser);
    EXPECT_TRUE(root->presentedAnimated);
    EXPECT_TRUE(opener_->waitForOpen(0).empty());

    std::string state = *viro::Controller::shared().oAuthState();
    EXPECT_TRUE(VIRO().handleURL("org.example.app://signin#error=access_denied&state=" + state));
    drainMainQueue();
    EXPECT_TRUE(system->browser->dismissed);
    EXPECT_TRUE(system->browser->dismissedAnimated);
    EXPECT_TRUE(system->browser->dismissedOnMainQueue);
}

}  // namespace
