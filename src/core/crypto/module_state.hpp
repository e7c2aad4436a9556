// Replacing the module's identity: each call drops the variable's previous
// reference and takes over the new one (which may be null).
#pragma once

#include "core/crypto/openssl_support.hpp"
#include "core/exported_data.hpp"

namespace viro::crypto {

void replaceKey(PkeyPtr next);
void replaceCert(X509Ptr next);
void replaceRecipients(X509ListPtr next);

// Releases key, certificate and recipient list and puts flags and settings
// back to their initial values: the module as a new process finds it.
void resetModuleState();

}  // namespace viro::crypto
