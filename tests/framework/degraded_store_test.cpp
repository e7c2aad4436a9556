// A stored login while the secure store is locked, refuses a read or does not
// answer at start-up: nothing is logged out, deleted or overwritten because of
// it, the host hears why, and the login comes back once the store answers.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <mutex>
#include <string>

#include <viro/app_events.hpp>
#include <viro/executor.hpp>
#include <viro/memory_store.hpp>
#include <viro/settings.hpp>
#include <viro/viro_api.hpp>

#include "framework/helper/keychain_access.hpp"
#include "framework/viro_configuration.hpp"
#include "framework/helper/token_handler.hpp"
#include "framework/instant.hpp"
#include "framework/recording_delegate.hpp"
#include "framework/token.hpp"
#include "counting_executor.hpp"
#include "platform/reachability.hpp"
#include "sign_in_fixture.hpp"
#include "support/faulty_store.hpp"
#include "framework/controller.hpp"

namespace {

using namespace viro;
using namespace std::chrono_literals;

const VIROState kInitialized{VIROState::initialized};
const VIROState kLoggedIn{VIROState::initialized, VIROState::loggedIn};

std::optional<std::string> storedState() { return KeychainAccess::shared().getStringFromKeychain("viroCurrentState"); }

bool tokenStored() { return KeychainAccess::shared().getDataFromKeychain(TokenHandler::kViroToken).has_value(); }

// Refuses the next read of one key, as a store may refuse a single call.
class RefusingOneRead : public SecureStoreBackend {
public:
    explicit RefusingOneRead(std::string account) : account_(std::move(account)) {}
    std::optional<Bytes> read(const ItemName& name) override {
        {
            std::lock_guard lock(mutex_);
            if (refuse_ && name.account == account_) {
                refuse_ = false;
                throw SecureStoreError(SecureStoreStatus::Unavailable, "refused once");
            }
        }
        return items_.read(name);
    }
    void write(const ItemName& name, std::span<const std::uint8_t> value, Accessibility access) override {
        items_.write(name, value, access);
    }
    void remove(const ItemName& name) override { items_.remove(name); }

private:
    MemoryStore items_;
    std::mutex mutex_;
    std::string account_;
    bool refuse_ = true;
};

class DegradedStore : public ::testing::Test {
protected:
    void SetUp() override {
        delegate_ = std::make_shared<test::RecordingDelegate>();
        VIRO().setAuthDelegate(delegate_);
    }
    void TearDown() override {
        VIRO().setAuthDelegate(nullptr);
        secure_store::setBackend(nullptr);
    }

    // What an earlier run of the app left: a login whose access token is
    // good for another hour, so no check needs the network.
    void storeLogin(std::shared_ptr<SecureStoreBackend> backend) {
        secure_store::setBackend(std::move(backend));
        // An earlier run of this app (client "client") kept it under its id.
        Configuration().setClientID("client");
        const auto now = Clock::now();
        Token token("Bearer", "stored-access", "stored-refresh", 86400, "", 3600, now + Seconds(3600),
                    now + Seconds(86400));
        ASSERT_TRUE(KeychainAccess::shared().writeDataToKeychain(TokenHandler::kViroToken, token.archivedData()));
        ASSERT_TRUE(KeychainAccess::shared().writeStringToKeychain("viroCurrentState", "5"));
    }

    VIROState initialize() {
        return VIRO().initialize("client", "secret", "openid", "org.orvek.virodemo://signin", false);
    }


    void expectStoreError(const test::DelegateCall& call, std::int64_t code) {
        EXPECT_EQ(call.state, kInitialized);
        ASSERT_TRUE(call.error);
        EXPECT_EQ(call.error->domain(), "Secure store");
        EXPECT_EQ(call.error->code(), code);
        ASSERT_TRUE(call.error->cause());
        EXPECT_EQ(call.error->cause()->kind, ErrorCause::Kind::SecureStore);
    }

    std::shared_ptr<test::RecordingDelegate> delegate_;
};

TEST_F(DegradedStore, LockedAtStartKeepsTheLoginAndRestoresItOnceUnlocked) {
    auto store = std::make_shared<test::FaultyStore>();
    storeLogin(store);
    store->setLocked(true);

    EXPECT_EQ(initialize(), kInitialized);
    auto calls = delegate_->calls();
    ASSERT_EQ(calls.size(), 1u);
    expectStoreError(calls[0], 1);

    // Nothing this process does meanwhile writes over the stored login: a
    // stray URL, the app going to the background, a check while still locked.
    EXPECT_FALSE(VIRO().handleURL("org.orvek.virodemo://signin#code=x&state=forged"));
    postAppEvent(AppEvent::EnteredBackground);
    postAppEvent(AppEvent::BecameActive);
    // The start-up error, the stray URL's, the check's store error.
    ASSERT_EQ(delegate_->waitFor(3).size(), 3u);
    store->setLocked(false);
    EXPECT_EQ(storedState(), "5");
    EXPECT_TRUE(tokenStored());

    delegate_->clear();
    postAppEvent(AppEvent::BecameActive);
    calls = delegate_->waitFor(1);
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls[0].state, kLoggedIn);
    EXPECT_FALSE(calls[0].error);
    EXPECT_EQ(VIRO().getState(), kLoggedIn);
    ASSERT_TRUE(viro::Controller::shared().token());
    EXPECT_EQ(viro::Controller::shared().token()->accessToken(), "stored-access");
    EXPECT_EQ(storedState(), "5");
}

TEST_F(DegradedStore, OneRefusedReadAtStartWritesNothingOverTheLogin) {
    for (const char* refused : {"viroCurrentState", "viroToken"}) {
        SCOPED_TRACE(refused);
        delegate_->clear();
        storeLogin(std::make_shared<RefusingOneRead>(refused));
        EXPECT_EQ(initialize(), kInitialized);
        auto calls = delegate_->waitFor(1);
        ASSERT_EQ(calls.size(), 1u);
        expectStoreError(calls[0], 2);
        EXPECT_EQ(storedState(), "5");
        EXPECT_TRUE(tokenStored());

        delegate_->clear();
        postAppEvent(AppEvent::BecameActive);
        calls = delegate_->waitFor(1);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].state, kLoggedIn);
        EXPECT_EQ(VIRO().getState(), kLoggedIn);
    }
}

TEST_F(DegradedStore, StoreThatDoesNotAnswerHoldsInitializeForOneBudgetOnly) {
    auto store = std::make_shared<test::FaultyStore>();
    storeLogin(store);
    store->stall();
    const auto started = std::chrono::steady_clock::now();
    auto state = std::async(std::launch::async, [this] { return initialize(); });
    // Each store call alone may wait seconds; the whole start-up has one
    // budget, far below what a few calls in a row would take.
    ASSERT_EQ(state.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(state.get(), kInitialized);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    store->release();
    auto calls = delegate_->calls();
    ASSERT_EQ(calls.size(), 1u);
    expectStoreError(calls[0], 2);
    EXPECT_EQ(storedState(), "5");
}

// Start-up and the became-active check read the stored login; writing back
// what they read would cost a desktop keyring a write to disk each time, and
// could put an older state over one another instance of the app stored
// meanwhile.
TEST_F(DegradedStore, StartUpAndChecksReadTheStoredLoginWithoutWritingItBack) {
    test::CountedBackground background;
    auto store = std::make_shared<test::FaultyStore>();
    storeLogin(store);
    const auto writesBefore = store->writes();
    const auto readsBefore = store->reads();

    EXPECT_EQ(initialize(), kLoggedIn);
    ASSERT_TRUE(background.waitIdle());
    // Token and state once: the start-up check does not read again what
    // initialize() has just read.
    EXPECT_EQ(store->reads(), readsBefore + 2);
    postAppEvent(AppEvent::BecameActive);
    ASSERT_TRUE(background.waitIdle());

    EXPECT_EQ(store->reads(), readsBefore + 3);  // the became-active check reads the state again
    EXPECT_EQ(store->writes(), writesBefore);
    EXPECT_EQ(store->removes(), 0u);
    EXPECT_EQ(VIRO().getState(), kLoggedIn);
    EXPECT_EQ(storedState(), "5");
}

// The same for a user who is signed out: the state start-up assigns is the
// one stored.
TEST_F(DegradedStore, StartUpOfASignedOutUserDoesNotWriteTheStateBack) {
    auto store = std::make_shared<test::FaultyStore>();
    secure_store::setBackend(store);
    Configuration().setClientID("client");
    ASSERT_TRUE(KeychainAccess::shared().writeStringToKeychain("viroCurrentState", "4"));
    const auto writesBefore = store->writes();

    EXPECT_EQ(initialize(), kInitialized);

    EXPECT_EQ(store->writes(), writesBefore);
    EXPECT_EQ(store->removes(), 0u);
    EXPECT_EQ(KeychainAccess::shared().getStringFromKeychain("viroCurrentState"), "4");
}

// The sign-in test bed with a store that can be locked while the login
// changes: the store then holds an older login than the process.
class StoreBehindTheLogin : public test::SignInFixture {
protected:
    void SetUp() override {
        SignInFixture::SetUp();
        secure_store::setBackend(store_);
        background_.emplace();
        platform::overrideReachability(false);  // logouts revoke nothing here
    }
    void TearDown() override {
        background_.reset();
        platform::overrideReachability(std::nullopt);
        SignInFixture::TearDown();
    }
    std::shared_ptr<test::FaultyStore> store_ = std::make_shared<test::FaultyStore>();
    std::optional<test::CountedBackground> background_;
};

TEST_F(StoreBehindTheLogin, TheNextCheckWritesTheNewerLoginInsteadOfReadingTheOlderOne) {
    struct Case {
        const char* name;
        bool signedInBefore;
        VIROState after;
    };
    for (const Case& c : {Case{"login while locked", false, kLoggedIn},
                          Case{"logout while locked", true, VIROState{VIROState::initialized, VIROState::loggedOut}}}) {
        SCOPED_TRACE(c.name);
        if (c.signedInBefore) {
            signIn();
        } else {
            initialize();
            delegate().clear();
        }
        store_->setLocked(true);
        if (c.signedInBefore) {
            VIRO().requestLogout();
        } else {
            deliverToApp(true);
            VIRO().requestLogin();
            ASSERT_EQ(delegate().waitFor(1).size(), 1u) << standInFailures();
            deliverToApp(false);
        }
        ASSERT_EQ(VIRO().getState(), c.after);
        store_->setLocked(false);

        postAppEvent(AppEvent::BecameActive);
        ASSERT_TRUE(background_->waitIdle());
        EXPECT_EQ(VIRO().getState(), c.after);
        EXPECT_EQ(storedState(), std::to_string(c.after.rawValue()));
        EXPECT_EQ(tokenStored(), c.after.contains(VIROState::loggedIn));
        VIRO().requestLogout();
    }
}

}  // namespace
