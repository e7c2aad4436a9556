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

/* For a constant of a VIRO_EXPORT class (a static constexpr member): an
 * unoptimised or instrumented build would emit it, and with the class's
 * visibility export it, so that the library's names depended on how it was
 * compiled. Each user compiles the value in; none needs the library's copy. */
#define VIRO_HIDDEN __attribute__((visibility("hidden")))

/* The exported variables (codeVerifier, the endpoints, the crypto module
 * state) are the library's own storage, which it reaches directly. A program
 * that reads them must do so through the GOT, i.e. from code compiled with
 * -fPIC: a position-dependent or PIE executable would otherwise copy a
 * variable into itself at load time (a copy relocation) and read a copy the
 * library never updates. */

#ifdef __cplusplus
#define VIRO_EXTERN_C_BEGIN extern "C" {
#define VIRO_EXTERN_C_END }
#else
#define VIRO_EXTERN_C_BEGIN
#define VIRO_EXTERN_C_END
#endif

#endif
