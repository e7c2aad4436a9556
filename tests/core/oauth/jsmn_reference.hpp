/*
 * Walks JSON text once and writes a flat array of tokens, or only counts them when no array is
 * given. referenceJsmnParse handles brackets, colons and commas itself and hands the rest to
 * parseString and parsePrimitive, which take slots through allocateToken. All state between calls
 * sits in JsonParser: the read position, the next free slot and the token that receives the next
 * child. Helpers leave position on the last byte of their token because the main loop then steps
 * past it. On failure position returns to the token's first byte, so a caller can continue with
 * more text or more slots.
 */
#pragma once

// The tokenizer written the plain way: every closing bracket and every comma
// after a value finds its container by scanning the token array backwards.
// Quadratic on long flat arrays, but short enough to check by reading; the
// tests and the fuzz harness hold the library's linear version against it.

#include <cstdint>

#include <viro/jsmn.h>

namespace viro::test {

namespace reference_detail {

// Token offsets are int32_t, so no offset past 2147483647 can be stored.
constexpr uint32_t kLastOffset = INT32_MAX;

struct Input {
    const char* text;
    uint64_t length;
    // The smaller of length and kLastOffset; scanning stops here even when the text is longer.
    uint32_t end;

    // The cast makes bytes compare as 0 to 255 on platforms where char is signed.
    unsigned char at(uint32_t position) const { return static_cast<unsigned char>(text[position]); }
    // The bound is tested first, so an empty or null text is never read.
    bool ended(uint32_t position) const { return position >= end || at(position) == 0; }
    // The text goes on where offsets no longer fit the token fields.
    bool beyondOffsets(uint32_t position) const {
        // A zero byte exactly at kLastOffset still ends the text in time. The position test comes
        // first, so that byte is read only once scanning has reached it.
        return position == kLastOffset && length > kLastOffset && at(kLastOffset) != 0;
    }
};

// When the array is full this returns null and leaves the parser unchanged, which lets the same
// token be tried again later. The caller still has to set the type.
inline JsonToken* allocateToken(JsonParser* parser, JsonToken* tokens, uint32_t tokenCount) {
    if (parser->nextToken >= tokenCount) return nullptr;
    JsonToken* token = &tokens[parser->nextToken++];
    token->start = token->end = -1;
    token->size = 0;
    return token;
}

inline void fillToken(JsonToken* token, JsonTokenType type, int32_t start, int32_t end) {
    token->type = type;
    token->start = start;
    token->end = end;
    token->size = 0;
}

// Strings and primitives get both offsets together, so among written tokens this matches just the
// containers still waiting for their closing bracket.
inline bool isOpen(const JsonToken& token) { return token.start != -1 && token.end == -1; }

inline bool isHexDigit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Offsets exclude the quotes: "ab" with its opening quote at 4 becomes 5 to 7. Escapes are checked
// but not decoded.
inline int32_t parseString(JsonParser* parser, const Input& in, JsonToken* tokens, uint32_t tokenCount) {
    const uint32_t start = parser->position;
    for (parser->position++; !in.ended(parser->position); parser->position++) {
        const unsigned char c = in.at(parser->position);
        if (c == '"') {
            if (tokens == nullptr) return 0;
            JsonToken* token = allocateToken(parser, tokens, tokenCount);
            if (token == nullptr) {
                parser->position = start;
                return JSMN_TOO_FEW_TOKENS;
            }
            fillToken(token, JsonTokenTypeString, static_cast<int32_t>(start + 1),
                      static_cast<int32_t>(parser->position));
            return 0;
        }
        // A backslash as the last byte is passed over here; the loop then ends and the string
        // counts as incomplete, not invalid.
        if (c == '\\' && !in.ended(parser->position + 1)) {
            parser->position++;
            switch (in.at(parser->position)) {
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
                    parser->position++;
                    // Running out of text among the four digits leaves the loop without an error,
                    // so a cut-off escape also ends as incomplete.
                    for (int i = 0; i < 4 && !in.ended(parser->position); i++, parser->position++) {
                        if (!isHexDigit(in.at(parser->position))) {
                            parser->position = start;
                            return JSMN_INVALID_CHARACTER;
                        }
                    }
                    // The outer loop advances once more, so step back onto the last byte consumed.
                    parser->position--;
                    break;
                default:
                    parser->position = start;
                    return JSMN_INVALID_CHARACTER;
            }
        }
    }
    // More text could finish an incomplete string, but not one that runs past the offsets, hence
    // the different code. It must be worked out before position is rewound.
    const bool beyond = in.beyondOffsets(parser->position);
    parser->position = start;
    return beyond ? JSMN_INVALID_CHARACTER : JSMN_INCOMPLETE;
}

inline int32_t parsePrimitive(JsonParser* parser, const Input& in, JsonToken* tokens, uint32_t tokenCount) {
    const uint32_t start = parser->position;
    for (; !in.ended(parser->position); parser->position++) {
        const unsigned char c = in.at(parser->position);
        // Quotes and opening brackets are not in this list, so they become part of the primitive.
        if (c == '\t' || c == '\r' || c == '\n' || c == ' ' || c == ',' || c == ']' || c == '}' || c == ':') break;
        if (c < 32 || c >= 127) {
            parser->position = start;
            return JSMN_INVALID_CHARACTER;
        }
    }
    if (in.beyondOffsets(parser->position)) {
        parser->position = start;
        return JSMN_INVALID_CHARACTER;
    }
    if (tokens == nullptr) {
        // Steps back so that the main loop lands on the delimiter itself; otherwise a closing
        // bracket or comma after the value would be skipped.
        parser->position--;
        return 0;
    }
    JsonToken* token = allocateToken(parser, tokens, tokenCount);
    if (token == nullptr) {
        parser->position = start;
        return JSMN_TOO_FEW_TOKENS;
    }
    fillToken(token, JsonTokenTypePrimitive, static_cast<int32_t>(start), static_cast<int32_t>(parser->position));
    parser->position--;
    return 0;
}

}  // namespace reference_detail

// Same contract as jsmn_parse.
inline int32_t referenceJsmnParse(JsonParser* parser, const char* text, uint64_t length, JsonToken* tokens,
                                  uint32_t tokenCount) {
    using namespace reference_detail;
    if (parser == nullptr) return JSMN_INVALID_CHARACTER;
    if (text == nullptr) length = 0;
    if (tokens != nullptr) {
        if (parser->nextToken > tokenCount) return JSMN_TOO_FEW_TOKENS;
        // parentToken is used as an index below, so it must be -1 or name a token already written.
        if (parser->parentToken < -1 ||
            (parser->parentToken >= 0 && static_cast<uint32_t>(parser->parentToken) >= parser->nextToken))
            return JSMN_INVALID_CHARACTER;
    }
    const Input in{text, length, length < kLastOffset ? static_cast<uint32_t>(length) : kLastOffset};
    // Starting from the tokens of earlier calls makes a resumed call return the total.
    uint32_t count = parser->nextToken;

    for (; !in.ended(parser->position); parser->position++) {
        const unsigned char c = in.at(parser->position);
        switch (c) {
            case '{':
            case '[': {
                count++;
                if (tokens == nullptr) break;
                JsonToken* token = allocateToken(parser, tokens, tokenCount);
                // Nothing has been counted against the parent yet and position is still on the
                // bracket, so a retry does not count it twice.
                if (token == nullptr) return JSMN_TOO_FEW_TOKENS;
                if (parser->parentToken != -1) tokens[parser->parentToken].size++;
                token->type = c == '{' ? JsonTokenTypeObject : JsonTokenTypeArray;
                token->start = static_cast<int32_t>(parser->position);
                parser->parentToken = static_cast<int32_t>(parser->nextToken - 1);
                break;
            }
            case '}':
            case ']': {
                // Without tokens there is nothing to match against, so closing brackets are
                // accepted unchecked.
                if (tokens == nullptr) break;
                const JsonTokenType type = c == '}' ? JsonTokenTypeObject : JsonTokenTypeArray;
                int64_t i = static_cast<int64_t>(parser->nextToken) - 1;
                while (i >= 0 && !isOpen(tokens[i])) i--;
                if (i < 0 || tokens[i].type != type) return JSMN_INVALID_CHARACTER;
                // The end offset lies one past the bracket: [] at 0 spans 0 to 2. Setting it also
                // closes the token, so the next scan moves on to the enclosing container.
                tokens[i].end = static_cast<int32_t>(parser->position + 1);
                parser->parentToken = -1;
                while (i >= 0 && !isOpen(tokens[i])) i--;
                if (i >= 0) parser->parentToken = static_cast<int32_t>(i);
                break;
            }
            case '"': {
                const int32_t r = parseString(parser, in, tokens, tokenCount);
                if (r < 0) return r;
                count++;
                if (tokens != nullptr && parser->parentToken != -1) tokens[parser->parentToken].size++;
                break;
            }
            case '\t':
            case '\r':
            case '\n':
            case ' ':
                break;
            case ':':
                // The last token written becomes the parent, so a value adds to its key's size and
                // not to the object's.
                parser->parentToken = static_cast<int32_t>(parser->nextToken - 1);
                break;
            case ',':
                // In {"a":1,"b":2} the colon made "a" the parent; this comma gives the role back
                // to the object, whose size ends at 2. With no open container the parent stays as
                // it is.
                if (tokens != nullptr && parser->parentToken != -1 &&
                    tokens[parser->parentToken].type != JsonTokenTypeArray &&
                    tokens[parser->parentToken].type != JsonTokenTypeObject) {
                    for (int64_t i = static_cast<int64_t>(parser->nextToken) - 1; i >= 0; i--) {
                        if ((tokens[i].type == JsonTokenTypeArray || tokens[i].type == JsonTokenTypeObject) &&
                            isOpen(tokens[i])) {
                            parser->parentToken = static_cast<int32_t>(i);
                            break;
                        }
                    }
                }
                break;
            default: {
                const int32_t r = parsePrimitive(parser, in, tokens, tokenCount);
                if (r < 0) return r;
                count++;
                if (tokens != nullptr && parser->parentToken != -1) tokens[parser->parentToken].size++;
                break;
            }
        }
    }
    // Tested before the search for open containers, since asking for more text could not help
    // here.
    if (in.beyondOffsets(parser->position)) return JSMN_INVALID_CHARACTER;
    if (tokens != nullptr) {
        for (int64_t i = static_cast<int64_t>(parser->nextToken) - 1; i >= 0; i--)
            if (isOpen(tokens[i])) return JSMN_INCOMPLETE;
    }
    return static_cast<int32_t>(count);
}

}  // namespace viro::test
