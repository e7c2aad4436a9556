// The error of every secure-store operation that fails. "No item" is not an
// error: reads answer it with an empty optional.
#pragma once

#include <stdexcept>
#include <string>

#include <viro/export.h>

namespace viro {

enum class SecureStoreStatus : int {
    Locked = 1,           // the store is locked or refused access; unlocking it would help
    Unavailable = 2,      // no store answers (no session bus, daemon gone, folder unusable)
    Corrupt = 3,          // stored bytes failed their integrity check or are malformed
    NotText = 4,          // the item's bytes are not UTF-8 text
    IoFailure = 5,        // reading or writing a file failed
    InvalidArgument = 6,  // a name the store cannot hold (empty, zero byte, too long)
    Internal = 7,         // anything else the backend reports
};

class VIRO_EXPORT SecureStoreError : public std::runtime_error {
public:
    // what() is the description followed by " (status N)".
    SecureStoreError(SecureStoreStatus status, const std::string& description);
    ~SecureStoreError() override;

    SecureStoreStatus status() const noexcept { return status_; }
    int code() const noexcept { return static_cast<int>(status_); }
    const std::string& description() const noexcept { return description_; }

private:
    SecureStoreStatus status_;
    std::string description_;
};

}  // namespace viro
