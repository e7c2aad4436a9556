// A read-only view of the current login, for the host to show or decide on.
//
//   viro::LoginInfo login = viro::VIRO().loginInfo();
//   if (login.signedIn && login.idToken) greet(login.idToken->name.value_or(login.idToken->sub));
//
// No token leaves the library through this view unless the host asks for
// the access token explicitly (loginInfo(true)); the refresh token and the
// raw ID token never do.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace viro {

// The claims of the ID token that came with the current tokens. The library
// only offers them after checking that `iss` is the provider the library
// signs in with, that `aud` names this client, that `exp` has not passed and
// that `exp` and `iat` are times a clock can show. The signature is not
// checked. For tokens received in this process that is sound: they came
// straight from the token endpoint over a verified TLS connection, which
// OpenID Connect accepts in place of the signature. A login restored from the
// secure store comes from there instead, and any process of the same user
// can rewrite the store: treat these claims as what the app was told, for
// display and personalisation, not as proof of identity for decisions a
// local attacker must not steer (ask the provider for those).
struct IdTokenClaims {
    std::string sub;
    std::string iss;
    std::vector<std::string> aud;
    std::chrono::system_clock::time_point exp;
    std::chrono::system_clock::time_point iat;
    std::optional<std::string> name;   // when the provider put it in
    std::optional<std::string> email;  // when the provider put it in
};

struct LoginInfo {
    bool signedIn = false;
    // When the current access token expires; absent without one.
    std::optional<std::chrono::system_clock::time_point> accessTokenExpiry;
    // The scope the provider granted, as it answered it (space-separated).
    // Known for tokens received in this process; a login restored from the
    // secure store does not keep it.
    std::optional<std::string> scope;
    // Absent when there is no ID token or it failed a check.
    std::optional<IdTokenClaims> idToken;
    // Only when asked for: the bearer credential itself.
    std::optional<std::string> accessToken;
};

}  // namespace viro
