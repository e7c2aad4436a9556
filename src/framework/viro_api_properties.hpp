// The controller's stored properties. One mutex guards them all; it is held
// only to read or write a property, never across a delegate call, a network
// request or a call into another component.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <viro/logger.hpp>
#include <viro/viro_api.hpp>

#include "framework/instant.hpp"
#include "framework/token.hpp"

namespace viro {

struct VIROapi::Properties {
    mutable std::mutex mutex;
    // Keeps each state assignment and its write to the secure store together,
    // so the stored state is always the last one assigned.
    std::mutex stateWrite;

    std::shared_ptr<VIROapiDelegate> authDelegate;
    std::shared_ptr<VIROSessionDelegate> sessionDelegate;
    VIROState currentState = VIROState::uninitialized;
    std::optional<bool> waitingForAccessToken;
    std::shared_ptr<const Token> token;
    std::shared_ptr<BrowserViewController> safariViewController;
    std::optional<Instant> oAuthStateTimestamp;
    std::optional<std::string> oAuthState;

    // Collects the diagnostics of the sign-in flow; guarded by itself.
    Logger logger{typeid(VIROapi)};
};

}  // namespace viro
