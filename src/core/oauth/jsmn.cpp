// The JSON tokenizer.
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

#include <viro/jsmn.h>

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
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

constexpr std::array<uint8_t, 256> inPrimitive() {
    std::array<uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = c < 32 || c >= 127 ? kInvalid : kGoesOn;
    for (unsigned char c : {'\t', '\r', '\n', ' ', ',', ']', '}', ':'}) table[c] = kStops;
    table[0] = kTextEnd;
    return table;
}

constexpr auto kInPrimitive = inPrimitive();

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

// Offset of the first quote, backslash or zero byte in [at, end), or `end`.
#if defined(__SSE2__)
// Sixteen bytes at a time. The loads are aligned, so none of them crosses a
// page boundary and each reads only from a page that holds a byte the
// tokenizer was allowed to read anyway; that keeps texts ended by a zero byte
// well before `length` safe. Bytes outside [at, end) that share an aligned
// block are read but ignored, which address checking cannot tell apart from a
// real overrun, hence its exemption here.
__attribute__((no_sanitize("address"))) inline uint32_t stopsInBlock(const unsigned char* block) {
    const __m128i v = *reinterpret_cast<const __m128i*>(block);
    const __m128i quotes = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslashes = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    const __m128i zeros = _mm_cmpeq_epi8(v, _mm_setzero_si128());
    const __m128i hits = _mm_or_si128(_mm_or_si128(quotes, backslashes), zeros);
    return static_cast<uint32_t>(_mm_movemask_epi8(hits));
}

uint32_t findStringStop(const unsigned char* bytes, uint32_t at, uint32_t end) {
    if (at >= end) return end;
    const unsigned char* const start = bytes + at;
    const uint32_t skew = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(start) & 15);
    const unsigned char* block = start - skew;
    uint32_t hits = stopsInBlock(block) & (~0u << skew);  // bytes before `at` do not count
    const unsigned char* const limit = bytes + end;
    while (hits == 0) {
        block += 16;
        if (block >= limit) return end;
        hits = stopsInBlock(block);
    }
    const uint32_t found = static_cast<uint32_t>(block - bytes) + static_cast<uint32_t>(__builtin_ctz(hits));
    return found < end ? found : end;
}
#else
uint32_t findStringStop(const unsigned char* bytes, uint32_t at, uint32_t end) {
    while (at < end && bytes[at] != '"' && bytes[at] != '\\' && bytes[at] != 0) ++at;
    return at;
}
#endif

// Where a string or a primitive ends, or why it cannot be read.
struct Scan {
    int32_t result;  // 0 or a negative result code
    uint32_t end;    // the closing quote, or the delimiter after a primitive
};

[[gnu::always_inline]] inline Scan scanString(const Text& text, uint32_t quote) {
    const unsigned char* const bytes = text.bytes;
    uint32_t at = quote + 1;
    for (;;) {
        at = findStringStop(bytes, at, text.end);
        if (at >= text.end || bytes[at] == 0) break;
        if (bytes[at] == '"') return {0, at};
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

[[gnu::always_inline]] inline Scan scanPrimitive(const Text& text, uint32_t start) {
    const unsigned char* const bytes = text.bytes;
    uint32_t at = start;
    while (at < text.end && kInPrimitive[bytes[at]] == kGoesOn) ++at;
    if (at < text.end && kInPrimitive[bytes[at]] == kInvalid) return {JSMN_INVALID_CHARACTER, 0};
    if (text.beyondOffsets(at)) return {JSMN_INVALID_CHARACTER, 0};
    return {0, at};
}

bool isOpen(const JsonToken& token) { return token.start != -1 && token.end == -1; }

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
    std::array<int32_t, kCachedLevels> slots_;
};

int32_t countTokens(JsonParser& parser, const Text& text) {
    const unsigned char* const bytes = text.bytes;
    uint32_t position = parser.position;
    uint32_t count = parser.nextToken;
    auto finish = [&](int32_t result) {
        parser.position = position;
        return result;
    };
    for (; position < text.end; ++position) {
        switch (bytes[position]) {
            case 0:
                return finish(static_cast<int32_t>(count));
            case '\t':
            case '\r':
            case '\n':
            case ' ':
                while (position + 1 < text.end && isBlank(bytes[position + 1])) ++position;
                break;
            case '{':
            case '[':
                ++count;
                break;
            case '"': {
                const Scan string = scanString(text, position);
                if (string.result < 0) return finish(string.result);
                ++count;
                position = string.end;
                break;
            }
            case ':':
                parser.parentToken = static_cast<int32_t>(parser.nextToken - 1);
                break;
            case '}':
            case ']':
            case ',':
                break;
            default: {
                const Scan primitive = scanPrimitive(text, position);
                if (primitive.result < 0) return finish(primitive.result);
                ++count;
                position = primitive.end - 1;  // the delimiter is examined next
                break;
            }
        }
    }
    if (text.beyondOffsets(position)) return finish(JSMN_INVALID_CHARACTER);
    return finish(static_cast<int32_t>(count));
}

// One call with a token array. The parser's fields are worked on in locals
// and written back on every way out.
int32_t writeTokens(JsonParser& parser, const Text& text, JsonToken* tokens, uint32_t capacity) {
    const unsigned char* const bytes = text.bytes;
    uint32_t position = parser.position;
    uint32_t next = parser.nextToken;
    int32_t parent = parser.parentToken;
    OpenContainers open(tokens, next);

    auto finish = [&](int32_t result) {
        parser.position = position;
        parser.nextToken = next;
        parser.parentToken = parent;
        return result;
    };
    auto finishText = [&] {
        if (text.beyondOffsets(position)) return finish(JSMN_INVALID_CHARACTER);
        if (open.innermost(next) != -1) return finish(JSMN_INCOMPLETE);
        return finish(static_cast<int32_t>(next));
    };
    auto add = [&](JsonTokenType type, uint32_t start, int32_t end) {
        if (next >= capacity) return false;
        tokens[next++] = {type, static_cast<int32_t>(start), end, 0};
        if (parent != -1) ++tokens[parent].size;
        return true;
    };
    auto openContainer = [&](JsonTokenType type) {
        if (!add(type, position, -1)) return false;
        parent = static_cast<int32_t>(next - 1);
        open.push(parent);
        return true;
    };
    auto closeContainer = [&](JsonTokenType type) {
        const int32_t closing = open.innermost(next);
        if (closing == -1 || tokens[closing].type != type) return false;
        tokens[closing].end = static_cast<int32_t>(position + 1);
        open.pop();
        parent = open.innermost(next);
        return true;
    };

    for (; position < text.end; ++position) {
        switch (bytes[position]) {
            case '\t':
            case '\r':
            case '\n':
            case ' ':
                // Indentation comes in runs.
                while (position + 1 < text.end && isBlank(bytes[position + 1])) ++position;
                break;
            case 0:
                return finishText();
            case '{':
                if (!openContainer(JsonTokenTypeObject)) return finish(JSMN_TOO_FEW_TOKENS);
                break;
            case '[':
                if (!openContainer(JsonTokenTypeArray)) return finish(JSMN_TOO_FEW_TOKENS);
                break;
            case '}':
                if (!closeContainer(JsonTokenTypeObject)) return finish(JSMN_INVALID_CHARACTER);
                break;
            case ']':
                if (!closeContainer(JsonTokenTypeArray)) return finish(JSMN_INVALID_CHARACTER);
                break;
            case '"': {
                const Scan string = scanString(text, position);
                if (string.result < 0) return finish(string.result);
                if (!add(JsonTokenTypeString, position + 1, static_cast<int32_t>(string.end)))
                    return finish(JSMN_TOO_FEW_TOKENS);
                position = string.end;
                break;
            }
            case ':':
                parent = static_cast<int32_t>(next - 1);
                break;
            case ',':
                // After a key's value the next token belongs to the key's
                // container again.
                if (parent != -1 && tokens[parent].type != JsonTokenTypeObject &&
                    tokens[parent].type != JsonTokenTypeArray) {
                    if (const int32_t container = open.innermost(next); container != -1) parent = container;
                }
                break;
            default: {
                const Scan primitive = scanPrimitive(text, position);
                if (primitive.result < 0) return finish(primitive.result);
                if (!add(JsonTokenTypePrimitive, position, static_cast<int32_t>(primitive.end)))
                    return finish(JSMN_TOO_FEW_TOKENS);
                position = primitive.end - 1;  // the delimiter is examined next
                break;
            }
        }
    }
    return finishText();
}

}  // namespace

extern "C" {

VIRO_EXPORT void jsmn_init(JsonParser* parser) {
    if (parser == nullptr) return;
    *parser = {0, 0, -1};
}

VIRO_EXPORT int32_t jsmn_parse(JsonParser* parser, const char* text, uint64_t length, JsonToken* tokens,
                               uint32_t tokenCount) {
    if (parser == nullptr) return JSMN_INVALID_CHARACTER;
    const Text input(text, length);
    if (tokens == nullptr) return countTokens(*parser, input);
    if (parser->nextToken > tokenCount) return JSMN_TOO_FEW_TOKENS;
    if (parser->parentToken < -1 ||
        (parser->parentToken >= 0 && static_cast<uint32_t>(parser->parentToken) >= parser->nextToken))
        return JSMN_INVALID_CHARACTER;
    return writeTokens(*parser, input, tokens, tokenCount);
}

}  // extern "C"
