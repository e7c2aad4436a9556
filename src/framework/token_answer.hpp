// What the token endpoint's answer to a code exchange or a refresh means for
// the login: new tokens, the provider's refusal, or no usable answer at all.
//
// Only the provider's own refusal may end a login. An answer that never came,
// or one that is not the provider's JSON (a proxy's 502 page, a cut-off body,
// a hostile nesting), tells nothing about the login, so it must leave it as it
// is and let the next check try again.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <viro/error.hpp>

#include "framework/token.hpp"

namespace viro {

struct TokenAnswer {
    enum class Kind {
        Granted,   // a JSON object with an access token and no error
        Refused,   // the provider's JSON names an error, or grants no access token
        NoAnswer,  // nothing, or nothing the provider could have meant as an answer
    };
    Kind kind = Kind::NoAnswer;
    // The token read from the answer: the new tokens when granted, the error
    // token when refused; none without an answer.
    std::optional<Token> token;
    // The refusal as the endpoint put it, with no member that could hold a
    // token: what a refused code exchange writes out.
    std::string refusal;
    std::optional<ErrorCause> cause;
};

// How deep a token answer may nest; real answers are flat objects with at
// most a shallow claim or two.
inline constexpr std::size_t kMaxTokenAnswerDepth = 16;

// Reads the endpoint's answer text. `transport` is what is known about the
// transfer itself (its failure, or the HTTP status of the answer).
TokenAnswer readTokenAnswer(std::string text, const std::optional<ErrorCause>& transport = std::nullopt);

// The deepest nesting of arrays and objects in a JSON text (strings skipped);
// stops counting past `limit`.
std::size_t jsonNestingDepth(std::string_view text, std::size_t limit);

}  // namespace viro
