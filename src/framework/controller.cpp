// The controller's properties and its life-cycle operations.
#include <viro/secure_store_deadline.hpp>
#include <viro/url_handler.hpp>

#include "core/curl_support.hpp"
#include "framework/controller_port.hpp"
#include "framework/controller_properties.hpp"
#include "framework/helper/login_lock.hpp"
#include "framework/helper/state_handler.hpp"
#include "framework/helper/token_handler.hpp"
#include "framework/token.hpp"
#include "framework/url_query.hpp"
#include "framework/viro_configuration.hpp"
#include "framework/viro_error.hpp"
#include "platform/bundle_info.hpp"
#include "platform/exit_gate.hpp"

namespace viro {
namespace {

constexpr const char* kSignInAppScheme = "ORVEKLorimo://";

// How the token store and the state persistence reach the shared controller.
class SharedControllerPort : public ControllerPort {
public:
    std::shared_ptr<const Token> token() const override { return Controller::shared().token(); }
    void setToken(std::shared_ptr<const Token> token) override { Controller::shared().setToken(std::move(token)); }
    VIROState currentState() const override { return Controller::shared().currentState(); }
    void setCurrentState(VIROState state) override { Controller::shared().setCurrentState(state); }

    void refreshAccessToken() override { Controller::shared().refreshAccessToken(); }
    void requestLogout() override { Controller::shared().requestLogout(); }
    void refreshIfCurrent(const std::shared_ptr<const Token>& seen) override {
        Controller::shared().refreshIfCurrent(seen);
    }
    void logoutIfCurrent(const std::shared_ptr<const Token>& seen) override {
        Controller::shared().logoutIfCurrent(seen);
    }

    std::uint64_t stateVersion() const override { return Controller::shared().stateVersion(); }
    bool adoptStoredStateIfUnchanged(std::uint64_t version, VIROState state) override {
        return Controller::shared().adoptStoredStateIfUnchanged(version, state);
    }
    void adoptStoredLogin() override { Controller::shared().adoptStoredLogin(); }
    bool storedLoginUnknown() const override { return Controller::shared().storedLoginUnknown(); }
    void restoreStoredLogin() override { Controller::shared().restoreStoredLogin(); }
    void storeWriteFailed(const SecureStoreError& failure) override { Controller::shared().storeWriteFailed(failure); }
    bool storeBehind() const override { return Controller::shared().storeBehind(); }
    void writeLoginToStore() override { Controller::shared().writeLoginToStore(); }
};

}  // namespace

ControllerPort& sharedControllerPort() {
    // Never destroyed: token checks still reach the controller through it
    // while the process exits.
    static auto* const port = new SharedControllerPort;
    return *port;
}

std::chrono::milliseconds operationBudget() {
    return std::chrono::milliseconds(core::settingMilliseconds(Setting::TotalTimeoutMs)) + kStoreBudget +
           std::chrono::seconds(1);
}

Controller& Controller::shared() {
    static Controller* const instance = new Controller();
    return *instance;
}

Controller::Controller() : p_(std::make_unique<Properties>()) {}
Controller::~Controller() = default;

std::shared_ptr<VIROapiDelegate> Controller::authDelegate() const {
    std::lock_guard lock(p_->mutex);
    return p_->authDelegate;
}

void Controller::setAuthDelegate(std::shared_ptr<VIROapiDelegate> delegate) {
    std::lock_guard lock(p_->mutex);
    p_->authDelegate = std::move(delegate);
}

std::shared_ptr<VIROSessionDelegate> Controller::sessionDelegate() const {
    std::lock_guard lock(p_->mutex);
    return p_->sessionDelegate;
}

void Controller::setSessionDelegate(std::shared_ptr<VIROSessionDelegate> delegate) {
    std::lock_guard lock(p_->mutex);
    p_->sessionDelegate = std::move(delegate);
}

VIROState Controller::currentState() const {
    std::lock_guard lock(p_->mutex);
    return p_->currentState;
}

void Controller::setCurrentState(VIROState state) {
    changeState([state](Properties& p) {
        p.currentState = state;
        return true;
    });
}

bool Controller::changeState(const std::function<bool(Properties&)>& change, StateSource source,
                             const std::function<bool()>& storeFirst) {
    // The app's login lock comes before every lock of this process: a
    // refresh holds it while it stores. Taken for the whole change, so that
    // the app's other processes read the state and its token as a pair.
    auto shared = LoginLock::take(operationBudget());
    std::lock_guard write(p_->stateWrite);
    // Writing back what was just read would only cost the keyring a write to
    // disk on every start and every became-active check.
    bool store = source == StateSource::assigned;
    {
        std::lock_guard lock(p_->mutex);
        if (!change(*p_)) return false;
        ++p_->stateVersion;
        // Over a stored login that could not be read only a new login may be
        // written; anything else would replace it with less.
        store = store && (!p_->restorePending || p_->currentState.contains(VIROState::loggedIn));
    }
    if (!store) return true;
    if (!shared) {
        storeWriteFailed(SecureStoreError(SecureStoreStatus::Unavailable,
                                          "Another process of the app held the stored login too long"));
        return true;
    }
    if (storeFirst && !storeFirst()) return true;
    StateHandler::saveCurrentState();
    announceLoginChanged();
    return true;
}

std::uint64_t Controller::stateVersion() const {
    std::lock_guard lock(p_->mutex);
    return p_->stateVersion;
}

bool Controller::adoptStoredStateIfUnchanged(std::uint64_t version, VIROState stored) {
    return changeState(
        [&](Properties& p) {
            if (p.stateVersion != version) return false;
            p.currentState = stored;
            return true;
        },
        StateSource::readFromStore);
}

bool Controller::storedLoginUnknown() const {
    std::lock_guard lock(p_->mutex);
    return p_->restorePending;
}

std::optional<bool> Controller::waitingForAccessToken() const {
    std::lock_guard lock(p_->mutex);
    return p_->waitingForAccessToken;
}

void Controller::setWaitingForAccessToken(std::optional<bool> waiting) {
    std::lock_guard lock(p_->mutex);
    p_->waitingForAccessToken = waiting;
}

bool Controller::takeWaitingFlag() {
    std::lock_guard lock(p_->mutex);
    bool waiting = p_->waitingForAccessToken.value_or(false);
    if (waiting) p_->waitingForAccessToken = false;
    return waiting;
}

std::shared_ptr<const Token> Controller::token() const {
    std::lock_guard lock(p_->mutex);
    return p_->token;
}

void Controller::setToken(std::shared_ptr<const Token> token) {
    std::lock_guard lock(p_->mutex);
    p_->token = std::move(token);
}

std::shared_ptr<BrowserViewController> Controller::safariViewController() const {
    std::lock_guard lock(p_->mutex);
    return p_->safariViewController;
}

void Controller::setSafariViewController(std::shared_ptr<BrowserViewController> browser) {
    std::lock_guard lock(p_->mutex);
    p_->safariViewController = std::move(browser);
}

std::optional<std::string> Controller::oAuthState() const {
    std::lock_guard lock(p_->mutex);
    return p_->oAuthState;
}

void Controller::report(const std::optional<Error>& error) {
    auto delegate = authDelegate();
    if (delegate) delegate->viroAuthStateChanged(currentState(), error);
}

std::optional<std::string> Controller::versionString() const { return platform::frameworkVersion(); }

VIROState Controller::initialize(std::string_view client_id, std::string_view client_secret, std::string_view scope,
                                 std::string_view redirect_URI, bool use_Sandbox) {
    setWaitingForAccessToken(false);
    setEndpoint(use_Sandbox);
    auto& configuration = Configuration();
    configuration.setClientID(std::string(client_id));
    configuration.setClientSecret(std::string(client_secret));
    configuration.setRedirectURI(percentEncodeForQuery(redirect_URI));
    configuration.setScope(percentEncodeForQuery(scope));
    configuration.setIsProduction(!use_Sandbox);
    const auto storeFailure = restoreLogin();
    if (storeFailure) {
        // Not signed in as far as this process can tell, but the stored login
        // stays untouched until the store answers (the next became-active
        // check tries again).
        setCurrentState({VIROState::initialized});
    } else if (currentState().contains(VIROState::loggedIn)) {
        TokenHandler::shared().startupCheck(TokenHandler::StoredState::justRead);
    } else if (currentState() != VIROState{VIROState::initialized}) {
        // A signed-out start finds [initialized] stored already: assigning it
        // again would cost a desktop keyring a write to disk at every start.
        setCurrentState({VIROState::initialized});
    }
    TokenHandler::shared().start();
    watchOtherProcesses();
    // Background work may touch the store from now on while the host exits.
    // Armed last, so that the exit waits for that work before anything set
    // up above (the store's connection among it) is torn down.
    platform::ExitGate::arm();
    const VIROState state = currentState();
    if (storeFailure) report(storeFailure);
    return state;
}

std::optional<Error> Controller::restoreLogin() {
    // A login or logout that happens while the store is read is newer than
    // what the store holds, and stands.
    const auto version = stateVersion();
    StoreRead<std::shared_ptr<const Token>> token;
    StoreRead<VIROState> state;
    {
        // Read as a pair: another process of the app may be writing it.
        auto shared = LoginLock::take(operationBudget());
        if (!shared) {
            std::lock_guard lock(p_->mutex);
            p_->restorePending = true;
            return VIROError::secureStoreError(SecureStoreError(
                SecureStoreStatus::Unavailable, "Another process of the app held the stored login too long"));
        }
        secure_store::Deadline budget(kStoreBudget);
        token = TokenHandler::shared().readStoredToken();
        if (token.answered()) state = StateHandler::readStoredState();
    }
    const auto& failure = !token.answered() ? token.failure : state.failure;
    if (failure) {
        std::lock_guard lock(p_->mutex);
        p_->restorePending = true;
        return VIROError::secureStoreError(*failure);
    }
    // Without a stored state the store learns the one assigned here.
    changeState(
        [&](Properties& p) {
            if (p.stateVersion != version) return false;
            p.restorePending = false;
            p.token = token.value.value_or(nullptr);
            p.currentState = state.value.value_or(VIROState::uninitialized);
            ++p.loginEpoch;
            return true;
        },
        state.value ? StateSource::readFromStore : StateSource::assigned);
    return std::nullopt;
}

void Controller::storeWriteFailed(const SecureStoreError& failure) {
    std::lock_guard lock(p_->mutex);
    p_->storeBehind = true;
    // Only the next became-active check or move to the background writes the
    // login whole, and a logout or an earlier catch-up may have stopped
    // listening for them.
    TokenHandler::shared().start();
    ++p_->storeFailures;
    p_->lastStoreFailure = failure;
}

std::uint64_t Controller::storeFailureCount() const {
    std::lock_guard lock(p_->mutex);
    return p_->storeFailures;
}

std::optional<Error> Controller::storeFailureSince(std::uint64_t count) const {
    std::lock_guard lock(p_->mutex);
    if (p_->storeFailures == count || !p_->lastStoreFailure) return std::nullopt;
    return VIROError::secureStoreWriteError(*p_->lastStoreFailure);
}

bool Controller::storeBehind() const {
    std::lock_guard lock(p_->mutex);
    return p_->storeBehind;
}

void Controller::writeLoginToStore() {
    // Held so that no state change slips between the two writes; a write that
    // fails again marks the store as behind again.
    auto shared = LoginLock::take(operationBudget());
    if (!shared) return;
    std::lock_guard write(p_->stateWrite);
    {
        std::lock_guard lock(p_->mutex);
        p_->storeBehind = false;
    }
    if (token()) {
        TokenHandler::shared().saveToken();
    } else {
        TokenHandler::shared().removeStoredToken();
    }
    StateHandler::saveCurrentState();
    announceLoginChanged();
    // Kept running only for this write: nobody signed in needs them.
    stopChecksUnlessNeeded();
}

void Controller::restoreStoredLogin() {
    if (auto failure = restoreLogin()) {
        report(failure);
        return;
    }
    const VIROState state = currentState();
    if (state.contains(VIROState::loggedIn)) {
        report(std::nullopt);
    } else {
        setCurrentState({VIROState::initialized});
    }
}

VIROState Controller::getState() const { return currentState(); }

void Controller::setEndpoint(bool use_Sandbox) { Configuration().setIsProduction(!use_Sandbox); }

bool Controller::isLorimoAvailable() const { return url_handling::handler()->canOpen(kSignInAppScheme); }

}  // namespace viro
