// D-Bus messages as they travel on a socket: the values of a body, the
// header fields, and the bytes of both. What arrives from the bus is outside
// input, so decoding checks every length, offset, type and nesting level and
// answers anything malformed with MessageError instead of reading past what
// it was given. We always send little-endian; both byte orders are read.
// Internal: nothing here is exported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace viro::platform::dbus {

// A message too large, a length that points past the end, a type that does
// not match its signature, and the like.
class MessageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Larger than anything the Secret Service sends (a secret, a list of items),
// far below what would hurt a host to hold.
inline constexpr std::size_t kMaxMessageSize = 32u << 20;
// How deep arrays, structures and variants may nest inside one another.
inline constexpr int kMaxDepth = 32;
// How many values one body may decode to; byte arrays count as one.
inline constexpr std::size_t kMaxValues = 1u << 18;

// One value of a body. `signature` is the value's complete type, so that an
// empty array still knows the type of its elements. Numbers of every width
// sit in `number` (a double as its bits, signed ones sign-extended); strings,
// object paths and signatures in `text`; an array of bytes in `bytes` rather
// than one value per byte; the elements of other arrays, the fields of a
// structure, the key and value of a dictionary entry and the one value in a
// variant in `items`.
struct Value {
    std::string signature;
    std::uint64_t number = 0;
    std::string text;
    std::vector<std::uint8_t> bytes;
    std::vector<Value> items;

    char type() const { return signature.empty() ? '\0' : signature.front(); }
    bool operator==(const Value&) const = default;

    static Value byte(std::uint8_t v);
    static Value boolean(bool v);
    static Value int32(std::int32_t v);
    static Value uint32(std::uint32_t v);
    static Value string(std::string_view v);
    static Value objectPath(std::string_view v);
    static Value signatureOf(std::string_view v);
    static Value byteArray(std::span<const std::uint8_t> v);
    // elementSignature is the type of each element, e.g. "s" or "{sv}".
    static Value array(std::string_view elementSignature, std::vector<Value> elements);
    static Value structure(std::vector<Value> fields);
    static Value dictEntry(Value key, Value value);
    static Value variant(Value inner);
};

enum class MessageType : std::uint8_t { MethodCall = 1, MethodReturn = 2, Error = 3, Signal = 4 };

inline constexpr std::uint8_t kNoReplyExpected = 0x1;
inline constexpr std::uint8_t kNoAutoStart = 0x2;

struct Message {
    MessageType type = MessageType::MethodCall;
    std::uint8_t flags = 0;
    std::uint32_t serial = 0;
    std::string path;
    std::string interface;
    std::string member;
    std::string errorName;
    std::string destination;
    std::string sender;
    std::optional<std::uint32_t> replySerial;
    std::vector<Value> body;

    static Message methodCall(std::string_view destination, std::string_view path, std::string_view interface,
                              std::string_view member, std::vector<Value> body = {});

    // The concatenated types of the body's values.
    std::string signature() const;
    // For an error: its name and, when the body starts with one, its text.
    std::string errorText() const;
};

// Whether text is a valid signature of any number of complete types
// (`single`: exactly one), within the nesting limit.
bool validSignature(std::string_view text, bool single = false);
bool validObjectPath(std::string_view text);

// The bytes of the message with the given serial (non-zero), little-endian.
// Throws MessageError for a value that does not fit its signature or a
// message over the size limit.
std::vector<std::uint8_t> encode(const Message& message, std::uint32_t serial);

// From the first 16 bytes of a message, how long the whole message is.
// Throws MessageError when those bytes cannot start a message or announce one
// over the size limit.
std::size_t messageSize(std::span<const std::uint8_t, 16> head);

// Decodes exactly one whole message. With `withBody` false the body is
// neither decoded nor checked (for messages that are only skipped), and
// `body` stays empty. Throws MessageError.
Message decode(std::span<const std::uint8_t> bytes, bool withBody = true);

}  // namespace viro::platform::dbus
