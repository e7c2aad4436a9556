// How hard a PIN is to guess, scored from its length and the kinds of
// characters it mixes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace viro {

enum class PinStrength : std::int64_t {
    none = 0,
    weak = 1,
    moderate = 2,
    strong = 3,
};

// The strength for a raw value 0 to 3; absent for any other number.
std::optional<PinStrength> pinStrengthFromRawValue(std::int64_t rawValue);

// Length points (1 for 1-4 characters, 2 for 5-7, 3 for 8 or more) plus one
// point each for a capital letter, a small letter, a digit and a special
// character. An empty PIN is `none`; 1-3 points are weak, 4-5 moderate,
// 6 or more strong.
PinStrength checkStrength(std::string_view pin);

}  // namespace viro
