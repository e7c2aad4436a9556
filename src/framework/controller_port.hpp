// What the token store and the login-state persistence need of the sign-in
// controller: its current token, its login state (every assignment stored at
// once), a blocking refresh and the logout.
//
// The handlers reach the controller only through controller(), which is the
// shared VIROapi unless a test has installed a controller of its own.
#pragma once

#include <cstdint>
#include <memory>

#include <viro/secure_store_error.hpp>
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

    // The same two for a token check that judged `seen`: nothing happens
    // when the controller's token is no longer that one (a refresh, a new
    // login or a logout came first), so a check never acts on a login newer
    // than the one it looked at.
    virtual void refreshIfCurrent(const std::shared_ptr<const Token>& seen) {
        if (token() == seen) refreshAccessToken();
    }
    virtual void logoutIfCurrent(const std::shared_ptr<const Token>& seen) {
        if (token() == seen) requestLogout();
    }

    // Assigns `stored`, a state just read from the store, only when no
    // assignment happened since `version` was read (stateVersion()); true
    // when it did. Lets a check take over the stored state without undoing a
    // change made meanwhile.
    virtual std::uint64_t stateVersion() const { return 0; }
    virtual bool adoptStoredStateIfUnchanged(std::uint64_t version, VIROState state) {
        (void)version;
        setCurrentState(state);
        return true;
    }

    // Takes over the stored login, state and token together, when it is not
    // the controller's (another process of the app changed it), and tells
    // the delegate when the state changed. The default takes over the state.
    virtual void adoptStoredLogin();

    // True while the stored login could not be read (the store was locked or
    // did not answer): nothing may then be written over it.
    virtual bool storedLoginUnknown() const { return false; }
    // Tries again to read the stored login and, when the store answers,
    // takes it over and tells the delegate.
    virtual void restoreStoredLogin() {}

    // A write or removal the store refused: the stored login is older than
    // the controller's until writeLoginToStore() succeeds.
    virtual void storeWriteFailed(const SecureStoreError& failure) { (void)failure; }
    virtual bool storeBehind() const { return false; }
    virtual void writeLoginToStore() {}
};

// The controller in force: the installed one, else the shared VIROapi.
ControllerPort& controller();

// Installs `port` (which must outlive its use); nullptr reinstates the shared
// VIROapi. Thread-safe.
void installController(ControllerPort* port);

// The shared VIROapi's port (defined with the controller).
ControllerPort& sharedControllerPort();

}  // namespace viro
