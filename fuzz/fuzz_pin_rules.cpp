// PIN rules over arbitrary bytes: any input gets a defined strength, and the
// rules agree with each other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/helper/user_perceived_length.hpp"
#include "framework/helper/viro_helper.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view pin(reinterpret_cast<const char*>(data), size);
    const std::size_t length = viro::userPerceivedLength(pin);
    // Holds for malformed bytes too: a perceived character takes at least one byte, and non-empty
    // input never counts as zero.
    if (length > size || (size > 0 && length == 0)) std::abort();
    const auto strength = viro::checkStrength(pin);
    if ((strength == viro::PinStrength::none) != (size == 0)) std::abort();
    const auto secure = viro::VIROHelper::validateSecurePin(pin);
    // One direction only: a PIN that passes the secure check need not rate as strong.
    if (strength == viro::PinStrength::strong && (!secure.allowed || secure.errorMessage)) std::abort();
    const auto plain = viro::VIROHelper::validatePin(pin);
    // The limits apply to the perceived length, not to bytes: 20 bytes that count as 16 must pass,
    // 17 must fail.
    if (plain.allowed != (length >= 6 && length <= 16)) std::abort();
    if (viro::VIROHelper::insertMissingZeros(pin).size() < size) std::abort();
    return 0;
}
