#include "framework/viro_configuration.hpp"

#include <cstdint>
#include <string_view>

#include "framework/viro_error.hpp"

namespace viro {

namespace {

std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const auto n = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16 |
                       std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8 |
                       std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
        for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(n >> shift) & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
        if (rest == 2) n |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
        out += kAlphabet[(n >> 18) & 0x3F];
        out += kAlphabet[(n >> 12) & 0x3F];
        out += rest == 2 ? kAlphabet[(n >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::string shown(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "absent"; }

}  // namespace

VIROConfiguration& VIROConfiguration::shared() {
    // Never destroyed: a token check may still read it while the process exits.
    static auto* const instance = new VIROConfiguration;
    return *instance;
}

#define VIRO_CONFIGURATION_TEXT(getter, setter, field)                  \
    std::optional<std::string> VIROConfiguration::getter() const {      \
        std::lock_guard lock(mutex_);                                   \
        return field;                                                   \
    }                                                                   \
    void VIROConfiguration::setter(std::optional<std::string> value) {  \
        std::lock_guard lock(mutex_);                                   \
        field = std::move(value);                                       \
    }

VIRO_CONFIGURATION_TEXT(clientID, setClientID, clientID_)
VIRO_CONFIGURATION_TEXT(clientSecret, setClientSecret, clientSecret_)
VIRO_CONFIGURATION_TEXT(redirectURI, setRedirectURI, redirectURI_)
VIRO_CONFIGURATION_TEXT(scope, setScope, scope_)
VIRO_CONFIGURATION_TEXT(codeVerifier, setCodeVerifier, codeVerifier_)
VIRO_CONFIGURATION_TEXT(codeChallenge, setCodeChallenge, codeChallenge_)
#undef VIRO_CONFIGURATION_TEXT

bool VIROConfiguration::isProduction() const {
    std::lock_guard lock(mutex_);
    return isProduction_;
}

void VIROConfiguration::setIsProduction(bool value) {
    std::lock_guard lock(mutex_);
    isProduction_ = value;
}

bool VIROConfiguration::isMediumSecure() const {
    std::lock_guard lock(mutex_);
    return isMediumSecure_;
}

void VIROConfiguration::setIsMediumSecure(bool value) {
    std::lock_guard lock(mutex_);
    isMediumSecure_ = value;
}

void VIROConfiguration::clean() {
    std::lock_guard lock(mutex_);
    clientID_.reset();
    clientSecret_.reset();
    redirectURI_.reset();
    codeVerifier_.reset();
    codeChallenge_.reset();
    scope_.reset();
}

std::string VIROConfiguration::cridential() const {
    std::optional<std::string> joined;
    {
        std::lock_guard lock(mutex_);
        if (clientID_ && clientSecret_) joined = *clientID_ + ":" + *clientSecret_;
    }
    // Built outside the lock: the error model reads the string table.
    if (!joined) throw VIROError::missingClientCredentialError();
    return base64(*joined);
}

std::string VIROConfiguration::description() const {
    std::lock_guard lock(mutex_);
    return "VIROConfiguration(clientID: " + shown(clientID_) +
           ", clientSecret: " + (clientSecret_ ? "<masked>" : "absent") + ", redirectURI: " + shown(redirectURI_) +
           ", scope: " + shown(scope_) + ", isProduction: " + (isProduction_ ? "true" : "false") +
           ", isMediumSecure: " + (isMediumSecure_ ? "true" : "false") + ")";
}

}  // namespace viro
