#pragma once

// Runs the library's tokenizer and the backward-scan reference through the
// same sequence of calls and reports the first place where results, parser
// fields or token arrays differ. Shared by the tests and the fuzz harness.
// The library is run as jsmn_parse and as each of its builds (see
// core/oauth/jsmn_builds.hpp), so that the build this processor would not
// pick is checked as well. Every call gets a copy of its text on the heap in
// a buffer of exactly that length, so that address checking reports any read
// past the end.

#include <viro/jsmn.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/oauth/jsmn_builds.hpp"
#include "core/oauth/jsmn_reference.hpp"

namespace viro::test {

// One call of the sequence: how much of the text is visible and how many
// tokens the array may hold. No array at all when `withTokens` is false.
struct TokenizerCall {
    uint64_t length;
    uint32_t capacity;
    bool withTokens = true;
};

inline std::string describeToken(const JsonToken& t) {
    std::ostringstream out;
    out << "{type " << t.type << ", start " << t.start << ", end " << t.end << ", size " << t.size << "}";
    return out.str();
}

inline std::string describeParser(const JsonParser& p) {
    std::ostringstream out;
    out << "{position " << p.position << ", nextToken " << p.nextToken << ", parentToken " << p.parentToken << "}";
    return out.str();
}

struct TokenizerBuild {
    const char* name;
    jsmn_detail::Tokenize parse;
};

inline std::vector<TokenizerBuild> tokenizerBuilds() {
    std::vector<TokenizerBuild> builds{{"jsmn_parse", jsmn_parse},
                                       {"baseline build", jsmn_detail::baselineTokenizer()}};
    if (const jsmn_detail::Tokenize avx2 = jsmn_detail::avx2Tokenizer()) builds.push_back({"AVX2 build", avx2});
    return builds;
}

// Empty when `build` and the reference agree after every call.
inline std::string compareTokenizer(const TokenizerBuild& build, std::string_view text,
                                    const std::vector<TokenizerCall>& calls) {
    uint32_t arraySize = 0;
    for (const auto& call : calls) arraySize = std::max(arraySize, call.capacity);
    // Untouched entries must stay untouched, so both arrays start out equal
    // and unlike anything the tokenizer writes.
    const JsonToken filler{JsonTokenTypeUndefined, -7, -7, 77};
    std::vector<JsonToken> fast(arraySize + 1, filler), slow(arraySize + 1, filler);
    JsonParser fastParser, slowParser;
    jsmn_init(&fastParser);
    jsmn_init(&slowParser);

    for (std::size_t n = 0; n < calls.size(); ++n) {
        const TokenizerCall& call = calls[n];
        const uint64_t length = std::min<uint64_t>(call.length, text.size());
        const std::unique_ptr<char[]> exact(new char[length]);
        std::copy_n(text.data(), length, exact.get());
        const int32_t fastResult =
            build.parse(&fastParser, exact.get(), length, call.withTokens ? fast.data() : nullptr, call.capacity);
        const int32_t slowResult = referenceJsmnParse(&slowParser, exact.get(), length,
                                                      call.withTokens ? slow.data() : nullptr, call.capacity);
        std::ostringstream where;
        where << build.name << ", call " << n << " (length " << length << ", capacity " << call.capacity
              << (call.withTokens ? "" : ", no array") << "): ";
        if (fastResult != slowResult)
            return where.str() + "result " + std::to_string(fastResult) + ", reference " + std::to_string(slowResult);
        if (std::memcmp(&fastParser, &slowParser, sizeof fastParser) != 0)
            return where.str() + "parser " + describeParser(fastParser) + ", reference " + describeParser(slowParser);
        for (std::size_t i = 0; i < fast.size(); ++i)
            if (std::memcmp(&fast[i], &slow[i], sizeof(JsonToken)) != 0)
                return where.str() + "token " + std::to_string(i) + " " + describeToken(fast[i]) + ", reference " +
                       describeToken(slow[i]);
    }
    return {};
}

// Empty when every build agrees with the reference after every call.
inline std::string compareTokenizers(std::string_view text, const std::vector<TokenizerCall>& calls) {
    static const std::vector<TokenizerBuild> builds = tokenizerBuilds();
    for (const TokenizerBuild& build : builds)
        if (std::string difference = compareTokenizer(build, text, calls); !difference.empty()) return difference;
    return {};
}

// The call sequences a caller can make on one text: counting; one array of
// `capacity`; growing the array after each "too few tokens"; and growing the
// text by `step` bytes after each call, as a reader filling a buffer would.
inline std::vector<std::vector<TokenizerCall>> tokenizerCallSequences(std::size_t textLength, uint32_t capacity,
                                                                      std::size_t step) {
    std::vector<std::vector<TokenizerCall>> sequences;
    sequences.push_back({{textLength, 0, false}});
    sequences.push_back({{textLength, capacity}});

    std::vector<TokenizerCall> growing;
    for (uint32_t c = capacity; c <= 2 * textLength + 2; c = c * 2 + 1) growing.push_back({textLength, c});
    growing.push_back({textLength, static_cast<uint32_t>(2 * textLength + 2)});
    sequences.push_back(growing);

    std::vector<TokenizerCall> feeding;
    const uint32_t enough = static_cast<uint32_t>(textLength + 1);
    for (std::size_t length = 0; length < textLength; length += std::max<std::size_t>(step, 1))
        feeding.push_back({length, enough});
    feeding.push_back({textLength, enough});
    sequences.push_back(feeding);
    return sequences;
}

// One fuzz input: the first two bytes choose the array capacity and the text
// step, the rest is the text. Empty when every build agrees with the
// reference on every call sequence.
inline std::string compareOnFuzzInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return {};
    const uint32_t capacity = data[0] % 64;
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    // The reference is quadratic; a bounded number of calls keeps each run short.
    const std::size_t step = std::max<std::size_t>(1 + data[1] % 16, text.size() / 64);
    for (const auto& calls : tokenizerCallSequences(text.size(), capacity, step))
        if (std::string difference = compareTokenizers(text, calls); !difference.empty()) return difference;
    return {};
}

}  // namespace viro::test
