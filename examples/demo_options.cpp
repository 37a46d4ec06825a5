/*
 * Turns the command line into a DemoOptions and rejects combinations that make no sense before any
 * file is touched. Flag values pass through one number parser and one range check, which print the
 * message themselves and hand the exit code back through `status`. Once the flags have been read,
 * the rules between them are applied, and only then is the window derived from the page size,
 * since a checking run does not use it. The options are complete only when -1 comes back; after an
 * exit code they may be half filled.
 */
#include "demo_options.h"

#include <getopt.h>

#include <cstdio>
#include <limits>
#include <numeric>
#include <vector>

#include "ACE_MemoryMappedFile.h"
#include "zoqmap_version.h"

namespace {

// Defaults and limits are literal text here: they repeat the initial values in DemoOptions and the
// ranges passed to number_in, so a change to either has to be made in this text too.
constexpr const char* kHelp =
    "Usage: zoqmap-demo [OPTION]...\n"
    "  or:  zoqmap-demo --verify FILE\n"
    "\n"
    "Writes a catalogue of variable-size records (length, CRC-32 and sequence number before\n"
    "each payload) through the window cache, declares its size, closes it, reopens it read-only\n"
    "and checks every record, then prints a summary. Numbers are decimal with an optional K, M\n"
    "or G suffix (powers of 1024; k, m and g too).\n"
    "\n"
    "  --file PATH          write the catalogue to PATH and keep it; an existing PATH is\n"
    "                       refused (default: a temporary file in $TMPDIR or /tmp, removed)\n"
    "  --force              let --file overwrite an existing file, and skip the check that\n"
    "                       the run fits in the free space of PATH's directory\n"
    "  --records N          write N records, 1 to 4G (default: by size)\n"
    "  --size BYTES         write records until at least BYTES of data, 1 to 1024G\n"
    "                       (default 64M); --records and --size exclude each other\n"
    "  --window-size BYTES  page size for writing, 1 to 64M (default 448K); the window is\n"
    "                       the least common multiple of it and 448K (0x70000), at most 64M\n"
    "  --window-limit N     windows before idle ones are recycled when writing, 1 to 1024\n"
    "                       (default 3); reading always uses the library's read-only\n"
    "                       geometry (0x230000-byte windows, limit 6): the two window flags\n"
    "                       affect writing only\n"
    "  --keep               keep the temporary file and print its name\n"
    "  --verify FILE        only check a kept catalogue, read-only, record by record; the\n"
    "                       first bad record's offset is reported\n"
    "  -h, --help           print this help and exit\n"
    "  -V, --version        print the version of the demo and of the libzoqmap it loaded,\n"
    "                       and exit\n"
    "\n"
    "Before writing, the demo checks that the data and one window fit in the free space of the\n"
    "target's directory, and refuses a run that can't fit (exit 2, both numbers printed).\n"
    "\n"
    "Exit codes: 0 written (or checked) and verified; 1 verification failed (an empty file\n"
    "included); 2 bad arguments, an existing --file without --force, a --file that is a\n"
    "directory or in a directory that doesn't exist, a run that doesn't fit in the free\n"
    "space, a window that can't be used, or a file name the locale can't convert; 3 a\n"
    "library or I/O error (after writing began, a --file is cut to the records written, as\n"
    "after an interrupt); 130 interrupted by SIGINT,\n"
    "143 by SIGTERM (a --file is then cut to the records written so far and can be checked\n"
    "with --verify).\n";

// Returns the exit code so that a caller can print and leave in one return statement.
int usage_error(const std::string& why) {
    std::fprintf(stderr, "zoqmap-demo: %s\nTry 'zoqmap-demo --help'.\n", why.c_str());
    return kExitUsage;
}

// Decimal digits and an optional K, M or G in either case (powers of 1024: a lowercase k is no
// smaller); no sign, no base prefix, so a leading zero is just a zero.
bool parse_number(const char* text, std::int64_t& out) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t v = 0;
    const char* p = text;
    if (*p < '0' || *p > '9') return false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const int d = *p - '0';
        // Tests before multiplying, because signed overflow is undefined: v * 10 + d fits exactly
        // when v <= (kMax - d) / 10. With v at 922337203685477580 a next digit of 7 is accepted,
        // giving kMax itself, and 8 is refused.
        if (v > (kMax - d) / 10) return false;
        v = v * 10 + d;
    }
    int shift = 0;
    switch (*p) {
    case '\0':
        break;
    case 'K':
    case 'k':
        shift = 10;
        ++p;
        break;
    case 'M':
    case 'm':
        shift = 20;
        ++p;
        break;
    case 'G':
    case 'g':
        shift = 30;
        ++p;
        break;
    default:
        return false;
    }
    // Anything after the one suffix letter fails, so "64M" gives 67108864 but "64MB" is refused.
    // Comparing with kMax >> shift keeps the shift from overflowing: with G, 8589934591 is the
    // largest number that passes.
    if (*p != '\0' || v > (kMax >> shift)) return false;
    out = v << shift;
    return true;
}

// Both bounds are inclusive. `range` is only the wording of lo and hi for the message, so the
// three must change together. On failure `out` keeps its old value and `status` gets the exit
// code; on success `status` is left alone.
bool number_in(const char* flag, const char* text, std::int64_t lo, std::int64_t hi,
               const char* range, std::int64_t& out, int& status) {
    std::int64_t v = 0;
    if (!parse_number(text, v) || v < lo || v > hi) {
        status = usage_error(std::string(flag) + " needs a decimal number from " + range +
                             " (K, M, G suffixes allowed), not '" + text + "'");
        return false;
    }
    out = v;
    return true;
}

// Values for flags without a short form start at 256, above any character code, so they can't
// collide with 'h', 'V' or the '?' getopt_long returns for a bad flag.
enum LongOnly : int {
    kFile = 256,
    kRecords,
    kSize,
    kWindowSize,
    kWindowLimit,
    kKeep,
    kForce,
    kVerify,
};

} // namespace

std::int64_t demo_window_for(std::int64_t pageSize, std::int64_t limit) {
    // A page size of 0 would otherwise give a gcd of WINDOW_ALIGN, 0 units and a window of 0,
    // which a caller would take for a valid result.
    if (pageSize < 1) return -1;
    const std::int64_t g = std::gcd(pageSize, WINDOW_ALIGN);
    const std::int64_t units = pageSize / g;
    // Dividing the limit instead of multiplying the units avoids overflow. With a 64M limit at
    // most 146 units of 0x70000 fit: a 1M page shares 64K with the alignment, needs 16 units and
    // gives 7M, while a 64M page needs 1024 and is refused.
    if (units > limit / WINDOW_ALIGN) return -1;
    return units * WINDOW_ALIGN;
}

int parse_demo_options(int argc, char** argv, DemoOptions& o) {
    static const option kLong[] = {
        {"file", required_argument, nullptr, kFile},
        {"records", required_argument, nullptr, kRecords},
        {"size", required_argument, nullptr, kSize},
        {"window-size", required_argument, nullptr, kWindowSize},
        {"window-limit", required_argument, nullptr, kWindowLimit},
        {"keep", no_argument, nullptr, kKeep},
        {"force", no_argument, nullptr, kForce},
        {"verify", required_argument, nullptr, kVerify},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // getopt names the program by argv[0]; messages read the same however it was started.
    std::vector<char*> args(argv, argv + argc);
    char name[] = "zoqmap-demo";
    if (!args.empty()) args[0] = name;
    args.push_back(nullptr);
    // getopt keeps its position in this global; 1 starts the scan just past the program name.
    optind = 1;
    // These flags have non-zero defaults, so the value alone can't tell whether the user gave one.
    // --records needs no such flag: its range starts at 1, so 0 means it was not given.
    bool sizeGiven = false, windowGiven = false, limitGiven = false;
    int status = -1;
    for (;;) {
        const int c = getopt_long(argc, args.data(), "hV", kLong, nullptr);
        if (c == -1) break;
        std::int64_t v = 0;
        switch (c) {
        case kFile:
        case kVerify:
            // An empty name would silently mean the temporary file, or no check at all.
            if (*optarg == '\0')
                return usage_error(std::string(c == kFile ? "--file" : "--verify") +
                                   " needs a file name, not an empty one");
            (c == kFile ? o.file : o.verify) = optarg;
            break;
        case kRecords:
            if (!number_in("--records", optarg, 1, 4LL << 30, "1 to 4G", o.records, status))
                return status;
            break;
        case kSize:
            if (!number_in("--size", optarg, 1, 1LL << 40, "1 to 1024G", o.size, status))
                return status;
            sizeGiven = true;
            break;
        case kWindowSize:
            if (!number_in("--window-size", optarg, 1, kMaxDemoWindow, "1 to 64M", o.pageSize,
                           status))
                return status;
            windowGiven = true;
            break;
        case kWindowLimit:
            // Read into `v` because number_in writes 64 bits and windowLimit is an int; the upper
            // bound of 1024 makes the cast lossless.
            if (!number_in("--window-limit", optarg, 1, 1024, "1 to 1024", v, status))
                return status;
            o.windowLimit = static_cast<int>(v);
            limitGiven = true;
            break;
        case kKeep:
            o.keep = true;
            break;
        case kForce:
            o.force = true;
            break;
        // Takes effect as soon as it is reached: a bad value before it still ends in a usage
        // error, and what follows it is not looked at.
        case 'h':
            std::fputs(kHelp, stdout);
            return kExitOk;
        case 'V':
            // The library that was loaded, which may differ from the headers built against.
            std::printf("zoqmap-demo %s (libzoqmap %s)\n", ZOQMAP_VERSION_STRING, zoqmap_version());
            return kExitOk;
        default: // getopt_long has named the flag
            std::fputs("Try 'zoqmap-demo --help'.\n", stderr);
            return kExitUsage;
        }
    }
    if (optind < argc)
        return usage_error(std::string("unexpected argument '") + argv[optind] + "'");
    if (o.records != 0 && sizeGiven)
        return usage_error("--records and --size exclude each other: give one");
    if (!o.verify.empty()) {
        // Tests whether flags were given, not their values, so even --size 64M, the default, is
        // refused here.
        if (!o.file.empty() || o.records != 0 || sizeGiven || windowGiven || limitGiven || o.keep ||
            o.force)
            return usage_error("--verify only reads, with the read-only window geometry: it "
                               "takes no other flag");
        return -1;
    }
    if (o.force && o.file.empty()) return usage_error("--force applies only to --file");
    if (o.keep && !o.file.empty())
        return usage_error("--keep applies only to the temporary file; a --file is always kept");
    o.window = demo_window_for(o.pageSize, kMaxDemoWindow);
    if (o.window < 0) {
        // Computed again with no practical limit, just to name the size in the message: a 64M page
        // reports 469762048 bytes. It can't fail or overflow, as the page size is already between
        // 1 and 64M.
        const std::int64_t whole =
            demo_window_for(o.pageSize, std::numeric_limits<std::int64_t>::max());
        return usage_error("--window-size " + std::to_string(o.pageSize) + " gives a window of " +
                           std::to_string(whole) +
                           " bytes (the least common multiple with 0x70000); the limit is 64M");
    }
    return -1;
}
