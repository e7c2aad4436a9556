/*
 * Stores each secret as a sealed file inside a folder for its service, using a key that is either
 * handed in or taken from a key file on first need. Reading and removing open folders without
 * creating them, while writing creates what is absent. Reads and writes get their key through one
 * locked function, which caches it in the object until destruction wipes it.
 */
#include <viro/file_store.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "platform/file_store_names.hpp"
#include "platform/posix_file.hpp"
#include "platform/sealed_item.hpp"

namespace viro {

using platform::FileDescriptor;

FileStore::FileStore(std::filesystem::path folder, std::filesystem::path keyFile)
    : folder_(std::move(folder)), keyFile_(std::move(keyFile)) {}

// The length check must precede the copy, which writes as many bytes as it is given into a
// fixed-size key. Since the key is set here, key() returns before it dereferences the key file
// path, which stays unset.
FileStore::FileStore(std::filesystem::path folder, std::span<const std::uint8_t> key) : folder_(std::move(folder)) {
    if (key.size() != kKeySize)
        throw SecureStoreError(SecureStoreStatus::InvalidArgument, "The file store's key must be 32 bytes");
    key_.emplace();
    std::copy(key.begin(), key.end(), key_->begin());
}

FileStore::~FileStore() {
    if (key_) OPENSSL_cleanse(key_->data(), key_->size());
}

std::filesystem::path FileStore::itemPath(const ItemName& name) const {
    return folder_ / platform::serviceFolderName(name) / platform::itemFileName(name);
}

// The lock spans lookup and creation, so two threads sharing this object cannot each create a key.
// The returned reference outlives the lock, which holds because a key, once set, is not replaced.
// A throw leaves it unset, and the next call tries again.
const FileStore::Key& FileStore::key(int storeDir) {
    std::lock_guard lock(keyMutex_);
    if (key_) return *key_;
    if (auto existing = platform::readKey(*keyFile_)) {
        key_ = *existing;
    } else if (storeDir < 0) {
        key_ = platform::loadKey(*keyFile_);  // says that it is missing
    } else {
        // A new key would leave every sealed item unreadable for good, even
        // once the old key file is back; only a store without items gets one.
        if (platform::holdsItems(storeDir))
            throw SecureStoreError(SecureStoreStatus::Corrupt,
                                   "The file store's key file is missing while sealed items exist; "
                                   "put the key file back (a new key would make the items unreadable)");
        key_ = platform::createKey(*keyFile_);
    }
    return *key_;
}

std::optional<Bytes> FileStore::read(const ItemName& name) {
    const auto folderName = platform::serviceFolderName(name);
    const auto fileName = platform::itemFileName(name);
    auto store = platform::openStoreFolder(folder_, false);
    if (!store) return std::nullopt;
    auto dir = platform::openFolderAt(store->get(), folderName, false);
    if (!dir) return std::nullopt;
    auto file = platform::readFileAt(dir->get(), fileName, platform::kMaxSealedSize);
    if (!file) return std::nullopt;
    // Reached only when the item's file exists, so looking up an absent item needs no key file.
    // Passing -1 keeps a read from creating a key.
    return platform::openItem(key(-1), name, *file);
}

void FileStore::write(const ItemName& name, std::span<const std::uint8_t> value, Accessibility) {
    const auto folderName = platform::serviceFolderName(name);
    const auto fileName = platform::itemFileName(name);
    auto store = platform::openStoreFolder(folder_, true);
    // Sealing comes before the service folder is opened, so a key failure leaves no new folder
    // behind.
    Bytes sealed = platform::sealItem(key(store->get()), name, value);
    auto dir = platform::openFolderAt(store->get(), folderName, true);
    platform::replaceFileAt(dir->get(), fileName, sealed);
}

void FileStore::remove(const ItemName& name) {
    const auto folderName = platform::serviceFolderName(name);
    const auto fileName = platform::itemFileName(name);
    auto store = platform::openStoreFolder(folder_, false);
    if (!store) return;
    auto dir = platform::openFolderAt(store->get(), folderName, false);
    if (!dir) return;
    platform::removeFileAt(dir->get(), fileName);
}

}  // namespace viro
