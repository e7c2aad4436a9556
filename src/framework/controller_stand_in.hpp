// The controller that answers the handlers until the sign-in controller
// installs itself (controller_port.hpp). It keeps the token and the login
// state in memory, stores every state assignment like the controller does,
// logs out locally, and, having no network, fails every refresh.
#pragma once

#include <mutex>

#include "framework/controller_port.hpp"

namespace viro {

class StandInController : public ControllerPort {
public:
    static StandInController& shared();

    std::shared_ptr<const Token> token() const override;
    void setToken(std::shared_ptr<const Token> token) override;
    VIROState currentState() const override;
    void setCurrentState(VIROState state) override;
    // Moves to [initialized, loggedOut] and throws the refresh error.
    void refreshAccessToken() override;
    // While signed in: forgets the token, moves to [initialized, loggedOut],
    // saves (which keeps the stored archive) and stops the token store.
    void requestLogout() override;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Token> token_;
    VIROState state_ = VIROState::uninitialized;
};

}  // namespace viro
