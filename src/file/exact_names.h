// Names given as the system's own bytes: a file object made through the C interface on a
// system whose file names are bytes opens exactly the bytes the host gave, untouched by the
// locale that converts the wide names of the C++ interface.
#ifndef ZOQMAP_EXACT_NAMES_H
#define ZOQMAP_EXACT_NAMES_H

#include <string>

#include "platform/platform.h"

namespace zoq {

// Gives object `owner` the name `bytes` in place of its wide name's conversion, until
// forget_exact_name; raises bad_alloc as a string copy does.
void set_exact_name(const void* owner, const char* bytes);
void forget_exact_name(const void* owner) noexcept;
// Fills buf with owner's bytes and returns 1 when it has a name of this kind that fits, 0
// when it has one that doesn't (buf then holds a terminated prefix, as narrow leaves it), -1
// when it has none.
int exact_name(const void* owner, platform::Name& buf) noexcept;

} // namespace zoq

#endif
