#include "bench_support.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

// Counts every allocation, so the hit path can show that it makes none. The whole family is
// replaced, array and nothrow forms included, so every new is paired with this file's delete
// and every block comes from malloc and goes back to free.
namespace {
long g_allocations = 0;

void* counted_alloc(std::size_t n) noexcept {
    ++g_allocations;
    return std::malloc(n == 0 ? 1 : n);
}
} // namespace
[[gnu::noinline]] void* operator new(std::size_t n) {
    if (void* p = counted_alloc(n)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t n) {
    if (void* p = counted_alloc(n)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return counted_alloc(n);
}
[[gnu::noinline]] void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return counted_alloc(n);
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace zoq_bench {

long allocations() {
    return g_allocations;
}

namespace {
std::string bench_dir() {
    const char* d = std::getenv("ZOQMAP_BENCH_DIR");
    return d != nullptr && *d ? d : "/var/tmp";
}
long minor_faults() {
    struct rusage ru;
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
}
} // namespace

std::string file_name(const char* what) {
    return bench_dir() + "/zoqmap-bench-" + what + "-" + std::to_string(::getpid());
}

wcstring wide(const std::string& s) {
    return wcstring(s.begin(), s.end());
}

void require(bool ok, const char* what) {
    if (ok) return;
    std::perror(what);
    std::exit(2);
}

void FaultCount::start() {
    m_from = minor_faults();
}

void FaultCount::stop() {
    m_total += minor_faults() - m_from;
}

void FaultCount::report(benchmark::State& state, double per) const {
    state.counters["faults"] = static_cast<double>(m_total) / per;
}

} // namespace zoq_bench
