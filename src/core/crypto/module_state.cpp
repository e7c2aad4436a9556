// The process-wide identity, recipient list and settings.
#include <openssl/cms.h>

#include <viro/core_crypto.h>

#include "core/crypto/module_state.hpp"
#include "core/exported_data.hpp"

extern "C" {

// Defines the module's shared state under hidden names and exports each variable as an alias of
// the same storage. Key, certificate and recipient list are owned here, and the replace functions
// free the old value before storing the new one. The paths and the output pointer are only
// borrowed; nothing here frees them.
EVP_PKEY* viro_key = nullptr;
X509* viro_cert = nullptr;
STACK_OF(X509)* viro_recips = nullptr;
int32_t viro_flags = CMS_BINARY;

bool viro_isTestingWithFakeCertificate = false;
bool viro_loadEncryptedContentFromFile = false;
bool viro_loadPlainContentFromFile = false;
const char* viro_inputPath = nullptr;
const char* viro_encryptedOutputPath = nullptr;
void* viro_encryptedOutput = nullptr;

// An alias needs its target defined in the same translation unit, so these lines must stay beside
// the variables.
VIRO_EXPORTED_ALIAS(EVP_PKEY* key, key);
VIRO_EXPORTED_ALIAS(X509* cert, cert);
VIRO_EXPORTED_ALIAS(STACK_OF(X509)* recips, recips);
VIRO_EXPORTED_ALIAS(int32_t flags, flags);
VIRO_EXPORTED_ALIAS(bool isTestingWithFakeCertificate, isTestingWithFakeCertificate);
VIRO_EXPORTED_ALIAS(bool loadEncryptedContentFromFile, loadEncryptedContentFromFile);
VIRO_EXPORTED_ALIAS(bool loadPlainContentFromFile, loadPlainContentFromFile);
VIRO_EXPORTED_ALIAS(const char* inputPath, inputPath);
VIRO_EXPORTED_ALIAS(const char* encryptedOutputPath, encryptedOutputPath);
VIRO_EXPORTED_ALIAS(void* encryptedOutput, encryptedOutput);

// Stores the two path pointers without copying the strings, so they must stay valid for as long as
// the settings are used.
void _setConfig(bool testing, bool encryptedFromFile, bool plainFromFile, const char* input, const char* output) {
    viro_isTestingWithFakeCertificate = testing;
    viro_loadEncryptedContentFromFile = encryptedFromFile;
    viro_loadPlainContentFromFile = plainFromFile;
    viro_inputPath = input;
    viro_encryptedOutputPath = output;
}

void printPublicKey(void*) {}

}  // extern "C"

namespace viro::crypto {

// Freeing null does nothing, so the first call needs no special case.
void replaceKey(PkeyPtr next) {
    EVP_PKEY_free(viro_key);
    viro_key = next.release();
}

void replaceCert(X509Ptr next) {
    X509_free(viro_cert);
    viro_cert = next.release();
}

// Frees the stack and one reference per certificate in it, so each entry must own its reference,
// as recipientListOf arranges.
void replaceRecipients(X509ListPtr next) {
    freeCertificateList(viro_recips);
    viro_recips = next.release();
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
