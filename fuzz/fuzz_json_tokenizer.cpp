// Arbitrary bytes through the JSON tokenizer and the backward-scan reference:
// every call sequence a caller can make (counting, one array, a growing
// array, a growing text) must give identical results, parser fields and
// tokens. The first two bytes choose the array capacity and the text step.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/oauth/jsmn_comparison.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t capacity = data[0] % 64;
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    // The reference is quadratic; a bounded number of calls keeps each run short.
    const std::size_t step = std::max<std::size_t>(1 + data[1] % 16, text.size() / 64);
    for (const auto& calls : viro::test::tokenizerCallSequences(text.size(), capacity, step)) {
        const std::string difference = viro::test::compareTokenizers(text, calls);
        if (!difference.empty()) {
            std::fprintf(stderr, "tokenizers differ: %s\n", difference.c_str());
            std::abort();
        }
    }
    return 0;
}
