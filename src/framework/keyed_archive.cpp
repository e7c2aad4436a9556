/*
 * Turns keyed optional texts, numbers and dates into one byte string and back. The archiver
 * collects entries in memory, and archivedData() writes them through Writer: magic bytes, class
 * name, entry count, then key, kind byte and payload for each entry. KeyedUnarchiver::open() reads
 * the same layout through Reader and accepts it only as a whole, so the decode methods work on
 * fully parsed entries. A change to the layout has to be made on both sides.
 */
#include "framework/keyed_archive.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace viro {

namespace {

constexpr std::uint8_t kMagic[] = {'V', 'I', 'R', 'O', 'K', 'A', 0x00, 0x01};

// These numbers are written into archives, so changing one would make existing archives read as
// something else.
enum class Kind : std::uint8_t { Absent = 0, Text = 1, Number = 2, Date = 3 };

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        // Bounds for the first continuation byte only; the lead byte narrows them to shut out
        // overlong forms, surrogates and values that are too large. For example ED A0 80 (U+D800)
        // fails because A0 is above the 9F allowed after ED.
        unsigned lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // Since i is below the size, the subtraction cannot wrap. A text ending in E2 82 has one
        // byte left where two are needed and is refused.
        if (s.size() - i - 1 < extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
        }
        i += extra + 1;
    }
    return true;
}

class Writer {
public:
    void raw(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        out_.insert(out_.end(), p, p + size);
    }
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u32(std::uint32_t v) {
        // Least significant byte first, whatever the machine's own order: 258 becomes 02 01 00 00.
        for (int shift = 0; shift < 32; shift += 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    void f64(double v) {
        const auto bits = std::bit_cast<std::uint64_t>(v);
        for (int shift = 0; shift < 64; shift += 8) out_.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    void text(std::string_view s) {
        // The length counts bytes, not characters, which is what Reader::text() takes it for.
        u32(static_cast<std::uint32_t>(s.size()));
        raw(s.data(), s.size());
    }
    Bytes take() { return std::move(out_); }

private:
    Bytes out_;
};

// Every read checks the bytes left first; a failed read leaves the reader
// failed for good, so callers test once at the end of a step.
class Reader {
public:
    // Only a reference is kept, so the bytes must outlive the reader.
    explicit Reader(const Bytes& data) : data_(data) {}

    bool ok() const { return ok_; }
    void reject() { ok_ = false; }
    bool atEnd() const { return pos_ == data_.size(); }

    bool expect(const std::uint8_t* bytes, std::size_t size) {
        if (!need(size) || std::memcmp(data_.data() + pos_, bytes, size) != 0) return fail();
        pos_ += size;
        return true;
    }
    std::uint8_t u8() {
        if (!need(1)) return fail(), 0;
        return data_[pos_++];
    }
    std::uint32_t u32() {
        if (!need(4)) return fail(), 0;
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v |= std::uint32_t{data_[pos_++]} << (8 * k);
        return v;
    }
    double f64() {
        if (!need(8)) return fail(), 0.0;
        std::uint64_t bits = 0;
        for (int k = 0; k < 8; ++k) bits |= std::uint64_t{data_[pos_++]} << (8 * k);
        return std::bit_cast<double>(bits);
    }
    std::string text() {
        const auto size = u32();
        // Checked before the string is built, so a false length cannot cause a huge allocation.
        if (!ok_ || !need(size)) return fail(), std::string();
        std::string s(reinterpret_cast<const char*>(data_.data() + pos_), size);
        pos_ += size;
        if (!isUtf8(s)) return fail(), std::string();
        return s;
    }

private:
    // Comparing with the bytes left, rather than adding size to pos_, avoids overflow; pos_ never
    // passes the end because each advance is checked here first.
    bool need(std::size_t size) const { return ok_ && data_.size() - pos_ >= size; }
    bool fail() { return ok_ = false; }

    const Bytes& data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// An unknown kind fails the reader.
ArchiveValue readValue(Reader& in) {
    // A failed u8() returns 0 and so lands in Absent; the caller must test ok() to tell that from
    // a real absent value.
    switch (static_cast<Kind>(in.u8())) {
        case Kind::Absent: return std::monostate{};
        case Kind::Text: return in.text();
        case Kind::Number: return in.f64();
        case Kind::Date: return instantFromSeconds(in.f64());
    }
    in.reject();
    return std::monostate{};
}

}  // namespace

KeyedArchiver::KeyedArchiver(std::string_view className) : className_(className) {}

// Replaces the value of a known key in place, so each key is written once and keeps its first
// position. open() depends on this, as it refuses archives with a repeated key.
void KeyedArchiver::put(std::string_view key, ArchiveValue value) {
    auto same = [&](const auto& entry) { return entry.first == key; };
    if (auto it = std::find_if(entries_.begin(), entries_.end(), same); it != entries_.end()) {
        it->second = std::move(value);
        return;
    }
    entries_.emplace_back(std::string(key), std::move(value));
}

void KeyedArchiver::encode(std::string_view key, const std::optional<std::string>& text) {
    // An absent value still gets an entry, of kind Absent; decoding it gives nullopt, just as a
    // missing key does.
    put(key, text ? ArchiveValue{*text} : ArchiveValue{});
}

void KeyedArchiver::encode(std::string_view key, const std::optional<double>& number) {
    put(key, number ? ArchiveValue{*number} : ArchiveValue{});
}

void KeyedArchiver::encode(std::string_view key, const std::optional<Instant>& date) {
    put(key, date ? ArchiveValue{*date} : ArchiveValue{});
}

Bytes KeyedArchiver::archivedData() const {
    Writer out;
    out.raw(kMagic, sizeof kMagic);
    out.text(className_);
    out.u32(static_cast<std::uint32_t>(entries_.size()));
    for (const auto& [key, value] : entries_) {
        out.text(key);
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    out.u8(static_cast<std::uint8_t>(Kind::Absent));
                } else if constexpr (std::is_same_v<T, std::string>) {
                    out.u8(static_cast<std::uint8_t>(Kind::Text));
                    out.text(v);
                } else if constexpr (std::is_same_v<T, double>) {
                    out.u8(static_cast<std::uint8_t>(Kind::Number));
                    out.f64(v);
                } else {
                    out.u8(static_cast<std::uint8_t>(Kind::Date));
                    out.f64(secondsSinceEpoch(v));
                }
            },
            value);
    }
    return out.take();
}

std::optional<KeyedUnarchiver> KeyedUnarchiver::open(const Bytes& data) {
    Reader in(data);
    KeyedUnarchiver archive;
    // The result needs no test here: after a mismatch the later reads return empty values, count
    // is 0, the loop is skipped and the final check returns nullopt.
    in.expect(kMagic, sizeof kMagic);
    archive.className_ = in.text();
    const auto count = in.u32();
    // Each entry takes at least five bytes, so the loop ends with the data
    // even when the count is a lie.
    for (std::uint32_t i = 0; i < count && in.ok(); ++i) {
        auto key = in.text();
        auto value = readValue(in);
        if (!in.ok()) return std::nullopt;
        // emplace() leaves an existing key alone and reports false, so a duplicate rejects the
        // whole archive rather than letting one value win.
        if (!archive.entries_.emplace(std::move(key), std::move(value)).second) return std::nullopt;
    }
    // Bytes left over after the last entry also make the archive invalid.
    if (!in.ok() || !in.atEnd()) return std::nullopt;
    return archive;
}

const ArchiveValue* KeyedUnarchiver::find(std::string_view key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

std::optional<std::string> KeyedUnarchiver::decodeText(std::string_view key) const {
    const auto* v = find(key);
    // A value of another kind counts as missing and is not converted: a date asked for as text
    // gives nullopt. The other decode methods follow the same rule.
    if (const auto* text = v ? std::get_if<std::string>(v) : nullptr) return *text;
    return std::nullopt;
}

std::optional<double> KeyedUnarchiver::decodeNumber(std::string_view key) const {
    const auto* v = find(key);
    if (const auto* number = v ? std::get_if<double>(v) : nullptr) return *number;
    return std::nullopt;
}

std::optional<Instant> KeyedUnarchiver::decodeDate(std::string_view key) const {
    const auto* v = find(key);
    if (const auto* date = v ? std::get_if<Instant>(v) : nullptr) return *date;
    return std::nullopt;
}

}  // namespace viro
