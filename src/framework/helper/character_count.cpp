/*
 * Counts visible characters by decoding UTF-8 one code point at a time and deciding whether each
 * joins the one before it. Only the previous code point and an open-flag marker are remembered, so
 * the text is walked once and nothing is allocated.
 */
#include "framework/helper/character_count.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace viro {
namespace {

// Lies above U+10FFFF, so no decoded character can equal it; it also stands for "nothing before"
// at the start of a text.
constexpr char32_t kInvalid = 0xFFFFFFFF;
constexpr char32_t kZeroWidthJoiner = 0x200D;

// The length is at least 1 even for invalid input, which keeps the counting loop moving forward.
struct Decoded {
    char32_t codePoint;
    std::size_t length;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
Decoded decode(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    // The smallest code point that needs this many bytes. C0 80 decodes to 0, which is below 0x80,
    // and is rejected as overlong.
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return {kInvalid, 1};
    }
    // A sequence cut off by the end gives up only its lead byte; the rest is decoded again. E2 82
    // at the end therefore counts as two.
    if (at + length > text.size()) return {kInvalid, 1};
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return {kInvalid, 1};
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {kInvalid, 1};
    return {value, length};
}

struct Range {
    char32_t first;
    char32_t last;
};

// Code points that attach to the character before them: the common blocks of
// combining marks, the vowel signs of the major Indic and South-East Asian
// scripts, variation selectors, emoji modifiers and tag characters.
constexpr std::array kExtending{
    Range{0x0300, 0x036F}, Range{0x0483, 0x0489}, Range{0x0591, 0x05BD}, Range{0x05BF, 0x05BF},
    Range{0x05C1, 0x05C2}, Range{0x05C4, 0x05C5}, Range{0x05C7, 0x05C7}, Range{0x0610, 0x061A},
    Range{0x064B, 0x065F}, Range{0x0670, 0x0670}, Range{0x06D6, 0x06DC}, Range{0x06DF, 0x06E4},
    Range{0x06E7, 0x06E8}, Range{0x06EA, 0x06ED}, Range{0x0900, 0x0903}, Range{0x093A, 0x094F},
    Range{0x0951, 0x0957}, Range{0x0962, 0x0963}, Range{0x0981, 0x0983}, Range{0x09BC, 0x09D7},
    Range{0x0A01, 0x0A03}, Range{0x0A3C, 0x0A51}, Range{0x0E31, 0x0E31}, Range{0x0E34, 0x0E3A},
    Range{0x0E47, 0x0E4E}, Range{0x1AB0, 0x1AFF}, Range{0x1DC0, 0x1DFF}, Range{0x200C, 0x200C},
    Range{0x20D0, 0x20FF}, Range{0x302A, 0x302F}, Range{0x3099, 0x309A}, Range{0xFE00, 0xFE0F},
    Range{0xFE20, 0xFE2F}, Range{0x1F3FB, 0x1F3FF}, Range{0xE0020, 0xE007F}, Range{0xE0100, 0xE01EF},
};

bool isExtending(char32_t c) {
    return std::any_of(kExtending.begin(), kExtending.end(),
                       [c](const Range& r) { return c >= r.first && c <= r.last; });
}

bool isRegionalIndicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

}  // namespace

std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    char32_t previous = kInvalid;
    bool openFlag = false;  // a first regional indicator waiting for its pair
    for (std::size_t at = 0; at < text.size();) {
        const Decoded d = decode(text, at);
        at += d.length;
        const char32_t c = d.codePoint;
        bool joins = false;
        // After an invalid byte or at the start there is nothing to attach to, so even a combining
        // mark counts there.
        if (previous != kInvalid && c != kInvalid) {
            joins = (previous == '\r' && c == '\n') || isExtending(c) || c == kZeroWidthJoiner ||
                    (previous == kZeroWidthJoiner && c > 0x7F) || (openFlag && isRegionalIndicator(c));
        }
        if (!joins) ++count;
        // The second indicator of a pair closes the flag, so the next one starts a new character:
        // four indicators count 2, three also count 2.
        openFlag = isRegionalIndicator(c) && !(joins && openFlag);
        previous = c;
    }
    return count;
}

}  // namespace viro
