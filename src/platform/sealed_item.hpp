// The bytes of one file of the encrypted file store, and of its key file.
//
// Item file: "VIROITM1", a 12-byte random nonce, the value encrypted with
// AES-256-GCM, and the 16-byte tag. The item's service, access group and
// account are authenticated with it, so a file copied over another item's
// file, or altered or cut short in any way, fails to open.
// Key file: "VIROKEY1" followed by the 32 key bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include <viro/secure_store_backend.hpp>

namespace viro::platform {

inline constexpr std::size_t kFileKeySize = 32;
using FileKey = std::array<std::uint8_t, kFileKeySize>;

// Largest item file that is read at all; anything larger is damage.
inline constexpr std::size_t kMaxSealedSize = 64u << 20;

// Encrypts value for the item with a fresh nonce. Throws SecureStoreError.
Bytes sealItem(const FileKey& key, const ItemName& name, std::span<const std::uint8_t> value);

// Decrypts a file made by sealItem for the same item under the same key;
// anything else throws SecureStoreError with status Corrupt.
Bytes openItem(const FileKey& key, const ItemName& name, std::span<const std::uint8_t> file);

Bytes encodeKeyFile(const FileKey& key);
// Throws SecureStoreError (Corrupt) unless the bytes are a whole key file.
FileKey decodeKeyFile(std::span<const std::uint8_t> file);

// A fresh random key. Throws SecureStoreError when the system has no
// randomness to give.
FileKey newFileKey();

}  // namespace viro::platform
