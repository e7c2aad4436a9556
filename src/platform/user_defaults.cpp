#include "platform/user_defaults.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

namespace viro::platform {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Closes a descriptor on every way out of a scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Serialises read-modify-write cycles of all processes sharing the file.
class FileLock {
public:
    explicit FileLock(const fs::path& file, bool create)
        : fd_(::open((file.string() + ".lock").c_str(), (create ? O_CREAT : 0) | O_RDWR | O_CLOEXEC, 0600)) {
        if (fd_.get() >= 0) {
            while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }

private:
    Descriptor fd_;
};

std::string programName() {
    std::string name = program_invocation_short_name ? program_invocation_short_name : "";
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return "app";
    return name;
}

fs::path configHome() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return fs::path(home) / ".config";
    return fs::temp_directory_path();
}

// The stored object; empty when the file is missing. A file that is not a
// JSON object yields nothing, so that a write never replaces data this
// version cannot read.
std::optional<json> readStore(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return json::object();
    std::ostringstream text;
    text << in.rdbuf();
    json parsed = json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes a temporary file next to the target, flushes it to disk and renames
// it over the target, then flushes the folder so the rename survives a crash.
bool replaceFile(const fs::path& file, const std::string& text) {
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    if (error) return false;
    ::chmod(file.parent_path().c_str(), 0700);
    std::string pattern = file.string() + ".XXXXXX";
    Descriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.get() < 0) return false;
    const bool written = ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), text) && ::fsync(fd.get()) == 0;
    if (!written || ::close(fd.release()) != 0 || ::rename(pattern.c_str(), file.c_str()) != 0) {
        ::unlink(pattern.c_str());
        return false;
    }
    Descriptor folder(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) ::fsync(folder.get());
    return true;
}

json toJson(const UserDefaults::Value& value) {
    return std::visit([](const auto& v) { return json(v); }, value);
}

std::optional<UserDefaults::Value> fromJson(const json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) return value.get<double>();
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
}

// Applies `change` to the stored object and writes it back; nothing is
// written when the change leaves the object as it was.
template <typename Change>
bool update(const fs::path& file, Change change) {
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    FileLock lock(file, true);
    auto store = readStore(file);
    if (!store) {
        // Kept aside rather than overwritten: it may be a newer format.
        const fs::path aside = file.string() + ".unreadable";
        if (::rename(file.c_str(), aside.c_str()) != 0) return false;
        store = json::object();
    }
    json updated = *store;
    change(updated);
    if (updated == *store) return true;
    try {
        return replaceFile(file, updated.dump(2) + "\n");
    } catch (const json::exception&) {
        return false;  // a text that is not UTF-8
    }
}

}  // namespace

UserDefaults& UserDefaults::standard() {
    // Never destroyed: other threads may still use it while the process exits.
    static auto* const defaults = new UserDefaults(configHome() / "viro" / programName() / "user-defaults.json");
    return *defaults;
}

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

bool UserDefaults::contains(std::string_view key) const {
    std::lock_guard guard(mutex_);
    const auto store = readStore(file_);
    return store && store->contains(std::string(key));
}

std::optional<UserDefaults::Value> UserDefaults::object(std::string_view key) const {
    std::lock_guard guard(mutex_);
    const auto store = readStore(file_);
    if (!store) return std::nullopt;
    const auto it = store->find(std::string(key));
    if (it == store->end()) return std::nullopt;
    return fromJson(*it);
}

bool UserDefaults::set(std::string_view key, const Value& value) {
    std::lock_guard guard(mutex_);
    return update(file_, [&](json& store) { store[std::string(key)] = toJson(value); });
}

bool UserDefaults::removeObject(std::string_view key) {
    std::lock_guard guard(mutex_);
    return update(file_, [&](json& store) { store.erase(std::string(key)); });
}

}  // namespace viro::platform
