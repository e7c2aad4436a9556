// The PIN rules and zero padding of VIROHelper.
#include <string>

#include "framework/helper/user_perceived_length.hpp"
#include "framework/helper/viro_helper.hpp"

namespace viro {
namespace {

constexpr const char* kSecureMinimum = "Ihre Pin muss mindestens 8 Zeichen lang seien.";
constexpr const char* kPlainMinimum = "Ihre Pin muss mindestens 6 Zeichen lang seien.";
constexpr const char* kMaximum = "Ihre PIN darf maximal 16 Zeichen lang sein.";
constexpr const char* kNotSecure = "Ihre PIN ist nicht sicher.";

constexpr std::size_t kPaddedLength = 17;

}  // namespace

PinCheck VIROHelper::validateSecurePin(std::string_view pin) {
    if (checkStrength(pin) == PinStrength::strong) return {true, std::nullopt};
    const std::size_t length = userPerceivedLength(pin);
    // Both limits are inclusive: lengths 8 and 16 pass.
    if (length < 8) return {false, kSecureMinimum};
    if (length > 16) return {false, kMaximum};
    // Accepted, yet with a message, so a message alone does not mean refusal. "abcdefgh" gets 3
    // points for length and 1 for small letters, too few for strong, and ends here.
    return {true, kNotSecure};
}

PinCheck VIROHelper::validatePin(std::string_view pin) {
    const std::size_t length = userPerceivedLength(pin);
    if (length < 6) return {false, kPlainMinimum};
    if (length > 16) return {false, kMaximum};
    return {true, std::nullopt};
}

std::string VIROHelper::insertMissingZeros(std::string_view text) {
    const std::size_t length = userPerceivedLength(text);
    // Returning early also keeps the unsigned subtraction below from wrapping round. A text of
    // length 4 gets 13 zeros in front; one of 17 or more comes back unchanged.
    if (length >= kPaddedLength) return std::string(text);
    return std::string(kPaddedLength - length, '0') + std::string(text);
}

}  // namespace viro
