// A small keyed archive: the class name of one root object and its entries,
// each a key with a typed value. Tokens are kept in the secure store in this
// form.
//
// Byte layout (all integers little-endian):
//
//   archive    = magic className count entry{count}
//   magic      = "VIROKA" 0x00 0x01          8 bytes; the last byte is the version
//   className  = text
//   count      = u32                          number of entries
//   entry      = key kind value
//   key        = text                         unique within the archive
//   kind       = u8: 0 absent, 1 text, 2 number, 3 date
//   value      = nothing for absent;
//                text for text;
//                8 bytes IEEE-754 binary64 for a number;
//                8 bytes IEEE-754 binary64 seconds since 1970-01-01T00:00:00Z for a date
//   text       = u32 length, then that many bytes of UTF-8
//
// Nothing may follow the last entry. Anything that breaks these rules (a short
// or overlong archive, an unknown kind or version, a repeated key, text that is
// not UTF-8) makes the whole archive unreadable: no entry of it is used.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/instant.hpp"

namespace viro {

using Bytes = std::vector<std::uint8_t>;

// The typed value of one entry; monostate is an absent value.
using ArchiveValue = std::variant<std::monostate, std::string, double, Instant>;

class KeyedArchiver {
public:
    explicit KeyedArchiver(std::string_view className);

    // Each key may be written once; a repeated key replaces the earlier value.
    void encode(std::string_view key, const std::optional<std::string>& text);
    void encode(std::string_view key, const std::optional<double>& number);
    void encode(std::string_view key, const std::optional<Instant>& date);

    Bytes archivedData() const;

private:
    void put(std::string_view key, ArchiveValue value);

    std::string className_;
    std::vector<std::pair<std::string, ArchiveValue>> entries_;
};

class KeyedUnarchiver {
public:
    // None when the bytes are not a well-formed archive.
    static std::optional<KeyedUnarchiver> open(const Bytes& data);

    const std::string& className() const { return className_; }

    // None when the key is missing, its value is absent or of another kind.
    std::optional<std::string> decodeText(std::string_view key) const;
    std::optional<double> decodeNumber(std::string_view key) const;
    std::optional<Instant> decodeDate(std::string_view key) const;

private:
    KeyedUnarchiver() = default;
    const ArchiveValue* find(std::string_view key) const;

    std::string className_;
    std::map<std::string, ArchiveValue, std::less<>> entries_;
};

}  // namespace viro
