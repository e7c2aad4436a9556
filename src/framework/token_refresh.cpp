// Renewing the tokens with the refresh token, one request at a time.
#include <cstdlib>
#include <memory>
#include <thread>

#include <viro/openid_connect.h>
#include <viro/viro_api.hpp>

#include "framework/helper/token_handler.hpp"
#include "framework/request_core_text.hpp"
#include "framework/token.hpp"
#include "framework/token_answer.hpp"
#include "framework/url_query.hpp"
#include "framework/viro_api_properties.hpp"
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

struct VIROapi::RefreshOutcome {
    enum class Kind { Renewed, Superseded, NoAnswer, Refused };
    Kind kind = Kind::Renewed;
    std::optional<ErrorCause> cause;
};

Error VIROapi::getInvalidRefreshTokenError() const { return VIROError::refreshTokenError(); }

void VIROapi::setRefreshTokenError() {
    auto error = getInvalidRefreshTokenError();
    setCurrentState({VIROState::initialized, VIROState::loggedOut});
    report(error);
}

void VIROapi::refreshAccessToken() { refreshUnlessReplaced(nullptr); }

void VIROapi::refreshIfCurrent(const std::shared_ptr<const Token>& seen) {
    // Without a token there is nothing the check could have judged.
    if (seen) refreshUnlessReplaced(seen);
}

void VIROapi::refreshUnlessReplaced(const std::shared_ptr<const Token>& seen) {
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
            p_->refreshDone.wait(lock, [&] { return flight->done; });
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
    RefreshOutcome outcome;
    try {
        outcome = performRefresh(current);
    } catch (...) {
        outcome = {RefreshOutcome::Kind::Refused, std::nullopt};
    }
    std::optional<Error> failure;
    if (outcome.kind == RefreshOutcome::Kind::NoAnswer || outcome.kind == RefreshOutcome::Kind::Refused) {
        failure = getInvalidRefreshTokenError();
        if (outcome.cause) failure = failure->withCause(*outcome.cause);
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
    if (!failure) return;

    ReportingScope reporting(*failure);
    if (outcome.kind == RefreshOutcome::Kind::Refused) {
        // The provider ended the login, unless a logout, a new login or
        // clean() came first: their outcome stands.
        const bool ended = changeState([&](Properties& p) {
            if (p.loginEpoch != epoch || p.token != current || !p.currentState.contains(VIROState::loggedIn))
                return false;
            p.currentState = {VIROState::initialized, VIROState::loggedOut};
            return true;
        });
        if (ended) report(failure);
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

VIROapi::RefreshOutcome VIROapi::performRefresh(const std::shared_ptr<const Token>& current) {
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
    {
        // A logout or clean() while the request ran has ended this login:
        // its new tokens must not bring it back.
        std::lock_guard lock(p_->mutex);
        if (p_->token != current) return {RefreshOutcome::Kind::Superseded, std::nullopt};
        p_->token = std::move(renewed);
    }
    TokenHandler::shared().saveToken();
    return {RefreshOutcome::Kind::Renewed, std::nullopt};
}

}  // namespace viro
