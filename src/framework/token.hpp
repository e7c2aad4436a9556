// One answer of the token endpoint: the issued tokens, their lifetimes as the
// server stated them, and the expiry instants derived when the answer was
// read. A token never changes after creation; every exchange and refresh
// makes a new one.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "framework/instant.hpp"
#include "framework/keyed_archive.hpp"

namespace viro {

class Token {
public:
    // The name under which the class is recorded in its archive.
    static constexpr std::string_view kArchiveClassName = "Token";

    // Reads a token endpoint answer. Never fails: missing or malformed members
    // become empty texts and zero lifetimes, and a top-level value that is not
    // an object counts as an object without members.
    explicit Token(const nlohmann::json& json);
    // The same, keeping the answer itself instead of a copy of it.
    explicit Token(nlohmann::json&& json);

    Token(std::string tokenType, std::string accessToken, std::string refreshToken, double refreshTokenExpiresIn,
          std::string idToken, double accessTokenExpiresIn, Instant accessTokenExpirationDate,
          Instant refreshTokenExpirationDate);

    // Writes the eight archived fields.
    void encode(KeyedArchiver& coder) const;
    // None when any of the eight entries is missing, absent or of another kind.
    static std::optional<Token> decode(const KeyedUnarchiver& coder);

    // The whole archive: class name "Token" and the eight entries.
    Bytes archivedData() const;
    // None unless `data` is a well-formed archive of class "Token" holding all
    // eight entries with the right kinds.
    static std::optional<Token> fromArchive(const Bytes& data);

    const std::optional<std::string>& tokenType() const { return tokenType_; }
    const std::optional<std::string>& accessToken() const { return accessToken_; }
    const std::optional<std::string>& refreshToken() const { return refreshToken_; }
    std::optional<double> refreshTokenExpiresIn() const { return refreshTokenExpiresIn_; }
    const std::optional<std::string>& idToken() const { return idToken_; }
    std::optional<double> accessTokenExpiresIn() const { return accessTokenExpiresIn_; }
    std::optional<Instant> accessTokenExpirationDate() const { return accessTokenExpirationDate_; }
    std::optional<Instant> refreshTokenExpirationDate() const { return refreshTokenExpirationDate_; }
    // The answer's "error" member; absent on tokens made from values.
    const std::optional<std::string>& error() const { return error_; }
    // The endpoint refused: the answer names an error.
    bool refused() const { return error_ && !error_->empty(); }
    // There is an access token to send.
    bool hasAccessToken() const { return accessToken_ && !accessToken_->empty(); }
    bool locked() const { return locked_; }
    // The whole parsed answer; absent on tokens made from values.
    const std::shared_ptr<const nlohmann::json>& rawJSON() const { return rawJSON_; }

    // For logs and test output: the three tokens are masked, lifetimes and
    // instants shown.
    std::string description() const;

private:
    std::optional<std::string> tokenType_;
    std::optional<std::string> accessToken_;
    std::optional<std::string> refreshToken_;
    std::optional<double> refreshTokenExpiresIn_;
    std::optional<std::string> idToken_;
    std::optional<double> accessTokenExpiresIn_;
    std::optional<Instant> accessTokenExpirationDate_;
    std::optional<Instant> refreshTokenExpirationDate_;
    std::optional<std::string> error_;
    bool locked_ = false;
    std::shared_ptr<const nlohmann::json> rawJSON_;
};

}  // namespace viro
