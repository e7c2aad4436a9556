// CMS EnvelopedData and SignedData: _encrypt, _encryptWithCert, _decrypt,
// _sign and _tmsSign.
#include <openssl/cms.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <viro/core_crypto.h>

#include "core/crypto/enveloped_layout.hpp"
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

struct FreeBlock {
    void operator()(char* block) const noexcept { std::free(block); }
};
using Block = std::unique_ptr<char, FreeBlock>;

// The cipher CMS_dataInit sets up for a message, taken out of its filter:
// the content is handed to it directly, from where it already lies and into
// where it is to end up, in one piece rather than through the filter's
// buffer, and the filter with that buffer is gone before the payload-sized
// block is made. For decryption the key is the unwrapped content key, or a
// random one when unwrapping failed, so a wrong key and a broken message
// fail alike, at the padding check.
CipherCtxPtr contentCipher(CMS_ContentInfo* message) {
    BioPtr end(BIO_new(BIO_s_null()));
    if (!end) return nullptr;
    BioPtr chain(CMS_dataInit(message, end.get()));
    if (!chain) return nullptr;
    end.release();  // the chain holds it now
    BIO* filter = BIO_find_type(chain.get(), BIO_TYPE_CIPHER);
    EVP_CIPHER_CTX* set = nullptr;
    if (filter == nullptr || BIO_get_cipher_ctx(filter, &set) != 1 || set == nullptr) return nullptr;
    CipherCtxPtr cipher(EVP_CIPHER_CTX_new());
    if (!cipher || EVP_CIPHER_CTX_copy(cipher.get(), set) != 1) return nullptr;
    return cipher;
}

std::optional<std::string> derString(CMS_ContentInfo* message) {
    const int size = i2d_CMS_ContentInfo(message, nullptr);
    if (size <= 0) return std::nullopt;
    std::string der(static_cast<std::size_t>(size), '\0');
    auto* cursor = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_CMS_ContentInfo(message, &cursor) != size) return std::nullopt;
    return der;
}

// What a block cipher with padding makes of `length` bytes: at least one
// byte of padding, up to a whole block.
std::size_t paddedLength(std::size_t length, int blockSize) {
    if (blockSize <= 1) return length;
    const auto block = static_cast<std::size_t>(blockSize);
    return length + block - length % block;
}

// Binary content is encrypted straight into the result block. Setting up the
// cipher makes the content key and wraps it for each recipient; the message
// encoded then, with its still empty content, gives every byte around the
// ciphertext, so the block is that head, the ciphertext and that tail: the
// same bytes as the whole message encoded after encryption, without holding
// the ciphertext twice. The message is released before the block is made.
std::optional<MemoryStruct> sealIntoBlock(CmsPtr message, const void* data, std::int32_t length) {
    const CipherCtxPtr cipher = contentCipher(message.get());
    if (!cipher) return std::nullopt;
    const auto empty = derString(message.get());
    message.reset();
    if (!empty) return std::nullopt;
    const auto* der = reinterpret_cast<const unsigned char*>(empty->data());
    const auto layout = locateEnvelopedContent(der, empty->size());
    if (!layout || layout->content().end != layout->content().contents) return std::nullopt;
    const std::size_t sealedLength =
        paddedLength(static_cast<std::size_t>(length), EVP_CIPHER_CTX_get_block_size(cipher.get()));
    const auto frame = frameAround(der, *layout, sealedLength);
    if (!frame) return std::nullopt;
    const std::size_t total = frame->head.size() + sealedLength + frame->tail.size();
    // The encoder's lengths are ints: nothing larger was ever produced.
    if (total > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    Block block(static_cast<char*>(std::malloc(total)));
    if (!block) return std::nullopt;
    auto* const sealed = reinterpret_cast<unsigned char*>(block.get() + frame->head.size());
    int written = 0;
    int last = 0;
    if (EVP_EncryptUpdate(cipher.get(), sealed, &written, static_cast<const unsigned char*>(data), length) != 1 ||
        EVP_EncryptFinal_ex(cipher.get(), sealed + written, &last) != 1 ||
        static_cast<std::size_t>(written) + static_cast<std::size_t>(last) != sealedLength)
        return std::nullopt;
    std::memcpy(block.get(), frame->head.data(), frame->head.size());
    std::memcpy(sealed + sealedLength, frame->tail.data(), frame->tail.size());
    return MemoryStruct{block.release(), static_cast<std::uint64_t>(total)};
}

bool hasEmbeddedContent(CMS_ContentInfo* message) {
    ASN1_OCTET_STRING** content = CMS_get0_content(message);
    return content != nullptr && *content != nullptr;
}

// Text content goes the general way, through CMS_final, which makes its
// line endings canonical; so does a detached content.
std::optional<MemoryStruct> envelope(const void* data, std::int32_t length, STACK_OF(X509) * recipients) {
    const BioPtr in = readOnlyStream(data, length);
    if (!in || recipients == nullptr) return std::nullopt;
    CmsPtr message(CMS_encrypt(recipients, in.get(), EVP_aes_256_cbc(), cmsFlags() | CMS_PARTIAL));
    if (!message) return std::nullopt;
    if ((cmsFlags() & CMS_BINARY) != 0 && hasEmbeddedContent(message.get()))
        return sealIntoBlock(std::move(message), data, length);
    if (!finishMessage(message.get(), data, length, contentRoom(length), cmsFlags())) return std::nullopt;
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

// Readies `message` for opening with the loaded key. The first CMS_decrypt
// call checks the message and arms the same countermeasures as a whole
// CMS_decrypt; the key is set the same way.
bool keyedForDecryption(CMS_ContentInfo* message) {
    return recipientsFitTheKey(message) &&
           CMS_decrypt(message, nullptr, nullptr, nullptr, nullptr, cmsFlags()) == 1 &&
           CMS_decrypt_set1_pkey(message, viro_key, viro_cert) == 1;
}

// The cipher that opens the content of enveloped data with the loaded key.
CipherCtxPtr openingCipher(CMS_ContentInfo* message) {
    if (!keyedForDecryption(message)) return nullptr;
    CipherCtxPtr cipher = contentCipher(message);
    // Plain enveloped data carries no tag an authenticating cipher could check.
    if (!cipher || (EVP_CIPHER_get_flags(EVP_CIPHER_CTX_get0_cipher(cipher.get())) & EVP_CIPH_FLAG_AEAD_CIPHER) != 0)
        return nullptr;
    return cipher;
}

// Binary content of enveloped data is decrypted in one piece from where it
// lies into the result block.
std::optional<MemoryStruct> decryptInto(EVP_CIPHER_CTX* cipher, const unsigned char* sealed,
                                        std::size_t sealedLength) {
    if (sealed == nullptr || sealedLength > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    // Room for what the cipher may write before it sees the last block; an
    // empty result still has a block, so that it reads as a success. The
    // block keeps its few spare bytes: shrinking it would leave a slot that
    // the next block of the same payload no longer fits, and a caller
    // alternating encryption and decryption would see its heap drift and be
    // trimmed and refilled page by page.
    Block block(static_cast<char*>(std::malloc(sealedLength + EVP_MAX_BLOCK_LENGTH)));
    if (!block) return std::nullopt;
    auto* const plain = reinterpret_cast<unsigned char*>(block.get());
    int written = 0;
    int last = 0;
    if (EVP_DecryptUpdate(cipher, plain, &written, sealed, static_cast<int>(sealedLength)) != 1 ||
        EVP_DecryptFinal_ex(cipher, plain + written, &last) != 1)
        return std::nullopt;
    const std::size_t size = static_cast<std::size_t>(written) + static_cast<std::size_t>(last);
    return MemoryStruct{block.release(), static_cast<std::uint64_t>(size)};
}

// Other binary content (authenticated enveloped data) is read out of the
// decryption filter in large pieces, so the cipher writes the plain bytes
// straight into the result block. This is CMS_decrypt without its small copy
// loop.
std::optional<MemoryStruct> openBinary(CMS_ContentInfo* message, std::size_t expected) {
    if (!keyedForDecryption(message)) return std::nullopt;
    const BioPtr content(CMS_dataInit(message, nullptr));
    if (!content) return std::nullopt;
    auto plain = drainIntoHeapBlock(content.get(), expected);
    if (plain && BIO_method_type(content.get()) == BIO_TYPE_CIPHER && BIO_get_cipher_status(content.get()) <= 0) {
        std::free(plain->memory);
        return std::nullopt;
    }
    return plain;
}

std::optional<MemoryStruct> openDecoded(CMS_ContentInfo* message, std::size_t expected) {
    if (OBJ_obj2nid(CMS_get0_type(message)) != NID_pkcs7_enveloped) return openBinary(message, expected);
    ASN1_OCTET_STRING** content = CMS_get0_content(message);
    if (content == nullptr || *content == nullptr) return std::nullopt;  // detached: nothing to open
    const CipherCtxPtr cipher = openingCipher(message);
    if (!cipher) return std::nullopt;
    return decryptInto(cipher.get(), ASN1_STRING_get0_data(*content),
                       static_cast<std::size_t>(ASN1_STRING_length(*content)));
}

// A DER message is decoded without its ciphertext: the rest of it, encoded
// around an empty content, is a few hundred bytes, where decoding the whole
// message would first copy the ciphertext. The decoded rest is released
// before the result block is made.
std::optional<MemoryStruct> openInPlace(const unsigned char* der, const EnvelopedLayout& layout) {
    CipherCtxPtr cipher;
    {
        const auto frame = frameAround(der, layout, 0);
        if (!frame) return std::nullopt;
        const std::string rest = frame->head + frame->tail;
        auto* cursor = reinterpret_cast<const unsigned char*>(rest.data());
        const CmsPtr message(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(rest.size())));
        if (!message) return std::nullopt;
        cipher = openingCipher(message.get());
        if (!cipher) return std::nullopt;
    }
    const DerElement& content = layout.content();
    return decryptInto(cipher.get(), der + content.contents, content.end - content.contents);
}

// Binary enveloped data in DER is read in place; other messages (indefinite
// lengths as streaming encoders write them, other content types) are decoded
// whole. The plain bytes never outgrow the message.
std::optional<MemoryStruct> open(const void* data, std::int32_t length) {
    if (data == nullptr || length <= 0 || viro_key == nullptr) return std::nullopt;
    const auto* der = static_cast<const unsigned char*>(data);
    const auto expected = static_cast<std::size_t>(length);
    const bool binary = (cmsFlags() & CMS_TEXT) == 0;
    if (binary)
        if (const auto layout = locateEnvelopedContent(der, expected)) return openInPlace(der, *layout);
    const unsigned char* cursor = der;
    const CmsPtr message(d2i_CMS_ContentInfo(nullptr, &cursor, length));
    if (!message) return std::nullopt;
    if (binary) return openDecoded(message.get(), expected);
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
