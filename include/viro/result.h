/* Packed 32-bit result words of the service library and their texts.
 * Compiles as C99 and as C++.
 *
 * A word holds three fields, most significant first:
 *   bits 31..24  code     kind of outcome, 0 = success; keys the message table
 *   bits 23..16  library  component that produced the outcome; keys the
 *                         library table
 *   bits 15..0   detail   component-specific number (e.g. a libcurl error)
 *
 * Words this library produces itself:
 *   library 2,  code 0,  detail 0   request performed, no failure recognised
 *   library 33, code 7,  detail e   the transfer failed with libcurl error e
 *   library 68, code 12, detail 12  the server answered 403
 *   library 68, code 13, detail 13  the server answered 401
 *   library 68, code 14, detail 0   the server named a redirection target
 *
 * All functions are pure, take no locks and may be called from any thread. */
#ifndef VIRO_RESULT_H
#define VIRO_RESULT_H

#include <stdint.h>

#include <viro/export.h>

VIRO_EXTERN_C_BEGIN

typedef uint32_t Result;

/* The word made of the low 8 bits of `library`, the low 8 bits of `code` and
 * the low 16 bits of `detail`; higher bits are dropped. */
VIRO_EXPORT Result result_create(int32_t library, int32_t code, int32_t detail);

/* Same as result_create(library, 0, 0). */
VIRO_EXPORT Result result_createSuccess(int32_t library);

/* The whole word, the identifier under which a caller stores or compares it. */
VIRO_EXPORT uint32_t result_getIdentifier(Result result);

/* The name of the component in bits 23..16, or "Unbekannte Bibliothek".
 * A static UTF-8 text owned by the library: never free or modify it. */
VIRO_EXPORT const char *result_getLibraryName(Result result);

/* The German user message for the code in bits 31..24; library and detail
 * play no part. A static UTF-8 text owned by the library: never free or
 * modify it. */
VIRO_EXPORT const char *result_getString(Result result);

/* Logging hook for hosts that trace results; it writes nothing. */
VIRO_EXPORT void result_log(Result result);

VIRO_EXTERN_C_END

#endif
