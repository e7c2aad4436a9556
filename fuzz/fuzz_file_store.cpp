// Stored files of the encrypted file store come from disk, where anything may
// have changed them: item files and key files must open or be refused, never
// crash. The first byte picks which parser gets the rest.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/sealed_item.hpp"

namespace {

using namespace viro;

const platform::FileKey kKey = [] {
    platform::FileKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return key;
}();

const ItemName kName{"test.orvek.viro.secureCache", std::nullopt, "viroToken"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    try {
        if (data[0] & 1) {
            (void)platform::decodeKeyFile(rest);
        } else {
            const Bytes value = platform::openItem(kKey, kName, rest);
            // Only a file sealed for this very item opens; sealing it again
            // must open to the same value.
            const Bytes again = platform::sealItem(kKey, kName, value);
            if (platform::openItem(kKey, kName, again) != value) __builtin_trap();
        }
    } catch (const SecureStoreError&) {
    }
    return 0;
}
