// _encrypt + _decrypt against raw EVP doing the same work (the AES-256-CBC
// content encryption and decryption plus the RSA wrap and unwrap of the
// content key, as the CMS message carries it), payloads from 1 KiB to 64 MiB,
// measured in the same run with the two sides interleaved in every round, the
// side that goes first alternating, in the calling thread's CPU time (all
// the work runs on it), which a loaded machine does not bend.
// For each size prints the medians, the min/median/max over the rounds of the
// per-round time ratio (target <= 1.5) and the peak extra memory of each side
// as a multiple of the payload (target <= 2.5 for the library).
//
// Memory: this program replaces malloc and its family (every allocation of
// the library, of OpenSSL and of the C++ runtime goes through them) with
// versions that count the usable size of each live block. The peak of live
// bytes above the level at the start of a round, with the payload already
// allocated, is the round's extra memory; the caller's input is not counted,
// the result blocks the caller receives are, and so is the encrypted message
// held while it is decrypted.
#include <malloc.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <viro/core_crypto.h>

#include "bench_timing.hpp"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {

std::atomic<long long> gLive{0};
std::atomic<long long> gPeak{0};

void counted(void* block) {
    if (block == nullptr) return;
    const long long now = gLive.fetch_add(static_cast<long long>(malloc_usable_size(block))) +
                          static_cast<long long>(malloc_usable_size(block));
    long long peak = gPeak.load();
    while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
    }
}

void uncounted(void* block) {
    if (block != nullptr) gLive.fetch_sub(static_cast<long long>(malloc_usable_size(block)));
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
    void* block = __libc_malloc(size);
    counted(block);
    return block;
}
void* calloc(size_t count, size_t size) {
    void* block = __libc_calloc(count, size);
    counted(block);
    return block;
}
void* realloc(void* old, size_t size) {
    const long long before = old != nullptr ? static_cast<long long>(malloc_usable_size(old)) : 0;
    void* block = __libc_realloc(old, size);
    if (block == nullptr) return nullptr;
    if (block == old) {
        // Grown or shrunk in place: only the difference changes hands.
        gLive.fetch_sub(before);
        counted(block);
        return block;
    }
    // A moving realloc holds both blocks for a moment.
    counted(block);
    gLive.fetch_sub(before);
    return block;
}
void free(void* block) {
    uncounted(block);
    __libc_free(block);
}
void* memalign(size_t alignment, size_t size) {
    void* block = __libc_memalign(alignment, size);
    counted(block);
    return block;
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
    void* block = memalign(alignment, size);
    if (block == nullptr) return ENOMEM;
    *out = block;
    return 0;
}
}

namespace {

using viro::bench::median;
constexpr int kRounds = 9;

struct Figures {
    double milliseconds;
    long long peakExtra;
};

template <typename F>
Figures measure(F&& round) {
    const long long start = gLive.load();
    gPeak.store(start);
    const double ms = viro::bench::cpuTimeOnce(round) / 1e3;
    return {ms, gPeak.load() - start};
}

void need(bool ok) {
    if (!ok) {
        std::fprintf(stderr, "the raw EVP baseline failed\n");
        std::abort();
    }
}

struct RawSealed {
    std::vector<unsigned char> wrappedKey;
    unsigned char iv[16];
    std::vector<unsigned char> content;
};

// What a caller of the raw API would do for the same message: a fresh
// content key wrapped to the recipient's RSA key, the content encrypted into
// a buffer the call allocates.
struct Raw {
    EVP_PKEY* recipient;

    RawSealed encrypt(const std::vector<unsigned char>& plain) const {
        RawSealed sealed;
        unsigned char aesKey[32];
        need(RAND_bytes(aesKey, sizeof aesKey) == 1 && RAND_bytes(sealed.iv, sizeof sealed.iv) == 1);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(recipient, nullptr);
        std::size_t wrappedSize = 0;
        need(ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_encrypt(ctx, nullptr, &wrappedSize, aesKey, sizeof aesKey) == 1);
        sealed.wrappedKey.resize(wrappedSize);
        need(EVP_PKEY_encrypt(ctx, sealed.wrappedKey.data(), &wrappedSize, aesKey, sizeof aesKey) == 1);
        sealed.wrappedKey.resize(wrappedSize);
        EVP_PKEY_CTX_free(ctx);
        sealed.content = cipher(true, aesKey, sealed.iv, plain.data(), plain.size());
        return sealed;
    }

    // The unwrap is a full RSA private-key operation, as in the library: its
    // output needs room for a whole modulus, and a failure ends the program
    // rather than leaving a baseline that skipped the work.
    std::vector<unsigned char> decrypt(const RawSealed& sealed) const {
        std::vector<unsigned char> aesKey(static_cast<std::size_t>(EVP_PKEY_get_size(recipient)));
        std::size_t keySize = aesKey.size();
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(recipient, nullptr);
        need(ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_decrypt(ctx, aesKey.data(), &keySize, sealed.wrappedKey.data(), sealed.wrappedKey.size()) == 1 &&
             keySize == 32);
        EVP_PKEY_CTX_free(ctx);
        return cipher(false, aesKey.data(), sealed.iv, sealed.content.data(), sealed.content.size());
    }

    static std::vector<unsigned char> cipher(bool encrypting, const unsigned char* aesKey, const unsigned char* iv,
                                             const unsigned char* input, std::size_t size) {
        std::vector<unsigned char> output(size + 16);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        int tail = 0;
        need(ctx != nullptr && EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, aesKey, iv, encrypting ? 1 : 0) == 1 &&
             EVP_CipherUpdate(ctx, output.data(), &n, input, static_cast<int>(size)) == 1 &&
             EVP_CipherFinal_ex(ctx, output.data() + n, &tail) == 1);
        EVP_CIPHER_CTX_free(ctx);
        output.resize(static_cast<std::size_t>(n + tail));
        return output;
    }
};

struct Sides {
    Figures encrypt;
    Figures decrypt;
    Figures both() const { return {encrypt.milliseconds + decrypt.milliseconds, std::max(encrypt.peakExtra, decrypt.peakExtra)}; }
};

Sides rawRound(const Raw& raw, const std::vector<unsigned char>& plain) {
    RawSealed sealed;
    Sides sides;
    sides.encrypt = measure([&] { sealed = raw.encrypt(plain); });
    const long long held = static_cast<long long>(sealed.content.capacity() + sealed.wrappedKey.capacity());
    sides.decrypt = measure([&] {
        const auto opened = raw.decrypt(sealed);
        if (opened.size() != plain.size() || std::memcmp(opened.data(), plain.data(), std::min<std::size_t>(64, plain.size())) != 0) std::abort();
    });
    // The ciphertext held during decryption belongs to the round.
    sides.decrypt.peakExtra += held;
    return sides;
}

Sides viroRound(const std::vector<unsigned char>& plain) {
    MemoryStruct sealed{};
    Sides sides;
    sides.encrypt = measure([&] { sealed = _encrypt(plain.data(), static_cast<int32_t>(plain.size())); });
    const long long held = static_cast<long long>(malloc_usable_size(sealed.memory));
    sides.decrypt = measure([&] {
        MemoryStruct opened = _decrypt(sealed.memory, static_cast<int32_t>(sealed.size));
        if (opened.size != plain.size() || std::memcmp(opened.memory, plain.data(), std::min<std::size_t>(64, plain.size())) != 0) std::abort();
        free(opened.memory);
    });
    sides.decrypt.peakExtra += held;
    free(sealed.memory);
    return sides;
}

// Small payloads are repeated within a round so that a round lasts long
// enough to time; memory is the peak of one repetition.
template <typename R>
Sides repeated(int times, R&& round) {
    Sides total = round();
    for (int i = 1; i < times; ++i) {
        const Sides more = round();
        total.encrypt.milliseconds += more.encrypt.milliseconds;
        total.decrypt.milliseconds += more.decrypt.milliseconds;
    }
    return total;
}
// An RSA-2048 identity in a PKCS#12 blob, loaded into the module.
bool loadIdentity() {
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, pkey);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_sign(x, pkey, EVP_sha256());
    const char* password = "benchmark-password";
    PKCS12* p12 = PKCS12_create(password, nullptr, pkey, x, nullptr, NID_aes_256_cbc, NID_aes_256_cbc, 0, 0, 0);
    unsigned char* der = nullptr;
    const int size = i2d_PKCS12(p12, &der);
    _parseCertificate(der, size, password);
    OPENSSL_free(der);
    PKCS12_free(p12);
    X509_free(x);
    EVP_PKEY_free(pkey);
    return key != nullptr && recips != nullptr;
}

void printSpread(const char* label, std::vector<double> v, const char* target) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    std::printf("  %-28s min %6.3f  median %6.3f  max %6.3f   %s\n", label, *lo, median(v), *hi, target);
}

}  // namespace

int main() {
    if (!loadIdentity()) {
        std::fprintf(stderr, "could not load the benchmark identity\n");
        return 1;
    }
    const Raw raw{key};
    std::printf("RSA-2048 recipient, %d rounds per size, sides interleaved, thread CPU time; raw = EVP AES-256-CBC + "
                "RSA key wrap\n",
                kRounds);
    for (std::size_t size : {std::size_t{1} << 10, std::size_t{64} << 10, std::size_t{1} << 20, std::size_t{16} << 20,
                             std::size_t{64} << 20}) {
        std::vector<unsigned char> plain(size);
        RAND_bytes(plain.data(), static_cast<int>(plain.size()));
        const int times = static_cast<int>(std::clamp<std::size_t>((std::size_t{4} << 20) / size, 1, 64));
        rawRound(raw, plain);  // warm-up of both sides
        viroRound(plain);
        std::vector<double> rawBoth, viroBoth, ratios;
        long long rawPeak = 0;
        long long viroPeak = 0;
        for (int i = 0; i < kRounds; ++i) {
            Sides r{}, v{};
            if (i % 2 == 0) {
                r = repeated(times, [&] { return rawRound(raw, plain); });
                v = repeated(times, [&] { return viroRound(plain); });
            } else {
                v = repeated(times, [&] { return viroRound(plain); });
                r = repeated(times, [&] { return rawRound(raw, plain); });
            }
            rawBoth.push_back(r.both().milliseconds / times);
            viroBoth.push_back(v.both().milliseconds / times);
            ratios.push_back(v.both().milliseconds / r.both().milliseconds);
            rawPeak = std::max(rawPeak, r.both().peakExtra);
            viroPeak = std::max(viroPeak, v.both().peakExtra);
        }
        const double payload = static_cast<double>(size);
        std::printf("%6zu KiB: encrypt+decrypt median raw %9.3f ms, _encrypt+_decrypt %9.3f ms (x%d per round)\n",
                    size >> 10, median(rawBoth), median(viroBoth), times);
        printSpread("time ratio", ratios, "(target <= 1.5)");
        std::printf("  peak extra memory            raw %.2f x payload, library %.2f x payload   (target <= 2.5)\n",
                    static_cast<double>(rawPeak) / payload, static_cast<double>(viroPeak) / payload);
    }
    return 0;
}
