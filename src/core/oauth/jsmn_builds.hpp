// The tokenizer is built twice, for the instructions every x86-64 processor
// has and for AVX2; jsmn_parse runs the second where the processor has it.
// Both are reachable here so that tests can hold each against the same
// expectations whatever processor they run on.
#pragma once

#include <viro/jsmn.h>

#include <cstdint>

namespace viro::jsmn_detail {

// Same contract as jsmn_parse.
using Tokenize = int32_t (*)(JsonParser* parser, const char* text, uint64_t length, JsonToken* tokens,
                             uint32_t tokenCount);

Tokenize baselineTokenizer();

// nullptr where it is not built or the processor lacks AVX2.
Tokenize avx2Tokenizer();

}  // namespace viro::jsmn_detail
