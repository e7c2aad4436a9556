// Whether a certificate's end of validity has passed at a given instant.
#pragma once

#include <openssl/x509.h>

#include <ctime>

namespace viro::crypto {

// True when `now` is at or before the certificate's end of validity. The
// start of validity, the chain and revocation are not examined. False when
// either time cannot be compared.
bool stillValidAt(const X509* certificate, std::time_t now);

}  // namespace viro::crypto
