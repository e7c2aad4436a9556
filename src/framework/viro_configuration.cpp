/*
 * Holds the process-wide client settings behind one mutex and turns the client id and secret into
 * a Basic credential. The getters and setters take the lock for a single field, so two calls in a
 * row are not one step; clean(), cridential() and description() take it once for the fields they
 * touch. The mutex is not recursive, so code that holds it must use the fields directly and not
 * the getters.
 */
#include "framework/viro_configuration.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <string_view>

#include "framework/viro_error.hpp"

namespace viro {

namespace {

// Standard alphabet with "=" padding and no line breaks: OpenSSL's block
// encoder, which also writes a terminating zero after the text.
std::string base64(std::string_view bytes) {
    // Every started group of three bytes becomes four characters, and one more byte takes the
    // terminating zero: 5 bytes give 7 / 3 * 4 + 1 = 9.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // The encoder's result does not count the zero, 8 for those 5 bytes, so this cuts it off.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string shown(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "absent"; }

}  // namespace

VIROConfiguration& VIROConfiguration::shared() {
    // Never destroyed: a token check may still read it while the process exits.
    static auto* const instance = new VIROConfiguration;
    return *instance;
}

// The getter returns a copy made under the lock, so a later set or clean() cannot change what the
// caller holds. Passing nullopt to a setter makes the text absent again.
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

// Both parts are read under one lock, so clean() cannot fall between them. Only presence is
// checked: an empty text counts as present. For example, id "ab" and secret "cd" join to "ab:cd"
// and give "YWI6Y2Q=".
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
