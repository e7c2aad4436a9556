// Shared steps of the PKCS#12 and CMS operations.
#include "core/crypto/openssl_support.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace viro::crypto {

void initOpenSsl() {
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    ERR_clear_error();
}

void ensureLegacyAlgorithms() {
    // Loading a provider by name would otherwise switch off the implicit
    // default provider of a context that has not used it yet; "retain
    // fallbacks" keeps it. The handle stays for the life of the process, and
    // a system without the legacy module still opens modern files.
    static std::once_flag once;
    [[maybe_unused]] static OSSL_PROVIDER* legacy = nullptr;
    std::call_once(once, [] {
        ERR_set_mark();
        legacy = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
        ERR_pop_to_mark();
    });
}

BioPtr readOnlyStream(const void* data, std::int32_t length) {
    if (data == nullptr || length < 0) return nullptr;
    return BioPtr(BIO_new_mem_buf(data, length));
}

BioPtr memoryStream() { return BioPtr(BIO_new(BIO_s_mem())); }

X509ListPtr recipientListOf(X509* certificate) {
    X509ListPtr list(sk_X509_new_null());
    if (!list || certificate == nullptr) return nullptr;
    if (!X509_up_ref(certificate)) return nullptr;
    if (sk_X509_push(list.get(), certificate) <= 0) {
        X509_free(certificate);
        return nullptr;
    }
    return list;
}

std::optional<MemoryStruct> copyOut(BIO* stream) {
    char* bytes = nullptr;
    const long size = BIO_get_mem_data(stream, &bytes);
    if (size < 0 || (size > 0 && bytes == nullptr)) return std::nullopt;
    auto* block = static_cast<char*>(std::malloc(size > 0 ? static_cast<std::size_t>(size) : 1));
    if (block == nullptr) return std::nullopt;
    if (size > 0) std::memcpy(block, bytes, static_cast<std::size_t>(size));
    return MemoryStruct{block, static_cast<std::uint64_t>(size)};
}

void reportFailure(const char* text) {
    std::fputs(text, stderr);
    ERR_print_errors_fp(stderr);
}

void reportOnStdout(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

}  // namespace viro::crypto
