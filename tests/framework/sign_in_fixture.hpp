// The test bed of the sign-in tests: the local provider (one per test
// program), the sign-in app stand-in as the desktop's URL handler, an
// in-memory secure store and a recording delegate on the shared controller.
//
// Redirects the stand-in comes back with are either delivered to
// VIRO().handleURL() on the library's main queue, as a desktop would, or
// handed to the test (redirectOfNewLogin()) so that it can tamper, wait or
// deliver them itself.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <viro/memory_store.hpp>
#include <viro/secure_store_backend.hpp>
#include <viro/settings.hpp>
#include <viro/url_handler.hpp>
#include <viro/viro_api.hpp>

#include "framework/instant.hpp"
#include "framework/recording_delegate.hpp"
#include "platform/queue.hpp"
#include "provider/local_provider.hpp"
#include "provider/signin_app_standin.hpp"
#include "provider/standin_url_handler.hpp"

namespace viro::test {

class SignInFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { startProvider(); }
    // A suite that needs other provider behaviour calls this from its own
    // SetUpTestSuite instead.
    static void startProvider(ProviderOptions options = {}) {
        if (!provider_) {
            provider_ = new LocalProvider(std::move(options));
            provider_->start();
        }
    }
    static void TearDownTestSuite() {
        delete provider_;
        provider_ = nullptr;
    }

    void SetUp() override {
        provider_->applyToSettings();
        settings::set(Setting::AppDisplayName, "Viro Test App");
        secure_store::setBackend(std::make_shared<MemoryStore>());
        app_ = std::make_unique<SignInAppStandIn>(*provider_);
        handler_ = std::make_shared<StandInURLHandler>(*app_, [this](const std::string& r) { onRedirect(r); });
        url_handling::setHandler(handler_);
        delegate_ = std::make_shared<RecordingDelegate>();
        VIRO().setAuthDelegate(delegate_);
    }

    void TearDown() override {
        VIRO().setAuthDelegate(nullptr);
        url_handling::setHandler(nullptr);
        // Sign-ins still running on the main queue use this fixture.
        platform::mainQueue().sync([] {});
        Clock::thaw();
        LocalProvider::resetSettings();
        settings::reset(Setting::AppDisplayName);
    }

    VIROState initialize(bool sandbox = false, std::optional<std::string> secret = std::nullopt) {
        const auto& o = provider_->options();
        return VIRO().initialize(o.clientId, secret.value_or(o.clientSecret), "openid offline_access",
                                 o.redirectUri, sandbox);
    }

    // Initializes and signs the test user in through the stand-in; the
    // delegate's record is cleared afterwards.
    void signIn() {
        delegate_->clear();
        ASSERT_EQ(initialize(), VIROState({VIROState::initialized}));
        deliverToApp(true);
        VIRO().requestLogin();
        auto calls = delegate_->waitFor(1);
        ASSERT_EQ(calls.size(), 1u) << standInFailures();
        ASSERT_EQ(calls[0].state, VIROState({VIROState::initialized, VIROState::loggedIn}));
        ASSERT_EQ(lastHandleURLResult(), true);
        delegate_->clear();
    }

    // true: redirects go to VIRO().handleURL() on the thread the stand-in
    // runs on; false (the default): the test takes them.
    void deliverToApp(bool deliver) {
        std::lock_guard lock(mutex_);
        deliver_ = deliver;
    }

    // Starts a login and returns the redirect the stand-in comes back with,
    // undelivered. Fails the test after 20 seconds without one.
    std::string redirectOfNewLogin() {
        {
            std::lock_guard lock(mutex_);
            redirect_.reset();
        }
        VIRO().requestLogin();
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return redirect_.has_value(); });
        EXPECT_TRUE(redirect_.has_value()) << standInFailures();
        return redirect_.value_or("");
    }

    std::thread::id deliveryThread() const {
        std::lock_guard lock(mutex_);
        return deliveryThread_;
    }
    // What handleURL() returned for the last delivered redirect, waiting
    // (bounded) for the delivery to finish.
    std::optional<bool> lastHandleURLResult() {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return lastResult_.has_value(); });
        return lastResult_;
    }

    std::string standInFailures() const {
        std::string all;
        for (const auto& f : handler_->failures()) all += f + "\n";
        return all;
    }

    LocalProvider& provider() { return *provider_; }
    SignInAppStandIn& app() { return *app_; }
    RecordingDelegate& delegate() { return *delegate_; }
    std::shared_ptr<RecordingDelegate> delegateHandle() const { return delegate_; }

private:
    void onRedirect(const std::string& redirect) {
        bool deliver;
        {
            std::lock_guard lock(mutex_);
            deliver = deliver_;
            deliveryThread_ = std::this_thread::get_id();
            if (!deliver) {
                redirect_ = redirect;
                arrived_.notify_all();
            }
        }
        if (!deliver) return;
        bool result = VIRO().handleURL(redirect);
        std::lock_guard lock(mutex_);
        lastResult_ = result;
        arrived_.notify_all();
    }

    static inline LocalProvider* provider_ = nullptr;
    std::unique_ptr<SignInAppStandIn> app_;
    std::shared_ptr<StandInURLHandler> handler_;
    std::shared_ptr<RecordingDelegate> delegate_;

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    bool deliver_ = false;
    std::optional<std::string> redirect_;
    std::thread::id deliveryThread_;
    std::optional<bool> lastResult_;
};

}  // namespace viro::test
