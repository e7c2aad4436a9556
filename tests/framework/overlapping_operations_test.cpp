// Operations of the controller that overlap: a became-active check with a
// login, logins started at once, a logout or clean() during a refresh, a
// delegate that waits for a thread blocked on a shared refresh, a second login
// in one process, and URLs that arrive while someone is signed in. The
// provider holds token requests until the test releases them and the store
// holds a read after taking its value, so each interleaving is made on
// purpose. Runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <viro/app_events.hpp>
#include <viro/executor.hpp>
#include <viro/memory_store.hpp>
#include <viro/openid_connect.h>
#include <viro/viro_api.hpp>

#include "framework/helper/keychain_access.hpp"
#include "framework/helper/token_handler.hpp"
#include "framework/token.hpp"
#include "framework/viro_configuration.hpp"
#include "platform/reachability.hpp"
#include "counting_executor.hpp"
#include "controlled_sign_in.hpp"
#include "framework/controller.hpp"

namespace {

using namespace viro;
using viro::test::LocalProvider;
using viro::test::sha256Hex;
using namespace std::chrono_literals;

const VIROState kInitialized{VIROState::initialized};
const VIROState kLoggedIn{VIROState::initialized, VIROState::loggedIn};
const VIROState kLoggedOut{VIROState::initialized, VIROState::loggedOut};

// A memory store that can hold one read of a key after it has taken the
// value, until the test opens the gate: the reader then goes on with what it
// read before anything the test did meanwhile.
class GatedStore : public SecureStoreBackend {
public:
    std::optional<Bytes> read(const ItemName& name) override {
        auto value = inner_.read(name);
        std::unique_lock lock(mutex_);
        if (gated_ && name.account == *gated_) {
            gated_.reset();
            held_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, 20s, [&] { return open_; });
            held_ = false;
        }
        return value;
    }
    void write(const ItemName& name, std::span<const std::uint8_t> value, Accessibility access) override {
        inner_.write(name, value, access);
    }
    void remove(const ItemName& name) override { inner_.remove(name); }

    void holdNextReadOf(std::string account) {
        std::lock_guard lock(mutex_);
        gated_ = std::move(account);
        open_ = false;
    }
    bool waitUntilHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return held_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    MemoryStore inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> gated_;
    bool held_ = false;
    bool open_ = true;
};

std::string base64url(const unsigned char* bytes, int n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, n));
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

std::string s256(const std::string& verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
    return base64url(digest, static_cast<int>(length));
}

std::string queryValue(const std::string& url, const std::string& name) {
    const std::string key = name + "=";
    for (std::size_t at = url.find_first_of("?&"); at != std::string::npos; at = url.find('&', at + 1)) {
        if (url.compare(at + 1, key.size(), key) != 0) continue;
        const auto start = at + 1 + key.size();
        return url.substr(start, url.find('&', start) - start);
    }
    return "";
}

class OverlappingOperations : public viro::test::ControlledSignIn<GatedStore> {
protected:
    // Expires the access token (not the refresh token) of the current login.
    void expireAccessToken() { Clock::freeze(*viro::Controller::shared().token()->accessTokenExpirationDate() + Seconds(10)); }

    std::string storedState() {
        return KeychainAccess::shared().getStringFromKeychain("viroCurrentState").value_or("none");
    }

};

TEST_F(OverlappingOperations, BecameActiveCheckDoesNotUndoALoginThatFinishedMeanwhile) {
    initialize();
    viro::Controller::shared().setCurrentState(kLoggedOut);
    // The check reads the stored "logged out", then a login finishes before
    // it writes what it read back.
    store_->holdNextReadOf("viroCurrentState");
    postAppEvent(AppEvent::BecameActive);
    ASSERT_TRUE(store_->waitUntilHeld());
    deliverToApp(true);
    VIRO().requestLogin();
    ASSERT_EQ(delegate().waitFor(1).size(), 1u) << standInFailures();
    ASSERT_EQ(VIRO().getState(), kLoggedIn);
    store_->open();
    ASSERT_TRUE(background_->waitIdle());

    EXPECT_EQ(VIRO().getState(), kLoggedIn);
    EXPECT_EQ(storedState(), "5");
    EXPECT_NE(viro::Controller::shared().token(), nullptr);
}

TEST_F(OverlappingOperations, LoginsStartedAtOnceKeepVerifierAndStateOfOneAttempt) {
    initialize();
    std::vector<std::thread> clicks;
    for (int i = 0; i < 6; ++i) clicks.emplace_back([] { VIRO().requestLogin(); });
    for (auto& t : clicks) t.join();
    ASSERT_TRUE(background_->waitIdle());
    platform::mainQueue().sync([] {});

    const auto remembered = viro::Controller::shared().oAuthState();
    ASSERT_TRUE(remembered);
    std::string carrying;
    for (const auto& url : app().handedOver())
        if (queryValue(url, "state") == *remembered) carrying = url;
    ASSERT_FALSE(carrying.empty()) << "no handed-over URL carries the remembered state";
    EXPECT_EQ(queryValue(carrying, "code_challenge"), s256(codeVerifier));
    EXPECT_EQ(viro::Controller::shared().waitingForAccessToken(), true);
}

TEST_F(OverlappingOperations, LogoutDuringARefreshRevokesTheRenewedTokens) {
    signIn();
    const auto signedIn = viro::Controller::shared().token();
    expireAccessToken();
    provider().setTokenFault(LocalProvider::TokenFault::Hold);
    auto refreshing = std::async(std::launch::async, [] { return VIRO().session(); });
    ASSERT_TRUE(provider().waitForHeldTokenRequests());
    auto loggingOut = std::async(std::launch::async, [] { VIRO().requestLogout(); });
    // The logout must wait for the refresh; only then are its tokens known.
    EXPECT_EQ(loggingOut.wait_for(200ms), std::future_status::timeout);
    provider().releaseTokenRequests();
    refreshing.get();
    loggingOut.get();

    EXPECT_EQ(VIRO().getState(), kLoggedOut);
    EXPECT_EQ(viro::Controller::shared().token(), nullptr);
    // The tokens revoked are the renewed ones, so nothing of this login stays
    // alive at the provider.
    auto revocations = provider().revocations();
    ASSERT_GE(revocations.size(), 2u);
    const auto& accessRevoked = revocations[revocations.size() - 2];
    const auto& refreshRevoked = revocations.back();
    EXPECT_EQ(accessRevoked.kind, "AccessToken");
    EXPECT_NE(accessRevoked.sha256, sha256Hex(*signedIn->accessToken()));
    EXPECT_EQ(refreshRevoked.kind, "RefreshToken");
    EXPECT_NE(refreshRevoked.sha256, sha256Hex(*signedIn->refreshToken()));
    EXPECT_EQ(provider().refreshRequests(), 1u);
}

TEST_F(OverlappingOperations, CleanDuringARefreshThatFailsEndsUninitialized) {
    signIn();
    const auto signedIn = viro::Controller::shared().token();
    // A refresh token the provider does not know: the refresh will be refused.
    viro::Controller::shared().setToken(std::make_shared<const Token>(
        "Bearer", *signedIn->accessToken(), "unknown-refresh-token", 3600, "", 60,
        *signedIn->accessTokenExpirationDate(), *signedIn->refreshTokenExpirationDate()));
    provider().setTokenFault(LocalProvider::TokenFault::Hold);
    auto refreshing = std::async(std::launch::async, [] {
        try {
            viro::Controller::shared().refreshAccessToken();
        } catch (const Error&) {
        }
    });
    ASSERT_TRUE(provider().waitForHeldTokenRequests());
    auto cleaning = std::async(std::launch::async, [] { return VIRO().clean(); });
    EXPECT_EQ(cleaning.wait_for(200ms), std::future_status::timeout);
    provider().releaseTokenRequests();
    refreshing.get();
    EXPECT_EQ(cleaning.get(), VIROState(VIROState::uninitialized));
    EXPECT_EQ(VIRO().getState(), VIROState(VIROState::uninitialized));

    // A later login attempt before initialize() is told so.
    auto later = std::make_shared<viro::test::RecordingDelegate>();
    VIRO().setAuthDelegate(later);
    VIRO().requestLogin();
    auto calls = later->waitFor(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].state, VIROState(VIROState::uninitialized));
}

// A host whose delegate waits for its UI thread, which meanwhile asks for a
// session and so waits for the same refresh.
class WaitingForTheUIDelegate : public VIROapiDelegate {
public:
    void viroAuthStateChanged(VIROState, const std::optional<Error>& error) override {
        if (!error) return;
        std::unique_lock lock(mutex);
        uiReturnedFirst = returned.wait_for(lock, 10s, [&] { return uiReturned; });
    }
    void markReturned() {
        std::lock_guard lock(mutex);
        uiReturned = true;
        returned.notify_all();
    }
    std::mutex mutex;
    std::condition_variable returned;
    bool uiReturned = false;
    std::optional<bool> uiReturnedFirst;
};

TEST_F(OverlappingOperations, SharedRefreshWakesItsWaitersBeforeTellingTheDelegate) {
    signIn();
    const auto signedIn = viro::Controller::shared().token();
    viro::Controller::shared().setToken(std::make_shared<const Token>(
        "Bearer", *signedIn->accessToken(), "unknown-refresh-token", 3600, "", 60,
        *signedIn->accessTokenExpirationDate(), *signedIn->refreshTokenExpirationDate()));
    expireAccessToken();
    auto host = std::make_shared<WaitingForTheUIDelegate>();
    VIRO().setAuthDelegate(host);
    provider().setTokenFault(LocalProvider::TokenFault::Hold);
    auto leader = std::async(std::launch::async, [] { (void)VIRO().session(); });
    ASSERT_TRUE(provider().waitForHeldTokenRequests());
    auto ui = std::async(std::launch::async, [&] {
        (void)VIRO().session();
        host->markReturned();
    });
    // Give the UI thread time to join the refresh on hold; had it not, it
    // would send a second request and the test would pass without proving
    // anything, never fail falsely.
    std::this_thread::sleep_for(200ms);
    provider().releaseTokenRequests();
    leader.get();
    ui.get();
    EXPECT_EQ(host->uiReturnedFirst, true);
}

TEST_F(OverlappingOperations, ChecksRunAgainAfterALogoutAndANewLogin) {
    signIn();
    VIRO().requestLogout();
    delegate().clear();
    deliverToApp(true);
    VIRO().requestLogin();  // no initialize() in between
    ASSERT_EQ(delegate().waitFor(1).size(), 1u) << standInFailures();
    ASSERT_EQ(VIRO().getState(), kLoggedIn);
    const auto before = viro::Controller::shared().token();
    expireAccessToken();

    postAppEvent(AppEvent::BecameActive);
    ASSERT_TRUE(background_->waitIdle());
    EXPECT_NE(viro::Controller::shared().token(), before);
    EXPECT_EQ(VIRO().getState(), kLoggedIn);
}

TEST_F(OverlappingOperations, LoginThatCannotStartIsReported) {
    struct Case {
        const char* name;
        std::function<void()> spoil;
        const char* identifier;
    };
    const Case cases[] = {
        {"no configuration", [] { Configuration().setRedirectURI(std::nullopt); }, "B5D0A7E3C291"},
        {"too long", [] { Configuration().setRedirectURI("org.orvek.virodemo://" + std::string(1200, 'x')); },
         "3C8E2F6A1D47"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        initialize();
        delegate().clear();
        c.spoil();
        VIRO().requestLogin();
        auto calls = delegate().waitFor(1);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].state, kLoggedOut);
        ASSERT_TRUE(calls[0].error);
        EXPECT_EQ(calls[0].error->underlyingErrorKey(), c.identifier);
        EXPECT_NE(viro::Controller::shared().waitingForAccessToken(), true);
    }
}

TEST_F(OverlappingOperations, UrlsThatAreNoAwaitedAnswerLeaveASignedInLoginAlone) {
    initialize();
    const std::string answer = redirectOfNewLogin();
    ASSERT_TRUE(VIRO().handleURL(answer));
    ASSERT_EQ(VIRO().getState(), kLoggedIn);
    const auto token = viro::Controller::shared().token();
    const std::string state = *viro::Controller::shared().oAuthState();
    const std::string redirect = provider().options().redirectUri;
    struct Case {
        std::string url;
        bool taken;
        const char* identifier;
    };
    const Case cases[] = {
        {redirect + "#error=access_denied", false, "6F6E0CB51F0B"},                // no state
        {"org.example.other://open?state=forged", false, "6F6E0CB51F0B"},        // a stray deep link
        {redirect + "#error=access_denied&state=" + state, true, "278D190FB7FB"},  // an answer nobody awaits
        {answer, false, nullptr},                                                 // the answer, replayed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        delegate().clear();
        EXPECT_EQ(VIRO().handleURL(c.url), c.taken);
        EXPECT_EQ(VIRO().getState(), kLoggedIn);
        EXPECT_EQ(viro::Controller::shared().token(), token);
        EXPECT_EQ(storedState(), "5");
        auto calls = delegate().calls();
        if (!c.identifier) {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].state, kLoggedIn);
        ASSERT_TRUE(calls[0].error);
        EXPECT_EQ(calls[0].error->underlyingErrorKey(), c.identifier);
    }
}

TEST_F(OverlappingOperations, CodeExchangeWithoutAnAnswerCanBeTriedAgain) {
    initialize();
    // libcurl sends a request again once when a reused connection closes
    // without an answer, so more than one is dropped.
    provider().setTokenFault(LocalProvider::TokenFault::Drop, 3);
    ASSERT_TRUE(VIRO().handleURL(redirectOfNewLogin()));
    provider().setTokenFault(LocalProvider::TokenFault::None);
    auto calls = delegate().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].state, kLoggedOut);
    ASSERT_TRUE(calls[0].error);
    EXPECT_EQ(calls[0].error->underlyingErrorKey(), "923198C51852");
    ASSERT_TRUE(calls[0].error->cause());
    EXPECT_EQ(calls[0].error->cause()->kind, ErrorCause::Kind::Transport);

    delegate().clear();
    ASSERT_TRUE(VIRO().handleURL(redirectOfNewLogin()));
    EXPECT_EQ(VIRO().getState(), kLoggedIn);
}

}  // namespace
