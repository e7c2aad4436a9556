/* Allocation-free JSON tokenizer. Compiles as C99 and as C++.
 *
 * Splits a JSON text into tokens (object, array, string, primitive), each
 * given by its type, its start and end offsets in the text and its number of
 * direct children, written into an array the caller supplies. It builds no
 * tree and converts no values. It is lenient: every unquoted run of printable
 * characters is a primitive, so true, null, numbers, bare words and unquoted
 * keys are all accepted unchecked.
 *
 * Ownership: nothing is allocated and nothing is kept. The caller owns the
 * parser, the text and the token array; the tokens hold offsets into the text,
 * not copies of it.
 *
 * Thread safety: calls on different parsers may run at once; one parser and
 * its token array belong to one thread at a time.
 *
 * Limits: offsets are signed 32-bit values, so only the first 2^31 - 1 bytes
 * of a text can be tokenized. A text that goes on beyond that (a byte other
 * than zero at offset 2^31 - 1, within `length`) gets JSMN_INVALID_CHARACTER. */
#ifndef VIRO_JSMN_H
#define VIRO_JSMN_H

#include <stdint.h>

#include <viro/export.h>

VIRO_EXTERN_C_BEGIN

/* The kind of a token, stored as a signed 32-bit integer. */
typedef int32_t JsonTokenType;
enum {
    JsonTokenTypeUndefined = 0, /* never written by the tokenizer */
    JsonTokenTypeObject = 1,    /* a brace-delimited object */
    JsonTokenTypeArray = 2,     /* a bracket-delimited array */
    JsonTokenTypeString = 3,    /* a quoted string; the offsets exclude the quotes */
    JsonTokenTypePrimitive = 4  /* any other run: number, true, false, null, bare word */
};

/* One token. Offsets count bytes from the start of the text. */
typedef struct JsonToken {
    JsonTokenType type;
    /* First character: for a string the one after the opening quote, for an
     * object or array the bracket itself; -1 while unset. */
    int32_t start;
    /* One past the last character: for a string the offset of the closing
     * quote, for an object or array one past the closing bracket; -1 while
     * unset or while the container is still open. */
    int32_t end;
    /* Direct children: keys of an object, elements of an array, values
     * attached to a key (1 after a colon and a value), otherwise 0. */
    int32_t size;
} JsonToken;

/* Tokenizer state carried between calls of jsmn_parse. */
typedef struct JsonParser {
    uint32_t position;   /* offset of the character being examined */
    uint32_t nextToken;  /* index of the next free token (= tokens written) */
    int32_t parentToken; /* token the next token is attached to, -1 for none */
} JsonParser;

/* Negative results of jsmn_parse. */
enum {
    JSMN_TOO_FEW_TOKENS = -1,    /* the token array is too small */
    JSMN_INVALID_CHARACTER = -2, /* an invalid character */
    JSMN_INCOMPLETE = -3         /* the text ends inside a token or with a container open */
};

/* Prepares `parser` for a new text: position 0, no tokens, no parent.
 * A NULL parser is ignored. */
VIRO_EXPORT void jsmn_init(JsonParser *parser);

/* Tokenizes `length` bytes of `text`; a zero byte before `length` ends the
 * text as well. With `tokens` NULL nothing is written and the result is the
 * number of tokens the text needs (nextToken stays as it is). Otherwise up to
 * `tokenCount` tokens are written to `tokens`.
 *
 * Returns the number of tokens, or:
 *   JSMN_TOO_FEW_TOKENS: the array is full. Call again with the same parser
 *     and a larger array holding the tokens written so far. Also returned
 *     when the parser has written more tokens than `tokenCount` holds.
 *   JSMN_INVALID_CHARACTER: a closing bracket that matches no open container,
 *     a bad escape in a string, a control or non-ASCII byte in a primitive.
 *     Also returned for a NULL parser and, with `tokens`, for a parser whose
 *     parentToken does not refer to a token already written.
 *   JSMN_INCOMPLETE: the text ends inside a token or (with `tokens`) with a
 *     container still open. Call again with the same parser and array on the
 *     same text made longer: a cut-off string is read again from its quote;
 *     open containers stay open.
 * On JSMN_TOO_FEW_TOKENS and JSMN_INVALID_CHARACTER from a string or a
 * primitive, parser->position is the offset where that token starts.
 *
 * A NULL `text` reads as empty. */
VIRO_EXPORT int32_t jsmn_parse(JsonParser *parser, const char *text, uint64_t length, JsonToken *tokens,
                               uint32_t tokenCount);

VIRO_EXTERN_C_END

#endif
