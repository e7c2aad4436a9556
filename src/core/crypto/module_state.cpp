// The process-wide identity, recipient list and settings.
#include <openssl/cms.h>

#include <viro/core_crypto.h>

#include "core/crypto/module_state.hpp"

extern "C" {

EVP_PKEY* key = nullptr;
X509* cert = nullptr;
STACK_OF(X509)* recips = nullptr;
int32_t flags = CMS_BINARY;

bool isTestingWithFakeCertificate = false;
bool loadEncryptedContentFromFile = false;
bool loadPlainContentFromFile = false;
const char* inputPath = nullptr;
const char* encryptedOutputPath = nullptr;
void* encryptedOutput = nullptr;

void _setConfig(bool testing, bool encryptedFromFile, bool plainFromFile, const char* input, const char* output) {
    isTestingWithFakeCertificate = testing;
    loadEncryptedContentFromFile = encryptedFromFile;
    loadPlainContentFromFile = plainFromFile;
    inputPath = input;
    encryptedOutputPath = output;
}

void printPublicKey(void*) {}

}  // extern "C"

namespace viro::crypto {

void replaceKey(PkeyPtr next) {
    EVP_PKEY_free(key);
    key = next.release();
}

void replaceCert(X509Ptr next) {
    X509_free(cert);
    cert = next.release();
}

void replaceRecipients(X509ListPtr next) {
    freeCertificateList(recips);
    recips = next.release();
}

void resetModuleState() {
    replaceKey(nullptr);
    replaceCert(nullptr);
    replaceRecipients(nullptr);
    flags = CMS_BINARY;
    _setConfig(false, false, false, nullptr, nullptr);
    encryptedOutput = nullptr;
}

}  // namespace viro::crypto
