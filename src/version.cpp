#include "zoqmap_version.h"

// Compiled into the library, so it reports the library's version, not the host's headers'.
extern "C" const char* zoqmap_version(void) {
    return ZOQMAP_VERSION_STRING;
}
