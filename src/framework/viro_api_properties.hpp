// The controller's stored properties. One mutex guards them all; it is held
// only to read or write a property, never across a delegate call, a network
// request or a call into another component.
//
// How the controller's operations meet:
// - Login attempts (requestAuthorization) run one at a time: the verifier,
//   the state, its time stamp and the waiting flag always belong to the same
//   attempt, and the latest attempt replaces the earlier one whole.
// - A code exchange, a restore from the store, a logout and clean() each begin
//   or end a login and bump loginEpoch together with the state they set. An
//   operation that started under an earlier epoch (a refresh, a check) no
//   longer changes the state or the token: the newer outcome stands.
// - Refreshes are shared: one request at a time, later callers wait for its
//   outcome, which is published and the waiters woken before any delegate is
//   called.
// - A logout waits for the refresh in flight (so it revokes the tokens that
//   are current after it), lets no new refresh start, and runs alone.
// - A became-active check writes back the state it read only when no state
//   was assigned meanwhile (stateVersion), and refreshes or logs out only the
//   token it judged.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <viro/logger.hpp>
#include <viro/viro_api.hpp>

#include "framework/instant.hpp"
#include "framework/token.hpp"
#include "platform/loopback_listener.hpp"
#include "platform/one_shot_timer.hpp"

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

    // Counts state assignments; see adoptStoredStateIfUnchanged.
    std::uint64_t stateVersion = 0;
    // Changes whenever a login begins or ends.
    std::uint64_t loginEpoch = 0;
    // The stored login could not be read; nothing is written over it until
    // it has been read or a new login replaces it.
    bool restorePending = false;
    // A write the store refused: it holds an older login than this process.
    bool storeBehind = false;

    // Serialises login attempts; held only while an attempt is set up (no
    // network request, no delegate call).
    std::mutex attempt;
    // Counts login attempts, so that the time-out or the listener of an
    // earlier attempt cannot end a later one.
    std::uint64_t attemptId = 0;
    // The redirect URI the attempt sent: a loopback one carries the port
    // actually bound, and the code exchange must repeat it exactly.
    std::optional<std::string> attemptRedirectURI;
    // What the attempt waits with. Both are taken out under the mutex and
    // destroyed outside it: their destructors join threads.
    std::unique_ptr<platform::LoopbackListener> listener;
    std::unique_ptr<platform::OneShotTimer> attemptTimer;

    // A logout is running; refreshes do not start and other logouts wait.
    bool loggingOut = false;
    std::condition_variable logoutDone;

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
