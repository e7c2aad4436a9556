// Exchanging the authorization code of an accepted redirect for tokens.
#include <viro/openid_connect.h>

#include <cstdlib>
#include <memory>
#include <viro/secure_store_deadline.hpp>

#include "core/log_output.hpp"
#include "framework/controller_properties.hpp"
#include "framework/helper/token_handler.hpp"
#include "framework/request_core_text.hpp"
#include "framework/token.hpp"
#include "framework/token_answer.hpp"
#include "framework/url_query.hpp"
#include "framework/viro_configuration.hpp"
#include "framework/viro_error.hpp"
#include "platform/loopback_listener.hpp"

namespace viro {
namespace {

constexpr std::string_view kCodeWithoutValue = "4EE8381F52F1";
constexpr std::string_view kAnswerNotJSON = "923198C51852";
constexpr std::string_view kFunction = "requestToken(_:)";

}  // namespace

void Controller::setAuthError(const std::string& underlyingErrorKey) {
    endAttempt(VIROError::authorizationError(underlyingErrorKey));
}

void Controller::requestToken(const ParamMap& params) { exchangeCode(params); }

platform::AnswerOutcome Controller::exchangeCode(const ParamMap& params) {
    using platform::AnswerOutcome;
    auto code = params.find("code");
    if (code == params.end() || !code->second) {
        setAuthError(std::string(kCodeWithoutValue));
        return AnswerOutcome::Refused;
    }
    auto& configuration = Configuration();
    // Cleaned meanwhile: no redirect URI to send, whatever the attempt used.
    auto redirectURI = configuration.redirectURI() ? answerRedirectURI() : std::nullopt;
    std::string credential;
    try {
        credential = configuration.cridential();
    } catch (const Error&) {
        redirectURI.reset();  // cleaned meanwhile: nothing to send with
    }
    const bool production = configuration.isProduction();
    std::string answerText;
    if (redirectURI) {
        // The code goes into a form body: encoded, it cannot corrupt the body
        // or add parameters to it, whatever the redirect carried.
        std::string encodedCode = formEncode(*code->second);
        answerText = takeText(_requestToken(encodedCode.c_str(), redirectURI->c_str(), credential.c_str()));
    }
    TokenAnswer answer = readTokenAnswer(std::move(answerText), lastTransportCause());
    if (answer.kind == TokenAnswer::Kind::NoAnswer) {
        // No answer is no refusal: the user may simply try again.
        p_->logger.error(kFunction, "Error while parsing Token JSON");
        auto error = VIROError::authorizationError(std::string(kAnswerNotJSON));
        endAttempt(answer.cause ? error.withCause(*answer.cause) : error);
        return AnswerOutcome::Failed;
    }
    if (answer.kind == TokenAnswer::Kind::Refused && !answer.token) {
        // Without an access token the answer signs nobody in.
        p_->logger.error(kFunction, "Token answer without an access token");
        auto error = VIROError::authorizationError(std::string(kAnswerNotJSON));
        endAttempt(answer.cause ? error.withCause(*answer.cause) : error);
        return AnswerOutcome::Refused;
    }
    auto token = std::make_shared<const Token>(std::move(*answer.token));
    // A login in place, or clean() meanwhile, stands against this answer.
    const auto noLoginToReplace = [](const Properties& p) {
        return p.currentState != VIROState::uninitialized && !p.currentState.contains(VIROState::loggedIn);
    };
    if (answer.kind == TokenAnswer::Kind::Refused) {
        logOutput(LogLevel::warning, answer.refusal + "\n");
        changeState([&](Properties& p) {
            if (!noLoginToReplace(p)) return false;
            p.token = token;
            p.currentState = {VIROState::initialized, VIROState::loggedOut};
            return true;
        });
        report(VIROError::requestTokenError().withCause(*answer.cause));
        return AnswerOutcome::Refused;
    }
    const auto failuresBefore = storeFailureCount();
    bool applied;
    {
        // One budget for the exchange's writes: a keyring that does not
        // answer holds the caller once, not once per item.
        secure_store::Deadline budget(kStoreBudget);
        applied = changeState(
            [&](Properties& p) {
                if (!noLoginToReplace(p)) return false;
                p.token = token;
                p.restorePending = false;  // this login is newer than whatever the store holds
                ++p.loginEpoch;
                p.currentState = {VIROState::initialized, VIROState::loggedIn};
                return true;
            },
            StateSource::assigned,
            // The token goes first: a store that then refuses the state still
            // holds a pair that belongs together, never "logged in" beside an
            // older token.
            [&] { return TokenHandler::shared().writeToken(*token); });
    }
    if (!applied) {
        // Nobody will use these tokens: they must not stay alive at the
        // provider either.
        revoke(*token, credential, production);
        report(std::nullopt);
        return currentState().contains(VIROState::loggedIn) ? AnswerOutcome::SignedIn : AnswerOutcome::Failed;
    }
    // A logout stopped the checks; this login needs them again (and they
    // write the login again where the store refused it).
    TokenHandler::shared().start();
    report(storeFailureSince(failuresBefore));
    return AnswerOutcome::SignedIn;
}

}  // namespace viro
