/*
 * Builds a Token from a provider's JSON answer or from a keyed archive, and writes it back to an
 * archive or to a descriptive text. The two ways in differ in strictness: JSON reading does not
 * reject a missing or mistyped member but stores an empty text or 0, while an archive gives a
 * token only when its class name matches and all eight values can be read. The error text and the
 * raw JSON come from the JSON way alone and are not archived.
 */
#include "framework/token.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace viro {

namespace {

// The pointer refers into `json`, so it must not outlive it. Anything but an object has no members
// here, which lets a JSON array or null pass through the readers below as if every member were
// missing.
const nlohmann::json* member(const nlohmann::json& json, const char* name) {
    if (!json.is_object()) return nullptr;
    auto it = json.find(name);
    return it == json.end() ? nullptr : &*it;
}

// A float with an integral value below 2^53 reads as an integer ("42", not
// "42.0"); any other float as the shortest text that reads back the same.
std::string numberText(const nlohmann::json& value) {
    // Integers are dumped directly, without a detour through double that could round large ones.
    if (!value.is_number_float()) return value.dump();
    const double d = value.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) {
        // Below 2^53 there are at most 16 digits, so with sign and terminator the text fits well
        // within 32 bytes.
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.0f", d);
        // Negative zero would be printed as "-0", hence the separate case.
        return d == 0 ? "0" : buffer;
    }
    return value.dump();
}

// Strings and numbers give their text, booleans "true" or "false"; anything
// else, and a missing member, the empty text.
std::string readText(const nlohmann::json& json, const char* name) {
    const auto* value = member(json, name);
    if (!value) return {};
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number()) return numberText(*value);
    if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
    return {};
}

// The whole string must be a finite decimal number ("3600", "-1.5", "2e3");
// anything else, including "inf", "nan" and "12abc", gives 0.
double decimal(const std::string& text) {
    double value = 0;
    const char* end = text.data() + text.size();
    // from_chars ignores the locale and accepts neither leading spaces nor a plus sign, so " 3600"
    // and "+3600" give 0. So does "1e999", which is reported as out of range.
    auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    if (ec != std::errc{} || ptr != end || !std::isfinite(value)) return 0;
    return value;
}

// Numbers give their value, decimal strings theirs, true 1; anything else,
// and a missing member, 0.
double readNumber(const nlohmann::json& json, const char* name) {
    const auto* value = member(json, name);
    if (!value) return 0;
    if (value->is_number()) return value->get<double>();
    if (value->is_string()) return decimal(value->get_ref<const std::string&>());
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    return 0;
}

// Gives only the length in bytes, so that a description can be written out without the secret:
// "abc" becomes "<3 characters>". Absent and empty stay distinguishable.
std::string masked(const std::optional<std::string>& secret) {
    if (!secret) return "absent";
    if (secret->empty()) return "\"\"";
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about
    // a string literal on the left of operator+.
    std::string text(1, '<');
    text.append(std::to_string(secret->size())).append(" characters>");
    return text;
}

// The text is quoted as it stands, with no escaping of quotes inside it.
std::string shown(const std::optional<std::string>& text) {
    if (!text) return "absent";
    std::string quoted(1, '"');
    quoted.append(*text).append(1, '"');
    return quoted;
}

// Instants are shown as seconds since the epoch. A double goes through std::to_string and so has
// six decimals: 3600 becomes "3600.000000".
template <typename T>
std::string shownNumber(const std::optional<T>& value) {
    if (!value) return "absent";
    if constexpr (std::is_same_v<T, Instant>) return std::to_string(secondsSinceEpoch(*value));
    else return std::to_string(*value);
}

// These names are the archive's keys, shared by encode and decode. Renaming one makes archives
// written earlier unreadable, since decode refuses a token with a missing value.
constexpr const char* kTokenType = "tokenType";
constexpr const char* kAccessToken = "accessToken";
constexpr const char* kRefreshToken = "refreshToken";
constexpr const char* kRefreshTokenExpiresIn = "refreshTokenExpiresIn";
constexpr const char* kIdToken = "idToken";
constexpr const char* kAccessTokenExpiresIn = "accessTokenExpiresIn";
constexpr const char* kAccessTokenExpirationDate = "accessTokenExpirationDate";
constexpr const char* kRefreshTokenExpirationDate = "refreshTokenExpirationDate";

}  // namespace

// Copies the document and delegates to the moving constructor, leaving the caller's JSON
// untouched.
Token::Token(const nlohmann::json& json) : Token(nlohmann::json(json)) {}

// Every member is read before the document is moved into rawJSON_ at the end; a read placed after
// that move would no longer find its value. An answer without "error" leaves an empty error text,
// not an absent one.
Token::Token(nlohmann::json&& json) : error_(readText(json, "error")) {
    tokenType_ = readText(json, "token_type");
    accessToken_ = readText(json, "access_token");
    refreshToken_ = readText(json, "refresh_token");
    refreshTokenExpiresIn_ = readNumber(json, "refresh_token_expires_in");
    idToken_ = readText(json, "id_token");
    accessTokenExpiresIn_ = readNumber(json, "expires_in");
    // No safety margin: the instants are the reading times plus the stated
    // lifetimes exactly.
    accessTokenExpirationDate_ = Clock::now() + Seconds(*accessTokenExpiresIn_);
    // With "refresh_token_expires_in" at 1800 this lies 1800 seconds after the reading. A missing
    // or unreadable lifetime counts as 0, so the date is then the moment of reading, not absent.
    refreshTokenExpirationDate_ = Clock::now() + Seconds(*refreshTokenExpiresIn_);
    rawJSON_ = std::make_shared<const nlohmann::json>(std::move(json));
}

// Takes the expiration dates as given instead of deriving them from the lifetimes, so a token
// restored from an archive keeps its original dates and does not gain a new lifetime with each
// start.
Token::Token(std::string tokenType, std::string accessToken, std::string refreshToken, double refreshTokenExpiresIn,
             std::string idToken, double accessTokenExpiresIn, Instant accessTokenExpirationDate,
             Instant refreshTokenExpirationDate)
    : tokenType_(std::move(tokenType)),
      accessToken_(std::move(accessToken)),
      refreshToken_(std::move(refreshToken)),
      refreshTokenExpiresIn_(refreshTokenExpiresIn),
      idToken_(std::move(idToken)),
      accessTokenExpiresIn_(accessTokenExpiresIn),
      accessTokenExpirationDate_(accessTokenExpirationDate),
      refreshTokenExpirationDate_(refreshTokenExpirationDate) {}

void Token::encode(KeyedArchiver& coder) const {
    coder.encode(kTokenType, tokenType_);
    coder.encode(kAccessToken, accessToken_);
    coder.encode(kRefreshToken, refreshToken_);
    coder.encode(kRefreshTokenExpiresIn, refreshTokenExpiresIn_);
    coder.encode(kIdToken, idToken_);
    coder.encode(kAccessTokenExpiresIn, accessTokenExpiresIn_);
    coder.encode(kAccessTokenExpirationDate, accessTokenExpirationDate_);
    coder.encode(kRefreshTokenExpirationDate, refreshTokenExpirationDate_);
}

std::optional<Token> Token::decode(const KeyedUnarchiver& coder) {
    auto tokenType = coder.decodeText(kTokenType);
    auto accessToken = coder.decodeText(kAccessToken);
    auto refreshToken = coder.decodeText(kRefreshToken);
    auto refreshTokenExpiresIn = coder.decodeNumber(kRefreshTokenExpiresIn);
    auto idToken = coder.decodeText(kIdToken);
    auto accessTokenExpiresIn = coder.decodeNumber(kAccessTokenExpiresIn);
    auto accessTokenExpirationDate = coder.decodeDate(kAccessTokenExpirationDate);
    auto refreshTokenExpirationDate = coder.decodeDate(kRefreshTokenExpirationDate);
    // Only presence is tested: an empty text or a 0 is a value like any other, so a token whose
    // answer lacked a member is not turned away here for that.
    if (!tokenType || !accessToken || !refreshToken || !refreshTokenExpiresIn || !idToken || !accessTokenExpiresIn ||
        !accessTokenExpirationDate || !refreshTokenExpirationDate)
        return std::nullopt;
    return Token(std::move(*tokenType), std::move(*accessToken), std::move(*refreshToken), *refreshTokenExpiresIn,
                 std::move(*idToken), *accessTokenExpiresIn, *accessTokenExpirationDate, *refreshTokenExpirationDate);
}

Bytes Token::archivedData() const {
    KeyedArchiver coder(kArchiveClassName);
    encode(coder);
    return coder.archivedData();
}

// The class name is compared before any value is read, so an archive of another class is refused
// even if it happens to use the same keys. Data that cannot be opened gives nothing as well.
std::optional<Token> Token::fromArchive(const Bytes& data) {
    auto coder = KeyedUnarchiver::open(data);
    if (!coder || coder->className() != kArchiveClassName) return std::nullopt;
    return decode(*coder);
}

// The access, refresh and ID tokens appear by length only, while the token type and the error text
// are shown in full. A token field added here should go through masked().
std::string Token::description() const {
    return "Token(tokenType: " + shown(tokenType_) + ", accessToken: " + masked(accessToken_) +
           ", refreshToken: " + masked(refreshToken_) + ", idToken: " + masked(idToken_) +
           ", accessTokenExpiresIn: " + shownNumber(accessTokenExpiresIn_) +
           ", refreshTokenExpiresIn: " + shownNumber(refreshTokenExpiresIn_) +
           ", accessTokenExpirationDate: " + shownNumber(accessTokenExpirationDate_) +
           ", refreshTokenExpirationDate: " + shownNumber(refreshTokenExpirationDate_) + ", error: " + shown(error_) +
           ")";
}

}  // namespace viro
