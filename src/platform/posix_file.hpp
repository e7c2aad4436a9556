// The file operations of the encrypted file store, on POSIX calls so that
// modes, flushing and renames are exactly what the store promises.
// Every failure throws SecureStoreError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <viro/secure_store_backend.hpp>

#include "platform/sealed_item.hpp"

namespace viro::platform {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    int get() const noexcept { return fd_; }
    // Closes now and reports a failed close (which can mean lost data).
    bool close() noexcept;

private:
    int fd_;
};

// Opens the store's folder, following a symbolic link to it; with create,
// any missing folder on the way is made with mode 0700 (folders that exist
// keep their mode). Nothing when it is missing and create is false.
// Unavailable when the folder belongs to another user or others may write
// to it.
std::optional<FileDescriptor> openStoreFolder(const std::filesystem::path& folder, bool create);

// Opens a folder inside an open one, never through a symbolic link; with
// create it is made (mode 0700) when missing. The same checks as above.
std::optional<FileDescriptor> openFolderAt(int dir, const std::string& name, bool create);

// Whether any folder inside the store's folder holds a file other than a
// temporary one, that is, whether sealed items exist.
bool holdsItems(int storeDir);

// A regular file's bytes; nothing when it is missing; Corrupt when it is not
// a regular file or larger than maxSize.
std::optional<Bytes> readFileAt(int dir, const std::string& name, std::size_t maxSize);

// Replaces the file atomically: a temporary file of mode 0600 is written,
// flushed and renamed over it, and the folder is flushed.
void replaceFileAt(int dir, const std::string& name, std::span<const std::uint8_t> bytes);

// Removes the file; a missing file is fine.
void removeFileAt(int dir, const std::string& name);

// The key in keyFile; Corrupt when it is missing or damaged, Unavailable when
// it is not a private file of this user.
FileKey loadKey(const std::filesystem::path& keyFile);

// The key in keyFile when there is one.
std::optional<FileKey> readKey(const std::filesystem::path& keyFile);

// Makes the key file with a fresh key and returns the key now in it:
// processes racing to make it agree on one key.
FileKey createKey(const std::filesystem::path& keyFile);

}  // namespace viro::platform
