/* Version symbols of libviro. Compiles as C99 and as C++. */
#ifndef VIRO_VERSION_H
#define VIRO_VERSION_H

#include <viro/export.h>

VIRO_EXTERN_C_BEGIN

/* "@(#)PROGRAM:" marker line naming the framework and project. */
VIRO_EXPORT extern const unsigned char VIROVersionString[];
/* The framework's version number, 1.0. */
VIRO_EXPORT extern const double VIROVersionNumber;

VIRO_EXTERN_C_END

#endif
