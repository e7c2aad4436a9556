// Arbitrary PKCS#12 bytes and passwords into the two entry points that open a
// blob without touching the module state: _validateCertificate and _tmsSign.
// Input: one selector byte, the password up to the first zero byte, then the
// blob. Bit 0 of the selector picks the function; bit 1 passes no password
// (NULL) instead of the text, which tries both encodings of "no password".
#include <cstdint>
#include <cstdlib>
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
    const auto in = viro::fuzz::splitInput(data, size);
    const char* pw = (in.selector & 2) != 0 ? nullptr : in.password.c_str();

    if ((in.selector & 1) == 0) {
        _validateCertificate(in.blob, size32(in.blobSize), pw);
    } else {
        static const char kContent[] = "signed by the fuzzer";
        const MemoryStruct message = _tmsSign(kContent, sizeof kContent - 1, in.blob, size32(in.blobSize), pw);
        // Either a message or the empty result, never half of one.
        check((message.memory == nullptr) == (message.size == 0));
        std::free(message.memory);
    }
    // Neither entry point may touch the module's identity.
    check(key == nullptr && cert == nullptr && recips == nullptr);
    return 0;
}
