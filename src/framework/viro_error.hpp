// Builds the error values the framework reports, and holds the catalogue of
// every error it raises with its exact texts. Texts are looked up in the host
// app's string table under the error's key; without a translation the
// defaults below show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <viro/error.hpp>
#include <viro/error_code.hpp>
#include <viro/secure_store_error.hpp>

namespace viro {

class VIROError {
public:
    VIROError() = delete;

    // Domain `key`, code `code`; the description is the translation of `key`
    // or `key` itself, the failure reason the translation of `key`, else
    // `value`, else `key`. The identifier entry is null when none is given.
    static Error buildError(std::string_view key, std::string_view value, std::int64_t code,
                            std::optional<std::string> underlyingErrorKey);

    // The token endpoint answered with a non-empty "error" member.
    static Error requestTokenError();
    // The resource owner's answer could not be used; `underlyingErrorKey`
    // names the place ("4EE8381F52F1": code without value, "923198C51852":
    // token answer not JSON).
    static Error authorizationError(std::string underlyingErrorKey);
    // A refresh failed.
    static Error refreshTokenError();
    // The redirect's state did not match or had timed out.
    static Error handleURLError();
    // An awaited redirect carried an "error" parameter.
    static Error pendingAccessTokenError();
    // A redirect that was not awaited carried an "error" parameter.
    static Error strayAccessTokenError();
    // A session was asked for while no token is stored.
    static Error noSessionTokenError();
    // A Basic credential was asked for while the client id or the client
    // secret is absent (never initialised, or cleaned).
    static Error missingClientCredentialError();

    // requestLogin() could not build an authorization request ("B5D0A7E3C291":
    // no client configuration, "3C8E2F6A1D47": it does not fit the request).
    static Error loginNotStartedError(std::string underlyingErrorKey);
    // The stored login could not be read: the secure store is locked (code 1)
    // or did not answer (code 2); the store's status is the cause.
    static Error secureStoreError(const SecureStoreError& failure);
    // The store refused to save the login: it holds for this run and is
    // written again at the next chance; the store's refusal is the cause.
    static Error secureStoreWriteError(const SecureStoreError& failure);
    // A logout could not send its revocations; the tokens were forgotten here.
    static Error revocationError();

    // The host gave up a login that was waiting for its answer (cancelLogin).
    static Error loginCancelledError();
    // No answer arrived within the LoginTimeoutMs setting.
    static Error loginTimedOutError();
    // Nothing on this desktop opens the sign-in: neither the sign-in app nor
    // a web browser is registered.
    static Error noSignInOpenerError();
    // The opener tried and failed (no display, a launcher that failed); the
    // login still waits, for an answer pasted by hand.
    static Error signInNotOpenedError();
    // The loopback redirect address could not be listened on.
    static Error loopbackListenerError();
    // A loopback redirect URI this library cannot listen on ("localhost", a
    // port over 65535, a query, a path starting with "//"): refused at once
    // rather than waiting for an answer that can never arrive.
    static Error loopbackRedirectRefusedError();
    // A newer requestLogin() replaced the login that was waiting.
    static Error loginSupersededError();

private:
    // Both texts fall back to `value` when `key` has no translation.
    static Error buildWithDefaultText(std::string_view domain, std::string_view key, std::string_view value,
                                      std::int64_t code, std::string underlyingErrorKey);
};

}  // namespace viro
