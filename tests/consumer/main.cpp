#include <cstdio>
#include <string>

#include "ACE_MemoryMappedFile.h"
#include "ACE_Objects.h"

int main() {
    ACE_ZOQ_Queue q;
    int a = 0;
    q.push(&a);
    ACE_MemoryMappedFile file(L"/nonexistent-dir/zoqmap-consumer", 0x70000);
    try {
        file.Open(0, 0);
    } catch (const ZOQ_ErrorHandler&) {
        std::string f, g;
        const int error = ZOQ_ErrorHandler::ZOQ_GetLastError(f, g);
        std::printf("%d %s\n", error, g.c_str());
        return error == 24 && q.pop() == &a ? 0 : 1;
    }
    return 1;
}
