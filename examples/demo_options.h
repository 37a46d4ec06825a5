// The demo's command line: flags, numbers with K/M/G suffixes, and the checks between them.
#ifndef ZOQMAP_DEMO_OPTIONS_H
#define ZOQMAP_DEMO_OPTIONS_H

#include <cstdint>
#include <string>

// Exit codes, also listed by --help and in docs/demo.md.
enum DemoExit : int {
    kExitOk = 0,
    kExitBadRecords = 1, // verification failed
    kExitUsage = 2,      // bad arguments, an existing file, no room, a window that can't be used
    kExitError = 3,      // a library or I/O error
};

struct DemoOptions {
    std::string file;         // --file: the catalogue to write and keep; empty for a temporary file
    std::string verify;       // --verify: only check this file
    std::int64_t records = 0; // 0: write by size
    std::int64_t size = 64LL << 20;
    std::int64_t pageSize = 0x70000; // --window-size, before the library's rounding
    std::int64_t window = 0x70000;   // the window it results in
    int windowLimit = 3;
    bool keep = false;
    bool force = false; // overwrite an existing --file, and skip the free-space check
};

// The largest window the demo accepts: beyond it a few records cost a huge zero-filled file.
inline constexpr std::int64_t kMaxDemoWindow = 64LL << 20;

// The window the library makes of a page size: the least common multiple with 0x70000,
// or -1 when that exceeds `limit`.
std::int64_t demo_window_for(std::int64_t pageSize, std::int64_t limit);

// Parses argv into `out`. Returns -1 to go on, else the exit code after --help, --version or
// a message on stderr.
int parse_demo_options(int argc, char** argv, DemoOptions& out);

#endif
