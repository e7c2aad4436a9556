// _encrypt + _decrypt of 16 MiB against raw EVP AES-256-CBC encryption and
// decryption of the same bytes, measured in the same run, rounds of the two
// sides interleaved. Prints the medians, the time ratios (target <= 1.5) and
// the peak memory of each side as a multiple of the payload (target <= 4).
//
// Memory: this program replaces malloc and its family (every allocation of
// the library, of OpenSSL and of the C++ runtime goes through them) with
// versions that count the usable size of each live block. The peak of live
// bytes above the level at the start of a round, with the payload already
// allocated, is the round's extra memory; the caller's input is not counted,
// the result blocks the caller receives are.
#include <malloc.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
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

using Clock = std::chrono::steady_clock;
using viro::bench::median;
constexpr std::size_t kPayload = 16u << 20;
constexpr int kRounds = 15;

struct Figures {
    double milliseconds;
    long long peakExtra;
};

template <typename F>
Figures measure(F&& round) {
    const long long start = gLive.load();
    gPeak.store(start);
    const auto begin = Clock::now();
    round();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    return {ms, gPeak.load() - start};
}

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

struct Raw {
    const unsigned char* aesKey;
    const unsigned char* iv;

    // Into a buffer the call allocates, as a caller of the raw API would.
    std::vector<unsigned char> encrypt(const std::vector<unsigned char>& plain) const {
        return run(true, plain);
    }
    std::vector<unsigned char> decrypt(const std::vector<unsigned char>& sealed) const {
        return run(false, sealed);
    }

    std::vector<unsigned char> run(bool encrypting, const std::vector<unsigned char>& input) const {
        std::vector<unsigned char> output(input.size() + 16);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        int tail = 0;
        EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, aesKey, iv, encrypting ? 1 : 0);
        EVP_CipherUpdate(ctx, output.data(), &n, input.data(), static_cast<int>(input.size()));
        EVP_CipherFinal_ex(ctx, output.data() + n, &tail);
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
    std::vector<unsigned char> sealed;
    Sides sides;
    sides.encrypt = measure([&] { sealed = raw.encrypt(plain); });
    const long long held = static_cast<long long>(sealed.capacity());
    sides.decrypt = measure([&] {
        const auto opened = raw.decrypt(sealed);
        if (opened.size() != plain.size() || std::memcmp(opened.data(), plain.data(), 64) != 0) std::abort();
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
        if (opened.size != plain.size() || std::memcmp(opened.memory, plain.data(), 64) != 0) std::abort();
        free(opened.memory);
    });
    sides.decrypt.peakExtra += held;
    free(sealed.memory);
    return sides;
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

}  // namespace

int main() {
    if (!loadIdentity()) {
        std::fprintf(stderr, "could not load the benchmark identity\n");
        return 1;
    }
    std::vector<unsigned char> plain(kPayload);
    RAND_bytes(plain.data(), static_cast<int>(plain.size()));
    unsigned char aesKey[32];
    unsigned char iv[16];
    RAND_bytes(aesKey, sizeof aesKey);
    RAND_bytes(iv, sizeof iv);

    const Raw raw{aesKey, iv};
    rawRound(raw, plain);  // warm-up of both sides
    viroRound(plain);
    std::vector<double> rawEnc, rawDec, rawBoth, viroEnc, viroDec, viroBoth, ratios;
    long long rawPeak = 0;
    long long viroPeak = 0;
    for (int i = 0; i < kRounds; ++i) {
        const Sides r = rawRound(raw, plain);
        const Sides v = viroRound(plain);
        rawEnc.push_back(r.encrypt.milliseconds);
        rawDec.push_back(r.decrypt.milliseconds);
        rawBoth.push_back(r.both().milliseconds);
        viroEnc.push_back(v.encrypt.milliseconds);
        viroDec.push_back(v.decrypt.milliseconds);
        viroBoth.push_back(v.both().milliseconds);
        ratios.push_back(v.both().milliseconds / r.both().milliseconds);
        rawPeak = std::max(rawPeak, r.both().peakExtra);
        viroPeak = std::max(viroPeak, v.both().peakExtra);
    }
    const double mib = static_cast<double>(kPayload) / (1 << 20);
    const double payload = static_cast<double>(kPayload);
    std::printf("payload: %.0f MiB, RSA-2048 recipient, %d rounds, medians\n", mib, kRounds);
    std::printf("raw EVP AES-256-CBC  encrypt %8.2f ms  decrypt %8.2f ms  both %8.2f ms\n", median(rawEnc),
                median(rawDec), median(rawBoth));
    std::printf("_encrypt / _decrypt  encrypt %8.2f ms  decrypt %8.2f ms  both %8.2f ms\n", median(viroEnc),
                median(viroDec), median(viroBoth));
    std::printf("ratio encrypt %.3f  decrypt %.3f\n", median(viroEnc) / median(rawEnc),
                median(viroDec) / median(rawDec));
    // The machine may be shared: the fastest round of each side shows the
    // cost without interference, the medians what a caller typically sees.
    std::printf("time ratio _encrypt+_decrypt / raw EVP: median %.3f  fastest rounds %.3f  (target <= 1.5)\n",
                median(viroBoth) / median(rawBoth), fastest(viroBoth) / fastest(rawBoth));
    std::printf("per-round ratio, median:                %.3f\n", median(ratios));
    std::printf("peak extra memory, raw EVP:             %.2f x payload\n", static_cast<double>(rawPeak) / payload);
    std::printf("peak extra memory, _encrypt+_decrypt:   %.2f x payload   (target <= 4)\n",
                static_cast<double>(viroPeak) / payload);
    return 0;
}
