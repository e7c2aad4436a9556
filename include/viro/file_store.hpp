// An encrypted file store for machines without a Secret Service.
//
// Each service gets a folder (mode 0700) under the store's folder; each item
// is one file (mode 0600) whose value is sealed with AES-256-GCM together
// with the item's name. Folders the store makes are 0700; folders that exist
// keep their mode, but one that belongs to another user or that others may
// write to is refused (SecureStoreStatus::Unavailable) on every call. The
// store's folder may be a symbolic link to a folder of the user's.
//
// Every write goes to a temporary file that is flushed to disk and then
// renamed over the item, so a crash leaves the old or the new value, never a
// torn one. The key lives apart from the items: in a key file (mode 0600,
// made with a fresh random key on the first write into a store without
// items; with items but no key file, writes fail as Corrupt), or supplied by
// the host app. A copied item file alone reveals nothing, and an altered,
// truncated or swapped file reads as SecureStoreStatus::Corrupt.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>

#include <viro/export.h>
#include <viro/secure_store_backend.hpp>

namespace viro {

class VIRO_EXPORT FileStore : public SecureStoreBackend {
public:
    static constexpr std::size_t kKeySize = 32;

    // Items under folder, sealed with the key kept in keyFile.
    FileStore(std::filesystem::path folder, std::filesystem::path keyFile);
    // Items under folder, sealed with a key of kKeySize bytes that the host
    // keeps elsewhere; throws SecureStoreError for a key of another size.
    FileStore(std::filesystem::path folder, std::span<const std::uint8_t> key);
    // Wipes the key from memory.
    ~FileStore() override;
    FileStore(const FileStore&) = delete;
    FileStore& operator=(const FileStore&) = delete;

    std::optional<Bytes> read(const ItemName& name) override;
    void write(const ItemName& name, std::span<const std::uint8_t> value, Accessibility access) override;
    void remove(const ItemName& name) override;

    const std::filesystem::path& folder() const noexcept { return folder_; }

    // The file that holds an item (which may not exist).
    std::filesystem::path itemPath(const ItemName& name) const;

private:
    using Key = std::array<std::uint8_t, kKeySize>;
    // The key, made when there is none and the open store folder storeDir
    // holds no items; storeDir -1 never makes one.
    VIRO_HIDDEN const Key& key(int storeDir);

    std::filesystem::path folder_;
    std::optional<std::filesystem::path> keyFile_;
    std::mutex keyMutex_;
    std::optional<Key> key_;
};

}  // namespace viro
