// Arbitrary bytes through the JSON tokenizer and the backward-scan reference:
// every call sequence a caller can make (counting, one array, a growing
// array, a growing text) must give identical results, parser fields and
// tokens, from jsmn_parse and from each build of the tokenizer. The first two
// bytes choose the array capacity and the text step.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/oauth/jsmn_comparison.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string difference = viro::test::compareOnFuzzInput(data, size);
    if (!difference.empty()) {
        std::fprintf(stderr, "tokenizers differ: %s\n", difference.c_str());
        std::abort();
    }
    return 0;
}
