// A local OpenID Connect provider (the npm package oidc-provider, run by
// provider.mjs beside this file) on 127.0.0.1 over HTTPS, with a certificate
// from the test CA. Tests, the benchmark and the demo use it as the provider's
// login, API and sandbox API host at once.
//
// Needs `node` on the PATH and `npm ci` run in this folder (scripts/test.sh
// and scripts/run-demo.sh do that).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace viro::test {

struct ProviderOptions {
    std::string clientId = "viro-test-client";
    // Test values, passed to the provider through its environment only.
    std::string clientSecret = "local-development-secret";
    std::string redirectUri = "org.orvek.virodemo://signin";
    std::string user = "test.user";
    std::string password = "local-development-password";
    std::chrono::seconds accessTokenLifetime{3600};
    std::chrono::seconds refreshTokenLifetime{86400};
    // Each refresh retires the refresh token it used and issues a new one.
    bool rotateRefreshTokens = false;
    // Access and refresh tokens in the standard Base64 alphabet, always with
    // "+" and "/".
    bool tokensWithPlusAndSlash = false;
    // How long start() waits for the provider to listen.
    std::chrono::milliseconds startTimeout{20000};
};

// One revocation the provider accepted: the kind of token it found, the hint
// sent with it and the SHA-256 (hex) of the token text, so that tests can tell
// which token was revoked without the token itself appearing anywhere.
struct Revocation {
    std::string kind;
    std::string hint;
    std::string sha256;
};

class LocalProvider {
public:
    explicit LocalProvider(ProviderOptions options = {});
    ~LocalProvider();
    LocalProvider(const LocalProvider&) = delete;
    LocalProvider& operator=(const LocalProvider&) = delete;

    // Talks to a provider another process started (a test's parent) on
    // `port`, whose certificate `caFile` vouches for; start() and stop() then
    // do nothing.
    void attach(int port, std::string caFile);

    // Starts the provider and waits until it listens (bounded by
    // options.startTimeout). Throws std::runtime_error with the reason.
    void start();
    // Stops it: closes its input, then SIGTERM, then SIGKILL after a second.
    void stop();

    const ProviderOptions& options() const { return options_; }
    int port() const { return port_; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string issuer() const { return "https://" + hostPort(); }
    std::string caFile() const;

    // Points the library's login, API, sandbox API and in-app browser hosts at
    // this provider and trusts the test CA.
    void applyToSettings() const;
    // Returns those settings to their defaults.
    static void resetSettings();

    std::vector<Revocation> revocations() const;
    // The grant type of every request the token endpoint got, in order.
    std::vector<std::string> tokenRequests() const;
    // Number of those with grant type "refresh_token".
    std::size_t refreshRequests() const;
    // Number of those the provider refused (a 4xx answer): with rotation, a
    // refresh token presented twice.
    std::size_t refusedRefreshRequests() const;

    // Faults of the token endpoint for the next `count` token requests.
    // Error answers 400 with {"error": error}, ServerError 500 with the same.
    enum class TokenFault { None, Hold, Drop, BadGateway, Error, ServerError };
    void setTokenFault(TokenFault fault, int count = 1, const std::string& error = "invalid_grant") const;
    // Waits (bounded) until `count` token requests are on hold; true when they are.
    bool waitForHeldTokenRequests(std::size_t count = 1,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Serves the token requests on hold.
    void releaseTokenRequests() const;

    // How many tokens issued since forgetIssuedTokens() still work at the
    // provider (not revoked, expired or used up by a rotation).
    std::size_t liveTokens() const;
    void forgetIssuedTokens() const;

    // With true, answers redirected with a fragment put the state first
    // ("#state=...&code=...&id_token=..."), as some production providers do.
    void setStateFirstFragment(bool stateFirst) const;

    // Where the provider's own diagnostics go.
    const std::filesystem::path& logFile() const { return log_; }

private:
    ProviderOptions options_;
    std::filesystem::path log_;
    pid_t pid_ = -1;
    int input_ = -1;
    int port_ = 0;
    std::string attachedCa_;
};

// SHA-256 of a text as lower-case hexadecimal.
std::string sha256Hex(const std::string& text);

}  // namespace viro::test
