/*
 * Checks the binary archive that holds named values: what the archiver writes, the unarchiver must
 * read back, each value by its key and kind. Damaged data must be refused as a whole when it is
 * opened, not in part when a value is read. Most damaged samples are built by hand from the
 * helpers below, so that a single thing is wrong in each.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "framework/keyed_archive.hpp"

namespace {

using viro::Bytes;
using viro::KeyedArchiver;
using viro::KeyedUnarchiver;

// Holds one value of each kind and one absent value. The round trip and the bit-flip test both
// start from it.
Bytes sample() {
    KeyedArchiver coder("Token");
    coder.encode("text", std::optional<std::string>("h\xC3\xA9llo"));
    coder.encode("number", std::optional<double>(-0.5));
    coder.encode("date", std::optional<viro::Instant>(viro::instantFromSeconds(1.25)));
    coder.encode("absent", std::optional<std::string>());
    return coder.archivedData();
}

void append(Bytes& b, std::initializer_list<int> bytes) {
    for (int v : bytes) b.push_back(static_cast<std::uint8_t>(v));
}
void appendText(Bytes& b, const std::string& s) {
    // The length goes first as four bytes, lowest byte first: "k" becomes 1 0 0 0 and then the
    // letter. The upper two bytes are fixed at 0, so this suits texts below 65536 bytes.
    append(b, {int(s.size() & 0xFF), int(s.size() >> 8 & 0xFF), 0, 0});
    b.insert(b.end(), s.begin(), s.end());
}

// magic, class name "T", then the given entry count and raw entry bytes.
Bytes handMade(int count, const Bytes& entries) {
    // The eighth byte is the format version, which the unknown-version case changes.
    Bytes b = {'V', 'I', 'R', 'O', 'K', 'A', 0, 1};
    appendText(b, "T");
    // The count is written into one byte, so it can be at most 255.
    append(b, {count, 0, 0, 0});
    b.insert(b.end(), entries.begin(), entries.end());
    return b;
}

TEST(KeyedArchive, ReadsBackEachKindAndTellsKindsApart) {
    const auto archive = KeyedUnarchiver::open(sample());
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->className(), "Token");
    EXPECT_EQ(archive->decodeText("text"), "h\xC3\xA9llo");
    EXPECT_EQ(archive->decodeNumber("number"), -0.5);
    EXPECT_EQ(archive->decodeDate("date"), viro::instantFromSeconds(1.25));
    // Absent values, missing keys and other kinds read as none.
    EXPECT_FALSE(archive->decodeText("absent"));
    EXPECT_FALSE(archive->decodeText("missing"));
    // A wrong kind reads as none and is never converted.
    EXPECT_FALSE(archive->decodeText("number"));
    EXPECT_FALSE(archive->decodeNumber("date"));
    EXPECT_FALSE(archive->decodeDate("number"));
}

TEST(KeyedArchive, WritingAKeyAgainReplacesItsValue) {
    KeyedArchiver coder("C");
    coder.encode("k", std::optional<std::string>("first"));
    coder.encode("k", std::optional<std::string>("second"));
    const auto archive = KeyedUnarchiver::open(coder.archivedData());
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->decodeText("k"), "second");
}

TEST(KeyedArchive, RefusesMalformedBytesAsAWhole) {
    struct Case {
        const char* name;
        Bytes data;
    };
    // An entry is the key, one byte for the kind and then the value; 1 marks text, which carries
    // its own length.
    Bytes textEntry;
    appendText(textEntry, "k");
    append(textEntry, {1});
    appendText(textEntry, "v");

    Bytes badKind;
    appendText(badKind, "k");
    append(badKind, {4});

    Bytes invalidUtf8;
    appendText(invalidUtf8, "k");
    append(invalidUtf8, {1, 2, 0, 0, 0, 0xC0, 0x80});  // overlong "/"

    Bytes surrogate;
    appendText(surrogate, "k");
    // ED A0 80 would be U+D800, half of a surrogate pair, which UTF-8 does not allow.
    append(surrogate, {1, 3, 0, 0, 0, 0xED, 0xA0, 0x80});

    Bytes lengthPastEnd;
    appendText(lengthPastEnd, "k");
    // The claimed length is the largest 32-bit value with one byte left. A bounds check that adds
    // it to the position in 32 bits would wrap round and pass.
    append(lengthPastEnd, {1, 0xFF, 0xFF, 0xFF, 0xFF, 'v'});

    Bytes shortNumber;
    appendText(shortNumber, "k");
    // Kind 2 is a number, but only three bytes follow where a double needs eight.
    append(shortNumber, {2, 0, 0, 0});

    Bytes duplicate = textEntry;
    duplicate.insert(duplicate.end(), textEntry.begin(), textEntry.end());

    auto wrongVersion = handMade(1, textEntry);
    wrongVersion[7] = 2;
    auto wrongMagic = handMade(1, textEntry);
    wrongMagic[0] = 'X';

    const Case cases[] = {
        {"empty", {}},
        {"wrong magic", wrongMagic},
        {"unknown version", wrongVersion},
        {"unknown kind", handMade(1, badKind)},
        {"text that is not UTF-8", handMade(1, invalidUtf8)},
        {"surrogate in text", handMade(1, surrogate)},
        {"text length past the end", handMade(1, lengthPastEnd)},
        {"number cut short", handMade(1, shortNumber)},
        {"repeated key", handMade(2, duplicate)},
        {"count larger than the entries", handMade(2, textEntry)},
        {"count far larger than the data", handMade(0xFF, textEntry)},
        {"entries after the count", handMade(0, textEntry)},
    };
    // Without this, the refusals below could all come from a mistake in handMade and prove
    // nothing.
    ASSERT_TRUE(KeyedUnarchiver::open(handMade(1, textEntry))) << "the well-formed base case must open";
    for (const auto& c : cases) EXPECT_FALSE(KeyedUnarchiver::open(c.data)) << c.name;
}

TEST(KeyedArchive, AnySingleByteChangeNeverCrashesTheReader) {
    const auto data = sample();
    for (std::size_t i = 0; i < data.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            auto changed = data;
            changed[i] ^= static_cast<std::uint8_t>(1 << bit);
            // Either outcome of open is fine, since a flipped bit inside a text or number can
            // leave a valid archive. Where it opens, a value is read too, so that decoding is
            // exercised on the changed data.
            if (auto archive = KeyedUnarchiver::open(changed)) (void)archive->decodeText("text");
        }
    }
}

}  // namespace
