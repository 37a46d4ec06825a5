// The hit path through the C interface beside the same pair through the C++ classes, both
// through the shared library as a host links it: what the handle's check and the boundary's
// try cost on alloc + free of a range inside a mapped window held by another request.
#include <unistd.h>

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "ACE_MemoryMappedFile.h"
#include "bench_support.h"
#include "zoqmap/zoqmap.h"

namespace {

constexpr std::int64_t kWindow = 0x70000;

void BM_C_Hit_Cxx(benchmark::State& state) {
    const std::string path = zoq_bench::file_name("c_api_cxx");
    ACE_MemoryMappedFile f(zoq_bench::wide(path), kWindow);
    f.Open(0, 2);
    void* held = f.alloc(64, 0, 0);
    for (auto _ : state) {
        void* p = f.alloc(128, 4096, 0);
        benchmark::DoNotOptimize(p);
        f.free(p);
    }
    f.free(held);
    f.SetFileSize(0);
    f.Close(0);
    ::unlink(path.c_str());
}

void BM_C_Hit_C(benchmark::State& state) {
    const std::string path = zoq_bench::file_name("c_api_c");
    zoqmap_file* f = nullptr;
    zoq_bench::require(zoqmap_file_create(path.c_str(), kWindow, &f) == 0 &&
                           zoqmap_file_open(f, ZOQMAP_OPEN_READ_WRITE_CREATE) == 0,
                       "a file through the C interface");
    void* held = nullptr;
    zoqmap_file_alloc(f, 64, 0, 0, &held);
    for (auto _ : state) {
        void* p = nullptr;
        zoqmap_file_alloc(f, 128, 4096, 0, &p);
        benchmark::DoNotOptimize(p);
        zoqmap_file_free(f, p);
    }
    zoqmap_file_free(f, held);
    zoqmap_file_set_data_size(f, 0);
    zoqmap_file_destroy(f);
    ::unlink(path.c_str());
}

BENCHMARK(BM_C_Hit_Cxx);
BENCHMARK(BM_C_Hit_C);

} // namespace

BENCHMARK_MAIN();
