// What the crypto harnesses share: the crypto functions write a diagnostic
// for every rejected input, so the harnesses close the target's standard
// output and error (libFuzzer keeps its own), and sizes are cut to int32_t.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

namespace viro::fuzz {

inline int32_t size32(std::size_t size) { return static_cast<int32_t>(size > INT32_MAX ? INT32_MAX : size); }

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
