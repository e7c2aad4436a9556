/*
 * Turns D-Bus messages into bytes and back, checking both directions against the same type rules.
 * encode() writes the body first into its own buffer, because the header must state its length and
 * signature, then writes the header and appends the body. messageSize() works out from the first
 * 16 bytes how long a message is, and decode() insists on exactly that many bytes. Writer and
 * Reader walk a Value tree recursively, guided by signature strings that completeTypeEnd() cuts
 * into single types. Malformed input or values end in a MessageError rather than a partial result.
 */
#include "platform/dbus_message.hpp"

#include <cstring>
#include <utility>

#include "platform/utf8.hpp"

namespace viro::platform::dbus {
namespace {

// As npos it can never equal a real end position, so comparing a result with sig.size() also fails
// for an invalid type.
constexpr std::size_t kNotAType = std::string_view::npos;
// The longest array the bus itself lets through.
constexpr std::uint32_t kMaxArrayLength = 1u << 26;
// Signatures are written behind a one-byte length, so 255 is the most that fits.
constexpr std::size_t kMaxSignatureLength = 255;

// These are also the types allowed as a dictionary key. 'v' is missing on purpose: a variant is
// one character long too, but cannot be a key.
constexpr std::string_view kBasicTypes = "ybnqiuxtdhsog";

bool isBasic(char c) { return kBasicTypes.find(c) != std::string_view::npos && c != '\0'; }

// Where the complete type that starts at `at` ends, or kNotAType.
std::size_t completeTypeEnd(std::string_view sig, std::size_t at, int depth) {
    // Running out of characters counts as invalid, which catches a lone "a" or an unclosed "(i".
    // The depth limit also bounds this function's own recursion.
    if (at >= sig.size() || depth > kMaxDepth) return kNotAType;
    const char c = sig[at];
    if (isBasic(c) || c == 'v') return at + 1;
    if (c == 'a') {
        if (at + 1 < sig.size() && sig[at + 1] == '{') {
            // A dictionary entry: a basic key, any value, and nothing else.
            if (depth + 1 > kMaxDepth || at + 2 >= sig.size() || !isBasic(sig[at + 2])) return kNotAType;
            // The array is one level and the entry another, hence depth + 2, which matches how
            // deep value() is when it reaches the entry's value. For "a{sv}" from 0, the key is at
            // 2, the value starts at 3 and ends at 4, where the '}' stands, so the result is 5.
            const std::size_t valueEnd = completeTypeEnd(sig, at + 3, depth + 2);
            if (valueEnd == kNotAType || valueEnd >= sig.size() || sig[valueEnd] != '}') return kNotAType;
            return valueEnd + 1;
        }
        return completeTypeEnd(sig, at + 1, depth + 1);
    }
    if (c == '(') {
        std::size_t next = at + 1;
        if (next < sig.size() && sig[next] == ')') return kNotAType;  // a structure has fields
        while (next < sig.size() && sig[next] != ')') {
            next = completeTypeEnd(sig, next, depth + 1);
            if (next == kNotAType) return kNotAType;
        }
        // The loop also stops when the text runs out before a ')', and that is no complete type.
        return next < sig.size() ? next + 1 : kNotAType;
    }
    // A '{' without an 'a' before it lands here too, so a dictionary entry is never accepted by
    // itself.
    return kNotAType;
}

// Takes the first character of a type. Strings and arrays align to 4 because they start with a
// 32-bit length; signatures and variants start with a one-byte length and need no padding.
std::size_t alignmentOf(char type) {
    switch (type) {
        case 'n':
        case 'q':
            return 2;
        case 'b':
        case 'i':
        case 'u':
        case 'h':
        case 's':
        case 'o':
        case 'a':
            return 4;
        case 'x':
        case 't':
        case 'd':
        case '(':
        case '{':
            return 8;
        default:
            return 1;  // y g v
    }
}

// The single complete types of a valid signature, one after another.
std::vector<std::string_view> splitTypes(std::string_view sig) {
    std::vector<std::string_view> types;
    for (std::size_t at = 0; at < sig.size();) {
        const std::size_t end = completeTypeEnd(sig, at, 0);
        if (end == kNotAType) throw MessageError("invalid signature");
        types.push_back(sig.substr(at, end - at));
        at = end;
    }
    return types;
}

// Appends little-endian values to a buffer it does not own, which must outlive it. Padding is
// counted from where the buffer ended at construction, so that point must land on a multiple of 8
// in the finished message.
class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out), base_(out.size()) {}

    void pad(std::size_t alignment) {
        while ((out_.size() - base_) % alignment != 0) out_.push_back(0);
    }
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) {
        pad(2);
        for (int i = 0; i < 2; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void u32(std::uint32_t v) {
        pad(4);
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void u64(std::uint64_t v) {
        pad(8);
        for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    // Appends the closing zero byte, which the length written before the text does not count.
    void raw(std::string_view text) {
        out_.insert(out_.end(), text.begin(), text.end());
        out_.push_back(0);
    }
    // Overwrites four bytes that are already there, without padding; `at` is an index into the
    // whole buffer, not relative to base_.
    void patch32(std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    std::size_t size() const { return out_.size(); }

    void value(const Value& v, int depth) {
        // The type check below sees only one signature and stops at a variant. This counter
        // carries on through variants, so it is what bounds a chain of them.
        if (depth > kMaxDepth) throw MessageError("values nest too deeply");
        const std::string& sig = v.signature;
        // A dictionary entry is a type only as an array's element.
        const bool valid = sig.starts_with('{') ? completeTypeEnd("a" + sig, 0, 0) == sig.size() + 1
                                                : completeTypeEnd(sig, 0, 0) == sig.size();
        // An empty signature fails here as well, so sig[0] exists below. "{sv}" is tested as
        // "a{sv}", which must end at 5, its own size plus one.
        if (!valid) throw MessageError("a value has an invalid type: " + sig);
        switch (sig[0]) {
            case 'y':
                return u8(static_cast<std::uint8_t>(v.number));
            case 'b':
                // A boolean takes four bytes, and any number other than zero is written as 1,
                // since Reader refuses other values.
                return u32(v.number != 0 ? 1 : 0);
            case 'n':
            case 'q':
                return u16(static_cast<std::uint16_t>(v.number));
            case 'i':
            case 'u':
            case 'h':
                return u32(static_cast<std::uint32_t>(v.number));
            case 'x':
            case 't':
            case 'd':
                // The 64 bits go out as they are, so for 'd' number must already hold the bit
                // pattern of the double.
                return u64(v.number);
            case 's':
            case 'o':
                if (v.text.find('\0') != std::string::npos || !isUtf8(v.text))
                    throw MessageError("a string is not UTF-8 text without zero bytes");
                if (sig[0] == 'o' && !validObjectPath(v.text)) throw MessageError("invalid object path: " + v.text);
                if (v.text.size() > kMaxArrayLength) throw MessageError("a string is too long");
                u32(static_cast<std::uint32_t>(v.text.size()));
                return raw(v.text);
            case 'g':
                if (!validSignature(v.text)) throw MessageError("invalid signature: " + v.text);
                // validSignature() has capped the size at 255, so the cast loses nothing. The same
                // holds for the variant's type below.
                u8(static_cast<std::uint8_t>(v.text.size()));
                return raw(v.text);
            case 'v':
                if (v.items.size() != 1) throw MessageError("a variant holds one value");
                // The variant's type must be exactly one complete type. This also refuses a
                // dictionary entry directly inside a variant, which value() alone would let
                // through.
                if (!validSignature(v.items[0].signature, true)) throw MessageError("invalid variant type");
                u8(static_cast<std::uint8_t>(v.items[0].signature.size()));
                raw(v.items[0].signature);
                return value(v.items[0], depth + 1);
            case 'a': {
                const std::string_view element = std::string_view(sig).substr(1);
                // A placeholder, patched once the elements are written. u32() may pad first, so
                // the position of the length is taken afterwards, as the last four bytes.
                u32(0);
                const std::size_t lengthAt = size() - 4;
                // This padding is written even for an empty array and is not part of the length.
                // An "at" at offset 0 has its length in bytes 0 to 3, padding in 4 to 7 and
                // elements from 8; with one element the length is 8.
                pad(alignmentOf(element[0]));
                const std::size_t start = size();
                if (element == "y") {
                    // Only bytes is written for "ay", so elements given as items would otherwise
                    // vanish without a word.
                    if (!v.items.empty()) throw MessageError("a byte array keeps its bytes in bytes");
                    out_.insert(out_.end(), v.bytes.begin(), v.bytes.end());
                } else {
                    for (const Value& item : v.items) {
                        if (item.signature != element) throw MessageError("an array element of another type");
                        value(item, depth + 1);
                    }
                }
                if (size() - start > kMaxArrayLength) throw MessageError("an array is too long");
                return patch32(lengthAt, static_cast<std::uint32_t>(size() - start));
            }
            case '(':
            case '{': {
                pad(8);
                std::string inner;
                for (const Value& item : v.items) inner += item.signature;
                // The signature is what the receiver parses by, so it must be exactly what the
                // fields add up to.
                if ("(" + inner + ")" != sig && "{" + inner + "}" != sig)
                    throw MessageError("the fields do not match the type " + sig);
                for (const Value& item : v.items) value(item, depth + 1);
                return;
            }
            default:
                throw MessageError("a value has an invalid type: " + sig);
        }
    }

private:
    std::vector<std::uint8_t>& out_;
    std::size_t base_;
};

// Reads values from a span that must begin where the message does, since alignment is counted from
// index 0. The caller sets end before the first read: it starts at 0, which makes need() refuse
// everything. pos must never pass end, because need() subtracts them unsigned.
class Reader {
public:
    Reader(std::span<const std::uint8_t> bytes, bool bigEndian) : bytes_(bytes), big_(bigEndian) {}

    std::size_t pos = 0;
    // Reads stop here; never beyond bytes_.size().
    std::size_t end = 0;

    void need(std::size_t count) const {
        if (count > end - pos) throw MessageError("a value runs past the end of the message");
    }
    void align(std::size_t alignment) {
        // Rounds up to the next multiple: pos 13 with alignment 8 gives 20 / 8 * 8 = 16, so three
        // bytes are checked and skipped.
        const std::size_t aligned = (pos + alignment - 1) / alignment * alignment;
        need(aligned - pos);
        for (; pos < aligned; ++pos)
            if (bytes_[pos] != 0) throw MessageError("padding that is not zero");
    }
    // Width is both the size and the alignment. The bytes 01 02 read with width 2 give 258 in
    // big-endian order and 513 in little-endian.
    std::uint64_t number(std::size_t width) {
        align(width);
        need(width);
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const std::uint64_t b = bytes_[pos + i];
            v |= big_ ? b << (8 * (width - 1 - i)) : b << (8 * i);
        }
        pos += width;
        return v;
    }
    std::uint32_t u32() { return static_cast<std::uint32_t>(number(4)); }

    // `length` bytes of text and the zero behind them.
    std::string text(std::size_t length) {
        // Checked separately from length + 1, because with a 32-bit size_t a length of 0xFFFFFFFF
        // plus one wraps to 0 and would pass the second check.
        need(length);
        need(length + 1);
        const auto* start = reinterpret_cast<const char*>(bytes_.data() + pos);
        std::string out(start, length);
        if (bytes_[pos + length] != 0) throw MessageError("a string does not end in a zero byte");
        if (out.find('\0') != std::string::npos) throw MessageError("a string holds a zero byte");
        pos += length + 1;
        return out;
    }

    Value value(std::string_view sig, int depth) {
        if (depth > kMaxDepth) throw MessageError("values nest too deeply");
        // Counts over the Reader's whole life, so header fields and body share one limit.
        // Containers count as well as what they hold; a byte array counts once.
        if (++values_ > kMaxValues) throw MessageError("too many values in one message");
        Value v;
        v.signature = std::string(sig);
        switch (sig[0]) {
            case 'y':
                v.number = number(1);
                break;
            case 'b':
                v.number = u32();
                if (v.number > 1) throw MessageError("a boolean that is neither 0 nor 1");
                break;
            case 'n':
                // Sign-extended to 64 bits, the form Value::int32 also uses: 0xFFFE becomes -2,
                // stored as 0xFFFFFFFFFFFFFFFE.
                v.number = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(number(2))));
                break;
            case 'q':
                v.number = number(2);
                break;
            case 'i':
                v.number = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(u32())));
                break;
            case 'u':
            case 'h':
                v.number = u32();
                break;
            case 'x':
            case 't':
            case 'd':
                v.number = number(8);
                break;
            case 's':
            case 'o': {
                const std::uint32_t length = u32();
                v.text = text(length);
                if (!isUtf8(v.text)) throw MessageError("a string that is not UTF-8");
                if (sig[0] == 'o' && !validObjectPath(v.text)) throw MessageError("an invalid object path");
                break;
            }
            case 'g':
                v.text = text(number(1));
                if (!validSignature(v.text)) throw MessageError("an invalid signature");
                break;
            case 'v': {
                const std::string inner = text(number(1));
                // `single` also rules out an empty type, so sig[0] exists in the nested call.
                if (!validSignature(inner, true)) throw MessageError("a variant of an invalid type");
                v.items.push_back(value(inner, depth + 1));
                break;
            }
            case 'a': {
                const std::uint32_t length = u32();
                if (length > kMaxArrayLength) throw MessageError("an array is too long");
                const std::string_view element = sig.substr(1);
                // The length does not cover this padding, so it is skipped before the length is
                // measured from pos.
                align(alignmentOf(element[0]));
                need(length);
                const std::size_t stop = pos + length;
                if (element == "y") {
                    // Copied in one go instead of one Value per byte, so a large byte array does
                    // not use up the value limit.
                    v.bytes.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(pos),
                                   bytes_.begin() + static_cast<std::ptrdiff_t>(stop));
                    pos = stop;
                    break;
                }
                // Narrowing end to the array's last byte makes an element that would run over it
                // throw, so the loop stops exactly at stop. The outer limit is put back for
                // whatever follows the array.
                const std::size_t outer = end;
                end = stop;
                while (pos < stop) v.items.push_back(value(element, depth + 1));
                end = outer;
                break;
            }
            case '(':
            case '{': {
                align(8);
                // Drops the brackets, leaving the field types in a row: "(yv)" gives "yv", read as
                // 'y' and then 'v'. For a dictionary entry these are key and value.
                const std::string_view inner = sig.substr(1, sig.size() - 2);
                for (std::size_t at = 0; at < inner.size();) {
                    const std::size_t next = completeTypeEnd(inner, at, 0);
                    if (next == kNotAType) throw MessageError("invalid signature");
                    v.items.push_back(value(inner.substr(at, next - at), depth + 1));
                    at = next;
                }
                break;
            }
            default:
                throw MessageError("invalid signature");
        }
        return v;
    }

private:
    std::span<const std::uint8_t> bytes_;
    bool big_;
    std::size_t values_ = 0;
};

// The codes that stand for the header fields in a message; encode() writes them and decode()
// switches on them, so the numbers must not change.
enum Field : std::uint8_t {
    kPath = 1,
    kInterface = 2,
    kMember = 3,
    kErrorName = 4,
    kReplySerial = 5,
    kDestination = 6,
    kSender = 7,
    kSignature = 8,
    kUnixFds = 9,
};

// Builds one "(yv)" element of the header's field array: the code, then the value wrapped in a
// variant that names its type.
Value field(Field code, Value value) { return Value::structure({Value::byte(code), Value::variant(std::move(value))}); }

bool isBigEndian(std::uint8_t marker) {
    if (marker == 'l') return false;
    if (marker == 'B') return true;
    throw MessageError("not a message: unknown byte order");
}

}  // namespace

Value Value::byte(std::uint8_t v) { return {"y", v, {}, {}, {}}; }
Value Value::boolean(bool v) { return {"b", v ? 1u : 0u, {}, {}, {}}; }
// Widened through int64_t so the sign fills the upper half, as in Reader. Writer keeps the low 32
// bits, which gives back the same int32.
Value Value::int32(std::int32_t v) {
    return {"i", static_cast<std::uint64_t>(static_cast<std::int64_t>(v)), {}, {}, {}};
}
Value Value::uint32(std::uint32_t v) { return {"u", v, {}, {}, {}}; }
Value Value::string(std::string_view v) { return {"s", 0, std::string(v), {}, {}}; }
Value Value::objectPath(std::string_view v) { return {"o", 0, std::string(v), {}, {}}; }
Value Value::signatureOf(std::string_view v) { return {"g", 0, std::string(v), {}, {}}; }
Value Value::byteArray(std::span<const std::uint8_t> v) { return {"ay", 0, {}, {v.begin(), v.end()}, {}}; }
// The element type is passed in because an empty array has no element to take it from. Whether the
// elements match it is checked only on encoding.
Value Value::array(std::string_view elementSignature, std::vector<Value> elements) {
    // Appended rather than "a" + std::string(...): GCC 12 at -O3 warns
    // wrongly about that concatenation's copy (-Wrestrict).
    std::string sig;
    sig.reserve(elementSignature.size() + 1);
    sig += 'a';
    sig.append(elementSignature);
    return {std::move(sig), 0, {}, {}, std::move(elements)};
}
// Without fields the type becomes "()", which is not valid and makes encoding throw.
Value Value::structure(std::vector<Value> fields) {
    std::string sig = "(";
    for (const Value& f : fields) sig += f.signature;
    return {sig + ")", 0, {}, {}, std::move(fields)};
}
// The signature is built before key and value are moved from. The result can be encoded only as an
// element of an array.
Value Value::dictEntry(Value key, Value value) {
    std::string sig = "{" + key.signature + value.signature + "}";
    std::vector<Value> items;
    items.push_back(std::move(key));
    items.push_back(std::move(value));
    return {std::move(sig), 0, {}, {}, std::move(items)};
}
Value Value::variant(Value inner) {
    std::vector<Value> items;
    items.push_back(std::move(inner));
    return {"v", 0, {}, {}, std::move(items)};
}

Message Message::methodCall(std::string_view destination, std::string_view path, std::string_view interface,
                            std::string_view member, std::vector<Value> body) {
    Message m;
    m.type = MessageType::MethodCall;
    m.destination = destination;
    m.path = path;
    m.interface = interface;
    m.member = member;
    m.body = std::move(body);
    return m;
}

std::string Message::signature() const {
    std::string sig;
    for (const Value& v : body) sig += v.signature;
    return sig;
}

// Gives "name: text" when the first body value is a string, otherwise the name alone. The text is
// missing if the message was decoded without its body.
std::string Message::errorText() const {
    if (!body.empty() && body[0].type() == 's') return errorName + ": " + body[0].text;
    return errorName;
}

// An empty signature is valid, as for a message without a body, unless `single` is set. "ii"
// passes as a list of types but not as a single one.
bool validSignature(std::string_view text, bool single) {
    if (text.size() > kMaxSignatureLength) return false;
    if (single && text.empty()) return false;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = completeTypeEnd(text, at, 0);
        if (end == kNotAType) return false;
        if (single && end != text.size()) return false;
        at = end;
    }
    return true;
}

bool validObjectPath(std::string_view text) {
    if (text.empty() || text[0] != '/') return false;
    // The root path is the only one that may end in a slash, so it is let through before that
    // check.
    if (text.size() == 1) return true;
    if (text.back() == '/') return false;
    bool previousSlash = false;
    for (const char c : text) {
        const bool slash = c == '/';
        // Refuses empty elements: "/a/b" passes, "/a//b" does not.
        if (slash && previousSlash) return false;
        const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!slash && !word) return false;
        previousSlash = slash;
    }
    return true;
}

std::vector<std::uint8_t> encode(const Message& message, std::uint32_t serial) {
    // decode() refuses serial 0 too.
    if (serial == 0) throw MessageError("a message needs a serial");
    std::vector<std::uint8_t> body;
    {
        Writer w(body);
        for (const Value& v : message.body) w.value(v, 0);
    }
    const std::string sig = message.signature();
    // Each value's type was checked while writing, but together they may exceed 255 characters. A
    // dictionary entry standing directly in the body is caught here as well.
    if (!validSignature(sig)) throw MessageError("the body's types make no valid signature");

    std::vector<Value> fields;
    // Empty strings mean that a field is absent and are left out, not sent as empty. Which fields
    // a message type requires is checked in decode(), not here.
    if (!message.path.empty()) fields.push_back(field(kPath, Value::objectPath(message.path)));
    if (!message.interface.empty()) fields.push_back(field(kInterface, Value::string(message.interface)));
    if (!message.member.empty()) fields.push_back(field(kMember, Value::string(message.member)));
    if (!message.errorName.empty()) fields.push_back(field(kErrorName, Value::string(message.errorName)));
    if (message.replySerial) fields.push_back(field(kReplySerial, Value::uint32(*message.replySerial)));
    if (!message.destination.empty()) fields.push_back(field(kDestination, Value::string(message.destination)));
    if (!message.sender.empty()) fields.push_back(field(kSender, Value::string(message.sender)));
    if (!sig.empty()) fields.push_back(field(kSignature, Value::signatureOf(sig)));

    std::vector<std::uint8_t> out;
    out.reserve(64 + body.size());
    Writer w(out);
    w.u8('l');
    w.u8(static_cast<std::uint8_t>(message.type));
    w.u8(message.flags);
    w.u8(1);
    w.u32(static_cast<std::uint32_t>(body.size()));
    w.u32(serial);
    // Written at offset 12, so the array's length fills bytes 12 to 15 and its elements start at
    // 16. That is already a multiple of 8, so no padding comes between; messageSize() relies on
    // this.
    w.value(Value::array("(yv)", std::move(fields)), 0);
    w.pad(8);
    // The body was padded as if it started at 0. Starting it on a multiple of 8, the largest
    // alignment, keeps that padding right.
    out.insert(out.end(), body.begin(), body.end());
    if (out.size() > kMaxMessageSize) throw MessageError("the message is too large");
    return out;
}

// Needs only the fixed start of a message, so a caller can learn how many bytes to collect before
// calling decode().
std::size_t messageSize(std::span<const std::uint8_t, 16> head) {
    Reader r(head, isBigEndian(head[0]));
    r.end = head.size();
    r.pos = 3;
    if (head[3] != 1) throw MessageError("not a message: unknown protocol version");
    r.pos = 4;
    const std::uint64_t bodyLength = r.u32();
    // Skips the serial in bytes 8 to 11.
    r.pos = 12;
    const std::uint64_t fieldsLength = r.u32();
    // The header is rounded up to 8, the body is not. With 61 bytes of fields and a body of 10,
    // (16 + 61 + 7) / 8 * 8 is 80 and the total 90. The 64-bit sum cannot overflow from two 32-bit
    // lengths.
    const std::uint64_t total = (16 + fieldsLength + 7) / 8 * 8 + bodyLength;
    if (fieldsLength > kMaxArrayLength || total > kMaxMessageSize) throw MessageError("the message is too large");
    return static_cast<std::size_t>(total);
}

Message decode(std::span<const std::uint8_t> bytes, bool withBody) {
    // Must come before first<16>(), which requires that many bytes to be there.
    if (bytes.size() < 16) throw MessageError("the message is shorter than its header");
    const std::size_t size = messageSize(bytes.first<16>());
    if (size != bytes.size()) throw MessageError("the message's length does not match its header");
    const bool big = isBigEndian(bytes[0]);
    Message m;
    if (bytes[1] == 0) throw MessageError("a message of no type");
    m.type = static_cast<MessageType>(bytes[1]);
    m.flags = bytes[2];
    Reader r(bytes, big);
    r.end = bytes.size();
    r.pos = 4;
    const std::uint32_t bodyLength = r.u32();
    m.serial = r.u32();
    if (m.serial == 0) throw MessageError("a message with serial 0");

    // Follows straight after the serial, at offset 12. The type fixes the shape: every element has
    // a byte at items[0] and a variant holding one value at items[1], which the lookups below
    // depend on.
    const Value fields = r.value("a(yv)", 0);
    std::string sig;
    // Returns a reference into fields, which lives until decode() returns. Comparing the whole
    // signature keeps an array or structure from passing as a plain value.
    const auto expect = [](const Value& field, char type) -> const Value& {
        const Value& inner = field.items[1].items[0];
        if (inner.signature.size() != 1 || inner.signature[0] != type)
            throw MessageError("a header field of the wrong type");
        return inner;
    };
    // When a field comes twice, the later one wins.
    for (const Value& f : fields.items) {
        switch (f.items[0].number) {
            case kPath:
                m.path = expect(f, 'o').text;
                break;
            case kInterface:
                m.interface = expect(f, 's').text;
                break;
            case kMember:
                m.member = expect(f, 's').text;
                break;
            case kErrorName:
                m.errorName = expect(f, 's').text;
                break;
            case kReplySerial:
                m.replySerial = static_cast<std::uint32_t>(expect(f, 'u').number);
                break;
            case kDestination:
                m.destination = expect(f, 's').text;
                break;
            case kSender:
                m.sender = expect(f, 's').text;
                break;
            case kSignature:
                sig = expect(f, 'g').text;
                break;
            case kUnixFds:
                (void)expect(f, 'u');
                // The type is checked, but the count is not kept in the Message.
                break;
            default:
                break;  // a field of a later protocol version
        }
    }
    switch (m.type) {
        case MessageType::MethodCall:
            if (m.path.empty() || m.member.empty()) throw MessageError("a method call without path or member");
            break;
        case MessageType::MethodReturn:
            if (!m.replySerial) throw MessageError("a reply without the serial it answers");
            break;
        case MessageType::Error:
            if (!m.replySerial || m.errorName.empty()) throw MessageError("an error without name or serial");
            break;
        case MessageType::Signal:
            if (m.path.empty() || m.interface.empty() || m.member.empty())
                throw MessageError("a signal without path, interface or member");
            break;
        default:
            break;  // a type of a later protocol version: only ever skipped
    }
    // Moves from the end of the fields to the start of the body and requires the bytes between to
    // be zero.
    r.align(8);
    if (r.pos + bodyLength != bytes.size()) throw MessageError("the body does not end where the message does");
    if (bodyLength > 0 && sig.empty()) throw MessageError("a body without a signature");
    // The header has been checked in full by now, but the body's values have not been looked at
    // and m.body stays empty.
    if (!withBody) return m;
    // The Reader carries on from the header, so alignment is still counted from the message's
    // start. Types without bytes to fill them throw in need().
    for (const std::string_view type : splitTypes(sig)) m.body.push_back(r.value(type, 0));
    // Catches bytes left over after the last value the signature names, such as a body of 8 bytes
    // with the signature "u".
    if (r.pos != bytes.size()) throw MessageError("the body is longer than its values");
    return m;
}

}  // namespace viro::platform::dbus
