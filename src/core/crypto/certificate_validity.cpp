/*
 * Decides expiry from the sign of OpenSSL's time difference.
 */
#include "core/crypto/certificate_validity.hpp"

#include <openssl/asn1.h>

#include <memory>

namespace viro::crypto {

bool stillValidAt(const X509* certificate, std::time_t now) {
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> from(ASN1_TIME_set(nullptr, now), ASN1_TIME_free);
    // ASN1_TIME_diff reads a null time as the current one, so nulls stop here.
    if (notAfter == nullptr || !from) return false;
    int days = 0;
    int seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, from.get(), notAfter) != 1) return false;
    // Expiry 90 seconds ago gives 0 days and -90 seconds, so both are tested.
    return days >= 0 && seconds >= 0;
}

}  // namespace viro::crypto
