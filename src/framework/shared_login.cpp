// The stored login shared by the app's processes: reading it as one pair,
// taking over what another process changed, and watching for its notices.
#include <viro/secure_store_deadline.hpp>

#include "framework/controller_port.hpp"
#include "framework/controller_properties.hpp"
#include "framework/helper/login_lock.hpp"
#include "framework/helper/state_handler.hpp"
#include "framework/helper/token_handler.hpp"
#include "framework/token.hpp"

namespace viro {

bool sameToken(const Token* a, const Token* b) {
    if (a == b) return true;
    if (a == nullptr || b == nullptr) return false;
    return a->accessToken() == b->accessToken() && a->refreshToken() == b->refreshToken();
}

Controller::StoredLogin Controller::readStoredLogin() {
    secure_store::Deadline budget(kStoreBudget);
    StoredLogin login;
    auto state = StateHandler::readStoredState();
    if (!state.answered()) {
        login.failure = std::move(state.failure);
        return login;
    }
    auto token = TokenHandler::shared().readStoredToken();
    if (!token.answered()) {
        login.failure = std::move(token.failure);
        return login;
    }
    login.state = state.value;
    login.token = token.value.value_or(nullptr);
    return login;
}

void Controller::adoptStoredLogin() {
    // Nobody else writes a store this process alone has: its state is what
    // could have been left behind, as the port takes it over by default.
    if (!loginIsShared()) return sharedControllerPort().ControllerPort::adoptStoredLogin();
    const auto version = stateVersion();
    StoredLogin stored;
    {
        // A process busy with the login (a refresh on the wire) holds the
        // lock; its notice follows when it is done.
        auto lock = LoginLock::take(operationBudget());
        if (!lock) return;
        stored = readStoredLogin();
    }
    if (stored.failure) return;
    const VIROState state = stored.state.value_or(VIROState::uninitialized);
    bool stateChanged = false;
    const bool adopted = changeState(
        [&](Properties& p) {
            // A change made here meanwhile is newer than what was read.
            if (p.stateVersion != version) return false;
            const bool tokenChanged = !sameToken(p.token.get(), stored.token.get());
            if (p.currentState == state && !tokenChanged) return false;
            stateChanged = p.currentState != state;
            if (tokenChanged) {
                p.token = stored.token;
                // A refresh of the token this process held must not bring
                // it back.
                ++p.loginEpoch;
            }
            p.currentState = state;
            return true;
        },
        StateSource::readFromStore);
    if (!adopted) return;
    // Signed in by another process: this one checks its token from now on.
    if (state.contains(VIROState::loggedIn)) TokenHandler::shared().start();
    if (stateChanged) report(std::nullopt);
}

void Controller::watchOtherProcesses() {
    auto watcher = watchLoginChanges([] { TokenHandler::shared().startupCheck(); });
    std::unique_ptr<platform::LoginChangeWatcher> previous;
    {
        std::lock_guard lock(p_->mutex);
        previous = std::exchange(p_->watcher, std::move(watcher));
    }
}

void Controller::stopWatchingOtherProcesses() {
    std::unique_ptr<platform::LoginChangeWatcher> previous;
    {
        std::lock_guard lock(p_->mutex);
        previous = std::move(p_->watcher);
    }
}

}  // namespace viro
