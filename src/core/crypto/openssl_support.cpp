// Shared steps of the PKCS#12 and CMS operations.
#include "core/crypto/openssl_support.hpp"

#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace viro::crypto {

namespace {

struct FreeBlock {
    void operator()(unsigned char* block) const noexcept { std::free(block); }
};

}  // namespace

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

BioPtr presizedMemoryStream(std::size_t capacity) {
    BioPtr stream = memoryStream();
    std::unique_ptr<BUF_MEM, Deleter<BUF_MEM_free>> buffer(BUF_MEM_new());
    if (!stream || !buffer) return nullptr;
    const std::size_t room = capacity > 0 ? capacity : 1;
    buffer->data = static_cast<char*>(OPENSSL_malloc(room));
    if (buffer->data == nullptr) return nullptr;
    buffer->max = room;
    buffer->length = 0;
    if (BIO_set_mem_buf(stream.get(), buffer.get(), BIO_CLOSE) <= 0) return nullptr;
    buffer.release();
    return stream;
}

namespace {

bool writeAll(BIO* chain, const unsigned char* bytes, std::int32_t length) {
    while (length > 0) {
        const int written = BIO_write(chain, bytes, length);
        if (written <= 0) return false;
        bytes += written;
        length -= written;
    }
    return true;
}

// Drops the filters CMS_dataInit pushed in front of `content`.
void releaseFiltersUpTo(BIO* chain, BIO* content) {
    while (chain != nullptr && chain != content) {
        BIO* next = BIO_pop(chain);
        BIO_free(chain);
        chain = next;
    }
}

}  // namespace

bool finishMessage(CMS_ContentInfo* message, const void* data, std::int32_t length, std::size_t capacity,
                   unsigned int cmsFlags) {
    const BioPtr content = presizedMemoryStream(capacity);
    if (!content) return false;
    if ((cmsFlags & CMS_BINARY) == 0) {
        // Text content needs its line endings made canonical on the way.
        const BioPtr in = readOnlyStream(data, length);
        return in && CMS_final(message, in.get(), content.get(), cmsFlags) == 1;
    }
    // Binary content goes through the filters in one write, not in small
    // pieces through an extra buffer.
    BIO* chain = CMS_dataInit(message, content.get());
    if (chain == nullptr) return false;
    const bool finished = writeAll(chain, static_cast<const unsigned char*>(data), length) &&
                          BIO_flush(chain) == 1 && CMS_dataFinal(message, chain) == 1;
    releaseFiltersUpTo(chain, content.get());
    return finished;
}

std::optional<MemoryStruct> derBlock(CMS_ContentInfo* message) {
    const int size = i2d_CMS_ContentInfo(message, nullptr);
    if (size <= 0) return std::nullopt;
    std::unique_ptr<unsigned char, FreeBlock> block(static_cast<unsigned char*>(std::malloc(size)));
    unsigned char* cursor = block.get();
    if (!block || i2d_CMS_ContentInfo(message, &cursor) != size) return std::nullopt;
    return MemoryStruct{reinterpret_cast<char*>(block.release()), static_cast<std::uint64_t>(size)};
}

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
    // Each queued error by code, library and reason, without the source file
    // and line OpenSSL would add: those tell which check refused a message
    // (a broken padding from a wrong key), an oracle to whoever reads the
    // output, and also the thread.
    char line[256];
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
        ERR_error_string_n(code, line, sizeof line);
        std::fprintf(stderr, "%s\n", line);
    }
}

void reportOnStdout(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

}  // namespace viro::crypto
