#include "framework/helper/pin_strength.hpp"

#include <string_view>

#include "framework/helper/user_perceived_length.hpp"

namespace viro {
namespace {

// The characters the special-character rule accepts: "!@#%", the range from
// "&" to "_" (which takes in the digits and the capital letters), and
// "=:;\"'<>,`~*?+[](){}^$|\\./".
bool isSpecial(char c) {
    if (c >= '&' && c <= '_') return true;
    constexpr std::string_view kListed = "!@#%=:;\"'<>,`~*?+[](){}^$|\\./";
    return kListed.find(c) != std::string_view::npos;
}

bool isCapital(char c) { return c >= 'A' && c <= 'Z'; }
bool isSmall(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The four rules are anchored, single-line searches ("^(?=.*[class]).*$"): a
// line break inside the PIN keeps every one of them from matching, while one
// line break at the very end is allowed before "$".
bool endsWithLineBreak(std::string_view text, std::size_t& length) {
    constexpr std::string_view kBreaks[] = {"\r\n", "\n", "\r", "\x0B", "\x0C", "\xC2\x85", "\xE2\x80\xA8",
                                            "\xE2\x80\xA9"};
    for (auto b : kBreaks) {
        if (text.ends_with(b)) {
            length = b.size();
            return true;
        }
    }
    return false;
}

bool holdsLineBreak(std::string_view text) {
    constexpr std::string_view kBreaks[] = {"\n", "\r", "\x0B", "\x0C", "\xC2\x85", "\xE2\x80\xA8",
                                            "\xE2\x80\xA9"};
    for (auto b : kBreaks)
        if (text.find(b) != std::string_view::npos) return true;
    return false;
}

std::string_view searchableLine(std::string_view pin, bool& searchable) {
    std::size_t breakLength = 0;
    if (endsWithLineBreak(pin, breakLength)) pin.remove_suffix(breakLength);
    searchable = !holdsLineBreak(pin);
    return pin;
}

int lengthPoints(std::size_t length) {
    if (length >= 8) return 3;
    if (length >= 5) return 2;
    return 1;
}

template <typename Predicate>
bool any(std::string_view text, Predicate p) {
    for (char c : text)
        if (p(c)) return true;
    return false;
}

}  // namespace

std::optional<PinStrength> pinStrengthFromRawValue(std::int64_t rawValue) {
    if (rawValue < 0 || rawValue > 3) return std::nullopt;
    return static_cast<PinStrength>(rawValue);
}

PinStrength checkStrength(std::string_view pin) {
    const std::size_t length = userPerceivedLength(pin);
    if (length == 0) return PinStrength::none;
    int score = lengthPoints(length);
    bool searchable = false;
    const std::string_view line = searchableLine(pin, searchable);
    if (searchable) {
        score += any(line, isCapital) + any(line, isSmall) + any(line, isDigit) + any(line, isSpecial);
    }
    if (score >= 6) return PinStrength::strong;
    if (score >= 4) return PinStrength::moderate;
    return PinStrength::weak;
}

}  // namespace viro
