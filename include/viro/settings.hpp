// Run-time settings of libviro.
//
// Every setting starts with the default the library was built with (CMake
// cache variables of the same name). For development, an environment variable
// of that name (settings::name) replaces the default when the library first
// reads its settings. A host app overrides values through settings::set,
// normally once at start-up before the first request; a change applies to
// every request started after it. All functions are thread-safe.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <viro/export.h>

namespace viro {

enum class Setting {
    LoginHost,         // host[:port] of the authorization endpoint
    ApiHost,           // host[:port] of the production token/revocation endpoints
    SandboxApiHost,    // host[:port] of the sandbox token/revocation endpoints
    BrowserLoginHost,  // host[:port] serving the sign-in pages to the in-app browser
    Nonce,             // exactly 29 decimal digits
    CaBundle,          // PEM file of trusted CAs; empty = the system store
    ConnectTimeoutMs,  // connect time-out of every transfer, 1..86400000
    TotalTimeoutMs,    // time-out of a whole transfer, 1..86400000
    PemPassword,       // password pass_cb supplies to PEM reads; empty by default; confidential
    SecureStore,         // secure-store backend: "auto", "secret-service", "file" or "memory"
    KeychainService,     // service of the library's own items: reverse-DNS ending in ".secureCache"
    KeychainAccessGroup, // access group shared with the maker's apps: "group." + reverse-DNS
    FeatureFlagService,  // service of the feature-flag items: reverse-DNS ending in "-group"
    AppDisplayName,      // the host app's name shown at sign-in; empty = the program's name
    FileStoreDir,        // folder of the encrypted file store; empty = $XDG_DATA_HOME/viro/secure-store
    FileStoreKeyFile,    // key file of the encrypted file store; empty = $XDG_CONFIG_HOME/viro/secure-store.key
    ApplicationId,       // the host app's id, reverse-DNS as its .desktop id; empty = the client id.
                         // Stored logins belong to this app. (The hand-back socket is named after the id
                         // given to hand_back::Receiver and forward(); pass the same one.)
    LoginAccessGroup,    // "group." + reverse-DNS: apps setting the same group share one login; empty = not shared
    LoginTimeoutMs,      // how long a started login waits for its answer, 1..86400000; default 10 minutes
};

// Thrown when a value is refused; the message says why. The previous value
// stays in force.
class VIRO_EXPORT SettingError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
    ~SettingError() override;
};

namespace settings {

// Replaces a setting. Hosts must be a DNS name, an IPv4 address or a bracketed
// IPv6 address, optionally followed by ":port", and short enough that every
// endpoint built on them stays within 63 characters. Throws SettingError.
VIRO_EXPORT void set(Setting key, std::string_view value);

// The value in force.
VIRO_EXPORT std::string get(Setting key);

// Returns a setting to its build-time default (or its environment value).
VIRO_EXPORT void reset(Setting key);

// The setting's name, which is also its CMake cache variable and environment
// variable, e.g. "VIRO_LOGIN_HOST".
VIRO_EXPORT std::string_view name(Setting key);

}  // namespace settings
}  // namespace viro
