/* Symbol visibility for libviro.
 *
 * The library is built with hidden visibility; only declarations marked
 * VIRO_EXPORT form its ABI. Compiles as C99 and as C++. */
#ifndef VIRO_EXPORT_H
#define VIRO_EXPORT_H

#if defined(VIRO_STATIC_DEFINE)
#define VIRO_EXPORT
#else
#define VIRO_EXPORT __attribute__((visibility("default")))
#endif

/* Marks the library's exported variables. The library reaches its own copy
 * directly, so a program that copies a variable into itself at load time (a
 * copy relocation) would read a copy the library never updates; where the
 * compiler can, this makes programs reach the variables through the GOT
 * instead. Programs built by other compilers read them from code compiled
 * with -fPIC. */
#if defined(__has_attribute)
#if __has_attribute(nodirect_extern_access) && !defined(VIRO_STATIC_DEFINE) && !defined(VIRO_BUILDING_LIBRARY)
#define VIRO_DATA __attribute__((nodirect_extern_access))
#endif
#endif
#ifndef VIRO_DATA
#define VIRO_DATA
#endif

#ifdef __cplusplus
#define VIRO_EXTERN_C_BEGIN extern "C" {
#define VIRO_EXTERN_C_END }
#else
#define VIRO_EXTERN_C_BEGIN
#define VIRO_EXTERN_C_END
#endif

#endif
