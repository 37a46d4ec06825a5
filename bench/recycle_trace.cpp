// W4's recycle outside the benchmark harness, for counting its system calls:
//
//   strace -c -f zoqmap_recycle_trace read-only|sparse|dense|growing zoqmap|bare N
//
// makes N recycles (448 KiB windows, limit 3, four offsets in turn) or N bare munmap + mmap
// pairs of the same length; the calls of one recycle are the difference between two counts
// divided by the difference of their N (setup and teardown cancel out). "growing" starts from
// an empty file and moves forward one window per request, as a catalogue being written does:
// every recycle also lengthens the file (N windows of file; keep N in the hundreds).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ACE_MemoryMappedFile.h"
#include "bench_support.h"

namespace {

constexpr std::int64_t kWindow = 0x70000;
constexpr std::int64_t kFile = 4 * kWindow;

// The file anew: empty (growing), declared four windows long with no blocks (sparse) or written
// whole (dense and read-only; the latter is opened read-only).
std::string make_file(const std::string& kind) {
    const std::string path = zoq_bench::file_name("trace");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    zoq_bench::require(fd >= 0, "open");
    if (kind == "growing") {
    } else if (kind == "sparse") {
        zoq_bench::require(::ftruncate(fd, kFile) == 0, "ftruncate");
    } else {
        std::vector<char> data(kFile, 'x');
        zoq_bench::require(::pwrite(fd, data.data(), data.size(), 0) == kFile, "pwrite");
    }
    ::close(fd);
    return path;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s read-only|sparse|dense|growing zoqmap|bare N\n", argv[0]);
        return 2;
    }
    const std::string kind = argv[1];
    const bool writable = kind != "read-only";
    const bool bare = std::strcmp(argv[2], "bare") == 0;
    const long n = std::atol(argv[3]);
    const bool growing = kind == "growing";
    const auto offset = [&](long i) { return (growing ? i : i % 4) * kWindow; };
    const std::string path = make_file(kind);
    if (bare) {
        const int fd = ::open(path.c_str(), writable ? O_RDWR : O_RDONLY);
        const int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
        void* p = ::mmap(nullptr, kWindow, prot, MAP_SHARED, fd, 0);
        for (long i = 1; i <= n; ++i) {
            ::munmap(p, kWindow);
            if (growing) zoq_bench::require(::ftruncate(fd, offset(i) + kWindow) == 0, "ftruncate");
            p = ::mmap(nullptr, kWindow, prot, MAP_SHARED, fd, offset(i));
            zoq_bench::require(p != MAP_FAILED, "mmap");
        }
        ::munmap(p, kWindow);
        ::close(fd);
    } else {
        ACE_MemoryMappedFile f(zoq_bench::wide(path), kWindow);
        f.Open(0, writable ? 2 : 0);
        f.SetLCMWindowPageSize(4096, 3, 1);
        for (long i = 0; i < n; ++i) {
            void* p = f.alloc(64, offset(i), 0);
            zoq_bench::require(p != nullptr, "alloc");
            f.free(p);
        }
        if (writable) f.SetFileSize(growing ? offset(n) : kFile);
        f.Close(0);
    }
    ::unlink(path.c_str());
    return 0;
}
