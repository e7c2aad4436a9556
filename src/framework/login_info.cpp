/*
 * Builds the login summary handed to a host from the controller's current token and state.
 * Controller::loginInfo passes both to loginInfoOf, which copies out the expiry, the scope and, on
 * request, the access token. An ID token goes through checkedIdTokenClaims, which decodes its
 * middle part, parses the JSON and returns claims only if issuer, audience and expiry fit. Bad
 * input gives an empty optional instead of an exception, so one unusable piece leaves the rest of
 * the summary intact. Nothing here changes the controller or the token.
 */
#include "framework/login_info.hpp"

#include <openssl/evp.h>

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include <viro/settings.hpp>
#include "framework/controller.hpp"

#include "framework/token.hpp"
#include "framework/viro_configuration.hpp"

namespace viro {
namespace {

// Base64url without padding (RFC 7515) through OpenSSL's block decoder, which
// takes the standard alphabet with padding.
std::optional<std::string> base64UrlDecode(std::string_view text) {
    // Four characters carry three bytes, so a remainder of one would leave six bits, too few for a
    // byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
        else if (c == '+' || c == '/' || c == '=') return std::nullopt;
    }
    // The outer remainder turns 4 into 0 when the length already fits. Six characters need two
    // signs of padding, eight need none.
    const std::size_t padding = (4 - standard.size() % 4) % 4;
    standard.append(padding, '=');
    std::string out(standard.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(standard.data()),
                                  static_cast<int>(standard.size()));
    // EVP_DecodeBlock counts the padding as decoded zero bytes, so they are cut off here: six
    // characters padded to eight give n = 6, and 4 bytes remain. The comparison comes first
    // because the unsigned subtraction would otherwise wrap around.
    if (n < 0 || static_cast<std::size_t>(n) < padding) return std::nullopt;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

// A number of seconds since the epoch as the system clock holds it, or none
// when that clock cannot show it (its ticks would overflow: a claimed 1e300
// would come out as a date in 1677).
std::optional<std::chrono::system_clock::time_point> clockTime(double seconds) {
    using Time = std::chrono::system_clock::time_point;
    const double lowest = std::chrono::duration_cast<Seconds>(Time::min().time_since_epoch()).count();
    const double highest = std::chrono::duration_cast<Seconds>(Time::max().time_since_epoch()).count();
    // A second of margin: the bounds themselves may round outward as doubles.
    if (!std::isfinite(seconds) || seconds <= lowest + 1 || seconds >= highest - 1) return std::nullopt;
    return Time(std::chrono::duration_cast<std::chrono::system_clock::duration>(Seconds(seconds)));
}

// A fractional number is accepted; a number written as a JSON string is not.
std::optional<std::chrono::system_clock::time_point> instantClaim(const nlohmann::json& payload, const char* name) {
    auto it = payload.find(name);
    if (it == payload.end() || !it->is_number()) return std::nullopt;
    return clockTime(it->get<double>());
}

std::optional<std::string> textClaim(const nlohmann::json& payload, const char* name) {
    auto it = payload.find(name);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The token model keeps any lifetime a server states; an expiry past what
// the system clock can show is shown as the clock's last instant.
std::chrono::system_clock::time_point systemTime(Instant instant) {
    using Time = std::chrono::system_clock::time_point;
    if (auto time = clockTime(secondsSinceEpoch(instant))) return *time;
    // Reached only when the clock cannot hold the instant, so the sign alone picks the end of the
    // range.
    return secondsSinceEpoch(instant) > 0 ? Time::max() : Time::min();
}

}  // namespace

std::optional<IdTokenClaims> checkedIdTokenClaims(std::string_view idToken, std::string_view issuer,
                                                  std::string_view clientId, Instant now) {
    const auto first = idToken.find('.');
    // Without a first dot, second becomes npos too, so the next test covers both cases. Exactly
    // two dots are required: in "aa.bbb.cc" they are at 2 and 6, and the payload is the 3
    // characters from 3.
    const auto second = first == std::string_view::npos ? first : idToken.find('.', first + 1);
    if (second == std::string_view::npos || idToken.find('.', second + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    const auto bytes = base64UrlDecode(idToken.substr(first + 1, second - first - 1));
    if (!bytes) return std::nullopt;
    // With exceptions turned off, malformed JSON yields a discarded value, which is not an object
    // and fails the same test as a bare array or number.
    const auto payload = nlohmann::json::parse(*bytes, nullptr, false);
    if (!payload.is_object()) return std::nullopt;

    IdTokenClaims claims;
    auto sub = textClaim(payload, "sub");
    auto iss = textClaim(payload, "iss");
    auto exp = instantClaim(payload, "exp");
    auto iat = instantClaim(payload, "iat");
    if (!sub || !iss || !exp || !iat) return std::nullopt;
    // The audience may be one string or an array. A single non-string entry rejects the whole
    // token, and an empty array fails the client ID match below.
    auto aud = payload.find("aud");
    if (aud == payload.end()) return std::nullopt;
    if (aud->is_string()) {
        claims.aud.push_back(aud->get<std::string>());
    } else if (aud->is_array()) {
        for (const auto& entry : *aud) {
            if (!entry.is_string()) return std::nullopt;
            claims.aud.push_back(entry.get<std::string>());
        }
    } else {
        return std::nullopt;
    }

    if (*iss != issuer) return std::nullopt;
    bool forUs = false;
    for (const auto& a : claims.aud) forUs = forUs || a == clientId;
    if (!forUs) return std::nullopt;
    // A token expiring exactly now already counts as expired.
    if (*exp <= systemTime(now)) return std::nullopt;

    claims.sub = std::move(*sub);
    claims.iss = std::move(*iss);
    claims.exp = *exp;
    claims.iat = *iat;
    // Name and email are optional: a missing or non-text value stays empty and does not reject the
    // token.
    claims.name = textClaim(payload, "name");
    claims.email = textClaim(payload, "email");
    return claims;
}

// The token may be null; then only signedIn is set. That flag is the caller's and is not derived
// from the token.
LoginInfo loginInfoOf(const Token* token, bool signedIn, bool withAccessToken) {
    LoginInfo info;
    info.signedIn = signedIn;
    if (!token) return info;
    const bool hasAccessToken = token->accessToken() && !token->accessToken()->empty();
    if (hasAccessToken && token->accessTokenExpirationDate()) {
        info.accessTokenExpiry = systemTime(*token->accessTokenExpirationDate());
    }
    if (const auto& raw = token->rawJSON(); raw && raw->is_object()) {
        auto scope = raw->find("scope");
        if (scope != raw->end() && scope->is_string()) info.scope = scope->get<std::string>();
    }
    if (token->idToken() && !token->idToken()->empty()) {
        // The provider the library signs in with issues the ID tokens.
        const std::string issuer = "https://" + settings::get(Setting::LoginHost);
        // A failed check leaves idToken empty, while the expiry and scope already set remain.
        info.idToken = checkedIdTokenClaims(*token->idToken(), issuer, Configuration().clientID().value_or(""),
                                            Clock::now());
    }
    if (withAccessToken && hasAccessToken) info.accessToken = token->accessToken();
    return info;
}

LoginInfo Controller::loginInfo(bool withAccessToken) const {
    return loginInfoOf(token().get(), getState().contains(VIROState::loggedIn), withAccessToken);
}

}  // namespace viro
