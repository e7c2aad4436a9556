// The framework's utility class: PIN rules with their German messages, zero
// padding, query splitting, time stamps, the OS version test, the
// user-defaults presence test and opening URLs on the desktop. Internal to the
// library; every operation is class-level.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "framework/helper/pin_strength.hpp"

namespace viro {

namespace platform {
class UserDefaults;
}

// The outcome of a PIN rule: whether the PIN may be used, and what to tell
// the user about it.
struct PinCheck {
    bool allowed = false;
    std::optional<std::string> errorMessage;

    bool operator==(const PinCheck&) const = default;
};

class VIROHelper {
public:
    // Kept for callers that set it; no operation reads it.
    std::optional<std::string> userAgent;

    // A PIN for secure use: strong PINs pass whatever their length; other
    // PINs need 8 to 16 characters and pass with a warning.
    static PinCheck validateSecurePin(std::string_view pin);

    // A plain PIN: 6 to 16 characters.
    static PinCheck validatePin(std::string_view pin);

    // Puts "0" characters in front until the text is 17 characters long.
    // Longer texts are returned unchanged.
    static std::string insertMissingZeros(std::string_view text);

    // True unless the running system's version orders before `version`,
    // comparing runs of digits by value ("10.0" is after "9.3").
    static bool SYSTEM_VERSION_GREATER_THAN_OR_EQUAL_TO(std::string_view version);

    // The query of `url` (between the first "?" and the following "#"),
    // split at "&" into key "=" value pairs without any decoding; a later
    // key replaces an earlier one, a piece without "=" maps to "". Absent
    // when the URL has no query.
    static std::optional<std::map<std::string, std::string>> parseUrl(std::string_view url);

    // The current time in UTC as "yyyy-MM-ddTHH:mm:ss".
    static std::string timeStamp();
    static std::string timeStamp(std::chrono::system_clock::time_point at);

    // True when the app's user defaults hold a value under `key`.
    static bool isKeyPresentInUserDefaults(std::string_view key);
    static bool isKeyPresentInUserDefaults(std::string_view key, const platform::UserDefaults& defaults);

    // Hands `url` to the desktop (viro::url_handling::handler()) on the main
    // queue and returns at once; nothing is reported back.
    static void openExternalURL(const std::string& url);
    // The same, telling `opened` whether the handler could open it (on any
    // thread, once).
    static void openExternalURL(const std::string& url, std::function<void(bool opened)> opened);
};

// Numeric ordering of version texts: runs of digits compare by their value,
// everything else character by character. Negative, zero or positive.
int compareVersions(std::string_view left, std::string_view right);

}  // namespace viro
