/*
 * Defines the library's version text and number with C linkage.
 */
#include <viro/version.h>

#include "build_config.h"

extern "C" {
const unsigned char VIROVersionString[] = "@(#)PROGRAM:VIRO  PROJECT:VIRO-" VIRO_PROJECT_VERSION "\n";
const double VIROVersionNumber = 1.0;
}
