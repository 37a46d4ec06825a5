// What every benchmark binary shares: where its files go, the counts it reports beside the
// times (allocations, minor page faults) and how it stops on a failed call.
#ifndef ZOQMAP_BENCH_SUPPORT_H
#define ZOQMAP_BENCH_SUPPORT_H

#include <string>

#include <benchmark/benchmark.h>

#include "ACE_MemoryMappedFile.h"

namespace zoq_bench {

// Operator new calls made by this process so far, the library's included.
long allocations();

// A file of this process in ZOQMAP_BENCH_DIR (default /var/tmp), named after `what`.
std::string file_name(const char* what);
wcstring wide(const std::string& s);

// A short write or a failed call makes every figure after it meaningless: stop the run.
void require(bool ok, const char* what);

// Minor page faults of the timed parts, reported per iteration (W1-W2r) or per operation.
class FaultCount {
public:
    void start();
    void stop();
    void report(benchmark::State& state, double per) const;

private:
    long m_from = 0;
    long m_total = 0;
};

} // namespace zoq_bench

#endif
