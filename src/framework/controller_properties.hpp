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
//
// How the app's processes meet (a tray app and its command-line tool share
// one stored login):
// - The stored state and token are the one truth. They are read and written
//   as a pair under the app-wide login lock (LoginLock), so no process sees
//   a state without the token stored with it. Outside the lock the order of
//   writes keeps a crash harmless: a login stores its token before its state,
//   a logout its state before it removes the token.
// - A refresh holds the lock from reading the stored token again to storing
//   the new one: when another process renewed it meanwhile, that token is
//   taken instead of sending a request; when another process signed out,
//   that logout is taken over. A refusal can thus only concern the stored
//   token, and only then is the login ended.
// - A logout revokes the stored tokens (another process may have renewed
//   them) and writes its outcome under the lock.
// - After a write the other processes get a notice and take the stored login
//   over (adoptStoredLogin), as they do at every became-active check; the
//   delegate hears of every state they take over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <viro/logger.hpp>
#include "framework/controller.hpp"

#include "framework/instant.hpp"
#include "framework/token.hpp"
#include "platform/loopback_listener.hpp"
#include "platform/one_shot_timer.hpp"
#include "platform/shared_login.hpp"

namespace viro {

// How long one operation's secure-store calls may take together: a keyring
// that does not answer must not hold a caller for a bound per call.
inline constexpr std::chrono::seconds kStoreBudget{5};

// The longest an operation of one token request and its store writes takes
// (the whole-transfer time-out, the store budget and a second to spare):
// the longest another caller waits for it.
std::chrono::milliseconds operationBudget();

// Whether two tokens are the same login's same renewal (both none counts).
bool sameToken(const Token* a, const Token* b);

struct Controller::Properties {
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
    // Refused writes so far, and the last refusal.
    std::uint64_t storeFailures = 0;
    std::optional<SecureStoreError> lastStoreFailure;

    // Serialises login attempts; held only while an attempt is set up (no
    // network request, no delegate call).
    std::mutex attempt;
    // Counts login attempts, so that the time-out or the listener of an
    // earlier attempt cannot end a later one.
    std::uint64_t attemptId = 0;
    // The redirect URI the attempt sent: a loopback one carries the port
    // actually bound, and the code exchange must repeat it exactly.
    std::optional<std::string> attemptRedirectURI;
    // The address the attempt asked the desktop to open: what a user must
    // open by hand when nothing could (a terminal, a remote session).
    std::optional<std::string> signInAddress;
    // What the attempt waits with. Both are taken out under the mutex and
    // destroyed outside it: their destructors join threads.
    std::unique_ptr<platform::LoopbackListener> listener;
    std::unique_ptr<platform::OneShotTimer> attemptTimer;
    // How old the state may grow: as long as its attempt waits.
    std::chrono::milliseconds stateMaxAge{600000};
    // The latest attempt that ended without its answer (cancelled, timed
    // out, replaced): a browser bringing that state back is told so.
    std::optional<std::string> endedState;
    platform::AnswerOutcome endedReason = platform::AnswerOutcome::NotAnswer;
    // The listener of such an attempt, kept up for lateAnswerWindow.
    std::unique_ptr<platform::LoopbackListener> lingering;
    std::unique_ptr<platform::OneShotTimer> lingerTimer;
    std::uint64_t lingerId = 0;
    std::chrono::milliseconds lateAnswerWindow{120000};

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

    // Learns of the app's other processes' changes of the stored login while
    // initialized. Taken out under the mutex and destroyed outside it.
    std::unique_ptr<platform::LoginChangeWatcher> watcher;

    // Collects the diagnostics of the sign-in flow; guarded by itself.
    Logger logger{typeid(VIROapi)};
};

}  // namespace viro
