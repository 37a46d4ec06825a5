// Two calls into a shared library that do next to nothing, with the signatures of the hit path:
// what any alloc + free pair through a shared library costs on the machine at hand.
#ifndef ZOQMAP_BENCH_CALL_FLOOR_H
#define ZOQMAP_BENCH_CALL_FLOOR_H

#include <cstdint>

class __attribute__((visibility("default"))) ZoqCallFloor {
public:
    explicit ZoqCallFloor(char* base) : m_base(base) {}
    void* alloc(std::int64_t size, std::int64_t offset, int flag);
    void free(void* ptr);

private:
    char* m_base;
};

#endif
