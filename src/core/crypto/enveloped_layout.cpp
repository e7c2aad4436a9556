/*
 * Walks the nested DER elements of an enveloped message down to its ciphertext, and rebuilds the
 * bytes around that ciphertext for another content length. The walk goes parent by parent: a first
 * child is looked up at its parent's contents, a later one at the end of its sibling, and a
 * mismatch ends the walk with nullopt. The five enclosing offsets it records are what the
 * rebuilding works from, so the same buffer must be passed to both steps. Only headers on that
 * path are written anew; the other bytes are copied as they are.
 */
#include "core/crypto/enveloped_layout.hpp"

#include <cstdint>
#include <string_view>
#include <tuple>

namespace viro::crypto {
namespace {

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kSet = 0x31;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kObject = 0x06;
constexpr unsigned char kExplicitZero = 0xA0;  // [0], constructed
constexpr unsigned char kImplicitZero = 0x80;  // [0], primitive

// The contents of the object identifier 1.2.840.113549.1.7.3 (enveloped data).
constexpr std::string_view kEnvelopedData("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x03", 9);

// Four length bytes cover every message a 32-bit length can hand in.
constexpr std::size_t kMaxLengthBytes = 4;
constexpr std::size_t kMaxLength = UINT32_MAX;

// The element at `at` if it has a one-byte tag and a definite length that
// ends at or before `limit`.
std::optional<DerElement> elementAt(const unsigned char* der, std::size_t at, std::size_t limit) {
    // The first test keeps the subtraction from wrapping; two bytes are the least an element
    // takes, a tag and a length.
    if (at >= limit || limit - at < 2) return std::nullopt;
    DerElement e;
    e.start = at;
    e.tag = der[at];
    // Low five bits all set announce a tag that continues in further bytes.
    if ((e.tag & 0x1F) == 0x1F) return std::nullopt;
    std::size_t length = der[at + 1];
    std::size_t cursor = at + 2;
    if (length == 0x80) return std::nullopt;  // indefinite
    if (length > 0x80) {
        const std::size_t digits = length & 0x7F;
        if (digits > kMaxLengthBytes || digits > limit - cursor) return std::nullopt;
        length = 0;
        // Big-endian: the bytes 82 01 F4 announce two digits, and 0x01 then 0xF4 give 500.
        for (std::size_t i = 0; i < digits; ++i) length = (length << 8) | der[cursor++];
    }
    // Compared with the room left rather than as cursor + length, which could wrap where
    // std::size_t has 32 bits.
    if (length > limit - cursor) return std::nullopt;
    e.contents = cursor;
    e.end = cursor + length;
    return e;
}

// The element at `at` inside `parent`, if it has tag `tag`.
std::optional<DerElement> expect(const unsigned char* der, std::size_t at, const DerElement& parent,
                                 unsigned char tag) {
    auto e = elementAt(der, at, parent.end);
    if (!e || e->tag != tag) return std::nullopt;
    return e;
}

// Tag, length field and length bytes; DER writes a length in the fewest bytes.
std::size_t headerSize(std::size_t length) {
    // A length of 127 takes 2 bytes in all, 200 takes 3 and 500 takes 4.
    std::size_t size = 2;
    if (length < 0x80) return size;
    for (std::size_t rest = length; rest > 0; rest >>= 8) ++size;
    return size;
}

// Has to write exactly as many bytes as headerSize counts, or the enclosing lengths computed from
// that count would be wrong.
void appendHeader(std::string& out, unsigned char tag, std::size_t length) {
    out.push_back(static_cast<char>(tag));
    if (length < 0x80) {
        out.push_back(static_cast<char>(length));
        return;
    }
    unsigned char digits[sizeof(std::size_t)];
    std::size_t n = 0;
    // Digits are collected lowest first and written in reverse: 500 is stored as F4 01 and comes
    // out as 82 01 F4.
    for (std::size_t rest = length; rest > 0; rest >>= 8) digits[n++] = static_cast<unsigned char>(rest & 0xFF);
    out.push_back(static_cast<char>(0x80 | n));
    while (n > 0) out.push_back(static_cast<char>(digits[--n]));
}

}  // namespace

std::optional<EnvelopedLayout> locateEnvelopedContent(const unsigned char* der, std::size_t length) {
    if (der == nullptr) return std::nullopt;
    const DerElement whole{0, 0, length, 0};
    const auto info = expect(der, 0, whole, kSequence);
    if (!info) return std::nullopt;
    const auto type = expect(der, info->contents, *info, kObject);
    if (!type || std::string_view(reinterpret_cast<const char*>(der) + type->contents,
                                  type->end - type->contents) != kEnvelopedData)
        return std::nullopt;
    const auto tagged = expect(der, type->end, *info, kExplicitZero);
    if (!tagged) return std::nullopt;
    const auto enveloped = expect(der, tagged->contents, *tagged, kSequence);
    if (!enveloped) return std::nullopt;
    const auto version = expect(der, enveloped->contents, *enveloped, kInteger);
    if (!version) return std::nullopt;
    // Read without a fixed tag, because an optional element may come before the recipient set.
    auto recipients = elementAt(der, version->end, enveloped->end);
    if (recipients && recipients->tag == kExplicitZero)  // originatorInfo
        recipients = elementAt(der, recipients->end, enveloped->end);
    if (!recipients || recipients->tag != kSet) return std::nullopt;
    const auto encrypted = expect(der, recipients->end, *enveloped, kSequence);
    if (!encrypted) return std::nullopt;
    const auto contentType = expect(der, encrypted->contents, *encrypted, kObject);
    if (!contentType) return std::nullopt;
    const auto algorithm = expect(der, contentType->end, *encrypted, kSequence);
    if (!algorithm) return std::nullopt;
    // A constructed string has tag 0xA0 and an absent one leaves no element here; both give
    // nullopt.
    const auto content = expect(der, algorithm->end, *encrypted, kImplicitZero);
    if (!content) return std::nullopt;
    return EnvelopedLayout{{*info, *tagged, *enveloped, *encrypted, *content}};
}

std::optional<EnvelopeFrame> frameAround(const unsigned char* der, const EnvelopedLayout& layout,
                                         std::size_t contentLength) {
    const auto& path = layout.path;
    constexpr std::size_t kLevels = std::tuple_size_v<decltype(EnvelopedLayout::path)>;
    // New lengths from the inside out: each enclosing element keeps the
    // bytes around its child and grows or shrinks with the child's length
    // and the size of the child's length field.
    std::array<std::size_t, kLevels> lengths{};
    lengths[kLevels - 1] = contentLength;
    // With 30 bytes around a child of new length 500, the parent becomes 30 + 4 + 500 = 534. The
    // child's old header is in neither part of the sum, since its size may change.
    for (std::size_t i = kLevels - 1; i-- > 0;) {
        const DerElement& parent = path[i];
        const DerElement& child = path[i + 1];
        const std::size_t around = (child.start - parent.contents) + (parent.end - child.end);
        if (lengths[i + 1] > kMaxLength) return std::nullopt;
        lengths[i] = around + headerSize(lengths[i + 1]) + lengths[i + 1];
    }
    // The loop checks each length as a child's, which the outermost never is.
    if (lengths[0] > kMaxLength) return std::nullopt;

    const auto bytes = [der](std::size_t from, std::size_t to) {
        return std::string_view(reinterpret_cast<const char*>(der) + from, to - from);
    };
    EnvelopeFrame frame;
    for (std::size_t i = 0; i + 1 < kLevels; ++i) {
        appendHeader(frame.head, path[i].tag, lengths[i]);
        // Stops at the child's start, so its old header is left out and the next round writes the
        // new one.
        frame.head += bytes(path[i].contents, path[i + 1].start);
    }
    appendHeader(frame.head, path[kLevels - 1].tag, contentLength);
    // The tail closes the elements from the innermost outwards, the reverse of the head's order.
    for (std::size_t i = kLevels - 1; i-- > 0;) frame.tail += bytes(path[i + 1].end, path[i].end);
    return frame;
}

}  // namespace viro::crypto
