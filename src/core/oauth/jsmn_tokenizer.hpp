// The JSON tokenizer's workings, built once for the instructions every
// x86-64 processor has (jsmn.cpp) and once more for AVX2 (jsmn_avx2.cpp),
// which jsmn_parse picks at run time.
//
// A closing bracket must find the innermost open container, and a comma after
// a key's value must find the container that key belongs to. Looking them up
// by scanning the token array backwards makes a flat array of N objects cost
// O(N^2), so the innermost open containers are cached on the C stack instead.
// The cache is derived from the token array alone (a container is open while
// its start is set and its end is not), which keeps the parser struct as it is
// and lets a call resume what an earlier call left open.
//
// Nesting deeper than the cache holds evicts the outermost cached containers.
// When the cache runs empty, the next open container below is found by
// scanning the token array down from where the cache stops, one container at
// a time and only when it is needed. A scan proves the tokens it passes
// closed, and a closed token never opens again, so the longest such run is
// remembered and later scans jump over it. Without that, a long run of
// closed tokens below containers that keep being evicted and found again
// would be scanned once per cache-full of nesting: quadratic time.
//
// Everything here has internal linkage and uses no library templates: an
// inline function that two translation units share could be taken by the
// linker from the one built for AVX2 and run where AVX2 is missing.
#pragma once

#include <viro/jsmn.h>

#include <cstddef>
#include <cstdint>

#include "core/oauth/jsmn_builds.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VIRO_JSMN_ADDRESS_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VIRO_JSMN_ADDRESS_CHECKS 1
#endif
#endif
#if defined(VIRO_JSMN_ADDRESS_CHECKS)
#include <sanitizer/asan_interface.h>
#endif

namespace {

static_assert(sizeof(JsonToken) == 16 && offsetof(JsonToken, type) == 0 && offsetof(JsonToken, start) == 4 &&
              offsetof(JsonToken, end) == 8 && offsetof(JsonToken, size) == 12);
static_assert(sizeof(JsonParser) == 12 && offsetof(JsonParser, position) == 0 && offsetof(JsonParser, nextToken) == 4 &&
              offsetof(JsonParser, parentToken) == 8);

// Offsets are stored in signed 32-bit fields with -1 meaning "unset".
constexpr uint32_t kLastOffset = INT32_MAX;

// 4 KiB of stack; real documents nest a few dozen levels at most.
constexpr uint32_t kCachedLevels = 1024;
static_assert((kCachedLevels & (kCachedLevels - 1)) == 0, "the cache is a ring indexed by masking");

// How a byte continues a primitive.
enum Continuation : uint8_t { kGoesOn, kStops, kInvalid, kTextEnd };

struct ByteTable {
    uint8_t of[256];
};

constexpr ByteTable inPrimitive() {
    ByteTable table{};
    for (int c = 0; c < 256; ++c) table.of[c] = c < 32 || c >= 127 ? kInvalid : kGoesOn;
    const char stops[] = "\t\r\n ,]}:";
    for (int i = 0; stops[i] != 0; ++i) table.of[static_cast<unsigned char>(stops[i])] = kStops;
    table.of[0] = kTextEnd;
    return table;
}

constexpr auto kInPrimitive = inPrimitive();

// What the tokenizer does on meeting a byte between tokens; the order is
// that of the jump table in tokenize().
enum ByteKind : uint8_t {
    kBlank,
    kZero,
    kOpenObject,
    kOpenArray,
    kCloseObject,
    kCloseArray,
    kQuote,
    kColon,
    kComma,
    kOther,
};

constexpr ByteTable byteKinds() {
    ByteTable table{};
    for (int c = 0; c < 256; ++c) table.of[c] = kOther;
    table.of[static_cast<unsigned char>('\t')] = table.of[static_cast<unsigned char>('\r')] = kBlank;
    table.of[static_cast<unsigned char>('\n')] = table.of[static_cast<unsigned char>(' ')] = kBlank;
    table.of[0] = kZero;
    table.of[static_cast<unsigned char>('{')] = kOpenObject;
    table.of[static_cast<unsigned char>('[')] = kOpenArray;
    table.of[static_cast<unsigned char>('}')] = kCloseObject;
    table.of[static_cast<unsigned char>(']')] = kCloseArray;
    table.of[static_cast<unsigned char>('"')] = kQuote;
    table.of[static_cast<unsigned char>(':')] = kColon;
    table.of[static_cast<unsigned char>(',')] = kComma;
    return table;
}

constexpr auto kByteKinds = byteKinds();

constexpr bool isBlank(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

constexpr bool isHexDigit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The bytes being tokenized, cut at the last offset a token can hold.
struct Text {
    const unsigned char* bytes;
    uint64_t length;
    uint32_t end;

    Text(const char* text, uint64_t textLength)
        : bytes(reinterpret_cast<const unsigned char*>(text)),
          length(text == nullptr ? 0 : textLength),
          end(length < kLastOffset ? static_cast<uint32_t>(length) : kLastOffset) {}

    bool ended(uint32_t position) const { return position >= end || bytes[position] == 0; }

    // Called where the loops stop at `end`: the text goes on where offsets no
    // longer fit the token fields.
    bool beyondOffsets(uint32_t position) const {
        return position == kLastOffset && length > kLastOffset && bytes[kLastOffset] != 0;
    }
};

// What ends a run that the tokenizer skips over.
enum class Run {
    kBlanks,     // anything but a blank (a zero byte too)
    kString,     // a quote, a backslash or a zero byte
    kPrimitive,  // anything but a printable byte that continues a primitive
};

template <Run kRun>
[[gnu::always_inline]] inline bool endsRun(unsigned char c) {
    if constexpr (kRun == Run::kBlanks) return !isBlank(c);
    if constexpr (kRun == Run::kString) return c == '"' || c == '\\' || c == 0;
    return kInPrimitive.of[c] != kGoesOn;
}

// Whether a block of bytes at `p`, all before the end the caller gave, may
// be loaded at once. A caller may pass a length beyond its buffer and end the
// text with a zero byte instead; bytes past that zero are not the caller's. A load
// that stays within one page cannot fault, since the page holds the byte at
// `p`, which is the text's. Under address checking the load must not touch
// memory the checker knows is not the caller's either, so such blocks are
// read byte by byte, stopping at the zero as the tokenizer does, while a
// block that would pass the end of a text without a zero byte is still
// loaded, so that the checker catches it.
template <uint32_t kWidth>
[[gnu::always_inline]] inline bool blockLoadable(const unsigned char* p) {
#if defined(VIRO_JSMN_ADDRESS_CHECKS)
    if (const void* poisoned = __asan_region_is_poisoned(const_cast<unsigned char*>(p), kWidth)) {
        // Only a zero byte before it makes that memory none of the text's
        // business; otherwise the load goes ahead and is reported.
        for (const unsigned char* q = p; q < static_cast<const unsigned char*>(poisoned); ++q)
            if (*q == 0) return false;
    }
#endif
    return (reinterpret_cast<uintptr_t>(p) & 4095) <= 4096 - kWidth;
}

#if defined(__SSE2__)
// Sixteen bytes at a time, the instructions every x86-64 processor has.
struct Sse2Blocks {
    static constexpr uint32_t kWidth = 16;

    // Bit i set: byte i of the block at `p` ends the run.
    template <Run kRun>
    [[gnu::always_inline]] static uint32_t runEnds(const unsigned char* p) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
        uint32_t goesOn;
        if constexpr (kRun == Run::kBlanks) {
            goesOn = static_cast<uint32_t>(
                _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(is(' '), is('\n')), _mm_or_si128(is('\r'), is('\t')))));
        } else if constexpr (kRun == Run::kString) {
            return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(is('"'), is('\\')), is('\0'))));
        } else {
            // Printable is 33 to 126: a signed compare puts 128 and above below 33.
            const __m128i printable = _mm_andnot_si128(is(127), _mm_cmpgt_epi8(v, _mm_set1_epi8(32)));
            const __m128i delimiter = _mm_or_si128(_mm_or_si128(is(','), is(':')), _mm_or_si128(is(']'), is('}')));
            goesOn = static_cast<uint32_t>(_mm_movemask_epi8(_mm_andnot_si128(delimiter, printable)));
        }
        return ~goesOn & 0xFFFF;
    }
};
#else
// Byte by byte where there are no vector instructions to rely on.
struct Sse2Blocks {
    static constexpr uint32_t kWidth = 0;
    template <Run>
    static uint32_t runEnds(const unsigned char*) {
        return 0;
    }
};
#endif

// Offset of the first byte in [at, end) that ends the run, or `end`.
template <Run kRun, typename Blocks>
[[gnu::always_inline]] inline uint32_t findRunEnd(const unsigned char* bytes, uint32_t at, uint32_t end) {
    constexpr uint32_t kWidth = Blocks::kWidth;
    if constexpr (kWidth > 16) {
        // Most runs are short: one narrow block first costs less than a wide
        // one when it holds the end, which it mostly does.
        if (end - at >= 16 && blockLoadable<16>(bytes + at)) {
            if (const uint32_t hits = Sse2Blocks::runEnds<kRun>(bytes + at))
                return at + static_cast<uint32_t>(__builtin_ctz(hits));
            at += 16;
        }
    }
    if constexpr (kWidth > 0) {
        while (end - at >= kWidth) {
            if (blockLoadable<kWidth>(bytes + at)) {
                if (const uint32_t hits = Blocks::template runEnds<kRun>(bytes + at))
                    return at + static_cast<uint32_t>(__builtin_ctz(hits));
                at += kWidth;
            } else {
                for (const uint32_t stop = at + kWidth; at < stop; ++at)
                    if (endsRun<kRun>(bytes[at])) return at;
            }
        }
    }
    while (at < end && !endsRun<kRun>(bytes[at])) ++at;
    return at;
}

// Where a string or a primitive ends, or why it cannot be read.
struct Scan {
    int32_t result;  // 0 or a negative result code
    uint32_t end;    // the closing quote, or the delimiter after a primitive
};

template <typename Blocks>
[[gnu::always_inline]] inline Scan scanString(const Text& text, uint32_t quote) {
    const unsigned char* const bytes = text.bytes;
    uint32_t at = quote + 1;
    for (;;) {
        at = findRunEnd<Run::kString, Blocks>(bytes, at, text.end);
        if (at >= text.end) break;
        if (bytes[at] == '"') return {0, at};
        if (bytes[at] == 0) break;
        // A backslash. When the text ends right after it, it is an ordinary
        // byte and the string is cut off.
        if (text.ended(at + 1)) {
            ++at;
            break;
        }
        const unsigned char escaped = bytes[at + 1];
        at += 2;
        switch (escaped) {
            case '"':
            case '/':
            case '\\':
            case 'b':
            case 'f':
            case 'r':
            case 'n':
            case 't':
                break;
            case 'u':
                for (int i = 0; i < 4 && !text.ended(at); ++i, ++at)
                    if (!isHexDigit(bytes[at])) return {JSMN_INVALID_CHARACTER, 0};
                break;
            default:
                return {JSMN_INVALID_CHARACTER, 0};
        }
    }
    return {text.beyondOffsets(at) ? JSMN_INVALID_CHARACTER : JSMN_INCOMPLETE, 0};
}

template <typename Blocks>
[[gnu::always_inline]] inline Scan scanPrimitive(const Text& text, uint32_t start) {
    const unsigned char* const bytes = text.bytes;
    const uint32_t at = findRunEnd<Run::kPrimitive, Blocks>(bytes, start, text.end);
    if (at < text.end && kInPrimitive.of[bytes[at]] == kInvalid) return {JSMN_INVALID_CHARACTER, 0};
    if (text.beyondOffsets(at)) return {JSMN_INVALID_CHARACTER, 0};
    return {0, at};
}

inline bool isOpen(const JsonToken& token) { return token.start != -1 && token.end == -1; }

// The innermost open containers, innermost on top: every open container with
// an index of at least `uncachedBelow_` is cached, none below it is.
class OpenContainers {
public:
    OpenContainers(const JsonToken* tokens, uint32_t tokensWritten) : tokens_(tokens), uncachedBelow_(tokensWritten) {}

    void push(int32_t index) {
        top_ = (top_ + 1) & (kCachedLevels - 1);
        if (count_ == kCachedLevels)
            uncachedBelow_ = static_cast<uint32_t>(slots_[top_]) + 1;
        else
            ++count_;
        slots_[top_] = index;
    }

    // The innermost open container, -1 when there is none. `tokensWritten`
    // is the parser's count of tokens written so far.
    int32_t innermost(uint32_t tokensWritten) {
        if (count_ == 0) {
            if (uncachedBelow_ == 0) return -1;
            findNextBelow(tokensWritten);
            if (count_ == 0) return -1;
        }
        return slots_[top_];
    }

    // Only after innermost() has found one.
    void pop() {
        top_ = (top_ - 1) & (kCachedLevels - 1);
        --count_;
    }

private:
    // With the cache empty, nothing at or above uncachedBelow_ is open:
    // everything from there to the last token written is closed.
    [[gnu::noinline, gnu::cold]] void findNextBelow(uint32_t tokensWritten) {
        uint32_t index = uncachedBelow_;
        while (index > 0) {
            if (index > closedFrom_ && index <= closedTo_) index = closedFrom_;
            if (index == 0) break;
            --index;
            if (isOpen(tokens_[index])) {
                slots_[top_] = static_cast<int32_t>(index);
                count_ = 1;
                uncachedBelow_ = index;
                rememberClosed(index + 1, tokensWritten);
                return;
            }
        }
        uncachedBelow_ = 0;
        rememberClosed(0, tokensWritten);
    }

    // [from, to) has just been proved closed. Joined with the remembered run
    // where they touch (the scan went through it or up to it); otherwise the
    // longer run is kept, since that is what a later scan would lose most on.
    void rememberClosed(uint32_t from, uint32_t to) {
        if (from <= closedTo_ && closedFrom_ <= to) {
            closedFrom_ = from < closedFrom_ ? from : closedFrom_;
            closedTo_ = to > closedTo_ ? to : closedTo_;
        } else if (to - from >= closedTo_ - closedFrom_) {
            closedFrom_ = from;
            closedTo_ = to;
        }
    }

    const JsonToken* tokens_;
    uint32_t uncachedBelow_;
    uint32_t count_ = 0;
    uint32_t top_ = 0;
    // Tokens [closedFrom_, closedTo_) are closed; empty at first.
    uint32_t closedFrom_ = 0;
    uint32_t closedTo_ = 0;
    int32_t slots_[kCachedLevels];
};

// Where a blank run that starts at `at` ends. Most runs are none at all, a
// single space, or a line break and its indentation, so the first two bytes
// are checked on their own before whole blocks are.
template <typename Blocks>
[[gnu::always_inline]] inline uint32_t skipBlanks(const Text& text, uint32_t at) {
    if (at >= text.end || !isBlank(text.bytes[at])) return at;
    if (at + 1 >= text.end || !isBlank(text.bytes[at + 1])) return at + 1;
    return findRunEnd<Run::kBlanks, Blocks>(text.bytes, at + 2, text.end);
}

// One call, counting only (kFill false) or writing tokens. The parser's
// fields are worked on in locals and written back on every way out. Counting
// leaves nextToken alone, so a colon always makes nextToken - 1 the parent.
template <bool kFill, typename Blocks>
int32_t tokenize(JsonParser& parser, const Text& text, JsonToken* tokens, uint32_t capacity) {
    const unsigned char* const bytes = text.bytes;
    const uint32_t end = text.end;
    uint32_t position = parser.position;
    uint32_t next = parser.nextToken;
    int32_t parent = parser.parentToken;
    uint32_t count = next;  // counting only
    OpenContainers open(tokens, next);

    auto finish = [&](int32_t result) {
        parser.position = position;
        parser.nextToken = next;
        parser.parentToken = parent;
        return result;
    };
    auto finishText = [&] {
        if (text.beyondOffsets(position)) return finish(JSMN_INVALID_CHARACTER);
        if constexpr (kFill) {
            if (open.innermost(next) != -1) return finish(JSMN_INCOMPLETE);
            return finish(static_cast<int32_t>(next));
        }
        return finish(static_cast<int32_t>(count));
    };
    // Counts without an array; never fails then.
    auto add = [&](JsonTokenType type, uint32_t start, int32_t tokenEnd) {
        if constexpr (kFill) {
            if (next >= capacity) return false;
            tokens[next++] = {type, static_cast<int32_t>(start), tokenEnd, 0};
            if (parent != -1) ++tokens[parent].size;
        } else {
            ++count;
        }
        return true;
    };
    auto openContainer = [&](JsonTokenType type) {
        if (!add(type, position, -1)) return false;
        if constexpr (kFill) {
            parent = static_cast<int32_t>(next - 1);
            open.push(parent);
        }
        return true;
    };
    auto closeContainer = [&](JsonTokenType type) {
        if constexpr (kFill) {
            const int32_t closing = open.innermost(next);
            if (closing == -1 || tokens[closing].type != type) return false;
            tokens[closing].end = static_cast<int32_t>(position + 1);
            open.pop();
            parent = open.innermost(next);
        }
        return true;
    };

    // `position` is always the next byte to examine. Delimiters that open
    // something or separate take the blanks after them at once. Each kind of
    // byte jumps to the next one's code from its own place, so that the
    // processor predicts each jump from what came before it: after a key
    // comes a colon, after a colon a value, and so on.
    static const void* const kCode[] = {&&blank,      &&textEnd, &&openObject, &&openArray, &&closeObject,
                                        &&closeArray, &&quote,   &&colon,      &&comma,     &&other};
#define VIRO_JSMN_NEXT()                             \
    do {                                             \
        if (position >= end) goto textEnd;           \
        goto* kCode[kByteKinds.of[bytes[position]]]; \
    } while (false)

    Scan scan;  // of the last string or primitive
    VIRO_JSMN_NEXT();
blank:
    position = skipBlanks<Blocks>(text, position + 1);
    VIRO_JSMN_NEXT();
openObject:
    if (!openContainer(JsonTokenTypeObject)) return finish(JSMN_TOO_FEW_TOKENS);
    position = skipBlanks<Blocks>(text, position + 1);
    VIRO_JSMN_NEXT();
openArray:
    if (!openContainer(JsonTokenTypeArray)) return finish(JSMN_TOO_FEW_TOKENS);
    position = skipBlanks<Blocks>(text, position + 1);
    VIRO_JSMN_NEXT();
closeObject:
    if (!closeContainer(JsonTokenTypeObject)) return finish(JSMN_INVALID_CHARACTER);
    ++position;
    VIRO_JSMN_NEXT();
closeArray:
    if (!closeContainer(JsonTokenTypeArray)) return finish(JSMN_INVALID_CHARACTER);
    ++position;
    VIRO_JSMN_NEXT();
quote:
    scan = scanString<Blocks>(text, position);
    if (scan.result < 0) return finish(scan.result);
    if (!add(JsonTokenTypeString, position + 1, static_cast<int32_t>(scan.end))) return finish(JSMN_TOO_FEW_TOKENS);
    position = scan.end + 1;
    // A key's colon nearly always follows its closing quote at once: a plain
    // compare is cheaper than the table and the jump.
    if (position < end && bytes[position] == ':') goto colon;
    VIRO_JSMN_NEXT();
colon:
    parent = static_cast<int32_t>(next - 1);
    position = skipBlanks<Blocks>(text, position + 1);
    VIRO_JSMN_NEXT();
comma:
    // After a key's value the next token belongs to the key's container again.
    if constexpr (kFill) {
        if (parent != -1 && tokens[parent].type != JsonTokenTypeObject && tokens[parent].type != JsonTokenTypeArray) {
            if (const int32_t container = open.innermost(next); container != -1) parent = container;
        }
    }
    position = skipBlanks<Blocks>(text, position + 1);
    // In an object the next key's quote follows.
    if (position < end && bytes[position] == '"') goto quote;
    VIRO_JSMN_NEXT();
other:
    scan = scanPrimitive<Blocks>(text, position);
    if (scan.result < 0) return finish(scan.result);
    if (!add(JsonTokenTypePrimitive, position, static_cast<int32_t>(scan.end))) return finish(JSMN_TOO_FEW_TOKENS);
    position = scan.end;  // the delimiter is examined next
    VIRO_JSMN_NEXT();
textEnd:
#undef VIRO_JSMN_NEXT
    return finishText();
}

// jsmn_parse in full.
template <typename Blocks>
int32_t tokenizeWith(JsonParser* parser, const char* text, uint64_t length, JsonToken* tokens, uint32_t tokenCount) {
    if (parser == nullptr) return JSMN_INVALID_CHARACTER;
    const Text input(text, length);
    if (tokens == nullptr) return tokenize<false, Blocks>(*parser, input, nullptr, 0);
    if (parser->nextToken > tokenCount) return JSMN_TOO_FEW_TOKENS;
    if (parser->parentToken < -1 ||
        (parser->parentToken >= 0 && static_cast<uint32_t>(parser->parentToken) >= parser->nextToken))
        return JSMN_INVALID_CHARACTER;
    return tokenize<true, Blocks>(*parser, input, tokens, tokenCount);
}

}  // namespace
