// Prints the library's table of raise sites, one entry a line: site, error number, whether a
// full disk reports 8 instead, and the documented text, separated by tabs. The error table
// check compares this with docs/errors.md.
#include <cstdio>

#include "error/sites.h"

int main() {
    for (const zoq::Site& entry : zoq::kAllSites)
        std::printf("%d\t%d\t%d\t%s\n", entry.site, entry.error, entry.reportsDiskFull ? 1 : 0,
                    entry.text);
    return 0;
}
