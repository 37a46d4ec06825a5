// A host that includes the headers both ways, the header-only layer too, reads the version of
// the headers and of the loaded library, and raises one error through the library.
#include <cstdio>
#include <string>

#include "ACE_MemoryMappedFile.h"
#include <zoqmap/ACE_Objects.h>
#include <zoqmap/pin.h>
#include <zoqmap/zoqmap_version.h>

#if ZOQMAP_VERSION !=                                                                              \
    ZOQMAP_VERSION_MAJOR * 10000 + ZOQMAP_VERSION_MINOR * 100 + ZOQMAP_VERSION_PATCH
#error "ZOQMAP_VERSION does not match its parts"
#endif

int main() {
    // The driver compares both against the project's version.
    std::printf("header %s %d, library %s\n", ZOQMAP_VERSION_STRING, ZOQMAP_VERSION,
                zoqmap_version());
    ACE_ZOQ_Queue q;
    int a = 0;
    q.push(&a);
    ACE_MemoryMappedFile file(L"/nonexistent-dir/zoqmap-consumer", 0x70000);
    try {
        zoqmap::open(file, zoqmap::open_mode::read_only);
    } catch (const ZOQ_ErrorHandler&) {
        std::string f, g;
        const int error = ZOQ_ErrorHandler::ZOQ_GetLastError(f, g);
        std::printf("%d %s\n", error, f.c_str());
        return error == 24 && q.pop() == &a ? 0 : 1;
    }
    return 1;
}
