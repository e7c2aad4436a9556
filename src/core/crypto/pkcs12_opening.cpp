// Decoding, MAC check and extraction shared by every PKCS#12 entry point.
#include "core/crypto/pkcs12_opening.hpp"

#include <cstring>

namespace viro::crypto {

namespace {

Pkcs12Ptr decode(const void* data, std::int32_t length) {
    if (data == nullptr || length <= 0) return nullptr;
    auto* cursor = static_cast<const unsigned char*>(data);
    return Pkcs12Ptr(d2i_PKCS12(nullptr, &cursor, length));
}

// The MAC is computed over the whole password: checking a prefix would turn
// away every correct password of another length.
//
// "No password" has two encodings: the empty string (two zero bytes as a
// BMPString, what most tools write) and the null password (no bytes, what
// Windows exports). A caller cannot tell which one a file uses, so an empty
// or absent password tries both. The password that verified is the one the
// contents are then decrypted with; null when none did.
const char* verifiedPassword(PKCS12* blob, const char* password, bool* verified) {
    *verified = true;
    if (password != nullptr && *password != '\0') {
        *verified = PKCS12_verify_mac(blob, password, static_cast<int>(std::strlen(password))) == 1;
        return password;
    }
    if (PKCS12_verify_mac(blob, nullptr, 0) == 1) return nullptr;
    if (PKCS12_verify_mac(blob, "", 0) == 1) return "";
    *verified = false;
    return nullptr;
}

}  // namespace

std::optional<Pkcs12Contents> openPkcs12(const void* data, std::int32_t length, const char* password) {
    ensureLegacyAlgorithms();
    const Pkcs12Ptr blob = decode(data, length);
    bool verified = false;
    const char* contentsPassword = blob ? verifiedPassword(blob.get(), password, &verified) : nullptr;
    if (!verified) {
        reportOnStdout("Error verifying PKCS#12 file\n");
        return std::nullopt;
    }
    EVP_PKEY* rawKey = nullptr;
    X509* rawCert = nullptr;
    const bool extracted = PKCS12_parse(blob.get(), contentsPassword, &rawKey, &rawCert, nullptr) == 1;
    Pkcs12Contents contents{PkeyPtr(rawKey), X509Ptr(rawCert), extracted};
    if (!extracted) reportOnStdout("Error parsing PKCS#12 file\n");
    return contents;
}

}  // namespace viro::crypto
