// CMS EnvelopedData and SignedData: _encrypt, _encryptWithCert, _decrypt,
// _sign and _tmsSign.
#include <openssl/cms.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <viro/core_crypto.h>

#include "core/crypto/heap_block_sink.hpp"
#include "core/crypto/module_state.hpp"
#include "core/crypto/openssl_support.hpp"
#include "core/crypto/pkcs12_opening.hpp"

namespace {

using namespace viro::crypto;

constexpr const char* kEncryptFailed = "Error Encrypting Data\n";
constexpr const char* kEncryptWithCertFailed = "Error Encrypting Data | 18B3C6E9-810B-469A-9CF3-475847E2C73D\n";
constexpr const char* kDecryptFailed = "Error Decrypting Data\n";

unsigned int cmsFlags() { return static_cast<unsigned int>(viro_flags); }

// Room for the content plus one block of padding, so it never has to grow.
std::size_t contentRoom(std::int32_t length) { return static_cast<std::size_t>(length) + EVP_MAX_BLOCK_LENGTH; }

// Messages are finished with their content written straight into a presized
// buffer and encoded straight into the result block: a large payload is
// copied as few times as possible.
std::optional<MemoryStruct> envelope(const void* data, std::int32_t length, STACK_OF(X509) * recipients) {
    const BioPtr in = readOnlyStream(data, length);
    if (!in || recipients == nullptr) return std::nullopt;
    const CmsPtr message(CMS_encrypt(recipients, in.get(), EVP_aes_256_cbc(), cmsFlags() | CMS_PARTIAL));
    if (!message || !finishMessage(message.get(), data, length, contentRoom(length), cmsFlags())) return std::nullopt;
    return derBlock(message.get());
}

std::optional<MemoryStruct> envelopeFor(const void* data, std::int32_t length, const void* der,
                                        std::int32_t derLength) {
    const BioPtr certIn = readOnlyStream(der, derLength);
    if (!certIn) return std::nullopt;
    const X509Ptr recipient(d2i_X509_bio(certIn.get(), nullptr));
    if (!recipient) return std::nullopt;
    const X509ListPtr recipients = recipientListOf(recipient.get());
    if (!recipients) return std::nullopt;
    return envelope(data, length, recipients.get());
}

// Only a key-agreement key can serve a key-agreement recipient. Handing one
// a key of another kind makes OpenSSL 3.0's key-agreement decryption free
// memory it does not own (found by fuzzing), so a message whose recipients
// the loaded key cannot serve anyway is refused before OpenSSL sees it.
bool recipientsFitTheKey(CMS_ContentInfo* message) {
    const STACK_OF(CMS_RecipientInfo)* infos = CMS_get0_RecipientInfos(message);
    if (infos == nullptr) return false;
    const int kind = EVP_PKEY_get_base_id(viro_key);
    const bool agreementKey =
        kind == EVP_PKEY_EC || kind == EVP_PKEY_DH || kind == EVP_PKEY_X25519 || kind == EVP_PKEY_X448;
    for (int i = 0; i < sk_CMS_RecipientInfo_num(infos); ++i)
        if (CMS_RecipientInfo_type(sk_CMS_RecipientInfo_value(infos, i)) == CMS_RECIPINFO_AGREE && !agreementKey)
            return false;
    return true;
}

// Binary content is read out of the decryption filter in large pieces, so
// the cipher writes the plain bytes straight into the result block. This is
// CMS_decrypt without its small copy loop: the first call checks the message
// and arms the same countermeasures, the key is set the same way.
std::optional<MemoryStruct> openBinary(CMS_ContentInfo* message, std::size_t expected) {
    if (!recipientsFitTheKey(message)) return std::nullopt;
    if (CMS_decrypt(message, nullptr, nullptr, nullptr, nullptr, cmsFlags()) != 1) return std::nullopt;
    if (CMS_decrypt_set1_pkey(message, viro_key, viro_cert) != 1) return std::nullopt;
    const BioPtr content(CMS_dataInit(message, nullptr));
    if (!content) return std::nullopt;
    auto plain = drainIntoHeapBlock(content.get(), expected);
    if (plain && BIO_method_type(content.get()) == BIO_TYPE_CIPHER && BIO_get_cipher_status(content.get()) <= 0) {
        std::free(plain->memory);
        return std::nullopt;
    }
    return plain;
}

// Decoded in place rather than through a stream, which would first copy the
// whole message. The plain bytes never outgrow the message.
std::optional<MemoryStruct> open(const void* data, std::int32_t length) {
    if (data == nullptr || length <= 0 || viro_key == nullptr) return std::nullopt;
    auto* cursor = static_cast<const unsigned char*>(data);
    const auto expected = static_cast<std::size_t>(length);
    const bool binary = (cmsFlags() & CMS_TEXT) == 0;
    const CmsPtr message(d2i_CMS_ContentInfo(nullptr, &cursor, length));
    if (!message) return std::nullopt;
    if (binary) return openBinary(message.get(), expected);
    // Text content has its MIME header stripped on the way out.
    if (!recipientsFitTheKey(message.get())) return std::nullopt;
    const BioPtr out = heapBlockSink(expected);
    if (!out || CMS_decrypt(message.get(), viro_key, viro_cert, nullptr, out.get(), cmsFlags()) == 0) return std::nullopt;
    return takeHeapBlock(out.get());
}

// Without a signer CMS_sign would make a certificate-only message; that is
// not a signature.
std::optional<MemoryStruct> signedBy(X509* signer, EVP_PKEY* signerKey, const void* data, std::int32_t length) {
    const BioPtr in = readOnlyStream(data, length);
    if (!in || signer == nullptr || signerKey == nullptr) return std::nullopt;
    const CmsPtr message(CMS_sign(signer, signerKey, nullptr, in.get(), cmsFlags() | CMS_PARTIAL));
    if (!message || !finishMessage(message.get(), data, length, contentRoom(length), cmsFlags())) return std::nullopt;
    return derBlock(message.get());
}

std::optional<MemoryStruct> signedWithPkcs12(const void* data, std::int32_t length, const void* pkcs12,
                                             std::int32_t pkcs12Length, const char* password) {
    auto contents = openPkcs12(pkcs12, pkcs12Length, password);
    if (!contents || !contents->complete()) return std::nullopt;
    return signedBy(contents->cert.get(), contents->key.get(), data, length);
}

}  // namespace

extern "C" {

MemoryStruct _encrypt(const void* data, int32_t length) {
    initOpenSsl();
    if (auto result = envelope(data, length, viro_recips)) return *result;
    reportFailure(kEncryptFailed);
    replaceCert(nullptr);
    replaceRecipients(nullptr);
    return MemoryStruct{nullptr, 0};
}

MemoryStruct _encryptWithCert(const void* data, int32_t length, const void* certificate,
                              int32_t certificateLength) {
    initOpenSsl();
    if (auto result = envelopeFor(data, length, certificate, certificateLength)) return *result;
    reportFailure(kEncryptWithCertFailed);
    return MemoryStruct{nullptr, 0};
}

MemoryStruct _decrypt(const void* data, int32_t dataLength) {
    initOpenSsl();
    if (auto result = open(data, dataLength)) return *result;
    reportFailure(kDecryptFailed);
    return MemoryStruct{nullptr, 0};
}

MemoryStruct _sign(const void* data, int32_t length) {
    initOpenSsl();
    if (auto result = signedBy(viro_cert, viro_key, data, length)) return *result;
    reportFailure(kEncryptFailed);
    replaceCert(nullptr);
    return MemoryStruct{nullptr, 0};
}

MemoryStruct _tmsSign(const void* data, int32_t length, const void* pkcs12, int32_t pkcs12Length,
                      const char* password) {
    initOpenSsl();
    if (auto result = signedWithPkcs12(data, length, pkcs12, pkcs12Length, password)) return *result;
    reportFailure(kEncryptFailed);
    return MemoryStruct{nullptr, 0};
}

}  // extern "C"
