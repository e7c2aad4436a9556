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

#ifdef __cplusplus
#define VIRO_EXTERN_C_BEGIN extern "C" {
#define VIRO_EXTERN_C_END }
#else
#define VIRO_EXTERN_C_BEGIN
#define VIRO_EXTERN_C_END
#endif

#endif
