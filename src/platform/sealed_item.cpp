/*
 * Seals and opens item files with AES-256-GCM through OpenSSL, and converts the store's key to and
 * from its file form. sealItem and openItem derive the same associated data from the item's name,
 * so the name is absent from the file yet must match for the tag to verify. Both rely on one
 * layout of magic, nonce, ciphertext and tag, which makes a file 8 + 12 + 16 = 36 bytes longer
 * than its value. openItem reports a failed check as Corrupt without telling which one failed.
 */
#include "platform/sealed_item.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace viro::platform {
namespace {

constexpr std::string_view kItemMagic = "VIROITM1";
constexpr std::string_view kKeyMagic = "VIROKEY1";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

[[noreturn]] void corrupt() {
    throw SecureStoreError(SecureStoreStatus::Corrupt, "The stored item is damaged or belongs to another key");
}

[[noreturn]] void internal(const char* what) { throw SecureStoreError(SecureStoreStatus::Internal, what); }

// Writes the length as four bytes, highest first, then the text: "abc" becomes 0, 0, 0, 3, a, b,
// c. Without the lengths, "ab" followed by "c" would equal "a" followed by "bc".
void appendField(Bytes& out, std::string_view text) {
    const auto size = static_cast<std::uint32_t>(text.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(size >> shift));
    out.insert(out.end(), text.begin(), text.end());
}

// What the tag covers besides the value: the format and the item's identity,
// each length-prefixed so that no two identities share a byte string.
Bytes associatedData(const ItemName& name) {
    Bytes aad;
    // The 13 is three four-byte lengths plus the one-byte group flag.
    aad.reserve(kItemMagic.size() + 13 + name.service.size() + name.account.size() +
                name.accessGroup.value_or("").size());
    aad.insert(aad.end(), kItemMagic.begin(), kItemMagic.end());
    appendField(aad, name.service);
    // The flag keeps an item without a group distinct from one whose group happens to equal the
    // fallback text. Changing this byte or the field order would make existing files fail to open.
    aad.push_back(name.accessGroup ? 1 : 0);
    appendField(aad, name.accessGroup.value_or(""));
    appendField(aad, name.account);
    return aad;
}

CipherContext newContext() {
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) internal("Out of memory while sealing an item");
    return ctx;
}

bool fitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

Bytes sealItem(const FileKey& key, const ItemName& name, std::span<const std::uint8_t> value) {
    // Subtracting from the constant avoids a wrap that adding to value.size() could cause. The
    // largest value is 67108864 - 36 = 67108828 bytes, which also fits the int lengths OpenSSL
    // takes.
    if (value.size() > kMaxSealedSize - kItemMagic.size() - kNonceSize - kTagSize)
        throw SecureStoreError(SecureStoreStatus::InvalidArgument, "The value is too large for the file store");
    const Bytes aad = associatedData(name);
    if (!fitsInt(aad.size())) throw SecureStoreError(SecureStoreStatus::InvalidArgument, "The item name is too long");

    Bytes out(kItemMagic.size() + kNonceSize + value.size() + kTagSize);
    std::memcpy(out.data(), kItemMagic.data(), kItemMagic.size());
    std::uint8_t* nonce = out.data() + kItemMagic.size();
    std::uint8_t* cipher = nonce + kNonceSize;
    // A nonce must not repeat under one key: with GCM a repeat exposes relations between the
    // values and allows tags to be forged.
    if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) internal("No randomness for a nonce");

    auto ctx = newContext();
    int len = 0;
    // The order is fixed: the update with a null output feeds the associated data and must precede
    // the value, and the tag exists only after the final step. Each update overwrites len, so
    // cipher + len points past the ciphertext by then.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), cipher, &len, value.data(), static_cast<int>(value.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), cipher + value.size()) != 1)
        internal("Sealing an item failed");
    return out;
}

Bytes openItem(const FileKey& key, const ItemName& name, std::span<const std::uint8_t> file) {
    // The lower bound must hold before the magic is compared and before cipherSize is computed, as
    // a 35-byte file would make that subtraction wrap. Exactly 36 bytes is a sealed empty value.
    if (file.size() < kItemMagic.size() + kNonceSize + kTagSize || file.size() > kMaxSealedSize) corrupt();
    if (!std::equal(kItemMagic.begin(), kItemMagic.end(), file.begin())) corrupt();
    const Bytes aad = associatedData(name);
    if (!fitsInt(aad.size())) corrupt();

    const std::uint8_t* nonce = file.data() + kItemMagic.size();
    const std::uint8_t* cipher = nonce + kNonceSize;
    const std::size_t cipherSize = file.size() - kItemMagic.size() - kNonceSize - kTagSize;
    // The tag is handed over as a writable buffer, so it gets a copy.
    std::array<std::uint8_t, kTagSize> tag{};
    std::copy_n(cipher + cipherSize, kTagSize, tag.begin());

    Bytes plain(cipherSize);
    auto ctx = newContext();
    int len = 0;
    // The tag has to be set before the final step, which is where it is verified.
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &len, cipher, static_cast<int>(cipherSize)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) != 1) {
        // Decryption fills the buffer before the tag is checked, so unverified plaintext is wiped
        // and not returned.
        OPENSSL_cleanse(plain.data(), plain.size());
        corrupt();
    }
    return plain;
}

Bytes encodeKeyFile(const FileKey& key) {
    Bytes out(kKeyMagic.size() + key.size());
    std::memcpy(out.data(), kKeyMagic.data(), kKeyMagic.size());
    std::memcpy(out.data() + kKeyMagic.size(), key.data(), key.size());
    return out;
}

FileKey decodeKeyFile(std::span<const std::uint8_t> file) {
    // The length must be exactly 8 + 32 = 40 bytes; testing it first keeps the comparison and the
    // copy within the file.
    if (file.size() != kKeyMagic.size() + kFileKeySize || !std::equal(kKeyMagic.begin(), kKeyMagic.end(), file.begin()))
        throw SecureStoreError(SecureStoreStatus::Corrupt, "The file store's key file is damaged");
    FileKey key{};
    std::copy_n(file.begin() + kKeyMagic.size(), kFileKeySize, key.begin());
    return key;
}

FileKey newFileKey() {
    FileKey key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) internal("No randomness for a new key");
    return key;
}

}  // namespace viro::platform
