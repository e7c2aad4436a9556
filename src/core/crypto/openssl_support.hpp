// RAII holders and the small steps every PKCS#12 and CMS operation shares:
// OpenSSL set-up, input streams, result blocks and diagnostics.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <viro/memory_struct.h>

namespace viro::crypto {

template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};

using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;

inline void freeCertificateList(STACK_OF(X509) * list) { sk_X509_pop_free(list, X509_free); }
using X509ListPtr = std::unique_ptr<STACK_OF(X509), Deleter<freeCertificateList>>;

// Loads ciphers, digests and error strings (idempotent) and forgets errors
// left by earlier calls on this thread, so a diagnostic shows only its own.
void initOpenSsl();

// Makes the algorithms of older PKCS#12 files (RC2, 3DES with SHA-1 PBE)
// available in the default library context, once per process, without
// switching off the default provider.
void ensureLegacyAlgorithms();

// A read-only stream over caller bytes; null for a null pointer or a negative
// length (OpenSSL would take a negative length as "up to the first zero byte").
BioPtr readOnlyStream(const void* data, std::int32_t length);

// A new, empty memory stream.
BioPtr memoryStream();

// A memory stream with room for `capacity` bytes, so CMS content of that size
// is written without the buffer being moved and cleared while it grows.
BioPtr presizedMemoryStream(std::size_t capacity);

// Finishes a message made with CMS_PARTIAL over the caller's bytes, which
// CMS_final would do, collecting the content in a presized stream of
// `capacity` bytes that the message takes over.
bool finishMessage(CMS_ContentInfo* message, const void* data, std::int32_t length, std::size_t capacity,
                   unsigned int cmsFlags);

// The DER encoding of a CMS message in a fresh malloc block of exactly its
// size; nullopt when it cannot be encoded or memory runs out.
std::optional<MemoryStruct> derBlock(CMS_ContentInfo* message);

// A list holding its own reference to `certificate`.
X509ListPtr recipientListOf(X509* certificate);

// The stream's bytes in a fresh malloc block (at least one byte allocated so
// that an empty output is still a non-null success); nullopt when memory runs
// out.
std::optional<MemoryStruct> copyOut(BIO* stream);

// `text` on standard error, then the thread's OpenSSL error queue.
void reportFailure(const char* text);

// `text` on standard output, flushed.
void reportOnStdout(const char* text);

}  // namespace viro::crypto
