// Numbers of the kinds of error the sign-in framework reports.
#pragma once

#include <cstdint>
#include <optional>

namespace viro {

enum class ErrorCode : std::int64_t {
    authorizationRequest = 0,
    tokenRequest = 1,
    refreshTokenRequest = 2,
    encryption = 3,
    decryption = 4,
    sign = 5,
    certificate = 6,
};

// None for integers outside 0...6.
constexpr std::optional<ErrorCode> errorCodeFromRawValue(std::int64_t value) {
    if (value < 0 || value > 6) return std::nullopt;
    return static_cast<ErrorCode>(value);
}

constexpr std::int64_t rawValue(ErrorCode code) { return static_cast<std::int64_t>(code); }

}  // namespace viro
