/*
 * Holds an error's parts and renders them once, at construction, into the text that what() hands
 * out. The stream operator and to_string build the same text afresh through description(). Copies
 * and moves carry the rendered text along.
 */
#include <viro/error.hpp>

#include <ostream>

namespace viro {

// Members are initialised in the order the class declares them, so what_ must stay declared after
// the parts that description() reads.
Error::Error(std::string domain, std::int64_t code, std::string localizedDescription,
             std::string localizedFailureReason, std::optional<std::string> underlyingErrorKey)
    : domain_(std::move(domain)),
      code_(code),
      localizedDescription_(std::move(localizedDescription)),
      localizedFailureReason_(std::move(localizedFailureReason)),
      underlyingErrorKey_(std::move(underlyingErrorKey)),
      what_(description()) {}

Error::Error(const Error&) = default;
Error::Error(Error&&) noexcept = default;
Error& Error::operator=(const Error&) = default;
Error& Error::operator=(Error&&) noexcept = default;
Error::~Error() = default;

// Changes a copy and leaves this error as it was. The copied what_ stays right because
// description() does not include the cause.
Error Error::withCause(ErrorCause cause) const {
    Error copy(*this);
    copy.cause_ = std::move(cause);
    return copy;
}

std::vector<Error::UserInfoEntry> Error::userInfo() const {
    return {
        {std::string(LocalizedDescriptionKey), localizedDescription_},
        {std::string(LocalizedFailureReasonErrorKey), localizedFailureReason_},
        {std::string(UnderlyingErrorKey), underlyingErrorKey_},
    };
}

// Domain "net", code 7, reason "timeout" and no underlying key give "net (7): timeout [null]".
std::string Error::description() const {
    return domain_ + " (" + std::to_string(code_) + "): " + localizedFailureReason_ + " [" +
           underlyingErrorKey_.value_or("null") + "]";
}

const char* Error::what() const noexcept { return what_.c_str(); }

std::string to_string(const Error& error) { return error.description(); }

std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.description(); }

}  // namespace viro
