/*
 * Hands out addresses inside the caller's buffer, so free releases nothing.
 */
#include "call_floor.h"

void* ZoqCallFloor::alloc(std::int64_t, std::int64_t offset, int) {
    // The caller must keep offset within that buffer.
    return m_base + offset;
}

void ZoqCallFloor::free(void*) {}
