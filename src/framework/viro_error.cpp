/*
 * Turns each failure the framework reports into an Error with a domain, a code, two texts and an
 * identifier. The factories differ only in what they pass on: most go through buildError, where
 * the key is also the domain, and the rest through buildWithDefaultText, where the two are
 * separate. Codes repeat between domains and even within one, so a code means something only
 * together with its domain, and often the identifier alone tells two errors apart.
 */
#include "framework/viro_error.hpp"

#include "platform/localized_string.hpp"

namespace viro {

// The one key serves as domain and as look-up key for both texts. Without a translation,
// refreshTokenError() is described as "Refresh token" and gives the "Most likely..." sentence as
// its reason; once "Refresh token" is translated, that translation takes the place of both.
// Changing a key therefore changes the domain callers see and loses the host app's translation.
Error VIROError::buildError(std::string_view key, std::string_view value, std::int64_t code,
                            std::optional<std::string> underlyingErrorKey) {
    return Error(std::string(key), code, platform::localizedString(key, ""), platform::localizedString(key, value),
                 std::move(underlyingErrorKey));
}

// Here the domain never serves as a text. authorizationError(), for instance, has the domain
// "Authorization" but looks up "Authorized", and without a translation both its description and
// its reason read "Resource owner denied access".
Error VIROError::buildWithDefaultText(std::string_view domain, std::string_view key, std::string_view value,
                                      std::int64_t code, std::string underlyingErrorKey) {
    return Error(std::string(domain), code, platform::localizedString(key, value), platform::localizedString(key, value),
                 std::move(underlyingErrorKey));
}

Error VIROError::requestTokenError() {
    return buildWithDefaultText("Request token", "Request token",
                                "Most likely that you entered wrong client secret. Please double check", 2,
                                "C1C51596A2AA");
}

Error VIROError::authorizationError(std::string underlyingErrorKey) {
    return buildWithDefaultText("Authorization", "Authorized", "Resource owner denied access", 1,
                                std::move(underlyingErrorKey));
}

Error VIROError::refreshTokenError() {
    return buildError("Refresh token", "Most likely that the refresh token is expired",
                      rawValue(ErrorCode::refreshTokenRequest), "5FE2F54019DE");
}

Error VIROError::handleURLError() {
    return buildError("Handle URL", "The OAuth state does not match or has timed out.", 0, "6F6E0CB51F0B");
}

// Equal to strayAccessTokenError() in domain, code and texts; only the identifier records whether
// the redirect was awaited.
Error VIROError::pendingAccessTokenError() {
    return buildWithDefaultText("Access token", "Access token",
                                "Most likely that you entered wrong client scopes. Please double check", 1,
                                "C563E15CC0B2");
}

Error VIROError::strayAccessTokenError() {
    return buildWithDefaultText("Access token", "Access token",
                                "Most likely that you entered wrong client scopes. Please double check", 1,
                                "278D190FB7FB");
}

Error VIROError::noSessionTokenError() {
    return buildError("Session could not be established. There is no token available.", "", 1, "1F6487D6DBA6");
}

// Shares its code with revocationError(), so the domain or the identifier has to tell the two
// apart.
Error VIROError::missingClientCredentialError() {
    return buildError("Client configuration",
                      "The client id or the client secret is missing. Initialize the framework first.",
                      rawValue(ErrorCode::tokenRequest), "A7C03E5B9D14");
}

Error VIROError::loginNotStartedError(std::string underlyingErrorKey) {
    return buildError("Login request",
                      "The login could not be started: the client configuration is missing or does not fit into "
                      "an authorization request.",
                      rawValue(ErrorCode::authorizationRequest), std::move(underlyingErrorKey));
}

// Both cases carry the same identifier, so the code is what separates them: 1 for locked, 2 for
// any other status. The texts cannot be relied on for this, since a translation of "Secure store"
// replaces either sentence.
Error VIROError::secureStoreError(const SecureStoreError& failure) {
    const bool locked = failure.status() == SecureStoreStatus::Locked;
    auto error = buildError("Secure store",
                            locked ? "The secure store is locked. Unlock it to restore the login."
                                   : "The secure store did not answer. The login is restored once it does.",
                            locked ? 1 : 2, "7A3D5C1E9B42");
    // The store's own code and description travel along as the cause, because the error's code
    // only says locked or not.
    return error.withCause({ErrorCause::Kind::SecureStore, failure.code(), failure.description()});
}

// Uses the domain of secureStoreError() too, so its code has to stay different from the 1 and 2
// used there.
Error VIROError::secureStoreWriteError(const SecureStoreError& failure) {
    auto error = buildError("Secure store",
                            "The login could not be saved in the secure store. It holds for now and is saved "
                            "again at the next chance; until then a restart may not find it.",
                            3, "B83F1D6C5E20");
    return error.withCause({ErrorCause::Kind::SecureStore, failure.code(), failure.description()});
}

Error VIROError::revocationError() {
    return buildError("Revoke token",
                      "The tokens could not be revoked at the provider; they stay valid there until they expire.",
                      rawValue(ErrorCode::tokenRequest), "9D41B6E07A3C");
}

Error VIROError::loginCancelledError() {
    return buildError("Login cancelled", "The login was cancelled before the provider answered.",
                      rawValue(ErrorCode::authorizationRequest), "E4B17C2A9F30");
}

Error VIROError::loginTimedOutError() {
    return buildError("Login timed out", "No answer from the provider arrived in time; the login was given up.",
                      rawValue(ErrorCode::authorizationRequest), "5A9E03D7C6B1");
}

// One of several errors with the domain "Login request" and the authorizationRequest code; a
// caller that treats them differently has to look at the identifier, which must stay unique among
// them.
Error VIROError::noSignInOpenerError() {
    return buildError("Login request",
                      "Nothing on this computer can open the sign-in: neither the sign-in app nor a web browser is "
                      "set up.",
                      rawValue(ErrorCode::authorizationRequest), "C2F86A41E0D5");
}

Error VIROError::signInNotOpenedError() {
    return buildError("Login request",
                      "The sign-in could not be opened on this computer (no display or no browser). Open its "
                      "address in a browser by hand; the login waits for the answer.",
                      rawValue(ErrorCode::authorizationRequest), "A7D2E94C1B60");
}

Error VIROError::loopbackListenerError() {
    return buildError("Login request",
                      "The redirect address on this computer could not be listened on; another program may use "
                      "its port.",
                      rawValue(ErrorCode::authorizationRequest), "8B3F1E6D2A07");
}

Error VIROError::loopbackRedirectRefusedError() {
    return buildError("Login request",
                      "The redirect URI names this computer in a form that cannot be listened on; use "
                      "http://127.0.0.1[:port]/path or http://[::1][:port]/path.",
                      rawValue(ErrorCode::authorizationRequest), "D74A1E93B0C6");
}

// Has the domain and code of loginCancelledError(), so a host that handles cancelled logins by
// these catches both; the identifier shows that a newer login was the reason.
Error VIROError::loginSupersededError() {
    return buildError("Login cancelled", "A newer login was started, which replaces this one.",
                      rawValue(ErrorCode::authorizationRequest), "6B2F9D14A8E3");
}

}  // namespace viro
