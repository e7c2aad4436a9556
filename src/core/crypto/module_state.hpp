// Replacing the module's identity: each call drops the variable's previous
// reference and takes over the new one (which may be null).
#pragma once

#include "core/crypto/openssl_support.hpp"
#include "core/exported_data.hpp"

namespace viro::crypto {

void replaceKey(PkeyPtr next);
void replaceCert(X509Ptr next);
void replaceRecipients(X509ListPtr next);

}  // namespace viro::crypto
