// Opening a DER PKCS#12 blob: decode, verify the MAC, extract key and
// certificate.
#pragma once

#include <cstdint>
#include <optional>

#include "core/crypto/openssl_support.hpp"

namespace viro::crypto {

struct Pkcs12Contents {
    PkeyPtr key;    // null when the blob holds none or extraction failed
    X509Ptr cert;   // the certificate belonging to the key, or null
    bool extracted; // false: extraction failed ("Error parsing PKCS#12 file")

    bool complete() const { return key != nullptr && cert != nullptr; }
};

// nullopt when the blob does not decode or its MAC does not verify with the
// whole password ("Error verifying PKCS#12 file\n" on standard output). An
// empty or null password opens files made with either encoding of "no
// password".
// Otherwise what the extraction yielded; a failed extraction writes
// "Error parsing PKCS#12 file\n" on standard output.
std::optional<Pkcs12Contents> openPkcs12(const void* data, std::int32_t length, const char* password);

}  // namespace viro::crypto
