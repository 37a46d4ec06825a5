// The file objects of the process that have a file open, for the fork handlers: a forked
// child gets an open of each file (and a shared lock) of its own, so that the parent's Close
// can't cut the file under the child's windows, nor the child's under the parent's.
#ifndef ZOQMAP_FILE_OPEN_FILES_H
#define ZOQMAP_FILE_OPEN_FILES_H

#include <memory>

#include "platform/platform.h"

namespace zoq::open_files {

struct Entry;
struct EntryDeleter {
    void operator()(Entry* e) const noexcept;
};
using Reserved = std::unique_ptr<Entry, EntryDeleter>;

// Room for one entry, taken before the file is opened, so that entering it can't fail once the
// file is open. Throws std::bad_alloc.
Reserved reserve();

// Enters the object that has h open. *locked says whether it holds its shared lock; a forked
// child whose own open and lock can't be had reads false there (the object shares its parent's
// open and lock, which the parent's Close may cut).
void enter(Reserved entry, const void* object, platform::Handle h, bool* locked) noexcept;

// Takes the object off the list, before its descriptor is closed or handed over: a descriptor
// number left on it could name another file by the next fork. Returns whether the lock on the
// descriptor's open is this process's own to release: in the process that opened it, and in a
// forked child that got an open of its own. For an object not on the list, `opener`.
bool leave(const void* object, bool opener) noexcept;

} // namespace zoq::open_files

#endif
