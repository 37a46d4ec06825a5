// For programs that take a VFS by name and can't be changed, SQLite's speedtest1 among them:
// linked in, it registers the zoqmap VFS before main runs (window limit from
// ZOQMAP_WINDOW_LIMIT, default 0: windows enough for mmap_size, see zoqmap_vfs.h; window size
// in units of 0x70000 from ZOQMAP_WINDOW_MULTIPLIER, default 1).
#include <cstdio>
#include <cstdlib>

#include "zoqmap_vfs.h"

namespace {
struct RegisterAtStart {
    RegisterAtStart() {
        zoqmap_example::VfsSettings settings;
        if (const char* limit = std::getenv("ZOQMAP_WINDOW_LIMIT"))
            settings.windowLimit = std::atoi(limit);
        if (const char* units = std::getenv("ZOQMAP_WINDOW_MULTIPLIER"))
            settings.multiplier = std::atoi(units);
        if (zoqmap_example::register_vfs("zoqmap", settings, false) != SQLITE_OK)
            std::fprintf(stderr, "zoqmap: the VFS could not be registered\n");
    }
} g_register;
} // namespace
