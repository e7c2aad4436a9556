// Process-wide settings: build-time defaults, development overrides from the
// environment, and host-app overrides through viro::settings.
#include <viro/settings.hpp>

#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "build_config.h"
#include "core/log_output.hpp"

namespace viro {

SettingError::~SettingError() = default;

namespace {

using Validator = std::optional<std::string> (*)(std::string_view name, std::string_view value);

// Every endpoint lives in a 64-byte block: "https://", the host, the path and
// a terminating zero. The longest path decides how long a host may be.
constexpr std::size_t kEndpointLimit = 63;
constexpr std::string_view kScheme = "https://";

// Refuses empty input, so the callers need no check of their own before they parse the digits.
bool isDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// At most five digits reach from_chars, so the value cannot overflow: 99999 still parses and then
// fails the range check. Leading zeros pass, as in "00080". An empty port, as left by "host:", is
// refused by isDigits.
std::optional<std::string> checkPort(std::string_view name, std::string_view port) {
    unsigned value = 0;
    if (port.size() > 5 || !isDigits(port) ||
        std::from_chars(port.data(), port.data() + port.size(), value).ec != std::errc{} ||
        value == 0 || value > 65535)
        return std::string(name) + ": the port must be a number from 1 to 65535";
    return std::nullopt;
}

// Accepts a host name or a bracketed IPv6 address, each with an optional port. It checks the form
// only: nothing is resolved, and the groups of an IPv6 address are not counted. Returns an error
// text, or nullopt when the value is acceptable.
std::optional<std::string> checkHostSyntax(std::string_view name, std::string_view value) {
    if (value.empty()) return std::string(name) + ": the host must not be empty";
    std::string_view host = value;
    std::optional<std::string_view> port;
    // The bracket decides the branch, because the colons inside an IPv6 address would otherwise be
    // taken for the start of a port. "[::1]:8443" gives the address "::1" and the port "8443".
    if (host.front() == '[') {
        auto close = host.find(']');
        // A closing bracket at position 1 means "[]", an address without content.
        if (close == std::string_view::npos || close == 1)
            return std::string(name) + ": an IPv6 address must be written as [address]";
        for (char c : host.substr(1, close - 1))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
                return std::string(name) + ": the IPv6 address holds a character that does not belong there";
        auto rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::string(name) + ": only \":port\" may follow an IPv6 address";
            port = rest.substr(1);
        }
    } else {
        // Splits at the first colon. An IPv6 address without brackets therefore fails: "fe80::1"
        // becomes the host "fe80" with the port ":1", which is not a number.
        auto colon = host.find(':');
        if (colon != std::string_view::npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
        }
        // Tested after the split, so that ":443", which is not empty as a whole, is still refused
        // for its missing host. It also protects the calls to front().
        if (host.empty() || host.front() == '.' || host.front() == '-')
            return std::string(name) + ": the host name must start with a letter or digit";
        for (char c : host)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
                return std::string(name) + ": a host name holds only letters, digits, \"-\" and \".\"";
    }
    // The port is an optional rather than an empty view, so that "host:" (a port given but empty)
    // is told apart from "host" (no port).
    if (port) return checkPort(name, *port);
    return std::nullopt;
}

// LongestPath is the length of the longest path appended to this host. With 24, the scheme's 8
// characters leave 63 - 8 - 24 = 31 for the host; with 7 they leave 48. A port counts towards that
// length, since it is part of the value.
template <std::size_t LongestPath>
std::optional<std::string> checkEndpointHost(std::string_view name, std::string_view value) {
    if (auto error = checkHostSyntax(name, value)) return error;
    const std::size_t length = kScheme.size() + value.size() + LongestPath;
    if (length > kEndpointLimit)
        return std::string(name) + ": an endpoint on this host would be " + std::to_string(length) +
               " characters long; at most " + std::to_string(kEndpointLimit) + " fit";
    return std::nullopt;
}

// Not bound to the 64-byte endpoint block, so only the general limit of 255 characters applies,
// port included.
std::optional<std::string> checkBrowserHost(std::string_view name, std::string_view value) {
    if (value.size() > 255) return std::string(name) + ": the host is longer than 255 characters";
    return checkHostSyntax(name, value);
}

// The nonce stays text: 29 digits would not fit a 64-bit integer, and leading zeros are kept.
std::optional<std::string> checkNonce(std::string_view name, std::string_view value) {
    if (value.size() != 29 || !isDigits(value))
        return std::string(name) + ": the nonce must be exactly 29 decimal digits";
    return std::nullopt;
}

// An empty path passes, and whether the file or directory exists is not checked here.
std::optional<std::string> checkPath(std::string_view name, std::string_view value) {
    if (value.find('\0') != std::string_view::npos)
        return std::string(name) + ": the path must not contain a zero byte";
    return std::nullopt;
}

std::optional<std::string> checkMilliseconds(std::string_view name, std::string_view value) {
    long ms = 0;
    // Eight digits are at most 99999999, which fits even a 32-bit long, so the parse cannot
    // overflow before the upper limit of one day is tested. Zero is refused.
    if (value.size() > 8 || !isDigits(value) ||
        std::from_chars(value.data(), value.data() + value.size(), ms).ec != std::errc{} || ms < 1 ||
        ms > 86'400'000)
        return std::string(name) + ": the time-out must be a number of milliseconds from 1 to 86400000";
    return std::nullopt;
}

// A password is handed to C code as a byte count, but hosts may still treat
// it as a C string; a zero byte would silently shorten it there.
std::optional<std::string> checkPassword(std::string_view name, std::string_view value) {
    if (value.find('\0') != std::string_view::npos)
        return std::string(name) + ": the password must not contain a zero byte";
    return std::nullopt;
}

std::optional<std::string> checkBackend(std::string_view name, std::string_view value) {
    for (std::string_view known : {"auto", "secret-service", "file", "memory"})
        if (value == known) return std::nullopt;
    return std::string(name) + ": the backend must be \"auto\", \"secret-service\", \"file\" or \"memory\"";
}

// Labels of letters, digits and "-", at least two of them, as service names
// and application groups are written.
bool isReverseDns(std::string_view value) {
    // The total length is limited here and each label's length in the loop below.
    if (value.empty() || value.size() > 253) return false;
    std::size_t labels = 0;
    while (true) {
        const auto dot = value.find('.');
        // On the last label dot is npos, and substr(0, npos) yields the whole remainder.
        const auto label = value.substr(0, dot);
        // An empty label catches a leading, doubled or trailing dot: "a.b." leaves an empty
        // remainder after the second dot.
        if (label.empty() || label.size() > 63 || label.front() == '-') return false;
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        ++labels;
        // Must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
        // loop would not end.
        if (dot == std::string_view::npos) break;
        value.remove_prefix(dot + 1);
    }
    return labels >= 2;
}

// Without a dot rfind returns npos, and npos + 1 wraps to 0, so the whole value is its own last
// label.
std::string_view lastLabel(std::string_view value) { return value.substr(value.rfind('.') + 1); }

std::optional<std::string> checkKeychainService(std::string_view name, std::string_view value) {
    if (!isReverseDns(value) || lastLabel(value) != "secureCache")
        return std::string(name) + ": the service must be a reverse-DNS name whose last label is \"secureCache\"";
    return std::nullopt;
}

std::optional<std::string> checkAccessGroup(std::string_view name, std::string_view value) {
    constexpr std::string_view prefix = "group.";
    // The two labels that isReverseDns demands are counted after the prefix: "group.com.example"
    // passes, "group.example" does not.
    if (!value.starts_with(prefix) || !isReverseDns(value.substr(prefix.size())))
        return std::string(name) + ": the access group must be \"group.\" followed by a reverse-DNS name";
    return std::nullopt;
}

std::optional<std::string> checkFlagService(std::string_view name, std::string_view value) {
    const auto last = lastLabel(value);
    // "-group" itself has six characters, so the size test asks for at least one more in front of
    // it, as in "app-group".
    if (!isReverseDns(value) || last.size() <= 6 || !last.ends_with("-group"))
        return std::string(name) + ": the service must be a reverse-DNS name whose last label ends in \"-group\"";
    return std::nullopt;
}

// An empty name passes. The cast to unsigned char keeps the bytes of UTF-8 text from 0x80 upwards
// from looking like control characters where char is signed.
std::optional<std::string> checkDisplayName(std::string_view name, std::string_view value) {
    if (value.size() > 255) return std::string(name) + ": the name is longer than 255 bytes";
    for (char c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return std::string(name) + ": the name must not contain control characters";
    return std::nullopt;
}

std::optional<std::string> checkApplicationId(std::string_view name, std::string_view value) {
    if (!value.empty() && !isReverseDns(value))
        return std::string(name) + ": the application id must be empty or a reverse-DNS name";
    return std::nullopt;
}

std::optional<std::string> checkOptionalAccessGroup(std::string_view name, std::string_view value) {
    if (value.empty()) return std::nullopt;
    return checkAccessGroup(name, value);
}

// One row per setting: its key, the name used both for the environment variable and in error
// texts, the default, and the check that new values must pass.
struct Entry {
    Setting key;
    std::string_view name;
    std::string_view builtIn;
    Validator check;
};

// "/openidsandbox/authorize" is the longest path on the login host, "/revoke"
// on the API hosts.
constexpr std::array kEntries{
    Entry{Setting::LoginHost, "VIRO_LOGIN_HOST", VIRO_DEFAULT_LOGIN_HOST, checkEndpointHost<24>},
    Entry{Setting::ApiHost, "VIRO_API_HOST", VIRO_DEFAULT_API_HOST, checkEndpointHost<7>},
    Entry{Setting::SandboxApiHost, "VIRO_SANDBOX_API_HOST", VIRO_DEFAULT_SANDBOX_API_HOST, checkEndpointHost<7>},
    Entry{Setting::BrowserLoginHost, "VIRO_BROWSER_LOGIN_HOST", VIRO_DEFAULT_BROWSER_LOGIN_HOST, checkBrowserHost},
    Entry{Setting::Nonce, "VIRO_NONCE", VIRO_DEFAULT_NONCE, checkNonce},
    Entry{Setting::CaBundle, "VIRO_CA_BUNDLE", VIRO_DEFAULT_CA_BUNDLE, checkPath},
    Entry{Setting::ConnectTimeoutMs, "VIRO_CONNECT_TIMEOUT_MS", VIRO_DEFAULT_CONNECT_TIMEOUT_MS, checkMilliseconds},
    Entry{Setting::TotalTimeoutMs, "VIRO_TOTAL_TIMEOUT_MS", VIRO_DEFAULT_TOTAL_TIMEOUT_MS, checkMilliseconds},
    Entry{Setting::PemPassword, "VIRO_PEM_PASSWORD", VIRO_DEFAULT_PEM_PASSWORD, checkPassword},
    Entry{Setting::SecureStore, "VIRO_SECURE_STORE", VIRO_DEFAULT_SECURE_STORE, checkBackend},
    Entry{Setting::KeychainService, "VIRO_KEYCHAIN_SERVICE", VIRO_DEFAULT_KEYCHAIN_SERVICE, checkKeychainService},
    Entry{Setting::KeychainAccessGroup, "VIRO_KEYCHAIN_ACCESS_GROUP", VIRO_DEFAULT_KEYCHAIN_ACCESS_GROUP,
          checkAccessGroup},
    Entry{Setting::FeatureFlagService, "VIRO_FEATURE_FLAG_SERVICE", VIRO_DEFAULT_FEATURE_FLAG_SERVICE,
          checkFlagService},
    Entry{Setting::AppDisplayName, "VIRO_APP_DISPLAY_NAME", VIRO_DEFAULT_APP_DISPLAY_NAME, checkDisplayName},
    Entry{Setting::FileStoreDir, "VIRO_FILE_STORE_DIR", VIRO_DEFAULT_FILE_STORE_DIR, checkPath},
    Entry{Setting::FileStoreKeyFile, "VIRO_FILE_STORE_KEY_FILE", VIRO_DEFAULT_FILE_STORE_KEY_FILE, checkPath},
    Entry{Setting::ApplicationId, "VIRO_APPLICATION_ID", VIRO_DEFAULT_APPLICATION_ID, checkApplicationId},
    Entry{Setting::LoginAccessGroup, "VIRO_LOGIN_ACCESS_GROUP", VIRO_DEFAULT_LOGIN_ACCESS_GROUP,
          checkOptionalAccessGroup},
    Entry{Setting::LoginTimeoutMs, "VIRO_LOGIN_TIMEOUT_MS", VIRO_DEFAULT_LOGIN_TIMEOUT_MS, checkMilliseconds},
};

// Rows are found by position, so kEntries must keep the order of the Setting enumerators. The key
// comparison turns a misplaced row into an exception instead of giving access to the wrong
// setting.
const Entry& entry(Setting key) {
    const auto index = static_cast<std::size_t>(key);
    if (index >= kEntries.size() || kEntries[index].key != key) throw SettingError("unknown setting");
    return kEntries[index];
}

// The value a setting has before any host override: the environment's if it
// is valid, the build's otherwise. A rejected environment value is reported
// without echoing it, as some settings may be confidential.
std::string initialValue(const Entry& e) {
    // getenv needs a zero-terminated string, which a string_view does not promise.
    const std::string name(e.name);
    if (const char* env = std::getenv(name.c_str())) {
        if (auto error = e.check(e.name, env)) {
            logOutput(LogLevel::warning, "viro: ignoring " + name + " from the environment: " + *error + "\n");
        } else {
            // A variable that is set but empty counts as a value: where the check accepts empty
            // text, it replaces the default.
            return env;
        }
    }
    // The default is returned without running the check on it.
    return std::string(e.builtIn);
}

// Holds the current value of each setting, at the index of its key. The mutex guards the values
// only; looking up rows and checking values use constant data and happen outside it.
class Store {
public:
    static Store& instance() {
        // Never destroyed: background work reads settings while the process
        // exits, and must not find them emptied.
        static auto* const store = new Store;
        return *store;
    }

    // Returns a copy, so the caller's text stays valid when another thread sets the value
    // afterwards.
    std::string get(Setting key) {
        const auto& e = entry(key);
        std::lock_guard lock(mutex_);
        return values_[static_cast<std::size_t>(e.key)];
    }

    void set(Setting key, std::string_view value) {
        const auto& e = entry(key);
        // Checked before anything is written, so a refused value leaves the previous one in place.
        if (auto error = e.check(e.name, value)) throw SettingError(*error);
        std::lock_guard lock(mutex_);
        values_[static_cast<std::size_t>(e.key)] = std::string(value);
    }

    // Drops the host's override. The environment is read again at this point, so the result can
    // differ from the value at start.
    void reset(Setting key) {
        const auto& e = entry(key);
        // Worked out before locking, so that a warning about a bad environment value is not logged
        // while other threads wait for the mutex.
        auto value = initialValue(e);
        std::lock_guard lock(mutex_);
        values_[static_cast<std::size_t>(e.key)] = std::move(value);
    }

private:
    // Needs no lock: instance() builds the store in a function-local static, which the language
    // initialises once even when several threads arrive together.
    Store() {
        for (const auto& e : kEntries) values_[static_cast<std::size_t>(e.key)] = initialValue(e);
    }

    std::mutex mutex_;
    // Sized from the table, so a new row in kEntries gets its slot without a change here.
    std::array<std::string, kEntries.size()> values_;
};

}  // namespace

namespace settings {

// The first set, get or reset creates the store and thereby reads the environment for all
// settings. Throws SettingError for an unknown key or a refused value.
void set(Setting key, std::string_view value) { Store::instance().set(key, value); }

std::string get(Setting key) { return Store::instance().get(key); }

void reset(Setting key) { Store::instance().reset(key); }

// Reads the constant table alone, so it neither creates the store nor takes its lock.
std::string_view name(Setting key) { return entry(key).name; }

}  // namespace settings
}  // namespace viro
