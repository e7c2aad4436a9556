// Exchanging the authorization code of an accepted redirect for tokens.
#include <cstdlib>
#include <memory>

#include <viro/openid_connect.h>
#include <viro/viro_api.hpp>

#include "framework/helper/log_output.hpp"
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

constexpr std::string_view kCodeWithoutValue = "4EE8381F52F1";
constexpr std::string_view kAnswerNotJSON = "923198C51852";
constexpr std::string_view kFunction = "requestToken(_:)";

}  // namespace

void VIROapi::setAuthError(const std::string& underlyingErrorKey) {
    auto error = VIROError::authorizationError(underlyingErrorKey);
    setCurrentState({VIROState::initialized, VIROState::loggedOut});
    report(error);
}

void VIROapi::requestToken(const ParamMap& params) {
    auto code = params.find("code");
    if (code == params.end() || !code->second) {
        setAuthError(std::string(kCodeWithoutValue));
        return;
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
        setCurrentState({VIROState::initialized, VIROState::loggedOut});
        report(answer.cause ? error.withCause(*answer.cause) : error);
        return;
    }
    if (answer.kind == TokenAnswer::Kind::Refused && !answer.token) {
        // Without an access token the answer signs nobody in.
        p_->logger.error(kFunction, "Token answer without an access token");
        auto error = VIROError::authorizationError(std::string(kAnswerNotJSON));
        setCurrentState({VIROState::initialized, VIROState::loggedOut});
        report(answer.cause ? error.withCause(*answer.cause) : error);
        return;
    }
    auto token = std::make_shared<const Token>(std::move(*answer.token));
    if (answer.kind == TokenAnswer::Kind::Refused) {
        logOutput(LogLevel::warning, answer.refusal + "\n");
        const bool applied = changeState([&](Properties& p) {
            if (p.currentState == VIROState::uninitialized) return false;  // cleaned meanwhile
            p.token = token;
            p.currentState = {VIROState::initialized, VIROState::loggedOut};
            return true;
        });
        if (applied) report(VIROError::requestTokenError().withCause(*answer.cause));
        return;
    }
    const bool applied = changeState([&](Properties& p) {
        // clean() while the code was exchanged: its outcome stands.
        if (p.currentState == VIROState::uninitialized) return false;
        p.token = token;
        p.restorePending = false;  // this login is newer than whatever the store holds
        ++p.loginEpoch;
        p.currentState = {VIROState::initialized, VIROState::loggedIn};
        return true;
    });
    if (!applied) {
        // Nobody will use these tokens: they must not stay alive at the
        // provider either.
        revoke(*token, credential, configuration.isProduction());
        return;
    }
    TokenHandler::shared().saveToken();
    // A logout stopped the checks; this login needs them again.
    TokenHandler::shared().start();
    report(std::nullopt);
}

}  // namespace viro
