// The PEM password callback offered to host code.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <viro/core_crypto.h>
#include <viro/settings.hpp>

// Copies the configured PEM password into the caller's buffer, cut to `size` bytes and without a
// terminator, and returns the count; exceptions end here as 0.
extern "C" int pass_cb(char* buffer, int size, int, void*) {
    if (buffer == nullptr || size <= 0) return 0;
    try {
        std::string password = viro::settings::get(viro::Setting::PemPassword);
        const auto length = std::min(password.size(), static_cast<std::size_t>(size));
        std::memcpy(buffer, password.data(), length);
        // Wipes the whole string, including any part that did not fit.
        OPENSSL_cleanse(password.data(), password.size());
        return static_cast<int>(length);
    } catch (...) {
        return 0;
    }
}
