/*
 * Validates in one forward pass: the lead byte selects the sequence length, and the index moves on
 * only after the whole sequence has passed.
 */
#include "platform/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace viro::platform {

bool isUtf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    // Testing the bound first makes a sequence cut off by the end of the text fail without reading
    // beyond it.
    auto continuation = [&](std::size_t k) { return k < n && (byte(k) & 0xC0) == 0x80; };
    while (i < n) {
        const std::uint8_t b = byte(i);
        if (b < 0x80) {
            ++i;
        } else if (b >= 0xC2 && b <= 0xDF) {
            if (!continuation(i + 1)) return false;
            i += 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            if (!continuation(i + 1) || !continuation(i + 2)) return false;
            const std::uint8_t b1 = byte(i + 1);
            // E0 80 80 would be an overlong form; ED A0 80 would be the surrogate U+D800.
            if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 > 0x9F)) return false;
            i += 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return false;
            const std::uint8_t b1 = byte(i + 1);
            // F4 90 80 80 would be U+110000, one past the limit.
            if ((b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 > 0x8F)) return false;
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace viro::platform
