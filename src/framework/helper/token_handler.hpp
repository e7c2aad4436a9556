// Keeps the controller's token in the secure store across restarts, judges
// whether its access and refresh tokens are still valid, and checks them each
// time the app becomes active: nothing while the access token is valid, a
// refresh while only the refresh token is, a logout once both have expired.
// It also saves the token whenever the app goes to the background.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <viro/error.hpp>
#include <viro/logger.hpp>

#include "framework/helper/keychain_access.hpp"
#include "framework/helper/login_lock.hpp"

namespace viro {

class Token;

class TokenHandler {
public:
    // Told whether the user is still signed in after a check, and the error of
    // a failed refresh.
    using Completion = std::function<void(bool, std::optional<Error>)>;

    static constexpr std::string_view kViroToken = "viroToken";

    static TokenHandler& shared();

    // Registers for the app's became-active (start-up check) and
    // entered-background (save) events; registering again replaces.
    void start();
    // Removes those registrations.
    void stop();

    // Archives the controller's token into the store; without a token the
    // stored archive stays as it is.
    void saveToken();
    // Deletes the stored archive. Call after the controller's token is gone:
    // a save running at the same time then either finishes before the
    // deletion or finds no token, so no revoked token is left behind.
    void removeStoredToken();
    // Writes `token` as the stored one, whatever the controller holds (a new
    // login is stored before it is taken over); false when the store refused.
    bool writeToken(const Token& token);
    // Sets the controller's token from the store (none when nothing usable is
    // stored). A store that does not answer leaves the token as it is.
    void loadToken();
    // The stored token: none when nothing usable is stored, or the store's
    // refusal.
    StoreRead<std::shared_ptr<const Token>> readStoredToken() const;

    // True exactly when the controller has a token whose expiry instant lies
    // strictly after now.
    bool isAccessTokenValid() const;
    bool isRefreshTokenValid() const;

    // Schedules a check on a background queue and returns at once; the check
    // first reloads the stored state into the controller, unless the caller
    // has just read it (initialize(): a second read a few milliseconds later
    // would only cost the keyring another round trip).
    enum class StoredState { reload, justRead };
    void startupCheck(StoredState stored = StoredState::reload);
    // The same check on the calling thread, returning when it is done.
    void runStartupCheck(StoredState stored = StoredState::reload);
    // Decides on a background queue and returns when done, refresh or logout
    // included. The completion (if any) is called exactly once: with false and
    // no error when not signed in or both tokens expired (then the logout
    // follows), with true after a valid access token or a successful refresh,
    // and with false and the refresh's error when the refresh fails. Each
    // check keeps its own completion, so overlapping checks never lose or
    // swap one.
    void checkToken(Completion completion);

    const Logger& logger() const { return logger_; }

private:
    TokenHandler() = default;
    void decide(const Completion& completion);

    Logger logger_{typeid(TokenHandler)};
    // Orders the writes and the deletion of the stored archive.
    std::mutex storeMutex_;
    bool writeTokenLocked(const Token& token);
    // The app's login lock for a write; a lock not free in time counts as a
    // refused write.
    std::optional<LoginLock> takeLoginLock();
};

}  // namespace viro
