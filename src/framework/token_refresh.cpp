// Renewing the tokens with the refresh token, one request at a time.
#include <cstdlib>
#include <memory>
#include <thread>

#include <viro/openid_connect.h>
#include <viro/secure_store_deadline.hpp>

#include "framework/helper/login_lock.hpp"
#include "framework/helper/token_handler.hpp"
#include "framework/request_core_text.hpp"
#include "framework/token.hpp"
#include "framework/token_answer.hpp"
#include "framework/url_query.hpp"
#include "framework/controller_properties.hpp"
#include "framework/viro_configuration.hpp"
#include "framework/viro_error.hpp"

namespace viro {
namespace {

constexpr std::string_view kFunction = "refreshAccessToken()";

// The refresh failure this thread is telling the delegate about. A delegate
// that asks for a session right then gets that failure instead of a new
// request, which would fail the same way and call it again without end.
thread_local const Error* reportingFailure = nullptr;

class ReportingScope {
public:
    explicit ReportingScope(const Error& failure) : previous_(reportingFailure) { reportingFailure = &failure; }
    ~ReportingScope() { reportingFailure = previous_; }
    ReportingScope(const ReportingScope&) = delete;
    ReportingScope& operator=(const ReportingScope&) = delete;

private:
    const Error* previous_;
};

}  // namespace

struct Controller::RefreshOutcome {
    // Adopted: another process of the app renewed the token meanwhile.
    // EndedElsewhere: another process signed out meanwhile.
    enum class Kind { Renewed, Adopted, Superseded, NoAnswer, Refused, EndedElsewhere };
    Kind kind = Kind::Renewed;
    std::optional<ErrorCause> cause;
};

Error Controller::getInvalidRefreshTokenError() const { return VIROError::refreshTokenError(); }

void Controller::setRefreshTokenError() {
    auto error = getInvalidRefreshTokenError();
    setCurrentState({VIROState::initialized, VIROState::loggedOut});
    report(error);
}

void Controller::refreshAccessToken() { refreshUnlessReplaced(nullptr); }

void Controller::refreshIfCurrent(const std::shared_ptr<const Token>& seen) {
    // Without a token there is nothing the check could have judged.
    if (seen) refreshUnlessReplaced(seen);
}

void Controller::refreshUnlessReplaced(const std::shared_ptr<const Token>& seen) {
    std::shared_ptr<Properties::RefreshFlight> flight;
    std::shared_ptr<const Token> current;
    std::uint64_t epoch;
    if (reportingFailure) throw *reportingFailure;
    {
        std::unique_lock lock(p_->mutex);
        // A logout is ending this login: nothing is renewed any more.
        if (p_->loggingOut) throw VIROError::noSessionTokenError();
        if (p_->refreshFlight) {
            flight = p_->refreshFlight;
            // Asked again from within the refresh itself: waiting for it
            // would wait forever.
            if (flight->leader == std::this_thread::get_id()) throw getInvalidRefreshTokenError();
            // Bounded like the refresh itself: a hanging store or transfer
            // fails this caller cleanly; the login stays.
            if (!p_->refreshDone.wait_for(lock, operationBudget(), [&] { return flight->done; }))
                throw getInvalidRefreshTokenError().withCause(
                    {ErrorCause::Kind::Transport, 0, "The refresh in flight did not end in time"});
            if (flight->failure) throw *flight->failure;
            return;
        }
        // A caller that saw an older token arrives after someone else's
        // refresh has already replaced it (that refresh was the one it
        // needed) or after a logout has dropped it (nothing to renew).
        if (seen && p_->token != seen) return;
        flight = std::make_shared<Properties::RefreshFlight>();
        flight->leader = std::this_thread::get_id();
        p_->refreshFlight = flight;
        current = p_->token;
        epoch = p_->loginEpoch;
    }
    const auto failuresBefore = storeFailureCount();
    bool loginEnded = false;
    RefreshOutcome outcome;
    // One refresh at a time across the app's processes too: held from
    // reading the stored token again until the outcome is stored, and let go
    // before any delegate hears of it.
    std::optional<LoginLock> shared = LoginLock::take(operationBudget());
    try {
        if (!shared) {
            outcome = {RefreshOutcome::Kind::NoAnswer,
                       ErrorCause{ErrorCause::Kind::Transport, 0,
                                  "Another process of the app held the stored login too long"}};
        } else if (auto elsewhere = otherProcessesOutcome(current)) {
            outcome = *elsewhere;
        } else {
            outcome = performRefresh(current);
        }
    } catch (...) {
        outcome = {RefreshOutcome::Kind::Refused, std::nullopt};
    }
    std::optional<Error> failure;
    if (outcome.kind == RefreshOutcome::Kind::NoAnswer || outcome.kind == RefreshOutcome::Kind::Refused) {
        failure = getInvalidRefreshTokenError();
        if (outcome.cause) failure = failure->withCause(*outcome.cause);
    } else if (outcome.kind == RefreshOutcome::Kind::EndedElsewhere) {
        failure = VIROError::noSessionTokenError();
    }
    // The outcome is published and every waiter woken before any delegate
    // hears of it: a delegate that waits for a thread blocked in session()
    // would otherwise never return.
    {
        std::lock_guard lock(p_->mutex);
        flight->done = true;
        flight->failure = failure;
        p_->refreshFlight.reset();
    }
    p_->refreshDone.notify_all();
    if (outcome.kind == RefreshOutcome::Kind::Refused) {
        // The provider refused the stored token itself (it was read again
        // under the lock): the login has ended, unless a logout, a new login
        // or clean() came first: their outcome stands.
        loginEnded = changeState([&](Properties& p) {
            if (p.loginEpoch != epoch || p.token != current || !p.currentState.contains(VIROState::loggedIn))
                return false;
            p.currentState = {VIROState::initialized, VIROState::loggedOut};
            return true;
        });
    } else if (outcome.kind == RefreshOutcome::Kind::EndedElsewhere) {
        // Another process signed out: taken over as the store holds it, with
        // nothing written and nothing revoked.
        loginEnded = changeState(
            [&](Properties& p) {
                if (p.loginEpoch != epoch || p.token != current) return false;
                p.token = nullptr;
                ++p.loginEpoch;
                p.currentState = {VIROState::initialized, VIROState::loggedOut};
                return true;
            },
            StateSource::readFromStore);
    }
    shared.reset();
    if (!failure) {
        // Renewed for this run, but the store kept the older token: the
        // host hears so (the next check writes it again).
        if (outcome.kind == RefreshOutcome::Kind::Renewed) {
            if (auto unsaved = storeFailureSince(failuresBefore)) report(unsaved);
        }
        return;
    }

    ReportingScope reporting(*failure);
    if (outcome.kind == RefreshOutcome::Kind::Refused) {
        if (loginEnded) report(failure);
    } else if (outcome.kind == RefreshOutcome::Kind::EndedElsewhere) {
        if (loginEnded) report(std::nullopt);
    } else {
        // No answer says nothing about the login: it stays, and the next
        // check or session request tries again.
        bool sameLogin;
        {
            std::lock_guard lock(p_->mutex);
            sameLogin = p_->loginEpoch == epoch;
        }
        if (sameLogin) report(failure);
    }
    throw *failure;
}

std::optional<Controller::RefreshOutcome> Controller::otherProcessesOutcome(
    const std::shared_ptr<const Token>& current) {
    // A store behind this process, or not read yet, holds nothing newer.
    if (!loginIsShared() || storeBehind() || storedLoginUnknown()) return std::nullopt;
    const auto stored = readStoredLogin();
    // A store that does not answer tells nothing: the request decides.
    if (stored.failure || !stored.state) return std::nullopt;
    if (!stored.state->contains(VIROState::loggedIn) || !stored.token)
        return RefreshOutcome{RefreshOutcome::Kind::EndedElsewhere, std::nullopt};
    if (sameToken(stored.token.get(), current.get())) return std::nullopt;
    {
        std::lock_guard lock(p_->mutex);
        if (p_->token != current) return RefreshOutcome{RefreshOutcome::Kind::Superseded, std::nullopt};
        p_->token = stored.token;
    }
    return RefreshOutcome{RefreshOutcome::Kind::Adopted, std::nullopt};
}

Controller::RefreshOutcome Controller::performRefresh(const std::shared_ptr<const Token>& current) {
    auto& configuration = Configuration();
    std::string credential;
    try {
        credential = configuration.cridential();
    } catch (const Error&) {
        // Without a client registration there is nothing to refresh with.
        return {RefreshOutcome::Kind::Refused, std::nullopt};
    }
    if (!current || !current->refreshToken() || current->refreshToken()->empty()) {
        p_->logger.error(kFunction, "Error Token JSON");
        return {RefreshOutcome::Kind::Refused, std::nullopt};
    }
    // Tokens may hold "+", "/" or "=": unencoded in a form body a "+" would
    // arrive as a space.
    const std::string refreshToken = formEncode(*current->refreshToken());
    std::string text =
        takeText(_refreshToken(credential.c_str(), refreshToken.c_str(), configuration.isProduction()));
    TokenAnswer answer = readTokenAnswer(std::move(text), lastTransportCause());
    if (answer.kind == TokenAnswer::Kind::NoAnswer) {
        p_->logger.error(kFunction, "Error Token JSON");
        return {RefreshOutcome::Kind::NoAnswer, std::move(answer.cause)};
    }
    if (answer.kind == TokenAnswer::Kind::Refused) {
        // A refusal, or an answer that grants nothing: the old token stays
        // (it is what the provider refused) and the login ends.
        p_->logger.error(kFunction, "Token answer without an access token");
        return {RefreshOutcome::Kind::Refused, std::move(answer.cause)};
    }
    auto renewed = std::make_shared<const Token>(std::move(*answer.token));
    bool superseded = false;
    {
        // A logout or clean() while the request ran has ended this login:
        // its new tokens must not bring it back.
        std::lock_guard lock(p_->mutex);
        superseded = p_->token != current;
        if (!superseded) p_->token = renewed;
    }
    if (superseded) {
        // Nobody holds these tokens: they must not stay alive at the
        // provider either.
        revoke(*renewed, credential, configuration.isProduction());
        return {RefreshOutcome::Kind::Superseded, std::nullopt};
    }
    secure_store::Deadline budget(kStoreBudget);
    TokenHandler::shared().saveToken();
    return {RefreshOutcome::Kind::Renewed, std::nullopt};
}

}  // namespace viro
