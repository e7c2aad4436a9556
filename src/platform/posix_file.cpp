/*
 * Keeps small private files in a folder tree through POSIX calls: it opens or makes the folders,
 * reads, replaces and removes files in them, and creates or loads the key file. Items are reached
 * through an open folder descriptor and a name, so renaming a parent folder midway cannot redirect
 * the work. New content takes one route: a flushed temporary file, then a rename for an item or a
 * hard link for the key, then a flush of the folder.
 */
#include "platform/posix_file.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace viro::platform {
namespace {

// The error number is a parameter because cleanup between the failed call and this throw, such as
// close or unlinkat, may overwrite errno.
[[noreturn]] void ioFailure(const char* what, int error) {
    throw SecureStoreError(SecureStoreStatus::IoFailure, std::string(what) + ": " + std::strerror(error));
}

[[noreturn]] void damaged(const char* what) { throw SecureStoreError(SecureStoreStatus::Corrupt, what); }

// A folder in which another user can add, rename or remove files lets that
// user put back older sealed items (or a key of theirs).
void requirePrivate(int fd, const char* what) {
    struct stat st {};
    // Inspecting the open descriptor instead of the path ensures that the folder checked is the
    // one used afterwards.
    if (::fstat(fd, &st) != 0) ioFailure("Cannot inspect the store's folder", errno);
    if (!S_ISDIR(st.st_mode)) damaged("The store's folder is not a folder");
    if (st.st_uid != ::geteuid())
        throw SecureStoreError(SecureStoreStatus::Unavailable, std::string(what) + " belongs to another user");
    // 022 covers the write bits of group and others: 0755 passes, while 0775 leaves 020 and is
    // refused.
    if ((st.st_mode & 022) != 0)
        throw SecureStoreError(SecureStoreStatus::Unavailable,
                               std::string(what) + " can be written to by other users");
}

// Makes what is missing of the path, each new folder 0700 whatever the
// umask; folders that exist are left as they are.
void makeFolders(const std::filesystem::path& folder) {
    std::filesystem::path prefix;
    // For "a/b/c" this tries "a", "a/b" and "a/b/c" in turn. EEXIST also comes back when a plain
    // file has the name; opening the folder afterwards reports that.
    for (const auto& part : folder.lexically_normal()) {
        prefix /= part;
        // A trailing slash yields an empty last part, and the root cannot be made.
        if (part.empty() || part == "/") continue;
        if (::mkdir(prefix.c_str(), 0700) == 0) {
            if (::chmod(prefix.c_str(), 0700) != 0) ioFailure("Cannot make the store's folder private", errno);
        } else if (errno != EEXIST) {
            ioFailure("Cannot make the store's folder", errno);
        }
    }
}

// Eight random bytes become 16 hex digits after the prefix; byte 0x3f gives "3f". The leading dot
// matters: holdsItems skips such names, so a temporary file left by a crash does not count as an
// item.
std::string temporaryName() {
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1)
        throw SecureStoreError(SecureStoreStatus::Internal, "No randomness for a temporary name");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = ".tmp-";
    for (unsigned char b : random) {
        name += kHex[b >> 4];
        name += kHex[b & 0xF];
    }
    return name;
}

void writeAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may accept fewer bytes than asked, so each round continues behind what is done. An
        // interrupted call wrote nothing and is repeated.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ioFailure("Writing the item failed", errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

// A new private file with the bytes, flushed to disk; removed again if
// anything fails.
std::string writeTemporary(int dir, std::span<const std::uint8_t> bytes) {
    const std::string tmp = temporaryName();
    // O_EXCL makes a name that already exists an error, so the bytes never land in a file someone
    // else put there.
    FileDescriptor fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) ioFailure("Cannot create a file in the store", errno);
    try {
        // The umask may have taken bits away, never added any; say it plainly.
        if (::fchmod(fd.get(), 0600) != 0) ioFailure("Cannot make the file private", errno);
        writeAll(fd.get(), bytes);
        // The content must reach the disk before the caller gives it its final name; otherwise a
        // crash could leave that name on an empty or partial file.
        if (::fsync(fd.get()) != 0) ioFailure("Flushing the item to disk failed", errno);
        // Closed by hand because the destructor would drop a late write error.
        if (!fd.close()) ioFailure("Closing the item failed", errno);
    } catch (...) {
        ::unlinkat(dir, tmp.c_str(), 0);
        throw;
    }
    return tmp;
}

void syncFolder(int dir) {
    // EINVAL is how a file system says it cannot flush a folder; the change itself stands, so it
    // is tolerated.
    if (::fsync(dir) != 0 && errno != EINVAL) ioFailure("Flushing the store's folder failed", errno);
}

}  // namespace

// Gives none only when the file does not exist. A key file that is present but unusable throws, so
// a caller cannot take it for a missing one and make a new key.
std::optional<FileKey> readKey(const std::filesystem::path& keyFile) {
    FileDescriptor fd(::open(keyFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        ioFailure("Cannot open the file store's key file", errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) ioFailure("Cannot inspect the file store's key file", errno);
    // 077 covers every permission of group and others: 0600 and 0400 pass, 0640 leaves 040 and is
    // refused.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        throw SecureStoreError(SecureStoreStatus::Unavailable,
                               "The file store's key file is not a private file of this user");
    unsigned char buffer[64];
    std::size_t size = 0;
    while (size < sizeof buffer) {
        const ssize_t n = ::read(fd.get(), buffer + size, sizeof buffer - size);
        if (n < 0) {
            if (errno == EINTR) continue;
            ioFailure("Reading the file store's key file failed", errno);
        }
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    // The buffer holds the encoded key, so it is wiped whether decoding succeeds or throws.
    try {
        FileKey key = decodeKeyFile({buffer, size});
        OPENSSL_cleanse(buffer, sizeof buffer);
        return key;
    } catch (...) {
        OPENSSL_cleanse(buffer, sizeof buffer);
        throw;
    }
}


FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

// Closes its own descriptor before taking the other's, and leaves -1 behind so that only one
// object closes it. Without the self check, a self-move would close the descriptor it keeps.
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

bool FileDescriptor::close() noexcept {
    // Ownership is given up before the call, so the destructor does not close the number again
    // even if close fails; by then it might belong to another file. Holding nothing counts as
    // success.
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
}

// Gives none only for a missing folder when create is false. The last part of the path may be a
// symbolic link here; requirePrivate then judges its target.
std::optional<FileDescriptor> openStoreFolder(const std::filesystem::path& folder, bool create) {
    if (create) makeFolders(folder);
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT && !create) return std::nullopt;
        if (errno == ENOTDIR) damaged("The store's folder is not a folder");
        ioFailure("Cannot open the store's folder", errno);
    }
    requirePrivate(fd.get(), "The store's folder");
    return fd;
}

std::optional<FileDescriptor> openFolderAt(int dir, const std::string& name, bool create) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    FileDescriptor fd(::openat(dir, name.c_str(), kFlags));
    // Opening comes first, so an existing folder is never chmodded; requirePrivate below judges it
    // as it is.
    if (fd.get() < 0 && errno == ENOENT && create) {
        if (::mkdirat(dir, name.c_str(), 0700) == 0) {
            fd = FileDescriptor(::openat(dir, name.c_str(), kFlags));
            if (fd.get() >= 0 && ::fchmod(fd.get(), 0700) != 0)
                ioFailure("Cannot make the store's folder private", errno);
        } else if (errno == EEXIST) {
            // Another process made the folder between the open and the mkdirat; theirs is used.
            fd = FileDescriptor(::openat(dir, name.c_str(), kFlags));
        } else {
            ioFailure("Cannot make the store's folder", errno);
        }
    }
    if (fd.get() < 0) {
        if (errno == ENOENT && !create) return std::nullopt;
        // With these flags, a symbolic link under the name fails with one of these errors instead
        // of being followed.
        if (errno == ELOOP || errno == ENOTDIR) damaged("A folder of the store is not a folder");
        ioFailure("Cannot open the store's folder", errno);
    }
    requirePrivate(fd.get(), "A folder of the store");
    return fd;
}

// Looks two levels deep, service folders and then their entries, and stops at the first hit. With
// an empty folder "a" and a file "b/x", "a" gives false, "b" gives true, and so does the whole.
bool holdsItems(int storeDir) {
    auto entries = [](int dir, auto&& visit) {
        // closedir closes the descriptor its stream was given, so the stream gets a copy and the
        // caller's stays open. Both share one read position, hence the rewind before listing.
        const int copy = ::dup(dir);
        if (copy < 0) ioFailure("Cannot list the store's folder", errno);
        DIR* stream = ::fdopendir(copy);
        if (!stream) {
            const int error = errno;
            ::close(copy);
            ioFailure("Cannot list the store's folder", error);
        }
        ::rewinddir(stream);
        bool found = false;
        while (!found) {
            errno = 0;
            const dirent* entry = ::readdir(stream);
            if (!entry) break;
            if (entry->d_name[0] != '.') found = visit(entry->d_name);
        }
        ::closedir(stream);
        return found;
    };
    return entries(storeDir, [&](const char* service) {
        FileDescriptor folder(::openat(storeDir, service, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        // Anything but a folder of items is no sealed item.
        if (folder.get() < 0) return false;
        return entries(folder.get(), [](const char*) { return true; });
    });
}

std::optional<Bytes> readFileAt(int dir, const std::string& name, std::size_t maxSize) {
    FileDescriptor fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) damaged("The stored item is a symbolic link");
        ioFailure("Cannot open the stored item", errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) ioFailure("Cannot inspect the stored item", errno);
    if (!S_ISREG(st.st_mode)) damaged("The stored item is not a regular file");
    if (static_cast<std::uintmax_t>(st.st_size) > maxSize) damaged("The stored item is too large");
    // The reported size is only a first guess; the end is reached when read returns 0. A 100-byte
    // file with a maxSize of 10000 fills its 100 bytes, grows the buffer to 4196, reads 0 and is
    // cut back to 100. An empty file gives empty bytes, not none.
    Bytes bytes(static_cast<std::size_t>(st.st_size));
    std::size_t size = 0;
    while (true) {
        if (size == bytes.size()) {
            // Longer than it said: only damage makes a stored item grow.
            if (bytes.size() >= maxSize) damaged("The stored item is too large");
            bytes.resize(std::min(maxSize, bytes.size() + 4096));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + size, bytes.size() - size);
        if (n < 0) {
            if (errno == EINTR) continue;
            ioFailure("Reading the stored item failed", errno);
        }
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    bytes.resize(size);
    return bytes;
}

// The temporary file lies in the same folder, so the rename stays within one file system and swaps
// the content in one step: a reader sees the old item or the whole new one.
void replaceFileAt(int dir, const std::string& name, std::span<const std::uint8_t> bytes) {
    const std::string tmp = writeTemporary(dir, bytes);
    if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(dir, tmp.c_str(), 0);
        ioFailure("Replacing the stored item failed", error);
    }
    // Until the folder is flushed, a crash may bring the old entry back.
    syncFolder(dir);
}

void removeFileAt(int dir, const std::string& name) {
    if (::unlinkat(dir, name.c_str(), 0) != 0) {
        // Removing what is not there succeeds, so a repeated removal does no harm.
        if (errno == ENOENT) return;
        ioFailure("Removing the stored item failed", errno);
    }
    syncFolder(dir);
}

FileKey loadKey(const std::filesystem::path& keyFile) {
    if (auto key = readKey(keyFile)) return *key;
    damaged("The file store's key file is missing");
}

// Returns the key read back from disk, not the one generated here, so processes racing to create
// it all end up with the same key.
FileKey createKey(const std::filesystem::path& keyFile) {
    // A bare file name such as "key" has an empty parent, which could not be opened; "." stands
    // for it.
    const auto parent = keyFile.has_parent_path() ? keyFile.parent_path() : std::filesystem::path(".");
    auto dir = openStoreFolder(parent, true);
    FileKey fresh = newFileKey();
    Bytes encoded = encodeKeyFile(fresh);
    OPENSSL_cleanse(fresh.data(), fresh.size());
    std::string tmp;
    try {
        tmp = writeTemporary(dir->get(), encoded);
    } catch (...) {
        OPENSSL_cleanse(encoded.data(), encoded.size());
        throw;
    }
    OPENSSL_cleanse(encoded.data(), encoded.size());
    // A link never replaces: when another process made the key first, its key
    // wins and ours is dropped.
    const auto name = keyFile.filename();
    const int linked = ::linkat(dir->get(), tmp.c_str(), dir->get(), name.c_str(), 0);
    const int error = errno;
    ::unlinkat(dir->get(), tmp.c_str(), 0);
    // EEXIST means a key was already there, and loadKey below returns that one.
    if (linked != 0 && error != EEXIST) ioFailure("Cannot make the file store's key file", error);
    syncFolder(dir->get());
    return loadKey(keyFile);
}

}  // namespace viro::platform
