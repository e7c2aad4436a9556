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

// Makes the folder and any missing parents; the folder itself and every
// parent made here get mode 0700, and an existing folder of ours with a wider
// mode is narrowed to 0700.
void makePrivateFolder(const std::filesystem::path& folder);

// Opens a folder (not through a symbolic link); nothing when it is missing
// and create is false.
std::optional<FileDescriptor> openFolder(const std::filesystem::path& folder, bool create);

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

// The same, first making the key file with a fresh key if there is none.
// Processes racing to make it agree on one key.
FileKey loadOrCreateKey(const std::filesystem::path& keyFile);

}  // namespace viro::platform
