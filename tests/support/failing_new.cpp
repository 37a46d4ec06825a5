/*
 * Every operator new here ends in the plain one, so a single countdown and count cover array and
 * nothrow requests too. Memory comes from malloc, and each delete gives it to free.
 */
#include "failing_new.h"

#include <cstdlib>
#include <new>

int g_alloc_fail_after = -1;
long g_alloc_count = 0;

void* operator new(std::size_t n) {
    // Disarmed before the throw, so later allocations succeed. A value of 2 lets two through and
    // fails the third.
    if (g_alloc_fail_after == 0) {
        g_alloc_fail_after = -1;
        throw std::bad_alloc();
    }
    if (g_alloc_fail_after > 0) --g_alloc_fail_after;
    ++g_alloc_count;
    // malloc(0) may return null, which would look like exhaustion, so zero bytes become one.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    return operator new(n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        // An injected failure arrives as an exception and leaves as null.
        return operator new(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
    return operator new(n, t);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
