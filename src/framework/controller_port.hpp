// What the token store and the login-state persistence need of the sign-in
// controller: its current token, its login state (every assignment stored at
// once), a blocking refresh and the logout.
//
// The handlers reach the controller only through controller(). Until the
// controller class installs itself with installController(), a stand-in
// (controller_stand_in.hpp) answers: it keeps token and state and has no
// network, so its refresh fails. Swapping in the real controller means
// implementing ControllerPort and calling installController once at its
// creation; nothing in the handlers changes.
#pragma once

#include <memory>

#include <viro/viro_state.hpp>

namespace viro {

class Token;

class ControllerPort {
public:
    virtual ~ControllerPort() = default;

    virtual std::shared_ptr<const Token> token() const = 0;
    virtual void setToken(std::shared_ptr<const Token> token) = 0;

    virtual VIROState currentState() const = 0;
    // Assigns the state and stores it (StateHandler::saveCurrentState) after
    // the new value is in place, also when it equals the old one.
    virtual void setCurrentState(VIROState state) = 0;

    // Refreshes the tokens with the refresh token and returns when done;
    // throws viro::Error when the refresh fails.
    virtual void refreshAccessToken() = 0;
    // Revokes and forgets the tokens and stops the token store.
    virtual void requestLogout() = 0;
};

// The controller in force: the installed one, else the stand-in.
ControllerPort& controller();

// Installs `port` (which must outlive its use); nullptr reinstates the
// stand-in. Thread-safe.
void installController(ControllerPort* port);

}  // namespace viro
