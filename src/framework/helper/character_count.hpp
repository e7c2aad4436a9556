// Counting texts the way a user counts them: one character per visible
// symbol, however many code points or bytes it takes.
#pragma once

#include <cstddef>
#include <string_view>

namespace viro {

// The number of user-perceived characters of UTF-8 text. A base character
// with its combining marks, variation selectors and skin-tone modifiers, an
// emoji sequence joined by zero-width joiners, a pair of regional indicators
// (a flag) and CR LF each count once. Bytes that are not valid UTF-8 count
// one each, so any input has a defined length.
std::size_t characterCount(std::string_view text);

}  // namespace viro
