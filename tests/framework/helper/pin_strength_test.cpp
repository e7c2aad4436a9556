/*
 * Checks how checkStrength() rates a PIN and how raw numbers turn into PinStrength values. The
 * rating adds points for length to one point for each kind of character found, and the table rows
 * walk along the limits between the levels.
 */
#include "framework/helper/pin_strength.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using viro::checkStrength;
using viro::PinStrength;

TEST(PinStrength, RawValuesRoundTripAndOthersGiveNothing) {
    for (std::int64_t raw = 0; raw <= 3; ++raw) {
        const auto strength = viro::pinStrengthFromRawValue(raw);
        ASSERT_TRUE(strength.has_value()) << raw;
        EXPECT_EQ(static_cast<std::int64_t>(*strength), raw);
    }
    // Values just outside 0 to 3 must give nothing instead of an enum value without a name.
    for (std::int64_t raw : {-1, 4, 100}) EXPECT_FALSE(viro::pinStrengthFromRawValue(raw).has_value()) << raw;
    EXPECT_EQ(viro::pinStrengthFromRawValue(3), PinStrength::strong);
}

TEST(PinStrength, ScoresLengthAndCharacterKinds) {
    struct Case {
        std::string pin;
        PinStrength expected;
        const char* why;
    };
    // Up to 3 points are weak, 4 and 5 moderate, 6 and more strong; an empty PIN is none. "aB3!e"
    // gets 2 for its length and 4 for its kinds, so 6. Capitals and digits also earn the special
    // point, which lifts "12345678" to 3 + 2 = 5. A line break inside leaves just the length
    // points, so "Abcd\nefgh" stays at 3.
    const Case cases[] = {
        {"", PinStrength::none, "empty"},
        {"a", PinStrength::weak, "1 + small"},
        {"abcd", PinStrength::weak, "1 + small, 4 characters"},
        {"abcde", PinStrength::weak, "2 + small, 5 characters"},
        {"abcdefgh", PinStrength::moderate, "3 + small"},
        {"12345678", PinStrength::moderate, "3 + digit + special through the range"},
        {"Abcdefgh", PinStrength::strong, "3 + capital + small + special through the range"},
        {"aB3!e", PinStrength::strong, "2 + all four"},
        {"aaaa!", PinStrength::moderate, "2 + small + special"},
        {"A", PinStrength::weak, "1 + capital + special through the range = 3"},
        {"        ", PinStrength::weak, "spaces earn nothing beyond length"},
        {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6", PinStrength::weak,
         "umlauts are no small letters; 8 characters"},
        {"abcd~", PinStrength::moderate, "tilde is listed: 2 + small + special"},
        {"abcd{", PinStrength::moderate, "brace is listed"},
        {"abcd$", PinStrength::moderate, "dollar is listed"},
        {"abcd\\", PinStrength::moderate, "backslash is listed"},
        {"abcd ", PinStrength::weak, "space is not special"},
        {"abcd\x7F", PinStrength::weak, "delete is not special"},
        {"Abcdefgh\n", PinStrength::strong, "one line break at the end is allowed"},
        {"Abcd\nefgh", PinStrength::weak, "a line break inside defeats every search: 3 + nothing"},
        {"Abcd\xE2\x80\xA8" "efgh", PinStrength::weak, "so does a line separator"},
    };
    for (const auto& c : cases) EXPECT_EQ(checkStrength(c.pin), c.expected) << c.why << ": \"" << c.pin << "\"";
}

}  // namespace
