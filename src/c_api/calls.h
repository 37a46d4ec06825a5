// How every call of the C interface runs: its body inside one try, every exception turned into
// an error number and the calling thread's snapshot, nothing let out.
#ifndef ZOQMAP_C_API_CALLS_H
#define ZOQMAP_C_API_CALLS_H

#include <new>

#include "ACE_MemoryMappedFile.h"
#include "c_api/handles.h"
#include "error/sites.h"
#include "zoqmap/zoqmap.h"

namespace zoq::capi {

// A refusal of the C interface itself: raised through the record like any other, at the
// entry's site with the C function's name as its text.
[[noreturn]] void refuse(const Site& entry, const char* function);

// The number and snapshot of the raise the calling thread just caught.
int caught() noexcept;
// The same for an exception that is not the library's token.
int caught_no_memory(const char* function) noexcept;
int caught_other(const char* function) noexcept;

// Runs body() (which returns 0 or raises) and returns 0 or the error's number.
template <class Body> int guarded(const char* function, Body&& body) noexcept {
    try {
        return body();
    } catch (ZOQ_ErrorHandler&) {
        return caught();
    } catch (std::bad_alloc&) {
        return caught_no_memory(function);
    } catch (...) {
        return caught_other(function);
    }
}

// The same for a call on a file object: the handle's object, or a refusal of the handle.
template <class Body> int on_file(const char* function, zoqmap_file* handle, Body&& body) noexcept {
    return guarded(function, [&] {
        ACE_MemoryMappedFile* file = find(handle);
        if (file == nullptr) refuse(site::CBadHandle, function);
        return body(*file);
    });
}

// A pointer the call needs.
inline void need(const void* p, const char* function) {
    if (p == nullptr) refuse(site::CNullPointer, function);
}

} // namespace zoq::capi

#endif
