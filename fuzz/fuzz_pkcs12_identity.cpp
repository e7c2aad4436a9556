// Arbitrary PKCS#12 bytes and passwords into the two entry points that open a
// blob without touching the module state: _validateCertificate and _tmsSign.
// Input: one selector byte, the password up to the first zero byte, then the
// blob. Bit 0 of the selector picks the function; bit 1 passes no password
// (NULL) instead of the text, which tries both encodings of "no password".
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <viro/core_crypto.h>

#include "crypto_harness.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

using viro::fuzz::size32;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    viro::fuzz::closeTargetOutput(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    const uint8_t* rest = data + 1;
    const std::size_t restSize = size - 1;

    const auto* zero = static_cast<const uint8_t*>(std::memchr(rest, 0, restSize));
    const std::size_t passwordSize = zero != nullptr ? static_cast<std::size_t>(zero - rest) : 0;
    const std::string password(reinterpret_cast<const char*>(rest), passwordSize);
    const uint8_t* blob = zero != nullptr ? zero + 1 : rest;
    const std::size_t blobSize = zero != nullptr ? restSize - passwordSize - 1 : restSize;
    const char* pw = (selector & 2) != 0 ? nullptr : password.c_str();

    if ((selector & 1) == 0) {
        _validateCertificate(blob, size32(blobSize), pw);
    } else {
        static const char kContent[] = "signed by the fuzzer";
        const MemoryStruct message = _tmsSign(kContent, sizeof kContent - 1, blob, size32(blobSize), pw);
        // Either a message or the empty result, never half of one.
        check((message.memory == nullptr) == (message.size == 0));
        std::free(message.memory);
    }
    // Neither entry point may touch the module's identity.
    check(key == nullptr && cert == nullptr && recips == nullptr);
    return 0;
}
