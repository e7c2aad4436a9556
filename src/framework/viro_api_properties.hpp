// The controller's stored properties. One mutex guards them all; it is held
// only to read or write a property, never across a delegate call, a network
// request or a call into another component.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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

    // The refresh in flight, if any. Callers that need a refresh while one
    // runs wait on refreshDone and take its outcome instead of sending a
    // request of their own: with refresh-token rotation a second request
    // would present a token the first one has just retired.
    struct RefreshFlight {
        std::thread::id leader;  // the thread sending the request
        bool done = false;
        std::optional<Error> failure;
    };
    std::shared_ptr<RefreshFlight> refreshFlight;
    std::condition_variable refreshDone;

    // Collects the diagnostics of the sign-in flow; guarded by itself.
    Logger logger{typeid(VIROapi)};
};

}  // namespace viro
