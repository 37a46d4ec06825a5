// The library's version, as the library itself reports it.
#include "zoqmap_version.h"

// Compiled into the library, so it reports its own version, not the host's headers'.
extern "C" const char* zoqmap_version(void) {
    return ZOQMAP_VERSION_STRING;
}
