// The operating system's primitives that the mapping object and the copy calls are written over,
// in the library's own terms, in one replaceable table made from one list. Each system provides
// one body of real entries (platform/linux/os_calls.cpp, platform/win32/os_calls.cpp); nothing
// that calls through the table names a system call, an error code or a system structure, and
// tests replace entries to make any of them fail on demand, on every system. The traits say
// what the neutral code decides by where the systems differ.
#ifndef ZOQMAP_PLATFORM_OS_CALLS_H
#define ZOQMAP_PLATFORM_OS_CALLS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <ace/Mem_Map.h>

#include "platform/platform.h"

namespace zoq::platform {

// How the data file is opened. Every open is non-blocking where a FIFO could be named (it can't
// hang the open) and not inherited by programs the host starts; a created file gets read and
// write permission for everyone, less the umask.
enum class OpenHow {
    ReadOnly,
    ReadWrite,
    CreateNew,    // created, or refused (Failure::Exists) when the name is taken
    CreateOrOpen, // created, or opened when the name is taken (through a dangling link too)
};

// What the system is told about how a view's pages will be read, where it takes advice (none
// on Windows). None gives no advice at all; Normal takes back advice given before; Sequential
// reads far ahead of the faults in order; Random reads only the pages a fault touches.
enum class Advice : std::uint8_t { None, Normal, Sequential, Random };

// What an allocation over a range did.
enum class Allocation {
    Done,        // every byte of the range has its blocks
    Unsupported, // the file system has no such call; nothing changed
    Full,        // refused for want of space, which only a hole needs
    Failed,      // refused otherwise (the last error says why)
};

// The lock an open of the file holds on the library's lock byte: one at a time, a new one
// replacing the old (None lets go).
enum class LockKind { Shared, Exclusive, None };

// Where the systems differ in what a view is and does.
struct ViewTraits {
    // Views start at multiples of this (the page on Linux, the allocation unit on Windows).
    std::int64_t granularity;
    // Whether a writable view may run past the end of the file (a section can't: it would
    // lengthen the file).
    bool may_pass_end;
    // Whether a view (or a reservation) can be put over a live view's range in one call, so
    // that the range is never free in between.
    bool replaces_in_place;
    // Whether unmapping takes away the whole view that holds an address, whatever the length.
    bool unmaps_whole_view;
    // Whether a later writable map can find a hole the growth skipped (and fill it then): where
    // it can't, growth reserves from the old end, the gap below the region included.
    bool finds_holes;
    // Whether the file's sync (flush_file, waiting) also writes back every page written through
    // the file's views, so that a synchronous flush needs no flush_view of each.
    bool file_sync_covers_views;
    // The codes of the refusals the neutral code makes in the system's place: an offset that
    // is not a multiple of the granularity, a range past the largest offset, a length past
    // the process's file-size limit.
    int misaligned;
    int overflow;
    int too_large;
};

} // namespace zoq::platform

// X(name, result, (parameters)). Failures return -1 (null for a pointer, false for a bool,
// Allocation::Failed) with the last error set.
#define ZOQ_OS_CALLS(X)                                                                            \
    /* ---- Traits */                                                                              \
    X(view_traits, const zoq::platform::ViewTraits&, ())                                           \
    /* ---- File primitives */                                                                     \
    /* Opens the data file into file by the wide name where the system takes wide names and */     \
    /* one was given, else by the narrow one. */                                                   \
    X(open_file, int,                                                                              \
      (ACE_Mem_Map & file, const char* name, const std::wstring* wide,                             \
       zoq::platform::OpenHow how))                                                                \
    X(file_end, bool, (zoq::platform::Handle h, std::int64_t * end))                               \
    X(set_end, int, (zoq::platform::Handle h, std::int64_t length))                                \
    /* One write or read at offset: the bytes moved (0 at the end of the file for a read, no */    \
    /* progress for a write), or -1. An interrupted call is made again. */                         \
    X(write_some, std::int64_t,                                                                    \
      (zoq::platform::Handle h, const void* buffer, std::size_t n, std::int64_t offset))           \
    X(read_some, std::int64_t,                                                                     \
      (zoq::platform::Handle h, void* buffer, std::size_t n, std::int64_t offset))                 \
    /* Blocks for [from, to), the length set to to (growth by allocation). */                      \
    X(allocate, zoq::platform::Allocation,                                                         \
      (zoq::platform::Handle h, std::int64_t from, std::int64_t to))                               \
    /* Blocks for every hole of [from, to) inside the file, no byte changed. */                    \
    X(allocate_within, zoq::platform::Allocation,                                                  \
      (zoq::platform::Handle h, std::int64_t from, std::int64_t to))                               \
    /* The first hole of [at, to): 1 with [*hole, *hole_end), 0 when there is none (or the */      \
    /* file ends before at), -1 when it can't be told. */                                          \
    X(find_hole, int,                                                                              \
      (zoq::platform::Handle h, std::int64_t at, std::int64_t to, std::int64_t * hole,             \
       std::int64_t * hole_end))                                                                   \
    /* Whether [from, to) may hold a hole; whatever can't be told counts as one. */                \
    X(may_hold_hole, bool, (zoq::platform::Handle h, std::int64_t from, std::int64_t to))          \
    /* Whether every byte of [from, to) has a block of its own, as the file system tells it */     \
    /* now; false where that can't be told. */                                                     \
    X(all_blocks, bool, (zoq::platform::Handle h, std::int64_t from, std::int64_t to))             \
    /* ---- View primitives */                                                                     \
    /* Maps [start, start + length) of the file shared, at the hint at (over: in place of */       \
    /* the view there, in one call, where the traits say it can). */                               \
    X(map_view, void*,                                                                             \
      (zoq::platform::Handle h, std::int64_t start, std::size_t length, bool writable, void* at,   \
       bool over))                                                                                 \
    X(unmap_view, int, (void* base, std::size_t length))                                           \
    /* Unmaps a range the library never mapped: refused where it is not what the host may */       \
    /* unmap there (inside a view, not its base, on a system that unmaps whole views). */          \
    X(unmap_foreign, int, (void* addr, std::size_t length))                                        \
    /* Keeps [base, base + length) taken, inaccessible, with no memory behind it: over the */      \
    /* live view there where the traits say it can, else where the view was. */                    \
    X(reserve_range, bool, (void* base, std::size_t length))                                       \
    X(release_range, int, (void* base, std::size_t length))                                        \
    /* Advice only: how the range's pages will be read, and to read the range in ahead. */         \
    X(advise, int, (void* base, std::size_t length, zoq::platform::Advice advice))                 \
    X(prefetch, int, (void* base, std::size_t length))                                             \
    /* Populates the pages of a writable view for writing, so that a full disk fails here; */      \
    /* where the system has no such call, nothing is done. */                                      \
    X(populate_write, int, (void* base, std::size_t length))                                       \
    /* Writes back the pages of a view's range: waits for them, or (async) only starts it. */      \
    X(flush_view, int, (void* base, std::size_t length, bool async))                               \
    /* Writes back the file's data: waits for it, or (async) only starts it where it can. */       \
    X(flush_file, int, (zoq::platform::Handle h, bool async))                                      \
    /* ---- Locks, never waiting: the open's own lock, and the lock of a cut (take: asked */       \
    /* for, else let go), which every open's lock stands in the way of, h's own included. */       \
    X(lock, zoq::platform::Lock, (zoq::platform::Handle h, zoq::platform::LockKind kind))          \
    X(cut_lock, zoq::platform::Lock, (zoq::platform::Handle h, bool take))                         \
    /* ---- The process */                                                                         \
    X(process_id, int, ())

namespace zoq::os {
struct Calls {
#define ZOQ_OS_CALL_ENTRY(name, result, params) result(*name) params;
    ZOQ_OS_CALLS(ZOQ_OS_CALL_ENTRY)
#undef ZOQ_OS_CALL_ENTRY
};
} // namespace zoq::os

// The table in force; zoq_os_restore() puts every entry back to the system's body.
extern zoq::os::Calls zoq_os;
void zoq_os_restore();

#endif
