/*
 * Sorts what came back from the token endpoint into granted, refused or no answer. readTokenAnswer
 * first drops failed transfers, empty texts, deep nesting and anything but a JSON object, and only
 * then builds a Token whose error and access token decide the rest. The checks run in that order
 * because each relies on the one before it. Nothing is kept between calls.
 */
#include "framework/token_answer.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace viro {
namespace {

// Error codes with which a provider says it cannot serve right now; they say
// nothing about the login itself.
constexpr std::array<std::string_view, 2> kTransientErrors = {"temporarily_unavailable", "server_error"};

// `what` is used only when the caller knows no cause; a given cause, even a plain HTTP status,
// wins over it.
TokenAnswer noAnswer(std::optional<ErrorCause> cause, std::string_view what) {
    TokenAnswer answer;
    answer.kind = TokenAnswer::Kind::NoAnswer;
    answer.cause = cause ? std::move(cause) : ErrorCause{ErrorCause::Kind::HTTPStatus, 0, std::string(what)};
    return answer;
}

std::string refusalText(const nlohmann::json& answer) {
    nlohmann::json shown = nlohmann::json::object();
    for (const char* key : {"error", "error_description", "error_uri"})
        if (answer.contains(key)) shown[key] = answer[key];
    return shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Scans without parsing. With a limit of 16 the seventeenth open bracket returns 17 at once, so a
// result above the limit means "too deep", not the true depth.
std::size_t jsonNestingDepth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the escaped character, so the quote in \" does not end the string and brackets
            // after it stay uncounted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // `deepest` is raised only when `depth` passes it, and the limit is tested only then.
            if (++depth > deepest && (deepest = depth) > limit) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth > 0 test keeps a stray closing bracket from wrapping the unsigned counter.
            --depth;
        }
    }
    return deepest;
}

TokenAnswer readTokenAnswer(std::string text, const std::optional<ErrorCause>& transport) {
    if (transport && transport->kind == ErrorCause::Kind::Transport) return noAnswer(transport, "");
    if (text.empty()) return noAnswer(transport, "The token endpoint sent no answer");
    if (jsonNestingDepth(text, kMaxTokenAnswerDepth) > kMaxTokenAnswerDepth)
        return noAnswer(transport, "The token endpoint's answer is nested too deeply");
    // With exceptions switched off, malformed text gives a discarded value, which the next line
    // tests.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return noAnswer(transport, "The token endpoint's answer is not JSON");

    const std::int64_t status = transport ? transport->code : 0;
    TokenAnswer answer;
    // Must come before the Token is built, which moves `json` away.
    answer.refusal = refusalText(json);
    Token token(std::move(json));
    if (token.refused()) {
        // Refers into `token`, so `token` may be moved out only after the last use of `code`.
        const std::string& code = *token.error();
        answer.cause = ErrorCause{ErrorCause::Kind::Provider, status, code};
        // A server error (a 5xx, whatever its body claims) says nothing about
        // the login either: only a provider that could judge it may end it.
        bool transient = status >= 500;
        for (auto known : kTransientErrors) transient = transient || code == known;
        if (transient) {
            // Status 503 with "invalid_grant" ends here, and so does 400 with "server_error". No
            // token is handed over, but the cause still names the code.
            answer.kind = TokenAnswer::Kind::NoAnswer;
            return answer;
        }
        answer.kind = TokenAnswer::Kind::Refused;
        answer.token = std::move(token);
        return answer;
    }
    if (!token.hasAccessToken()) {
        // An answer that grants nothing signs nobody in and renews nothing.
        answer.kind = TokenAnswer::Kind::Refused;
        answer.cause = ErrorCause{ErrorCause::Kind::Provider, status, "no access_token"};
        return answer;
    }
    answer.kind = TokenAnswer::Kind::Granted;
    answer.token = std::move(token);
    return answer;
}

}  // namespace viro
