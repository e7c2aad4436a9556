// Exchanging the authorization code of an accepted redirect for tokens.
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include <viro/openid_connect.h>
#include <viro/viro_api.hpp>

#include "framework/helper/log_output.hpp"
#include "framework/helper/token_handler.hpp"
#include "framework/request_core_text.hpp"
#include "framework/token.hpp"
#include "framework/url_query.hpp"
#include "framework/viro_api_properties.hpp"
#include "framework/viro_configuration.hpp"
#include "framework/viro_error.hpp"

namespace viro {
namespace {

constexpr std::string_view kCodeWithoutValue = "4EE8381F52F1";
constexpr std::string_view kAnswerNotJSON = "923198C51852";
constexpr std::string_view kFunction = "requestToken(_:)";

// The token endpoint's answer; none unless it is a JSON object.
std::optional<nlohmann::json> parseAnswer(const std::string& text) {
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    return json;
}

// What the endpoint said about its refusal, without any member that could
// hold a token.
std::string refusalText(const nlohmann::json& answer) {
    nlohmann::json shown = nlohmann::json::object();
    for (const char* key : {"error", "error_description", "error_uri"})
        if (answer.contains(key)) shown[key] = answer[key];
    return shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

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
    auto redirectURI = configuration.redirectURI();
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
    auto answer = parseAnswer(answerText);
    if (!answer) {
        p_->logger.error(kFunction, "Error while parsing Token JSON");
        setAuthError(std::string(kAnswerNotJSON));
        return;
    }
    Token token(*answer);
    const bool refused = token.refused();
    if (!refused && !token.hasAccessToken()) {
        // Without an access token the answer signs nobody in.
        p_->logger.error(kFunction, "Token answer without an access token");
        setAuthError(std::string(kAnswerNotJSON));
        return;
    }
    setToken(std::make_shared<const Token>(std::move(token)));
    if (refused) {
        logOutput(LogLevel::warning, refusalText(*answer) + "\n");
        setCurrentState({VIROState::initialized, VIROState::loggedOut});
        report(VIROError::requestTokenError());
        return;
    }
    setCurrentState({VIROState::initialized, VIROState::loggedIn});
    TokenHandler::shared().saveToken();
    report(std::nullopt);
}

}  // namespace viro
