/*
 * Runs a table of byte strings through isUtf8 and compares each verdict with the expected one.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.hpp"

namespace {

TEST(Utf8, AcceptsWellFormedAndRejectsEveryKindOfMalformedSequence) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The string with an embedded null passes its length, since a plain literal would end at the
    // null. F4 90 80 80 would decode to 0x110000, one past the last code point.
    const Case cases[] = {
        {"", true},
        {std::string("a\0b", 3), true},
        {"\xC3\xA9", true},
        {"\xE2\x82\xAC", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xE9", false},              // Latin-1
        {"\xC3", false},              // truncated
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\x80", false},              // lone continuation
        {"\xF0\x9F\x98", false},      // truncated four-byte sequence
    };
    for (const auto& c : cases) EXPECT_EQ(viro::platform::isUtf8(c.text), c.valid) << testing::PrintToString(c.text);
}

}  // namespace
