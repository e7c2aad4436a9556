// The error value every failure of the sign-in framework reaches the host as:
// a domain, an integer code and exactly three user-information entries (the
// localised description, the localised failure reason and the twelve-digit
// identifier of the place that raised it, or null).
//
// It is a plain value and also an exception, so operations that throw
// (session creation, refresh) throw it as it is.
#pragma once

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <viro/export.h>

namespace viro {

// What lay behind a failure, where the library knows it. It travels with the
// error beside the identifier of the underlying-error entry.
struct ErrorCause {
    enum class Kind {
        Transport,    // no answer: `code` is libcurl's error code, `text` its message
        HTTPStatus,   // an answer that was no token answer: `code` is the HTTP status
        Provider,     // the provider refused: `text` is its "error" code, `code` the HTTP status
        SecureStore,  // the secure store did not answer: `code` is its status, `text` its description
    };
    Kind kind = Kind::Transport;
    std::int64_t code = 0;
    std::string text;

    friend bool operator==(const ErrorCause&, const ErrorCause&) = default;
};

class VIRO_EXPORT Error : public std::exception {
public:
    // Keys of the three user-information entries. Constants every user
    // compiles in, not names of the library (see VIRO_HIDDEN).
    VIRO_HIDDEN static constexpr std::string_view LocalizedDescriptionKey = "NSLocalizedDescription";
    VIRO_HIDDEN static constexpr std::string_view LocalizedFailureReasonErrorKey = "NSLocalizedFailureReason";
    VIRO_HIDDEN static constexpr std::string_view UnderlyingErrorKey = "NSUnderlyingError";

    // One user-information entry; a null value is std::nullopt.
    using UserInfoEntry = std::pair<std::string, std::optional<std::string>>;

    Error(std::string domain, std::int64_t code, std::string localizedDescription, std::string localizedFailureReason,
          std::optional<std::string> underlyingErrorKey);
    Error(const Error&);
    Error(Error&&) noexcept;
    Error& operator=(const Error&);
    Error& operator=(Error&&) noexcept;
    ~Error() override;

    const std::string& domain() const { return domain_; }
    std::int64_t code() const { return code_; }
    const std::string& localizedDescription() const { return localizedDescription_; }
    const std::string& localizedFailureReason() const { return localizedFailureReason_; }
    // The identifier of the raising place; none stands for the null value.
    const std::optional<std::string>& underlyingErrorKey() const { return underlyingErrorKey_; }

    // The cause behind the failure, when known (not part of equality).
    const std::optional<ErrorCause>& cause() const { return cause_; }
    // A copy carrying `cause`.
    Error withCause(ErrorCause cause) const;

    // The three entries in this order: description, failure reason, identifier.
    std::vector<UserInfoEntry> userInfo() const;

    // "<domain> (<code>): <failure reason> [<identifier>]"
    std::string description() const;
    const char* what() const noexcept override;

    friend bool operator==(const Error& a, const Error& b) {
        return a.domain_ == b.domain_ && a.code_ == b.code_ && a.localizedDescription_ == b.localizedDescription_ &&
               a.localizedFailureReason_ == b.localizedFailureReason_ && a.underlyingErrorKey_ == b.underlyingErrorKey_;
    }

private:
    std::string domain_;
    std::int64_t code_;
    std::string localizedDescription_;
    std::string localizedFailureReason_;
    std::optional<std::string> underlyingErrorKey_;
    std::optional<ErrorCause> cause_;
    std::string what_;
};

// description(): "<domain> (<code>): <failure reason> [<identifier>]".
VIRO_EXPORT std::string to_string(const Error& error);
VIRO_EXPORT std::ostream& operator<<(std::ostream& out, const Error& error);

}  // namespace viro
