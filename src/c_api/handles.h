// The C interface's handles: each names a slot of a table the library keeps, and the slot's
// generation at the time it was made. A handle is never a pointer into memory the library
// frees, so a null, destroyed or made-up handle is told apart from a live one without reading
// freed memory.
#ifndef ZOQMAP_C_API_HANDLES_H
#define ZOQMAP_C_API_HANDLES_H

#include "ACE_MemoryMappedFile.h"
#include "zoqmap/zoqmap.h"

namespace zoq::capi {

// A handle for file (which the table then owns); null when the table is full (raises nothing).
zoqmap_file* adopt(ACE_MemoryMappedFile* file) noexcept;
// The object of a live handle, null for any other. Using a handle while another thread
// destroys it is the host's error, as with any object.
ACE_MemoryMappedFile* find(zoqmap_file* handle) noexcept;
// Ends the handle and hands its object back to the caller, who deletes it; null for a handle
// that is not live (a second destroy included).
ACE_MemoryMappedFile* release(zoqmap_file* handle) noexcept;

} // namespace zoq::capi

#endif
