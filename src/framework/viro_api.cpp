// The controller's properties and its life-cycle operations.
#include <viro/secure_store_deadline.hpp>
#include <viro/url_handler.hpp>
#include <viro/viro_api.hpp>

#include "framework/controller_port.hpp"
#include "framework/helper/state_handler.hpp"
#include "framework/helper/token_handler.hpp"
#include "framework/url_query.hpp"
#include "framework/viro_api_properties.hpp"
#include "framework/viro_configuration.hpp"
#include "framework/token.hpp"
#include "framework/viro_error.hpp"
#include "platform/bundle_info.hpp"

namespace viro {
namespace {

constexpr const char* kSignInAppScheme = "ORVEKLorimo://";

// How long reading the stored login may take, all store calls together: a
// keyring that does not answer must not hold start-up for a bound per call.
constexpr std::chrono::seconds kStoreBudget{5};

// How the token store and the state persistence reach the shared controller.
class SharedControllerPort : public ControllerPort {
public:
    std::shared_ptr<const Token> token() const override { return VIRO().token(); }
    void setToken(std::shared_ptr<const Token> token) override { VIRO().setToken(std::move(token)); }
    VIROState currentState() const override { return VIRO().currentState(); }
    void setCurrentState(VIROState state) override { VIRO().setCurrentState(state); }

    void refreshAccessToken() override { VIRO().refreshAccessToken(); }
    void requestLogout() override { VIRO().requestLogout(); }
    void refreshIfCurrent(const std::shared_ptr<const Token>& seen) override { VIRO().refreshIfCurrent(seen); }
    void logoutIfCurrent(const std::shared_ptr<const Token>& seen) override { VIRO().logoutIfCurrent(seen); }

    std::uint64_t stateVersion() const override { return VIRO().stateVersion(); }
    bool adoptStoredStateIfUnchanged(std::uint64_t version, VIROState state) override {
        return VIRO().adoptStoredStateIfUnchanged(version, state);
    }
    bool storedLoginUnknown() const override { return VIRO().storedLoginUnknown(); }
    void restoreStoredLogin() override { VIRO().restoreStoredLogin(); }
    void storeWriteFailed() override { VIRO().storeWriteFailed(); }
    bool storeBehind() const override { return VIRO().storeBehind(); }
    void writeLoginToStore() override { VIRO().writeLoginToStore(); }
};

}  // namespace

ControllerPort& sharedControllerPort() {
    // Never destroyed: token checks still reach the controller through it
    // while the process exits.
    static auto* const port = new SharedControllerPort;
    return *port;
}

VIROapiDelegate::~VIROapiDelegate() = default;
VIROSessionDelegate::~VIROSessionDelegate() = default;
void VIROSessionDelegate::viroSession(std::int64_t, std::int64_t, std::int64_t, std::int64_t) {}

VIROapi& VIROapi::sharedInstance() {
    // Never destroyed: background work and the token checks may still reach
    // the controller while the process exits.
    static VIROapi* const instance = new VIROapi();
    return *instance;
}

VIROapi& VIRO() { return VIROapi::sharedInstance(); }

VIROapi::VIROapi() : p_(std::make_unique<Properties>()) {}
VIROapi::~VIROapi() = default;

std::shared_ptr<VIROapiDelegate> VIROapi::authDelegate() const {
    std::lock_guard lock(p_->mutex);
    return p_->authDelegate;
}

void VIROapi::setAuthDelegate(std::shared_ptr<VIROapiDelegate> delegate) {
    std::lock_guard lock(p_->mutex);
    p_->authDelegate = std::move(delegate);
}

std::shared_ptr<VIROSessionDelegate> VIROapi::sessionDelegate() const {
    std::lock_guard lock(p_->mutex);
    return p_->sessionDelegate;
}

void VIROapi::setSessionDelegate(std::shared_ptr<VIROSessionDelegate> delegate) {
    std::lock_guard lock(p_->mutex);
    p_->sessionDelegate = std::move(delegate);
}

VIROState VIROapi::currentState() const {
    std::lock_guard lock(p_->mutex);
    return p_->currentState;
}

void VIROapi::setCurrentState(VIROState state) {
    changeState([state](Properties& p) {
        p.currentState = state;
        return true;
    });
}

bool VIROapi::changeState(const std::function<bool(Properties&)>& change, StateSource source) {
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
    if (store) StateHandler::saveCurrentState();
    return true;
}

std::uint64_t VIROapi::stateVersion() const {
    std::lock_guard lock(p_->mutex);
    return p_->stateVersion;
}

bool VIROapi::adoptStoredStateIfUnchanged(std::uint64_t version, VIROState stored) {
    return changeState(
        [&](Properties& p) {
            if (p.stateVersion != version) return false;
            p.currentState = stored;
            return true;
        },
        StateSource::readFromStore);
}

bool VIROapi::storedLoginUnknown() const {
    std::lock_guard lock(p_->mutex);
    return p_->restorePending;
}

std::optional<bool> VIROapi::waitingForAccessToken() const {
    std::lock_guard lock(p_->mutex);
    return p_->waitingForAccessToken;
}

void VIROapi::setWaitingForAccessToken(std::optional<bool> waiting) {
    std::lock_guard lock(p_->mutex);
    p_->waitingForAccessToken = waiting;
}

bool VIROapi::takeWaitingFlag() {
    std::lock_guard lock(p_->mutex);
    bool waiting = p_->waitingForAccessToken.value_or(false);
    if (waiting) p_->waitingForAccessToken = false;
    return waiting;
}

std::shared_ptr<const Token> VIROapi::token() const {
    std::lock_guard lock(p_->mutex);
    return p_->token;
}

void VIROapi::setToken(std::shared_ptr<const Token> token) {
    std::lock_guard lock(p_->mutex);
    p_->token = std::move(token);
}

std::shared_ptr<BrowserViewController> VIROapi::safariViewController() const {
    std::lock_guard lock(p_->mutex);
    return p_->safariViewController;
}

void VIROapi::setSafariViewController(std::shared_ptr<BrowserViewController> browser) {
    std::lock_guard lock(p_->mutex);
    p_->safariViewController = std::move(browser);
}

std::optional<std::string> VIROapi::oAuthState() const {
    std::lock_guard lock(p_->mutex);
    return p_->oAuthState;
}

void VIROapi::report(const std::optional<Error>& error) {
    auto delegate = authDelegate();
    if (delegate) delegate->viroAuthStateChanged(currentState(), error);
}

std::optional<std::string> VIROapi::versionString() const { return platform::frameworkVersion(); }

VIROState VIROapi::initialize(std::string_view client_id, std::string_view client_secret, std::string_view scope,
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
        TokenHandler::shared().startupCheck();
    } else {
        setCurrentState({VIROState::initialized});
    }
    TokenHandler::shared().start();
    const VIROState state = currentState();
    if (storeFailure) report(storeFailure);
    return state;
}

std::optional<Error> VIROapi::restoreLogin() {
    // A login or logout that happens while the store is read is newer than
    // what the store holds, and stands.
    const auto version = stateVersion();
    StoreRead<std::shared_ptr<const Token>> token;
    StoreRead<VIROState> state;
    {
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

void VIROapi::storeWriteFailed() {
    std::lock_guard lock(p_->mutex);
    p_->storeBehind = true;
}

bool VIROapi::storeBehind() const {
    std::lock_guard lock(p_->mutex);
    return p_->storeBehind;
}

void VIROapi::writeLoginToStore() {
    // Held so that no state change slips between the two writes; a write that
    // fails again marks the store as behind again.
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
    // Kept running only for this write: nobody signed in needs them.
    if (!currentState().contains(VIROState::loggedIn) && !storeBehind()) TokenHandler::shared().stop();
}

void VIROapi::restoreStoredLogin() {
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

VIROState VIROapi::getState() const { return currentState(); }

void VIROapi::setEndpoint(bool use_Sandbox) { Configuration().setIsProduction(!use_Sandbox); }

bool VIROapi::isLorimoAvailable() const { return url_handling::handler()->canOpen(kSignInAppScheme); }

}  // namespace viro
