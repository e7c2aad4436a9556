/* The result record shared by the request core and the crypto functions. */
#ifndef VIRO_MEMORY_STRUCT_H
#define VIRO_MEMORY_STRUCT_H

#include <stdint.h>

#include <viro/export.h>

VIRO_EXTERN_C_BEGIN

/* A byte buffer returned by value.
 *
 * Ownership: `memory` is a fresh allocation owned by the receiver, released
 * with the standard free(). Texts of the request core are followed by a zero
 * byte that `size` does not count; the crypto functions return exactly their
 * output bytes, or memory == NULL and size == 0 on failure. */
typedef struct MemoryStruct {
    char *memory;
    uint64_t size;
} MemoryStruct;

VIRO_EXTERN_C_END

#endif
