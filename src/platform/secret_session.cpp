#include "platform/secret_session.hpp"

#include <sys/random.h>

#include <cerrno>
#include <memory>
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

namespace viro::platform {
namespace {

constexpr std::size_t kGroupBytes = 128;

[[noreturn]] void internal(const char* what) {
    throw SecureStoreError(SecureStoreStatus::Internal, std::string("The Secret Service session failed: ") + what);
}

struct BnFree {
    void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct KdfFree {
    void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Fills `bytes` from the kernel's generator; false if it cannot.
bool kernelRandom(std::span<std::uint8_t> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        filled += static_cast<std::size_t>(n);
    }
    return true;
}

// The private value: 256 random bits, plus 2 so that it is never 0 or 1.
// Finding it takes about 2^128 steps, more than the 1024-bit group itself
// withstands, so a full-length value would only cost time: it more than
// doubles both of our exponentiations, which sit on the start-up's path.
// The bits come straight from the kernel: OpenSSL's generator would have to
// be set up first, which costs a process that uses the Secret Service only
// to start more than the key agreement itself.
constexpr int kExponentBits = 256;

bool drawExponent(BIGNUM* exponent) {
    std::array<std::uint8_t, kExponentBits / 8> raw{};
    bool ok = kernelRandom(raw) ? BN_bin2bn(raw.data(), static_cast<int>(raw.size()), exponent) != nullptr
                                : BN_priv_rand(exponent, kExponentBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1;
    OPENSSL_cleanse(raw.data(), raw.size());
    return ok && BN_add_word(exponent, 2);
}

BnPtr prime() {
    BnPtr p(BN_get_rfc2409_prime_1024(nullptr));
    if (!p) internal("no group");
    return p;
}

}  // namespace

struct SecretSession::Private {
    BnPtr exponent{BN_secure_new()};
};

SecretSession::SecretSession() : private_(std::make_unique<Private>()) {
    auto p = prime();
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
    BnPtr g(BN_new());
    BnPtr mine(BN_new());
    if (!ctx || !g || !mine || !private_->exponent || !drawExponent(private_->exponent.get()) ||
        !BN_set_word(g.get(), 2) || !BN_mod_exp(mine.get(), g.get(), private_->exponent.get(), p.get(), ctx.get()))
        internal("no key pair");
    public_.resize(kGroupBytes);
    if (BN_bn2binpad(mine.get(), public_.data(), static_cast<int>(public_.size())) < 0) internal("no public value");
}

SecretSession::~SecretSession() { OPENSSL_cleanse(key_.data(), key_.size()); }

void SecretSession::prepare() noexcept {
    // The first fetch of each kind sets up OpenSSL's provider and builds its
    // table of that kind: milliseconds, which the daemon's half of the key
    // agreement hides when this runs while its answer is awaited. What was
    // fetched is let go at once: OpenSSL keeps the tables for the next
    // fetch, and a session that outlives OpenSSL's clean-up at exit must
    // hold nothing of it. A fetch that fails here fails again where it is
    // needed, and is reported there.
    EVP_KDF_free(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    EVP_CIPHER_free(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
}

void SecretSession::agree(std::span<const std::uint8_t> theirs) {
    auto p = prime();
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
    BnPtr other(BN_bin2bn(theirs.data(), static_cast<int>(theirs.size()), nullptr));
    BnPtr top(BN_dup(p.get()));
    BnPtr shared(BN_secure_new());
    if (!ctx || !other || !top || !shared || !BN_sub_word(top.get(), 1)) internal("no memory");
    // 0, 1 and p-1 would give a shared value anyone can guess.
    if (BN_cmp(other.get(), BN_value_one()) <= 0 || BN_cmp(other.get(), top.get()) >= 0)
        internal("the daemon's public value is outside the group");
    if (!BN_mod_exp(shared.get(), other.get(), private_->exponent.get(), p.get(), ctx.get()))
        internal("no shared value");
    std::array<std::uint8_t, kGroupBytes> ikm{};
    if (BN_bn2binpad(shared.get(), ikm.data(), static_cast<int>(ikm.size())) < 0) internal("no shared value");

    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> kctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
        OSSL_PARAM_construct_end(),
    };
    const bool derived = kctx && EVP_KDF_derive(kctx.get(), key_.data(), key_.size(), params) == 1;
    OPENSSL_cleanse(ikm.data(), ikm.size());
    if (!derived) internal("no key");
}

SecretSession::Sealed SecretSession::encrypt(std::span<const std::uint8_t> value) const {
    Sealed sealed;
    if (plain_) {
        sealed.ciphertext.assign(value.begin(), value.end());
        return sealed;
    }
    sealed.iv.resize(16);
    if (RAND_bytes(sealed.iv.data(), 16) != 1) internal("no randomness");
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    sealed.ciphertext.resize(value.size() + 16);
    int n = 0;
    int last = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key_.data(), sealed.iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), sealed.ciphertext.data(), &n, value.data(), static_cast<int>(value.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), sealed.ciphertext.data() + n, &last) != 1)
        internal("cannot encrypt");
    sealed.ciphertext.resize(static_cast<std::size_t>(n + last));
    return sealed;
}

Bytes SecretSession::decrypt(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> ciphertext) const {
    if (plain_) return Bytes(ciphertext.begin(), ciphertext.end());
    if (iv.size() != 16 || ciphertext.empty() || ciphertext.size() % 16 != 0)
        throw SecureStoreError(SecureStoreStatus::Corrupt, "The Secret Service sent a malformed secret");
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    Bytes plain(ciphertext.size());
    int n = 0;
    int last = 0;
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key_.data(), iv.data()) == 1 &&
        EVP_DecryptUpdate(ctx.get(), plain.data(), &n, ciphertext.data(), static_cast<int>(ciphertext.size())) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &last) == 1;
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        throw SecureStoreError(SecureStoreStatus::Corrupt, "The Secret Service sent a secret that does not decrypt");
    }
    plain.resize(static_cast<std::size_t>(n + last));
    return plain;
}

}  // namespace viro::platform
