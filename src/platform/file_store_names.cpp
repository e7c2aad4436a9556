/*
 * Turns service, group and account names into file names by percent-encoding, refusing empty or
 * overlong ones.
 */
#include "platform/file_store_names.hpp"

namespace viro::platform {
namespace {

// Leaves room below the usual 255-byte limit for the "@" and a group.
constexpr std::size_t kMaxEncoded = 120;

bool keeps(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
        return true;
    return c == '.' && !first;
}

}  // namespace

std::string encodeFileName(std::string_view name) {
    if (name.empty()) throw SecureStoreError(SecureStoreStatus::InvalidArgument, "An empty name cannot be stored");
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (keeps(c, i == 0)) {
            out += c;
        } else {
            // Unsigned, because a negative char would index outside the digits; byte 0xC3 becomes
            // "%C3".
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
        // Measures encoded length: 40 slashes give 120 characters and pass, 41 give 123 and throw.
        if (out.size() > kMaxEncoded)
            throw SecureStoreError(SecureStoreStatus::InvalidArgument, "The name is too long for the file store");
    }
    return out;
}

std::string serviceFolderName(const ItemName& name) { return encodeFileName(name.service); }

// An "@" inside a name becomes "%40", so the separator stays unambiguous. An empty group throws
// instead of counting as none.
std::string itemFileName(const ItemName& name) {
    std::string file = name.accessGroup ? encodeFileName(*name.accessGroup) : std::string();
    return file + "@" + encodeFileName(name.account);
}

}  // namespace viro::platform
