// The JSON tokenizer's exported functions. The workings are in
// jsmn_tokenizer.hpp.

#include "core/oauth/jsmn_tokenizer.hpp"

viro::jsmn_detail::Tokenize viro::jsmn_detail::baselineTokenizer() { return tokenizeWith<Sse2Blocks>; }

extern "C" {

// Call this again between a counting pass (null tokens) and a filling one: counting also advances
// the position, so the second pass would start at the text's end.
VIRO_EXPORT void jsmn_init(JsonParser* parser) {
    if (parser == nullptr) return;
    *parser = {0, 0, -1};
}

VIRO_EXPORT int32_t jsmn_parse(JsonParser* parser, const char* text, uint64_t length, JsonToken* tokens,
                               uint32_t tokenCount) {
    // Chosen once, on the first call; static initialisation makes concurrent first calls wait for
    // that choice.
    static const viro::jsmn_detail::Tokenize tokenize = [] {
        const viro::jsmn_detail::Tokenize avx2 = viro::jsmn_detail::avx2Tokenizer();
        return avx2 != nullptr ? avx2 : viro::jsmn_detail::baselineTokenizer();
    }();
    return tokenize(parser, text, length, tokens, tokenCount);
}

}  // extern "C"
