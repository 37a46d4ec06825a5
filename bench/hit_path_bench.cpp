// W3, the hit path, through the shared library as a host links it: alloc + free on a range
// inside the last of N mapped windows, that window held by another request or idle between
// pairs, beside two calls into a shared library that do nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ACE_MemoryMappedFile.h"
#include "bench_support.h"
#include "call_floor.h"

namespace {

constexpr std::int64_t kWindow = 0x70000;

void BM_W3_Hit(benchmark::State& state, bool idle) {
    const int windows = static_cast<int>(state.range(0));
    const std::string path = zoq_bench::file_name("w3");
    const long made = zoq_bench::allocations();
    ACE_MemoryMappedFile f(zoq_bench::wide(path), kWindow);
    // The library's own allocations must reach the counter, or allocs/op would prove nothing.
    zoq_bench::require(zoq_bench::allocations() > made, "counting the library's allocations");
    f.SetLCMWindowPageSize(4096, windows, 1);
    f.Open(0, 2);
    std::vector<void*> held;
    for (int i = 0; i < windows; ++i)
        held.push_back(f.alloc(64, i * kWindow, 0));
    // Idle: the last window has no other user, so every pair takes it back from the idle
    // record and returns it there.
    if (idle) f.free(held.back());
    const std::int64_t at = (windows - 1) * kWindow + 4096;
    const long before = zoq_bench::allocations();
    zoq_bench::FaultCount faults;
    faults.start();
    for (auto _ : state) {
        void* p = f.alloc(128, at, 0);
        benchmark::DoNotOptimize(p);
        f.free(p);
    }
    faults.stop();
    state.counters["allocs/op"] =
        benchmark::Counter(static_cast<double>(zoq_bench::allocations() - before) /
                           static_cast<double>(state.iterations()));
    faults.report(state, static_cast<double>(state.iterations()));
    f.SetFileSize(0);
    f.Close(0);
    ::unlink(path.c_str());
}

void BM_W3_EmptyCalls(benchmark::State& state) {
    static char window[kWindow];
    ZoqCallFloor f(window);
    const std::int64_t at = 4096;
    for (auto _ : state) {
        void* p = f.alloc(128, at, 0);
        benchmark::DoNotOptimize(p);
        f.free(p);
    }
}

// W5_ChainHit: hits spread at random over N idle windows of a read-only file, so that the
// last-hit window rarely holds the next request: the cost of finding the window as the chain
// grows. The file is sparse (no page is touched). Reference: N = 4 of the same, and the pair of
// empty calls.
void BM_W5_ChainHit(benchmark::State& state) {
    const int windows = static_cast<int>(state.range(0));
    const std::string path = zoq_bench::file_name("w5");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    zoq_bench::require(fd >= 0 && ::ftruncate(fd, (windows + 1) * kWindow) == 0, "ftruncate");
    ::close(fd);
    {
        ACE_MemoryMappedFile f(zoq_bench::wide(path), kWindow);
        f.Open(0, 0);
        f.SetLCMWindowPageSize(4096, windows, 1);
        for (int i = 0; i < windows; ++i)
            f.free(f.alloc(64, i * kWindow, 0));
        std::vector<std::int64_t> at(1 << 16);
        std::mt19937_64 rng(5);
        for (auto& a : at)
            a = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(windows)) * kWindow +
                4096;
        const long before = zoq_bench::allocations();
        std::size_t k = 0;
        for (auto _ : state) {
            void* p = f.alloc(128, at[k++ & (at.size() - 1)], 0);
            benchmark::DoNotOptimize(p);
            f.free(p);
        }
        state.counters["allocs/op"] =
            benchmark::Counter(static_cast<double>(zoq_bench::allocations() - before) /
                               static_cast<double>(state.iterations()));
        f.Close(0);
    }
    ::unlink(path.c_str());
}

} // namespace

int main(int argc, char** argv) {
    for (int windows : {1, 3, 6}) {
        benchmark::RegisterBenchmark("W3_Hit/in_use", BM_W3_Hit, false)->Arg(windows);
        benchmark::RegisterBenchmark("W3_Hit/idle", BM_W3_Hit, true)->Arg(windows);
        // The same figure for every N: it is the ratio column's reference.
        benchmark::RegisterBenchmark("W3_Hit/empty_call_pair", BM_W3_EmptyCalls)->Arg(windows);
    }
    for (int windows : {4, 64, 1024, 4096}) {
        benchmark::RegisterBenchmark("W5_ChainHit/zoqmap", BM_W5_ChainHit)->Arg(windows);
        benchmark::RegisterBenchmark("W5_ChainHit/empty_call_pair", BM_W3_EmptyCalls)->Arg(windows);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
