// Prints the size and alignment of every class and struct the public C++ headers export, one
// per line, for the check that holds them against cmake/zoqmap.layout.
#include <cstdio>

#include "ACE_MemoryMappedFile.h"
#include "ACE_Objects.h"

namespace {
template <typename T> void print(const char* name) {
    std::printf("%s %zu %zu\n", name, sizeof(T), alignof(T));
}
} // namespace

int main() {
    print<ACE_MemoryMappedFile>("ACE_MemoryMappedFile");
    print<ACE_MemoryMappedFile::MemoryWindow>("ACE_MemoryMappedFile::MemoryWindow");
    print<ZOQ_Malloc_Null>("ZOQ_Malloc_Null");
    print<ZOQ_Statistics>("ZOQ_Statistics");
    print<ZOQ_ErrorHandler>("ZOQ_ErrorHandler");
    print<ACE_ZOQ_Queue>("ACE_ZOQ_Queue");
    return 0;
}
