// Reading and checking the ID token for the login view (viro/login_info.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <viro/login_info.hpp>

#include "framework/instant.hpp"

namespace viro {

class Token;

// The claims of the compact JWT `idToken` when its payload is a JSON object
// with text `sub` and `iss`, numeric `exp` and `iat`, and `aud` as a text or
// a list of texts, and when `iss` equals `issuer`, `aud` contains `clientId`
// and `exp` lies after `now`. Nothing otherwise.
std::optional<IdTokenClaims> checkedIdTokenClaims(std::string_view idToken, std::string_view issuer,
                                                  std::string_view clientId, Instant now);

// The view of `token` (may be null) for a controller that is signed in or not.
LoginInfo loginInfoOf(const Token* token, bool signedIn, bool withAccessToken);

}  // namespace viro
