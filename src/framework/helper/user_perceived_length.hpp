// Counts what a reader sees as characters.
#pragma once

#include <cstddef>
#include <string_view>

namespace viro {

// The number of extended grapheme clusters of UTF-8 text: "é" written as e +
// combining accent is one, a flag of two regional indicators is one, an emoji
// joined by zero-width joiners is one. Malformed UTF-8 reads as a repairing
// decoder sees it: each maximal ill-formed subsequence is one replacement
// character (U+FFFD), which combining marks may then join.
std::size_t userPerceivedLength(std::string_view utf8);

}  // namespace viro
