/*
 * Checks the D-Bus wire format in both directions. Bodies of many types are encoded and decoded
 * again and must come back equal, while frames built byte by byte test the decoder against the
 * other byte order and against malformed input. The frame helper puts a correct header around a
 * given body, so that a rejection can be traced to the one thing made wrong. The encoder's own
 * checks and the validators for signatures and object paths follow at the end.
 */
#include "platform/dbus_message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace viro::test {
namespace {

using namespace platform::dbus;
using Bytes = std::vector<std::uint8_t>;

// Writes the lowest byte first unless big is set: 7 becomes 7, 0, 0, 0 or else 0, 0, 0, 7.
void put32(Bytes& out, std::uint32_t v, bool big = false) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (big ? 8 * (3 - i) : 8 * i)));
}

// A method return answering serial 1, framed around the body bytes given, so
// that a body can be made wrong in exactly one way.
Bytes frame(const std::string& signature, const Bytes& body, bool big = false) {
    // The byte order mark, type 2 for a method return, no flags and protocol version 1.
    Bytes m = {static_cast<std::uint8_t>(big ? 'B' : 'l'), 2, 0, 1};
    put32(m, static_cast<std::uint32_t>(body.size()), big);
    put32(m, 7, big);
    put32(m, 0, big);  // the fields' length, set below
    // Field 5 is the serial being answered. The fields begin at byte 16 and this one takes 4 + 4
    // bytes, so the next begins at 24, a multiple of 8 as required, without padding.
    m.insert(m.end(), {5, 1, 'u', 0});
    put32(m, 1, big);
    if (!signature.empty()) {
        // Field 8 is the body's signature: a length of one byte, the text and a closing zero.
        m.insert(m.end(), {8, 1, 'g', 0, static_cast<std::uint8_t>(signature.size())});
        m.insert(m.end(), signature.begin(), signature.end());
        m.push_back(0);
    }
    // Measured before the padding, which the format does not count. For the signature "s" the
    // fields end at byte 31, so the length is 15, and one zero then brings the body to byte 32.
    const auto fields = static_cast<std::uint32_t>(m.size() - 16);
    Bytes length;
    put32(length, fields, big);
    std::copy(length.begin(), length.end(), m.begin() + 12);
    while (m.size() % 8 != 0) m.push_back(0);
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// Every level is a variant whose content is again a variant, and the innermost holds the byte 7.
// Under the signature "v" the result is depth + 1 variants, one inside the other. Nothing here
// needs alignment, so no padding is written.
Bytes nestedVariants(int depth) {
    Bytes body;
    for (int i = 0; i < depth; ++i) body.insert(body.end(), {1, 'v', 0});
    body.insert(body.end(), {1, 'y', 0, 7});
    return body;
}

TEST(DbusMessage, ValuesSurviveTheWayThroughBytes) {
    // Has zeros at the start, in the middle and at the end, which would be lost if the bytes were
    // handled as C text.
    const Bytes secret = {0, 1, 2, 0, 255, 0};
    // Includes the limits of the integer types, the empty string and empty arrays. An array is
    // given its element signature explicitly, since an empty one has no element to take it from.
    const std::vector<std::vector<Value>> bodies = {
        {},
        {Value::byte(0), Value::byte(255)},
        {Value::boolean(true), Value::boolean(false)},
        {Value::int32(INT32_MIN), Value::int32(-1), Value::uint32(UINT32_MAX)},
        {Value::string(""), Value::string("Exämple\ttext"), Value::objectPath("/"),
         Value::objectPath("/org/freedesktop/secrets/collection/login/1"), Value::signatureOf("a{sv}(oayays)")},
        // Elements behind a length whose padding depends on what came first.
        {Value::byte(1), Value::array("s", {}), Value::byte(2), Value::array("{sv}", {}), Value::byteArray({})},
        {Value::byte(3), Value::byteArray(secret),
         Value::array("o", {Value::objectPath("/a"), Value::objectPath("/b")})},
        {Value::structure({Value::objectPath("/s"), Value::byteArray(secret), Value::byteArray({}),
                           Value::string("application/octet-stream")}),
         Value::boolean(true)},
        {Value::array("{sv}",
                      {Value::dictEntry(Value::string("Label"), Value::variant(Value::string("an item"))),
                       Value::dictEntry(Value::string("Attributes"),
                                        Value::variant(Value::array(
                                            "{ss}", {Value::dictEntry(Value::string("k"), Value::string("v"))})))})},
        {Value::variant(Value::variant(Value::structure({Value::byte(9), Value::uint32(10)})))},
    };
    for (const auto& body : bodies) {
        Message m = Message::methodCall("org.example.Peer", "/org/example", "org.example.Iface", "Method", body);
        m.flags = kNoAutoStart;
        // The serial is handed to encode() and is not part of the message built before; decoding
        // fills it in.
        const Message back = decode(encode(m, 42));
        SCOPED_TRACE(m.signature());
        EXPECT_EQ(back.serial, 42u);
        EXPECT_EQ(back.type, MessageType::MethodCall);
        EXPECT_EQ(back.flags, kNoAutoStart);
        EXPECT_EQ(back.destination, "org.example.Peer");
        EXPECT_EQ(back.path, "/org/example");
        EXPECT_EQ(back.interface, "org.example.Iface");
        EXPECT_EQ(back.member, "Method");
        EXPECT_EQ(back.body, body);
    }
}

TEST(DbusMessage, RepliesErrorsAndSignalsKeepTheirHeaders) {
    Message reply;
    reply.type = MessageType::Error;
    reply.replySerial = 9;
    reply.errorName = "org.freedesktop.DBus.Error.NameHasNoOwner";
    reply.sender = "org.freedesktop.DBus";
    reply.body = {Value::string("nobody")};
    const Message back = decode(encode(reply, 3));
    EXPECT_EQ(back.type, MessageType::Error);
    EXPECT_EQ(back.replySerial, 9u);
    EXPECT_EQ(back.sender, "org.freedesktop.DBus");
    // The error's name and the text in its body are joined into one line.
    EXPECT_EQ(back.errorText(), "org.freedesktop.DBus.Error.NameHasNoOwner: nobody");

    Message signal;
    signal.type = MessageType::Signal;
    signal.path = "/org/freedesktop/DBus";
    signal.interface = "org.freedesktop.DBus";
    signal.member = "NameAcquired";
    signal.body = {Value::string(":1.7")};
    // With false as second argument decode() reads the header alone, so the body stays empty
    // although the message carries one.
    const Message header = decode(encode(signal, 4), false);
    EXPECT_EQ(header.member, "NameAcquired");
    EXPECT_TRUE(header.body.empty());
}

TEST(DbusMessage, BothByteOrdersAreRead) {
    for (const bool big : {false, true}) {
        // Both spell 0x01020304. The frame's lengths and serials switch byte order along with the
        // body, so the header is tested as well.
        const Bytes body = big ? Bytes{1, 2, 3, 4} : Bytes{4, 3, 2, 1};
        const Message m = decode(frame("u", body, big));
        EXPECT_EQ(m.serial, 7u);
        EXPECT_EQ(m.replySerial, 1u);
        ASSERT_EQ(m.body.size(), 1u);
        EXPECT_EQ(m.body[0].number, 0x01020304u);
    }
}

TEST(DbusMessage, MalformedInputIsRejected) {
    const Bytes valid = frame("s", {2, 0, 0, 0, 'o', 'k', 0});
    // If the unpatched frame were rejected too, the cases made from it would pass for the wrong
    // reason.
    ASSERT_EQ(decode(valid).body[0].text, "ok");
    // Changes a single byte. Bytes 7 and 15 are the highest of the little-endian body length and
    // fields' length, so 0x7f there claims more than two thousand million bytes. Byte 16 is the
    // code of the first field: 0x55 is an unknown code, which leaves the reply without its serial,
    // and 6 is the destination, which has to be a string.
    const auto patched = [&](std::size_t at, std::uint8_t byte) {
        Bytes m = valid;
        m[at] = byte;
        return m;
    };
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // Some of the numbers: the oversized array claims 0x10000000 bytes, which is 256 MiB against
    // the format's limit of 64 MiB; 6 bytes cannot be filled by elements of 4; and in "(yu)" three
    // padding bytes separate the byte from the number, here 9 instead of 0.
    const Case cases[] = {
        {"nothing", {}},
        {"shorter than a header", Bytes(valid.begin(), valid.begin() + 15)},
        {"cut short", Bytes(valid.begin(), valid.end() - 1)},
        {"longer than it says",
         [&] {
             Bytes m = valid;
             m.push_back(0);
             return m;
         }()},
        {"unknown byte order", patched(0, 'x')},
        {"no type", patched(1, 0)},
        {"another protocol version", patched(3, 2)},
        {"serial 0",
         [&] {
             // Bytes 8 to 11 hold the serial, and 0 is not a valid one.
             Bytes m = valid;
             std::fill(m.begin() + 8, m.begin() + 12, 0);
             return m;
         }()},
        {"a body over the size limit", patched(7, 0x7f)},
        {"fields over the size limit", patched(15, 0x7f)},
        {"a reply without the serial it answers", patched(16, 0x55)},
        {"a header field of the wrong type", patched(16, 6)},
        {"a body without signature", frame("", {1, 0, 0, 0})},
        {"a boolean of 2", frame("b", {2, 0, 0, 0})},
        {"a string without its zero", frame("s", {2, 0, 0, 0, 'o', 'k', 'x'})},
        {"a string with a zero inside", frame("s", {3, 0, 0, 0, 'o', 0, 'k', 0})},
        {"a string that is not UTF-8", frame("s", {1, 0, 0, 0, 0xff, 0})},
        {"a string longer than the message", frame("s", {0xff, 0xff, 0xff, 0x7f, 'o', 'k', 0})},
        {"an invalid object path", frame("o", {2, 0, 0, 0, '/', '/', 0})},
        {"an invalid signature value", frame("g", {2, 'a', '{', 0})},
        {"a variant of two types", frame("v", {2, 'y', 'y', 0, 1, 2})},
        {"a variant with a dictionary key that is no basic type",
         frame("v", {5, 'a', '{', 'v', 's', '}', 0, 0, 0, 0, 0})},
        {"an array past the end", frame("as", {100, 0, 0, 0})},
        {"an array over the length limit", frame("ay", {0, 0, 0, 0x10})},
        {"array elements that do not fill it", frame("au", {6, 0, 0, 0, 1, 0, 0, 0, 2, 0})},
        {"padding that is not zero", frame("(yu)", {1, 9, 9, 9, 1, 0, 0, 0})},
        {"values left over", frame("u", {1, 0, 0, 0, 0, 0, 0, 0})},
        {"variants nested too deeply", frame("v", nestedVariants(kMaxDepth + 2))},
        {"a signature that is no type", frame("(", {})},
        {"an empty structure", frame("()", {})},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(decode(c.bytes), MessageError) << c.what;
    }
    // Deep nesting that stays within the limit is no error.
    EXPECT_NO_THROW(decode(frame("v", nestedVariants(kMaxDepth - 2))));
}

TEST(DbusMessage, OnlyValuesThatFitTheirTypesAreSent) {
    // An array declared to hold strings but given a number.
    Value wrongElement = Value::array("s", {Value::uint32(1)});
    Value variantOfNothing = Value::variant(Value::byte(1));
    // The factory needs a value, so the content is taken out afterwards.
    variantOfNothing.items.clear();
    // The factories accept these values, and it is encode() that refuses them. The length 3 keeps
    // the zero inside the second string, the byte 0xff occurs nowhere in UTF-8, and "a" is an
    // array without an element type.
    const std::vector<Value> invalid = {
        Value::objectPath("no/slash"),
        Value::string(std::string("a\0b", 3)),
        Value::string("\xff"),
        Value::signatureOf("a"),
        wrongElement,
        variantOfNothing,
    };
    for (const auto& v : invalid) {
        const Message m = Message::methodCall("org.example.Peer", "/", "org.example.Iface", "M", {v});
        EXPECT_THROW(encode(m, 1), MessageError) << v.signature;
    }
    // A reply names the serial of its call, and 0 is reserved as invalid, so a message cannot be
    // sent with it.
    EXPECT_THROW(encode(Message::methodCall("org.example.Peer", "/", "org.example.Iface", "M"), 0), MessageError);
}

TEST(DbusMessage, SignaturesAndPathsAreChecked) {
    struct Case {
        const char* text;
        bool valid;
    };
    // An empty signature is valid and describes an empty body. A dictionary entry may stand just
    // as an array's element, and it takes exactly two types, the first of them basic: "{sv}",
    // "a{s}", "a{sss}" and "a{vs}" each break one of these rules.
    const Case signatures[] = {{"", true},   {"a{sv}", true}, {"(oayays)", true}, {"aaai", true},
                               {"a", false}, {"{sv}", false}, {"a{vs}", false},   {"a{sss}", false},
                               {"(", false}, {"()", false},   {"z", false},       {"a{s}", false}};
    for (const auto& c : signatures) EXPECT_EQ(validSignature(c.text), c.valid) << c.text;
    // A signature's length is stored in one byte, so 255 characters is the most it can have.
    EXPECT_FALSE(validSignature(std::string(256, 'y')));
    EXPECT_FALSE(validSignature(std::string(kMaxDepth + 2, 'a') + "y"));
    // With true as second argument the text must be one complete type, and "ss" is two.
    EXPECT_FALSE(validSignature("ss", true));

    // The root is the one path that may end in a slash. Elements may not be empty and consist of
    // letters, digits and underscores, which rules out "/a-b".
    const Case paths[] = {{"/", true},    {"/a/b_1", true}, {"", false},    {"a", false},
                          {"/a/", false}, {"//a", false},   {"/a-b", false}};
    for (const auto& c : paths) EXPECT_EQ(validObjectPath(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace viro::test
