// URL texts as the sign-in flow reads and writes them: the parameters of a
// URL's query, and the two encodings the flow puts values into.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace viro {

// URL parameters: one entry per name (the last occurrence wins); the value is
// absent for an item without "=" (as in "?error").
using ParamMap = std::map<std::string, std::optional<std::string>>;

// True when `text` is a well-formed URI reference: only characters a URI may
// hold, every "%" followed by two hexadecimal digits, at most one "#", and a
// scheme made of a letter followed by letters, digits, "+", "-" or ".".
bool isWellFormedURL(std::string_view text);

// The query items of a well-formed URL (the text between the first "?" and
// the "#"), names and values percent-decoded ("+" stays "+"). Empty when the
// URL has no query or is not well formed.
ParamMap queryItems(std::string_view url);

// Keeps every character a query component may hold unencoded (letters,
// digits, "-._~", "!$&'()*+,;=", ":", "@", "/" and "?") and writes every other
// byte as "%" and two upper-case hexadecimal digits.
std::string percentEncodeForQuery(std::string_view text);

// A value for an application/x-www-form-urlencoded body: keeps only letters,
// digits and "-._~", so "+", "&", "=" and "%" can never change the body.
std::string formEncode(std::string_view text);

}  // namespace viro
