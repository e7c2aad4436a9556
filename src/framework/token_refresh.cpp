// Renewing the tokens with the refresh token, one request at a time.
#include <cstdlib>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include <viro/openid_connect.h>
#include <viro/viro_api.hpp>

#include "framework/helper/token_handler.hpp"
#include "framework/request_core_text.hpp"
#include "framework/token.hpp"
#include "framework/url_query.hpp"
#include "framework/viro_api_properties.hpp"
#include "framework/viro_configuration.hpp"
#include "framework/viro_error.hpp"

namespace viro {
namespace {

constexpr std::string_view kFunction = "refreshAccessToken()";

}  // namespace

Error VIROapi::getInvalidRefreshTokenError() const { return VIROError::refreshTokenError(); }

void VIROapi::setRefreshTokenError() {
    auto error = getInvalidRefreshTokenError();
    setCurrentState({VIROState::initialized, VIROState::loggedOut});
    report(error);
}

void VIROapi::refreshAccessToken() { refreshUnlessReplaced(nullptr); }

void VIROapi::refreshUnlessReplaced(const std::shared_ptr<const Token>& seen) {
    std::shared_ptr<Properties::RefreshFlight> flight;
    std::shared_ptr<const Token> current;
    {
        std::unique_lock lock(p_->mutex);
        if (p_->refreshFlight) {
            flight = p_->refreshFlight;
            // Asked again from within the refresh itself (the delegate told of
            // its failure wants a session): the outcome is that failure, and
            // waiting for it would wait forever.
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
    }
    std::optional<Error> failure;
    try {
        performRefresh(current);
    } catch (const Error& error) {
        failure = error;
    } catch (...) {
        failure = getInvalidRefreshTokenError();
    }
    {
        std::lock_guard lock(p_->mutex);
        flight->done = true;
        flight->failure = failure;
        p_->refreshFlight.reset();
    }
    p_->refreshDone.notify_all();
    if (failure) throw *failure;
}

void VIROapi::performRefresh(const std::shared_ptr<const Token>& current) {
    auto& configuration = Configuration();
    std::string credential;
    try {
        credential = configuration.cridential();
    } catch (const Error&) {
        // Without a client registration there is nothing to refresh with.
        setRefreshTokenError();
        throw getInvalidRefreshTokenError();
    }
    std::string answerText;
    if (current && current->refreshToken() && !current->refreshToken()->empty()) {
        // Tokens may hold "+", "/" or "=": unencoded in a form body a "+"
        // would arrive as a space.
        const std::string refreshToken = formEncode(*current->refreshToken());
        answerText = takeText(_refreshToken(credential.c_str(), refreshToken.c_str(), configuration.isProduction()));
    }
    auto answer = nlohmann::json::parse(answerText, nullptr, false);
    if (answer.is_discarded()) {
        p_->logger.error(kFunction, "Error Token JSON");
        setRefreshTokenError();
        throw getInvalidRefreshTokenError();
    }
    Token token(answer);
    if (token.refused() || !token.hasAccessToken()) {
        // A refusal, or an answer that grants nothing: replacing the token
        // with it would throw away a login that may still be good and report
        // success. It fails like an unreadable answer and the old token stays.
        p_->logger.error(kFunction, "Token answer without an access token");
        setRefreshTokenError();
        throw getInvalidRefreshTokenError();
    }
    {
        // A logout while the request ran has ended this login: its new
        // tokens must not bring it back.
        std::lock_guard lock(p_->mutex);
        if (p_->token != current) return;
        p_->token = std::make_shared<const Token>(std::move(token));
    }
    TokenHandler::shared().saveToken();
}

}  // namespace viro
