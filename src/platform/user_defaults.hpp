// The app's small persistent settings store: named values kept in one JSON
// file of the user's configuration directory. Every change replaces the file
// atomically, so a crash or a full disk leaves the previous contents intact,
// and every read sees what other instances and processes have written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace viro::platform {

class UserDefaults {
public:
    using Value = std::variant<bool, std::int64_t, double, std::string>;

    // The app's store: $XDG_CONFIG_HOME/viro/<program name>/user-defaults.json,
    // with ~/.config when XDG_CONFIG_HOME is unset or not absolute. The
    // location is decided on first use.
    static UserDefaults& standard();

    // A store kept in `file`; its folder is made (mode 0700) on first write.
    explicit UserDefaults(std::filesystem::path file);
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // True when anything is stored under `key`, including values of a kind
    // this version does not read.
    bool contains(std::string_view key) const;

    // The value stored under `key`, if any.
    std::optional<Value> object(std::string_view key) const;

    // Stores `value` under `key`. False when it could not be written (the
    // folder is not writable, a text is not UTF-8); the store is unchanged.
    // A file that cannot be read as a store is first renamed to
    // "<file>.unreadable", never overwritten.
    bool set(std::string_view key, const Value& value);

    // Removes `key`; true when the store no longer holds it.
    bool removeObject(std::string_view key);

    const std::filesystem::path& file() const { return file_; }

private:
    mutable std::mutex mutex_;
    std::filesystem::path file_;
};

}  // namespace viro::platform
