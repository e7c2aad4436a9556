// Loading, extracting and checking identities: _parseCertificate,
// _parseFakeCertificate, _getCert and _validateCertificate.
#include <openssl/pem.h>

#include <ctime>

#include <viro/core_crypto.h>

#include "core/crypto/certificate_validity.hpp"
#include "core/crypto/module_state.hpp"
#include "core/crypto/openssl_support.hpp"
#include "core/crypto/pkcs12_opening.hpp"

namespace {

using namespace viro::crypto;

// Turns PKCS#12 blobs and PEM files into the module's key, certificate and recipient list. The C
// entry points prepare OpenSSL and clear old errors before a helper opens the input and moves what
// it found into the shared variables. The validity check is the exception: it works on its own
// copy and leaves those variables alone.
constexpr const char* kLoadFailed = "Error Encrypting Data\n";
constexpr const char* kFakeFailed = "Error parsing fake certificate\n";

// Never prompts on a terminal: an encrypted PEM key simply cannot be read.
int refusePassword(char*, int, int, void*) { return 0; }

// Takes the identity into the module; true when it is complete and the
// recipient list now holds its certificate.
bool adoptIdentity(PkeyPtr newKey, X509Ptr newCert) {
    // Worked out before the moves below, which leave both parameters null. An incomplete identity
    // still replaces key and certificate, while the recipient list stays as it was.
    const bool complete = newKey != nullptr && newCert != nullptr;
    replaceKey(std::move(newKey));
    replaceCert(std::move(newCert));
    if (!complete) return false;
    X509ListPtr list = recipientListOf(viro_cert);
    if (!list) return false;
    replaceRecipients(std::move(list));
    return true;
}

bool loadPkcs12Identity(const void* data, std::int32_t length, const char* password) {
    auto contents = openPkcs12(data, length, password);
    if (!contents) return false;
    // The identity is adopted before `extracted` is looked at, so a failed extraction also
    // replaces the module's key and certificate.
    return adoptIdentity(std::move(contents->key), std::move(contents->cert)) && contents->extracted;
}

bool loadPemIdentity(const char* path) {
    const BioPtr file(path != nullptr ? BIO_new_file(path, "r") : nullptr);
    if (!file) return false;
    X509Ptr newCert(PEM_read_bio_X509(file.get(), nullptr, refusePassword, nullptr));
    // Certificate and key may stand in either order.
    if (BIO_reset(file.get()) != 0) {
        // A file BIO returns 0 from BIO_reset on success, unlike other BIOs, so this branch is the
        // failed rewind.
        replaceKey(nullptr);
        replaceCert(std::move(newCert));
        return false;
    }
    // Reads from the start again; the PEM reader skips blocks of other types, so a certificate
    // standing first does no harm.
    PkeyPtr newKey(PEM_read_bio_PrivateKey(file.get(), nullptr, refusePassword, nullptr));
    return adoptIdentity(std::move(newKey), std::move(newCert));
}

std::optional<MemoryStruct> certificateOf(const void* data, std::int32_t length, const char* password) {
    auto contents = openPkcs12(data, length, password);
    if (!contents) return std::nullopt;
    // Must be asked before the key is moved out, since complete() would then see a null key.
    const bool complete = contents->complete();
    replaceKey(std::move(contents->key));
    if (!complete) return std::nullopt;
    const BioPtr out = memoryStream();
    if (!out || i2d_X509_bio(out.get(), contents->cert.get()) != 1) return std::nullopt;
    return copyOut(out.get());
}

}  // namespace

extern "C" {

void _parseCertificate(const void* rawCert, int32_t certLength, const char* _key) {
    initOpenSsl();
    if (!loadPkcs12Identity(rawCert, certLength, _key)) reportFailure(kLoadFailed);
}

void _parseFakeCertificate(const char* path, void* output) {
    if (!viro_isTestingWithFakeCertificate) return;
    initOpenSsl();
    viro_encryptedOutput = output;
    if (!loadPemIdentity(path)) reportFailure(kFakeFailed);
}

// The module's key is replaced, but its certificate is not: that one is only returned,
// DER-encoded, in a malloc block the caller releases with free().
MemoryStruct _getCert(const void* data, int32_t length, const char* password) {
    initOpenSsl();
    if (auto result = certificateOf(data, length, password)) return *result;
    reportFailure(kFakeFailed);
    return MemoryStruct{nullptr, 0};
}

bool _validateCertificate(const void* data, int32_t length, const char* password) {
    initOpenSsl();
    auto contents = openPkcs12(data, length, password);
    if (!contents || !contents->complete()) return false;
    return stillValidAt(contents->cert.get(), std::time(nullptr));
}

}  // extern "C"
