/* Version symbols of libviro. Compiles as C99 and as C++. */
#ifndef VIRO_VERSION_H
#define VIRO_VERSION_H

#include <viro/export.h>

/* The version of these headers, for the preprocessor: compile code that
 * needs a newer library only where it is there,
 *
 *     #if VIRO_VERSION_AT_LEAST(1, 1, 0)
 *     ...
 *     #endif
 *
 * The build refuses to configure when they differ from the project's
 * version, so they always name the library built with them. */
#define VIRO_VERSION_MAJOR 1
#define VIRO_VERSION_MINOR 0
#define VIRO_VERSION_PATCH 0
#define VIRO_VERSION_STRING "1.0.0"
#define VIRO_VERSION_AT_LEAST(major, minor, patch)                                                      \
    (VIRO_VERSION_MAJOR > (major) || (VIRO_VERSION_MAJOR == (major) && VIRO_VERSION_MINOR > (minor)) || \
     (VIRO_VERSION_MAJOR == (major) && VIRO_VERSION_MINOR == (minor) && VIRO_VERSION_PATCH >= (patch)))

VIRO_EXTERN_C_BEGIN

/* "@(#)PROGRAM:" marker line naming the framework and project. */
VIRO_EXPORT extern const unsigned char VIROVersionString[];
/* The framework's version number, 1.0. */
VIRO_EXPORT extern const double VIROVersionNumber;

VIRO_EXTERN_C_END

#endif
