// File names of the encrypted file store. Names come from callers, so each is
// encoded: letters, digits, "_", "-" and (not first) "." stay, every other
// byte becomes "%XX". No encoded name is ".", "..", contains "/" or starts
// with "." (which marks temporary files).
#pragma once

#include <string>
#include <string_view>

#include <viro/secure_store_backend.hpp>

namespace viro::platform {

// Throws SecureStoreError (InvalidArgument) for an empty name or one whose
// encoding would exceed what a file name may hold.
std::string encodeFileName(std::string_view name);

// The service's folder.
std::string serviceFolderName(const ItemName& name);

// The item's file in that folder: "@" and the account, preceded by the
// access group when there is one ("group@account").
std::string itemFileName(const ItemName& name);

}  // namespace viro::platform
