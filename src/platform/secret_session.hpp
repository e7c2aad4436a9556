// The encryption of secrets on their way to and from the Secret Service
// daemon, as the Secret Service API names it
// "dh-ietf1024-sha256-aes128-cbc-pkcs7": a Diffie-Hellman agreement in the
// 1024-bit group of RFC 2409, HKDF-SHA-256 (no salt, no info) of the shared
// value down to an AES-128 key, and AES-128-CBC with PKCS#7 padding and a
// fresh IV per secret. Daemons without it get "plain".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include <viro/secure_store_backend.hpp>

namespace viro::platform {

class SecretSession {
public:
    // Draws our private value. Throws SecureStoreError (Internal).
    SecretSession();
    ~SecretSession();
    SecretSession(const SecretSession&) = delete;
    SecretSession& operator=(const SecretSession&) = delete;

    // Our public value, to send when opening the session.
    const Bytes& publicValue() const noexcept { return public_; }

    // Readies OpenSSL for what agree() and the secrets' encryption use, so
    // that this cost can run while the daemon works. Optional.
    static void prepare() noexcept;

    // Derives the key from the daemon's public value. Throws
    // SecureStoreError (Internal) for a value outside the group.
    void agree(std::span<const std::uint8_t> theirs);
    // For a daemon that offers no encryption ("plain"): secrets travel as
    // they are, as with libsecret against such a daemon.
    void agreePlain() noexcept { plain_ = true; }

    struct Sealed {
        Bytes iv;
        Bytes ciphertext;
    };
    Sealed encrypt(std::span<const std::uint8_t> value) const;
    // Throws SecureStoreError (Corrupt) when the bytes do not decrypt.
    Bytes decrypt(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> ciphertext) const;

private:
    struct Private;
    std::unique_ptr<Private> private_;
    Bytes public_;
    std::array<std::uint8_t, 16> key_{};
    bool plain_ = false;
};

}  // namespace viro::platform
