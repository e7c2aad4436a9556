// The client registration the host app hands to the framework, the choice of
// environment and presentation, and the HTTP Basic client credential derived
// from them. There is one configuration in the process: shared().
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace viro {

class VIROConfiguration {
public:
    static VIROConfiguration& shared();

    std::optional<std::string> clientID() const;
    void setClientID(std::optional<std::string> value);
    std::optional<std::string> clientSecret() const;
    void setClientSecret(std::optional<std::string> value);
    // Stored percent-encoded for a URL query.
    std::optional<std::string> redirectURI() const;
    void setRedirectURI(std::optional<std::string> value);
    std::optional<std::string> scope() const;
    void setScope(std::optional<std::string> value);
    // Reserved; nothing in the framework stores into them.
    std::optional<std::string> codeVerifier() const;
    void setCodeVerifier(std::optional<std::string> value);
    std::optional<std::string> codeChallenge() const;
    void setCodeChallenge(std::optional<std::string> value);
    // true: production endpoints; false: sandbox.
    bool isProduction() const;
    void setIsProduction(bool value);
    // true: in-app browser; false: the sign-in app.
    bool isMediumSecure() const;
    void setIsMediumSecure(bool value);

    // Forgets the six texts; the two switches keep their values.
    void clean();

    // Base64 (RFC 4648, padded, one line) of the UTF-8 bytes of client id, ":"
    // and client secret. Throws viro::Error (missingClientCredentialError)
    // when either is absent, so no credential is ever built from absent
    // values. The result is a secret: never log it.
    std::string cridential() const;

    // For logs and test output; the client secret is masked.
    std::string description() const;

private:
    VIROConfiguration() = default;

    mutable std::mutex mutex_;
    std::optional<std::string> clientID_;
    std::optional<std::string> clientSecret_;
    std::optional<std::string> redirectURI_;
    std::optional<std::string> scope_;
    std::optional<std::string> codeVerifier_;
    std::optional<std::string> codeChallenge_;
    bool isProduction_ = false;
    bool isMediumSecure_ = false;
};

// The shared configuration, as framework code reaches it.
inline VIROConfiguration& Configuration() { return VIROConfiguration::shared(); }

}  // namespace viro
