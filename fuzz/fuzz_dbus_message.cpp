// Decodes arbitrary bytes as a D-Bus message, as the connection does with
// whatever arrives on its socket. Anything but a clean MessageError is a
// fault; whatever decodes must encode again to a message that decodes to
// the same header and values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/dbus_message.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace viro::platform::dbus;
    const std::span<const std::uint8_t> bytes(data, size);
    if (size >= 16) {
        try {
            check(messageSize(bytes.first<16>()) <= kMaxMessageSize);
        } catch (const MessageError&) {
        }
    }
    Message message;
    try {
        // The header alone must never accept what the whole refuses to frame.
        const Message header = decode(bytes, false);
        message = decode(bytes);
        check(header.serial == message.serial && header.replySerial == message.replySerial);
    } catch (const MessageError&) {
        return 0;
    }
    const Message again = decode(encode(message, message.serial));
    check(again.type == message.type && again.flags == message.flags && again.serial == message.serial);
    check(again.path == message.path && again.interface == message.interface && again.member == message.member);
    check(again.errorName == message.errorName && again.replySerial == message.replySerial);
    check(again.destination == message.destination && again.sender == message.sender);
    check(again.body == message.body);
    return 0;
}
