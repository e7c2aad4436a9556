// The stored login against what could lose or corrupt it: a second answer
// while signed in, a logout or clean() while an attempt waits, a store that
// refuses or stalls a write, a stray URL before initialize() or after
// clean(), a login started just before clean(), a failed exchange while a
// login was restored, and an opener that calls back into the controller. The
// provider rotates refresh tokens and holds token requests on demand; the
// store fails on demand. Runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <viro/app_events.hpp>
#include <viro/executor.hpp>
#include <viro/secure_store.hpp>
#include <viro/settings.hpp>
#include <viro/url_handler.hpp>
#include <viro/viro_api.hpp>

#include "controlled_sign_in.hpp"
#include "counting_executor.hpp"
#include "framework/controller.hpp"
#include "framework/helper/keychain_access.hpp"
#include "framework/helper/token_handler.hpp"
#include "framework/instant.hpp"
#include "framework/token.hpp"
#include "framework/viro_configuration.hpp"
#include "platform/reachability.hpp"
#include "support/faulty_store.hpp"

namespace {

using namespace viro;
using viro::test::LocalProvider;
using namespace std::chrono_literals;

const VIROState kUninitialized{VIROState::uninitialized};
const VIROState kInitialized{VIROState::initialized};
const VIROState kLoggedIn{VIROState::initialized, VIROState::loggedIn};

class StoredLogin : public viro::test::ControlledSignIn<viro::test::FaultyStore> {
protected:
    void SetUp() override {
        ControlledSignIn::SetUp();
        provider().forgetIssuedTokens();
    }
    void TearDown() override {
        store_->release();
        store_->setLocked(false);
        VIRO().clean();
        ControlledSignIn::TearDown();
    }

    std::string storedState() const {
        return KeychainAccess::shared().getStringFromKeychain("viroCurrentState").value_or("none");
    }
    std::optional<std::string> storedAccessToken() const {
        auto data = KeychainAccess::shared().getDataFromKeychain(TokenHandler::kViroToken);
        if (!data) return std::nullopt;
        auto token = Token::fromArchive(*data);
        return token ? token->accessToken() : std::nullopt;
    }
    std::size_t codeExchanges() {
        std::size_t n = 0;
        for (const auto& grant : provider().tokenRequests()) n += grant == "authorization_code";
        return n;
    }
    // What an earlier run of this app left in the store: a login whose
    // access token is good for another hour.
    void storeEarlierLogin(Seconds validFor = Seconds(3600)) {
        Configuration().setClientID(provider().options().clientId);
        const auto now = Clock::now();
        Token token("Bearer", "earlier-access", "earlier-refresh", 86400, "", 3600, now + validFor,
                    now + validFor + Seconds(86400) - Seconds(3600));
        ASSERT_TRUE(KeychainAccess::shared().writeDataToKeychain(TokenHandler::kViroToken, token.archivedData()));
        ASSERT_TRUE(KeychainAccess::shared().writeStringToKeychain("viroCurrentState", "5"));
    }
    void becomeActive() {
        postAppEvent(AppEvent::BecameActive);
        ASSERT_TRUE(background_->waitIdle());
    }
    static void expectUnsavedLogin(const test::DelegateCall& call) {
        EXPECT_EQ(call.state, kLoggedIn);
        ASSERT_TRUE(call.error);
        EXPECT_EQ(call.error->domain(), "Secure store");
        EXPECT_EQ(call.error->code(), 3);
        EXPECT_EQ(call.error->underlyingErrorKey(), "B83F1D6C5E20");
        ASSERT_TRUE(call.error->cause());
        EXPECT_EQ(call.error->cause()->kind, ErrorCause::Kind::SecureStore);
    }
};

TEST_F(StoredLogin, AnAnswerArrivingWhileSignedInIsNotExchangedAndNoTokenOutlivesTheLogout) {
    initialize();
    const auto exchanges = codeExchanges();
    const std::string first = redirectOfNewLogin();
    provider().setTokenFault(LocalProvider::TokenFault::Hold);
    std::thread exchange([&] { VIRO().handleURL(first); });
    ASSERT_TRUE(provider().waitForHeldTokenRequests(1));
    // A second attempt while the first answer is on the wire.
    const std::string second = redirectOfNewLogin();
    provider().releaseTokenRequests();
    exchange.join();
    ASSERT_EQ(VIRO().getState(), kLoggedIn);
    const auto token = viro::Controller::shared().token();

    delegate().clear();
    EXPECT_TRUE(VIRO().handleURL(second));
    EXPECT_EQ(codeExchanges(), exchanges + 1);
    EXPECT_EQ(viro::Controller::shared().token(), token);
    auto calls = delegate().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].state, kLoggedIn);
    EXPECT_FALSE(calls[0].error);

    VIRO().requestLogout();
    EXPECT_EQ(provider().liveTokens(), 0u) << "tokens issued for this app still work at the provider";
}

TEST_F(StoredLogin, LogoutAndCleanEndTheAttemptThatWaits) {
    for (const bool clean : {false, true}) {
        SCOPED_TRACE(clean ? "clean()" : "requestLogout()");
        initialize();
        const auto exchanges = codeExchanges();
        const std::string answer = redirectOfNewLogin();
        if (clean) {
            VIRO().clean();
            VIRO().setAuthDelegate(delegateHandle());
        } else {
            VIRO().requestLogout();
        }
        VIRO().handleURL(answer);
        EXPECT_FALSE(VIRO().getState().contains(VIROState::loggedIn));
        EXPECT_EQ(codeExchanges(), exchanges);
        EXPECT_EQ(storedState(), clean ? "8" : "4");
    }
}

TEST_F(StoredLogin, AWriteRefusedDuringTheExchangeIsReportedAndMadeGoodByTheNextCheck) {
    initialize();
    const std::string answer = redirectOfNewLogin();
    store_->setLocked(true);
    EXPECT_TRUE(VIRO().handleURL(answer));
    auto calls = delegate().calls();
    ASSERT_EQ(calls.size(), 1u);
    expectUnsavedLogin(calls[0]);
    EXPECT_EQ(VIRO().getState(), kLoggedIn);

    store_->setLocked(false);
    // The store kept a pair that belongs together, not "logged in" without
    // the token that goes with it.
    EXPECT_EQ(storedState(), "4");
    EXPECT_FALSE(storedAccessToken());
    becomeActive();
    EXPECT_EQ(storedState(), "5");
    EXPECT_EQ(storedAccessToken(), viro::Controller::shared().token()->accessToken());
}

TEST_F(StoredLogin, AWriteRefusedDuringTheExchangeIsMadeGoodWhenTheAppLeavesTheForeground) {
    initialize();
    const std::string answer = redirectOfNewLogin();
    store_->setLocked(true);
    EXPECT_TRUE(VIRO().handleURL(answer));
    store_->setLocked(false);
    postAppEvent(AppEvent::EnteredBackground);
    ASSERT_TRUE(background_->waitIdle());
    EXPECT_EQ(storedState(), "5");
    EXPECT_EQ(storedAccessToken(), viro::Controller::shared().token()->accessToken());
}

TEST_F(StoredLogin, AWriteRefusedAfterARotatingRefreshIsReportedAndMadeGoodByTheNextCheck) {
    signIn();
    store_->setLocked(true);
    viro::Controller::shared().refreshAccessToken();
    auto calls = delegate().calls();
    ASSERT_EQ(calls.size(), 1u);
    expectUnsavedLogin(calls[0]);

    store_->setLocked(false);
    becomeActive();
    // The retired refresh token is no longer what a restart would find.
    EXPECT_EQ(storedAccessToken(), viro::Controller::shared().token()->accessToken());
    EXPECT_EQ(storedState(), "5");
}

// The checks stop once nobody is signed in and the store is up to date; a
// write refused after that must turn them on again, or nothing ever writes
// the newer state.
TEST_F(StoredLogin, AWriteRefusedAfterTheChecksStoppedIsMadeGoodByTheNextCheck) {
    initialize();
    store_->refuseNext(1);
    VIRO().clean();  // its "8" is refused
    ASSERT_EQ(initialize(), kInitialized);
    becomeActive();  // writes what the store missed, then stops the checks
    ASSERT_EQ(storedState(), "4");

    const std::string answer = redirectOfNewLogin();
    provider().setTokenFault(LocalProvider::TokenFault::BadGateway, 3);
    store_->refuseNext(1);
    VIRO().handleURL(answer);  // the failed attempt's signed-out state is refused
    ASSERT_EQ(VIRO().getState(), VIROState({VIROState::initialized, VIROState::loggedOut}));
    becomeActive();
    EXPECT_EQ(storedState(), "6");
}

TEST_F(StoredLogin, UrlsArrivingBeforeInitializeOrAfterCleanLeaveTheStoredLoginAlone) {
    signIn();
    const std::string state = *viro::Controller::shared().oAuthState();
    VIRO().clean();
    // The app's stored login, as another run of it left it meanwhile.
    storeEarlierLogin();
    Configuration().clean();
    VIRO().setAuthDelegate(delegateHandle());
    const std::string redirect = provider().options().redirectUri;
    for (const std::string& url :
         {redirect + "?state=forged&code=c", redirect + "#error=access_denied",
          redirect + "#error=access_denied&state=" + state, std::string("org.example.other://open")}) {
        SCOPED_TRACE(url);
        VIRO().handleURL(url);
        EXPECT_EQ(VIRO().getState(), kUninitialized);
        EXPECT_EQ(storedState(), "5");
        EXPECT_EQ(storedAccessToken(), "earlier-access");
    }
}

TEST_F(StoredLogin, ALoginStartedJustBeforeCleanEndsUninitialized) {
    initialize();
    VIRO().clean();
    // The work of a requestLogin() that saw the state before clean() and
    // sets its attempt up only now.
    viro::Controller::shared().requestAuthorization();
    EXPECT_EQ(VIRO().getState(), kUninitialized);
    EXPECT_EQ(storedState(), "8");
    EXPECT_NE(viro::Controller::shared().waitingForAccessToken(), true);
}

TEST_F(StoredLogin, CleanWritesWhereTheAppsLoginLivesAlsoWhenItCatchesUpLater) {
    signIn();
    store_->setLocked(true);
    VIRO().requestLogout();
    VIRO().clean();
    store_->setLocked(false);
    becomeActive();

    const auto appStore =
        SecureStore::open(settings::get(Setting::KeychainService), "app." + provider().options().clientId);
    EXPECT_EQ(appStore.readText("viroCurrentState"), "8");
    EXPECT_FALSE(appStore.readData(TokenHandler::kViroToken));
    // The next start does not bring the revoked login back.
    EXPECT_EQ(initialize(), kInitialized);
}

TEST_F(StoredLogin, AFailedExchangeLeavesALoginRestoredMeanwhile) {
    storeEarlierLogin();
    store_->setLocked(true);
    ASSERT_EQ(initialize(), kInitialized);  // the keyring is locked
    const std::string answer = redirectOfNewLogin();
    store_->setLocked(false);
    becomeActive();
    ASSERT_EQ(VIRO().getState(), kLoggedIn);  // the stored login, restored

    provider().setTokenFault(LocalProvider::TokenFault::BadGateway, 3);
    VIRO().handleURL(answer);
    EXPECT_EQ(VIRO().getState(), kLoggedIn);
    EXPECT_EQ(storedState(), "5");
    EXPECT_EQ(storedAccessToken(), "earlier-access");
}

TEST_F(StoredLogin, AStalledStoreHoldsEachOperationForOneBudgetAtMost) {
    // Each operation's writes share one 5-second budget; two writes with a
    // budget each would take 10 seconds, a write without one 30.
    std::string answer;
    const struct {
        const char* name;
        std::function<void()> prepare;
        std::function<void()> operation;
    } cases[] = {
        {"logout", [this] { signIn(); }, [] { VIRO().requestLogout(); }},
        {"code exchange",
         [&] {
             initialize();
             deliverToApp(false);
             answer = redirectOfNewLogin();
         },
         [&] { VIRO().handleURL(answer); }},
        {"refresh", [this] { signIn(); }, [] { viro::Controller::shared().refreshAccessToken(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        store_->stall();
        const auto start = std::chrono::steady_clock::now();
        c.operation();
        const auto took = std::chrono::steady_clock::now() - start;
        store_->release();
        EXPECT_LT(took, 9s);
        becomeActive();  // writes what the store refused
        VIRO().requestLogout();
    }
}

TEST_F(StoredLogin, InitializeWithAStoredLoginRunsTheStartUpCheck) {
    // Both tokens ran out while the app was not running: the check ends the
    // login without asking the provider.
    storeEarlierLogin(-Seconds(86400));
    EXPECT_EQ(initialize(), kLoggedIn);
    ASSERT_TRUE(background_->waitIdle());
    EXPECT_EQ(VIRO().getState(), VIROState({VIROState::initialized, VIROState::loggedOut}));
    EXPECT_EQ(storedState(), "6");
    EXPECT_FALSE(storedAccessToken());
}

TEST_F(StoredLogin, LogoutAndCleanStopTheTokenChecks) {
    for (const bool clean : {false, true}) {
        SCOPED_TRACE(clean ? "clean()" : "requestLogout()");
        signIn();
        if (clean) {
            VIRO().clean();
        } else {
            VIRO().requestLogout();
        }
        const auto reads = store_->reads();
        becomeActive();
        EXPECT_EQ(store_->reads(), reads) << "a check still ran";
    }
}

// An opener that gives the login up the moment it is asked, as a host may
// from its own opener.
class CleaningOpener : public URLHandler {
public:
    void open(const std::string&) override {}
    bool canOpen(const std::string&) override {
        VIRO().clean();
        return true;
    }
};

TEST_F(StoredLogin, TheOpenerMayCallBackIntoTheController) {
    initialize();
    url_handling::setHandler(std::make_shared<CleaningOpener>());
    VIRO().requestLogin();
    // A lock held across the opener would leave this work hanging.
    EXPECT_TRUE(background_->waitIdle());
    EXPECT_EQ(VIRO().getState(), kUninitialized);
}

}  // namespace
