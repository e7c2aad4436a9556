// What the crypto harnesses share: the crypto functions write a diagnostic
// for every rejected input, so the harnesses close the target's standard
// output and error (libFuzzer keeps its own), sizes are cut to int32_t, and
// inputs are read the same way.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace viro::fuzz {

inline int32_t size32(std::size_t size) { return static_cast<int32_t>(size > INT32_MAX ? INT32_MAX : size); }

// A fuzz input: a selector byte, then the rest. Read as a password and an
// archive, the rest is the password up to its first zero byte (an empty one
// without a zero byte) and the bytes after it.
struct CryptoInput {
    uint8_t selector = 0;
    const uint8_t* rest = nullptr;
    std::size_t restSize = 0;
    std::string password;
    const uint8_t* blob = nullptr;
    std::size_t blobSize = 0;
};

// Inputs must not be empty.
inline CryptoInput splitInput(const uint8_t* data, std::size_t size) {
    CryptoInput in;
    in.selector = data[0];
    in.rest = data + 1;
    in.restSize = size - 1;
    in.blob = in.rest;
    in.blobSize = in.restSize;
    if (const auto* zero = static_cast<const uint8_t*>(std::memchr(in.rest, 0, in.restSize))) {
        in.password.assign(reinterpret_cast<const char*>(in.rest), static_cast<std::size_t>(zero - in.rest));
        in.blob = zero + 1;
        in.blobSize = in.restSize - in.password.size() - 1;
    }
    return in;
}

// Call from LLVMFuzzerInitialize: adds -close_fd_mask=3 to the arguments.
inline void closeTargetOutput(int* argc, char*** argv) {
    static std::string closeOutput = "-close_fd_mask=3";
    static char** extended = [&] {
        auto** args = static_cast<char**>(std::calloc(static_cast<std::size_t>(*argc) + 2, sizeof(char*)));
        for (int i = 0; i < *argc; ++i) args[i] = (*argv)[i];
        args[*argc] = closeOutput.data();
        return args;
    }();
    *argv = extended;
    *argc += 1;
}

}  // namespace viro::fuzz
