// A SQLite VFS whose main database files are read and written through zoqmap: reads, writes,
// truncation, sync and the file's size through an ACE_MemoryMappedFile, memory-mapped pages
// (PRAGMA mmap_size) through its windows. Everything else (journals, WAL, locks, names, the
// random source and the clock) is SQLite's own unix VFS, which the file stays open in too.
#ifndef ZOQMAP_EXAMPLE_ZOQMAP_VFS_H
#define ZOQMAP_EXAMPLE_ZOQMAP_VFS_H

#include <sqlite3.h>

#include <cstdint>

namespace zoqmap_example {

struct VfsSettings {
    // The window geometry of each database's file object, as SetLCMWindowPageSize takes it:
    // windows of multiplier × lcm(pageSize, 0x70000) bytes, idle ones recycled past
    // `windowLimit`. A limit of 0 (the default) is as many windows as it takes to hold the
    // first mmap_size bytes of the file, one more for a page across a window's end, and at
    // least 3: SQLite fetches pages all over that range, and a window recycled for each miss
    // costs a mapping and its page faults every time (2.5 × the unix VFS's time at a limit of
    // 3 on speedtest1). Windows are made only as pages are fetched, so a small file keeps few.
    std::int64_t pageSize = 4096;
    int windowLimit = 0;
    int multiplier = 1;
};

// What a main database's file object has done, for a host tuning the settings: filled by
// sqlite3_file_control(db, "main", kFileControlCounts, &counts), which returns SQLITE_OK, or
// SQLITE_NOTFOUND for a file of another VFS.
struct VfsCounts {
    std::int64_t windows;  // windows in the object's chain
    std::int64_t limit;    // the window limit in force
    std::int64_t recycles; // idle windows unmapped to serve another range
    std::int64_t fetched;  // pages handed to SQLite as pointers
    std::int64_t copied;   // pages xRead copied from a window
    std::int64_t read;     // xRead calls the file served
};
inline constexpr int kFileControlCounts = 0x7A6F0001;

// Registers the VFS under `name` on top of the unix VFS (the default one when null); SQLITE_OK
// or SQLite's code. The settings are copied. Call once per name, before any connection uses it.
int register_vfs(const char* name, const VfsSettings& settings, bool makeDefault);

} // namespace zoqmap_example

#endif
