/*
 * Holds a token and a login state under one mutex and sends no request itself. State changes are
 * saved through StateHandler, token removal through TokenHandler. A refresh always fails.
 */
#include "framework/controller_stand_in.hpp"

#include "framework/helper/state_handler.hpp"
#include "framework/helper/token_handler.hpp"
#include "framework/token.hpp"
#include "framework/viro_error.hpp"

namespace viro {

StandInController& StandInController::shared() {
    // Never destroyed: background token checks may still reach it while the
    // process exits.
    static auto* const instance = new StandInController();
    return *instance;
}

std::shared_ptr<const Token> StandInController::token() const {
    std::lock_guard lock(mutex_);
    return token_;
}

void StandInController::setToken(std::shared_ptr<const Token> token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
}

VIROState StandInController::currentState() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void StandInController::setCurrentState(VIROState state) {
    {
        std::lock_guard lock(mutex_);
        state_ = state;
    }
    // Runs after the lock is released, since a save that reads currentState() would lock mutex_
    // again.
    StateHandler::saveCurrentState();
}

void StandInController::refreshAccessToken() {
    // Set before the throw, so whoever catches the error already finds loggedOut; the token stays.
    setCurrentState({VIROState::initialized, VIROState::loggedOut});
    throw VIROError::refreshTokenError();
}

void StandInController::requestLogout() {
    const auto state = currentState();
    // A repeated logout returns here, because the first one left loggedOut in place of loggedIn.
    if (!state.contains(VIROState::loggedIn) || !state.contains(VIROState::initialized)) return;
    setToken(nullptr);
    setCurrentState({VIROState::initialized, VIROState::loggedOut});
    TokenHandler::shared().saveToken();
    TokenHandler::shared().stop();
}

}  // namespace viro
