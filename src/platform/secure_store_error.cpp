/*
 * Builds the message what() returns, with the numeric status appended, and keeps the bare
 * description separately.
 */
#include <viro/secure_store_error.hpp>

namespace viro {

SecureStoreError::SecureStoreError(SecureStoreStatus status, const std::string& description)
    : std::runtime_error(description + " (status " + std::to_string(static_cast<int>(status)) + ")"),
      status_(status),
      description_(description) {}

SecureStoreError::~SecureStoreError() = default;

}  // namespace viro
