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

const FileStore::Key& FileStore::key(bool create) {
    std::lock_guard lock(keyMutex_);
    if (!key_) key_ = create ? platform::loadOrCreateKey(*keyFile_) : platform::loadKey(*keyFile_);
    return *key_;
}

std::optional<Bytes> FileStore::read(const ItemName& name) {
    const auto folderName = platform::serviceFolderName(name);
    const auto fileName = platform::itemFileName(name);
    auto dir = platform::openFolder(folder_ / folderName, false);
    if (!dir) return std::nullopt;
    auto file = platform::readFileAt(dir->get(), fileName, platform::kMaxSealedSize);
    if (!file) return std::nullopt;
    return platform::openItem(key(false), name, *file);
}

void FileStore::write(const ItemName& name, std::span<const std::uint8_t> value, Accessibility) {
    const auto folderName = platform::serviceFolderName(name);
    const auto fileName = platform::itemFileName(name);
    Bytes sealed = platform::sealItem(key(true), name, value);
    platform::makePrivateFolder(folder_);
    auto dir = platform::openFolder(folder_ / folderName, true);
    platform::replaceFileAt(dir->get(), fileName, sealed);
}

void FileStore::remove(const ItemName& name) {
    const auto folderName = platform::serviceFolderName(name);
    const auto fileName = platform::itemFileName(name);
    auto dir = platform::openFolder(folder_ / folderName, false);
    if (!dir) return;
    platform::removeFileAt(dir->get(), fileName);
}

}  // namespace viro
