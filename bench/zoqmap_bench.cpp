// The allocator beside what a host would pick instead, on the same files in one process.
// W1 sequential write, W2 sequential read, W2r random reads, W3 the hit path, W4 the recycle
// path, and the growth strategies of the mapping object. No fsync anywhere: the figures are of
// the page cache, which is what a host's writes reach first.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/interprocess/file_mapping.hpp>
#include <boost/interprocess/mapped_region.hpp>

#include "ACE_MemoryMappedFile.h"
#include "ACE_Region_Map.h"

// Counts every allocation, so the hit path can show that it makes none. The whole family is
// replaced, array and nothrow forms included, so every new is paired with this file's delete
// and every block comes from malloc and goes back to free.
static long g_allocations = 0;
static void* counted_alloc(std::size_t n) noexcept {
    ++g_allocations;
    return std::malloc(n == 0 ? 1 : n);
}
void* operator new(std::size_t n) {
    if (void* p = counted_alloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = counted_alloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return counted_alloc(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return counted_alloc(n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

struct ZoqTestAccess {
    // Swaps the mapping object of a file object that is not open yet.
    static void useStrategy(ACE_MemoryMappedFile& f, ACE_Mem_Map_Flag flag) {
        delete f.m_mem_map;
        f.m_mem_map = new ACE_Region_Map(flag);
    }
};

namespace {

constexpr std::int64_t kWindow = 0x70000;
constexpr std::int64_t kCatalogue = 256LL << 20;
constexpr std::int64_t kRandomFile = 512LL << 20;

std::string bench_dir() {
    const char* d = std::getenv("ZOQMAP_BENCH_DIR");
    return d != nullptr && *d ? d : "/var/tmp";
}
std::string file_name(const char* what) {
    return bench_dir() + "/zoqmap-bench-" + what + "-" + std::to_string(::getpid());
}
wcstring wide(const std::string& s) {
    return wcstring(s.begin(), s.end());
}

// A short write or a failed call makes every figure after it meaningless: stop the run.
void require(bool ok, const char* what) {
    if (ok) return;
    std::perror(what);
    std::exit(2);
}

// Freed memory goes back to the host on these machines; touch some before each timed run so
// the first run doesn't pay for faulting it in again.
void warm_memory() {
    static std::vector<char> warm(kCatalogue + (64 << 20));
    std::memset(warm.data(), 1, warm.size());
    benchmark::DoNotOptimize(warm.data());
}

const std::vector<char>& record_source() {
    static std::vector<char> src = [] {
        std::vector<char> v(1 << 20);
        std::mt19937 rng(7);
        for (char& c : v)
            c = static_cast<char>(rng());
        return v;
    }();
    return src;
}

// ---- W1: sequential write of a new catalogue, the file declared and closed inside the timing.

enum class Writer { Zoqmap, ZoqmapLarge, WholeMmap, Pwrite, Boost };

void write_zoqmap(const std::string& path, std::int64_t record, bool large,
                  ACE_Mem_Map_Flag strategy) {
    ACE_MemoryMappedFile f(wide(path), kWindow);
    if (large) f.SetLCMWindowPageSize(4096, 3, 32); // 14 MiB windows
    if (strategy != ACE_MEM_MAP_RESERVE) ZoqTestAccess::useStrategy(f, strategy);
    f.Open(0, 2);
    const char* src = record_source().data();
    for (std::int64_t at = 0; at < kCatalogue; at += record) {
        void* p = f.alloc(record, at, 0);
        std::memcpy(p, src + (at % (1 << 19)), record);
        f.free(p);
    }
    f.SetFileSize(kCatalogue);
    f.Close(0);
}

void write_whole_mmap(const std::string& path, std::int64_t record) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    require(::ftruncate(fd, kCatalogue) == 0, "ftruncate");
    auto* base =
        static_cast<char*>(::mmap(nullptr, kCatalogue, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    const char* src = record_source().data();
    for (std::int64_t at = 0; at < kCatalogue; at += record)
        std::memcpy(base + at, src + (at % (1 << 19)), record);
    ::munmap(base, kCatalogue);
    ::close(fd);
}

void write_pwrite(const std::string& path, std::int64_t record) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    const char* src = record_source().data();
    for (std::int64_t at = 0; at < kCatalogue; at += record)
        require(::pwrite(fd, src + (at % (1 << 19)), record, at) == record, "pwrite");
    ::close(fd);
}

// Boost regions of the window size with the same recycling: at most three, oldest first;
// the file grows sparsely by ftruncate, as a Boost user would grow it.
void write_boost(const std::string& path, std::int64_t record) {
    namespace bi = boost::interprocess;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    bi::file_mapping file(path.c_str(), bi::read_write);
    struct Window {
        std::int64_t offset;
        std::int64_t length;
        bi::mapped_region region;
    };
    std::deque<Window> windows;
    std::int64_t size = 0;
    const char* src = record_source().data();
    for (std::int64_t at = 0; at < kCatalogue; at += record) {
        Window* hit = nullptr;
        for (Window& w : windows)
            if (w.offset <= at && at + record <= w.offset + w.length) hit = &w;
        if (hit == nullptr) {
            const std::int64_t start = at / kWindow * kWindow;
            const std::int64_t length = (at - start + record + kWindow) / kWindow * kWindow;
            if (start + length > size) {
                size = start + length;
                require(::ftruncate(fd, size) == 0, "ftruncate");
            }
            if (windows.size() == 3) windows.pop_front();
            windows.push_back(
                {start, length, bi::mapped_region(file, bi::read_write, start, length)});
            hit = &windows.back();
        }
        std::memcpy(static_cast<char*>(hit->region.get_address()) + (at - hit->offset),
                    src + (at % (1 << 19)), record);
    }
    windows.clear();
    require(::ftruncate(fd, kCatalogue) == 0, "ftruncate");
    ::close(fd);
}

void BM_W1_Write(benchmark::State& state, Writer writer, ACE_Mem_Map_Flag strategy) {
    const std::int64_t record = state.range(0);
    const std::string path = file_name("w1");
    for (auto _ : state) {
        state.PauseTiming();
        ::unlink(path.c_str());
        warm_memory();
        state.ResumeTiming();
        switch (writer) {
        case Writer::Zoqmap:
            write_zoqmap(path, record, false, strategy);
            break;
        case Writer::ZoqmapLarge:
            write_zoqmap(path, record, true, strategy);
            break;
        case Writer::WholeMmap:
            write_whole_mmap(path, record);
            break;
        case Writer::Pwrite:
            write_pwrite(path, record);
            break;
        case Writer::Boost:
            write_boost(path, record);
            break;
        }
    }
    ::unlink(path.c_str());
    state.SetBytesProcessed(state.iterations() * kCatalogue);
}

// ---- W2: sequential read-back of a catalogue already in the page cache, with a checksum.

const std::string& cached_catalogue(std::int64_t size, const char* what) {
    static std::string paths[2];
    std::string& path = paths[size == kCatalogue ? 0 : 1];
    if (path.empty()) {
        path = file_name(what);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        const auto& src = record_source();
        for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(src.size()))
            require(::pwrite(fd, src.data(), src.size(), at) == static_cast<ssize_t>(src.size()),
                    "pwrite");
        ::close(fd);
    }
    return path;
}

// This machine's memory manager gives cold page-cache pages back to the host, so a cached
// file is read through once more, outside the timing, before each timed run.
void keep_cached(const std::string& path) {
    static std::vector<char> buf(1 << 20);
    const int fd = ::open(path.c_str(), O_RDONLY);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
}

std::uint64_t checksum(const char* p, std::int64_t n) {
    std::uint64_t sum = 0;
    for (std::int64_t i = 0; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, p + i, 8);
        sum += v;
    }
    return sum;
}

enum class Reader { Zoqmap, ZoqmapCovering, WholeMmap, Pread };

void BM_W2_Read(benchmark::State& state, Reader reader) {
    const std::int64_t record = state.range(0);
    const std::string& path = cached_catalogue(kCatalogue, "w2");
    std::vector<char> buf(record);
    for (auto _ : state) {
        state.PauseTiming();
        keep_cached(path);
        state.ResumeTiming();
        std::uint64_t sum = 0;
        if (reader == Reader::Zoqmap) {
            ACE_MemoryMappedFile f(wide(path), kWindow);
            f.Open(0, 0);
            for (std::int64_t at = 0; at < kCatalogue; at += record) {
                void* p = f.alloc(record, at, 0);
                sum += checksum(static_cast<char*>(p), record);
                f.free(p);
            }
            f.Close(0);
        } else if (reader == Reader::WholeMmap) {
            const int fd = ::open(path.c_str(), O_RDONLY);
            auto* base =
                static_cast<char*>(::mmap(nullptr, kCatalogue, PROT_READ, MAP_SHARED, fd, 0));
            for (std::int64_t at = 0; at < kCatalogue; at += record)
                sum += checksum(base + at, record);
            ::munmap(base, kCatalogue);
            ::close(fd);
        } else {
            const int fd = ::open(path.c_str(), O_RDONLY);
            for (std::int64_t at = 0; at < kCatalogue; at += record) {
                require(::pread(fd, buf.data(), record, at) == record, "pread");
                sum += checksum(buf.data(), record);
            }
            ::close(fd);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * kCatalogue);
}

// ---- W2r: random 4 KiB reads from a 512 MiB cached file.

void BM_W2r_RandomRead(benchmark::State& state, Reader reader) {
    constexpr std::int64_t kRead = 4096;
    constexpr int kReads = 20000;
    const std::string& path = cached_catalogue(kRandomFile, "w2r");
    std::vector<std::int64_t> offsets(kReads);
    std::mt19937_64 rng(11);
    for (auto& o : offsets)
        o = static_cast<std::int64_t>(rng() % (kRandomFile / kRead)) * kRead;
    std::vector<char> buf(kRead);
    for (auto _ : state) {
        state.PauseTiming();
        keep_cached(path);
        state.ResumeTiming();
        std::uint64_t sum = 0;
        if (reader == Reader::Zoqmap || reader == Reader::ZoqmapCovering) {
            ACE_MemoryMappedFile f(wide(path), kWindow);
            f.Open(0, 0);
            // The default budget: 0x70000 windows, limit 3, so almost every read recycles. The
            // covering one: 14 MiB windows, enough of them to hold the whole file at once.
            if (reader == Reader::ZoqmapCovering) {
                f.SetLCMWindowPageSize(4096, 64, 32);
            } else {
                f.SetLCMWindowPageSize(4096, 3, 1);
            }
            for (std::int64_t o : offsets) {
                void* p = f.alloc(kRead, o, 0);
                sum += checksum(static_cast<char*>(p), kRead);
                f.free(p);
            }
            f.Close(0);
        } else if (reader == Reader::WholeMmap) {
            const int fd = ::open(path.c_str(), O_RDONLY);
            auto* base =
                static_cast<char*>(::mmap(nullptr, kRandomFile, PROT_READ, MAP_SHARED, fd, 0));
            for (std::int64_t o : offsets)
                sum += checksum(base + o, kRead);
            ::munmap(base, kRandomFile);
            ::close(fd);
        } else {
            const int fd = ::open(path.c_str(), O_RDONLY);
            for (std::int64_t o : offsets) {
                require(::pread(fd, buf.data(), kRead, o) == kRead, "pread");
                sum += checksum(buf.data(), kRead);
            }
            ::close(fd);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kReads);
}

// ---- W3: the hit path, alloc + free on a range inside the last of N mapped windows.

void BM_W3_Hit(benchmark::State& state, bool idle) {
    const int windows = static_cast<int>(state.range(0));
    const std::string path = file_name("w3");
    ACE_MemoryMappedFile f(wide(path), kWindow);
    f.SetLCMWindowPageSize(4096, windows, 1);
    f.Open(0, 2);
    std::vector<void*> held;
    for (int i = 0; i < windows; ++i)
        held.push_back(f.alloc(64, i * kWindow, 0));
    // Idle: the last window has no other user, so every pair takes it out of the idle queue
    // and puts it back.
    if (idle) f.free(held.back());
    const std::int64_t at = (windows - 1) * kWindow + 4096;
    const long before = g_allocations;
    for (auto _ : state) {
        void* p = f.alloc(128, at, 0);
        benchmark::DoNotOptimize(p);
        f.free(p);
    }
    state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(g_allocations - before) /
                                                     static_cast<double>(state.iterations()));
    f.SetFileSize(0);
    f.Close(0);
    ::unlink(path.c_str());
}

// ---- W4: the recycle path against a bare munmap + mmap pair of the same length.

void BM_W4_Recycle(benchmark::State& state, bool bare) {
    const std::string& path = cached_catalogue(kCatalogue, "w2");
    keep_cached(path);
    if (bare) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        std::int64_t i = 0;
        void* p = ::mmap(nullptr, kWindow, PROT_READ, MAP_SHARED, fd, 0);
        for (auto _ : state) {
            ::munmap(p, kWindow);
            p = ::mmap(nullptr, kWindow, PROT_READ, MAP_SHARED, fd, (++i % 4) * kWindow);
            benchmark::DoNotOptimize(p);
        }
        ::munmap(p, kWindow);
        ::close(fd);
        return;
    }
    ACE_MemoryMappedFile f(wide(path), kWindow);
    f.Open(0, 0);
    f.SetLCMWindowPageSize(4096, 3, 1);
    std::int64_t i = 0;
    for (auto _ : state) {
        // Four windows over a limit of three: every request recycles the oldest idle one.
        void* p = f.alloc(64, (i++ % 4) * kWindow, 0);
        benchmark::DoNotOptimize(p);
        f.free(p);
    }
    f.Close(0);
}

void register_all() {
    using benchmark::RegisterBenchmark;
    for (std::int64_t record : {4096, 65536}) {
        struct W {
            const char* name;
            Writer writer;
            ACE_Mem_Map_Flag strategy;
        };
        for (const W w :
             {W{"W1_Write/zoqmap", Writer::Zoqmap, ACE_MEM_MAP_RESERVE},
              W{"W1_Write/zoqmap_large_windows", Writer::ZoqmapLarge, ACE_MEM_MAP_RESERVE},
              W{"W1_Write/whole_file_mmap", Writer::WholeMmap, ACE_MEM_MAP_RESERVE},
              W{"W1_Write/pwrite", Writer::Pwrite, ACE_MEM_MAP_RESERVE},
              W{"W1_Write/boost_mapped_region", Writer::Boost, ACE_MEM_MAP_RESERVE},
              W{"W1_Growth/sparse", Writer::Zoqmap, ACE_MEM_MAP_SPARSE},
              W{"W1_Growth/posix_fallocate", Writer::Zoqmap, ACE_MEM_MAP_FALLOCATE},
              W{"W1_Growth/pwrite_zeros", Writer::Zoqmap, ACE_MEM_MAP_RESERVE},
              W{"W1_Growth/madv_populate_write", Writer::Zoqmap, ACE_MEM_MAP_POPULATE}})
            RegisterBenchmark(w.name, BM_W1_Write, w.writer, w.strategy)
                ->Arg(record)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        for (const auto& [name, reader] : {std::pair{"W2_Read/zoqmap", Reader::Zoqmap},
                                           std::pair{"W2_Read/whole_file_mmap", Reader::WholeMmap},
                                           std::pair{"W2_Read/pread", Reader::Pread}})
            RegisterBenchmark(name, BM_W2_Read, reader)
                ->Arg(record)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    }
    for (const auto& [name, reader] :
         {std::pair{"W2r_RandomRead/zoqmap_default_budget", Reader::Zoqmap},
          std::pair{"W2r_RandomRead/zoqmap_covering_budget", Reader::ZoqmapCovering},
          std::pair{"W2r_RandomRead/whole_file_mmap", Reader::WholeMmap},
          std::pair{"W2r_RandomRead/pread", Reader::Pread}})
        RegisterBenchmark(name, BM_W2r_RandomRead, reader)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    for (int windows : {1, 3, 6}) {
        RegisterBenchmark("W3_Hit/in_use", BM_W3_Hit, false)->Arg(windows);
        RegisterBenchmark("W3_Hit/idle", BM_W3_Hit, true)->Arg(windows);
    }
    RegisterBenchmark("W4_Recycle/zoqmap", BM_W4_Recycle, false);
    RegisterBenchmark("W4_Recycle/bare_munmap_mmap", BM_W4_Recycle, true);
}

} // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const char* what : {"w2", "w2r"})
        ::unlink(file_name(what).c_str());
    return 0;
}
