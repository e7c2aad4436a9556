/*
 * Checks that text length is counted in the characters a user sees, for well-formed text as well
 * as for broken UTF-8, which is counted and not rejected.
 */
#include "framework/helper/user_perceived_length.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UserPerceivedLength, CountsWhatAUserSeesNotBytesOrCodePoints) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t expected;
    };
    // The family is 18 bytes and five code points but counts as 1, because the joiners tie it
    // together. Regional indicators pair up from the left, so three give one flag and one
    // leftover, 2. CR LF is a single character, so "a\r\nb" is 3. In the overlong and surrogate
    // rows each invalid byte counts by itself.
    const Case cases[] = {
        {"empty", "", 0},
        {"ascii", "abc123!", 7},
        {"two-byte letters", "\xC3\xA4\xC3\xB6\xC3\xBC", 3},               // äöü
        {"combining diaeresis", "a\xCC\x88o\xCC\x88", 2},                  // a + U+0308, o + U+0308
        {"four-byte emoji", "\xF0\x9F\x98\x80x", 2},                       // U+1F600 x
        {"skin-tone modifier", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},     // U+1F44D U+1F3FD
        {"zero-width-joiner family",
         "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},
        {"two flags", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 2},  // DE FR
        {"odd regional indicator", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB", 2},
        {"variation selector", "\xE2\x9D\xA4\xEF\xB8\x8F", 1},  // U+2764 U+FE0F
        {"cr lf", "a\r\nb", 3},
        {"lone continuation bytes", "\x80\x80", 2},
        {"truncated sequence", "a\xE2\x82", 2},  // the cut-off sequence is one replacement character
        {"overlong slash", "\xC0\xAF", 2},
        {"surrogate", "\xED\xA0\x80", 3},
        {"mark after invalid byte", "\xFF\xCC\x88", 1},  // the mark joins the replacement character
        {"leading mark", "\xCC\x88" "a", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(viro::userPerceivedLength(c.text), c.expected) << c.name;
}

}  // namespace
