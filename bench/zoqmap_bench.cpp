// The allocator beside what a host would pick instead, on the same files in one process.
// W1 sequential write, W2 sequential read, W2r random reads, W2w random writes, W3 the hit path, W4
// the recycle path, and the growth strategies of the mapping object. No fsync anywhere: the figures
// are of the page cache, which is what a host's writes reach first.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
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
#include "bench_support.h"
#include "file/core.h"
#include "platform/linux/syscalls.h"
#include "mapping/region_map.h"

struct ZoqTestAccess {
    using Core = zoq::file::Core;
    // Swaps the mapping object of a file object that is not open yet.
    static void useStrategy(ACE_MemoryMappedFile& f, zoq::Growth flag) {
        Core& c = Core::of(f);
        delete c.m_open.mem_map;
        c.m_open.mem_map = new zoq::RegionMap(flag);
    }
    // Holes found by SEEK_HOLE/SEEK_DATA and allocated one by one, instead of one fallocate.
    static void probeHoles(ACE_MemoryMappedFile& f) {
        Core::of(f).m_open.mem_map->probeHoles(true);
    }
    static int windowsMade(ACE_MemoryMappedFile& f) { return Core::of(f).m_cache.window_count; }
};

namespace {

using zoq_bench::FaultCount;
using zoq_bench::file_name;
using zoq_bench::require;
using zoq_bench::wide;

constexpr std::int64_t kWindow = 0x70000;
constexpr std::int64_t kCatalogue = 256LL << 20;
constexpr std::int64_t kRandomFile = 512LL << 20;

// Freed memory goes back to the host on these machines, and how it was last backed decides how
// fast the page cache's folios are found again: the whole-file reference swings between two
// modes with it. Each W1 run is made after one of two warmings, named in the workload:
// Kept (W1_Write): one buffer of the catalogue's size and more, touched and kept;
// Freed2M (W1_Write_freed2m): as much anonymous memory touched in 2 MiB pages and unmapped
// again, which leaves the host's backing ready for large folios (the reference's fast mode).
enum class Warm { Kept, Freed2M };
constexpr std::size_t kWarmBytes = kCatalogue + (64 << 20);

void warm_memory(Warm how) {
    if (how == Warm::Kept) {
        static std::vector<char> warm(kWarmBytes);
        std::memset(warm.data(), 1, warm.size());
        benchmark::DoNotOptimize(warm.data());
        return;
    }
    constexpr std::size_t k2M = 2 << 20;
    void* raw = ::mmap(nullptr, kWarmBytes + k2M, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    require(raw != MAP_FAILED, "mmap");
    auto* p =
        reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(raw) + k2M - 1) & ~(k2M - 1));
    ::madvise(p, kWarmBytes, MADV_HUGEPAGE);
    for (std::size_t at = 0; at < kWarmBytes; at += 4096)
        p[at] = 1;
    benchmark::DoNotOptimize(p);
    ::munmap(raw, kWarmBytes + k2M);
}

// Mappings the library makes, counted through its platform table.
long g_mappings = 0;
void count_mappings() {
    static void* (*const real)(void*, std::size_t, int, int, ACE_HANDLE, off_t) = zoq_sys.mmap;
    zoq_sys.mmap = [](void* addr, std::size_t len, int prot, int flags, ACE_HANDLE fd, off_t off) {
        ++g_mappings;
        return real(addr, len, prot, flags, fd, off);
    };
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

enum class Writer { Zoqmap, ZoqmapLarge, WholeMmap, ZeroFillWholeMmap, Pwrite, Boost };

void write_zoqmap(const std::string& path, std::int64_t record, bool large, zoq::Growth strategy) {
    ACE_MemoryMappedFile f(wide(path), kWindow);
    if (large) f.SetLCMWindowPageSize(4096, 3, 32); // 14 MiB windows
    if (strategy != zoq::Growth::Reserve) ZoqTestAccess::useStrategy(f, strategy);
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

// The catalogue's records written through one mapping of the whole (already long enough) file.
void write_through_one_mapping(int fd, std::int64_t record) {
    auto* base =
        static_cast<char*>(::mmap(nullptr, kCatalogue, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    require(base != MAP_FAILED, "mmap");
    const char* src = record_source().data();
    for (std::int64_t at = 0; at < kCatalogue; at += record)
        std::memcpy(base + at, src + (at % (1 << 19)), record);
    ::munmap(base, kCatalogue);
}

void write_whole_mmap(const std::string& path, std::int64_t record) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    require(::ftruncate(fd, kCatalogue) == 0, "ftruncate");
    write_through_one_mapping(fd, record);
    ::close(fd);
}

// The floor of growth by zero fill: the library's growth (zeros written through pwrite in
// 1 MiB pieces) with no window at all, one mapping of the whole file. What windows can't beat.
void write_zero_fill_whole_mmap(const std::string& path, std::int64_t record) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    static const std::vector<char> zeros(1 << 20);
    for (std::int64_t at = 0; at < kCatalogue; at += static_cast<std::int64_t>(zeros.size()))
        require(::pwrite(fd, zeros.data(), zeros.size(), at) == static_cast<ssize_t>(zeros.size()),
                "pwrite");
    write_through_one_mapping(fd, record);
    require(::ftruncate(fd, kCatalogue) == 0, "ftruncate");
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

void BM_W1_Write(benchmark::State& state, Writer writer, zoq::Growth strategy, Warm warm) {
    const std::int64_t record = state.range(0);
    const std::string path = file_name("w1");
    FaultCount faults;
    for (auto _ : state) {
        state.PauseTiming();
        ::unlink(path.c_str());
        warm_memory(warm);
        state.ResumeTiming();
        faults.start();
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
        case Writer::ZeroFillWholeMmap:
            write_zero_fill_whole_mmap(path, record);
            break;
        case Writer::Pwrite:
            write_pwrite(path, record);
            break;
        case Writer::Boost:
            write_boost(path, record);
            break;
        }
        faults.stop();
    }
    ::unlink(path.c_str());
    state.SetBytesProcessed(state.iterations() * kCatalogue);
    faults.report(state, static_cast<double>(state.iterations()));
}

// ---- W2: sequential read-back of a catalogue already in the page cache, with a checksum.

// The files are written once per run. The size of the writes decides the page cache's folios:
// 1 MiB pieces leave 1 MiB folios, 4 MiB pieces 2 MiB ones (the "w2big" file).
const std::string& cached_catalogue(std::int64_t size, const char* what,
                                    std::size_t piece = 1 << 20) {
    static std::vector<std::pair<std::string, std::string>> files;
    for (const auto& [name, path] : files)
        if (name == what) return path;
    const std::string path = file_name(what);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    const auto& src = record_source();
    std::vector<char> buf(piece);
    for (std::size_t at = 0; at < piece; at += src.size())
        std::memcpy(buf.data() + at, src.data(), std::min(src.size(), piece - at));
    for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(piece))
        require(::pwrite(fd, buf.data(), piece, at) == static_cast<ssize_t>(piece), "pwrite");
    ::close(fd);
    files.emplace_back(what, path);
    return files.back().second;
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

// Zoqmap: the read-only default (its own window size and limit); Zoqmap448: 448 KiB windows,
// limit 3, what a writing host's default budget reads back with; MapCopyUnmap: the floor of any
// design that maps per miss, the window holding the record mapped, copied from, unmapped.
// ZoqmapReadAt: the copy-out read of 448 KiB x 3, which maps nothing on a miss;
// ZoqmapReadAtWindows: the same with idle windows over the whole file, which it reads past.
enum class Reader {
    Zoqmap,
    Zoqmap448,
    ZoqmapCovering,
    ZoqmapReadAt,
    ZoqmapReadAtWindows,
    WholeMmap,
    Pread,
    MapCopyUnmap
};

void BM_W2_Read(benchmark::State& state, Reader reader, bool bigFolios) {
    const std::int64_t record = state.range(0);
    const std::string& path = bigFolios ? cached_catalogue(kCatalogue, "w2big", 4 << 20)
                                        : cached_catalogue(kCatalogue, "w2");
    std::vector<char> buf(record);
    FaultCount faults;
    for (auto _ : state) {
        state.PauseTiming();
        keep_cached(path);
        state.ResumeTiming();
        faults.start();
        std::uint64_t sum = 0;
        if (reader == Reader::Zoqmap || reader == Reader::Zoqmap448) {
            ACE_MemoryMappedFile f(wide(path), kWindow);
            f.Open(0, 0);
            if (reader == Reader::Zoqmap448) f.SetLCMWindowPageSize(4096, 3, 1);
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
        faults.stop();
    }
    state.SetBytesProcessed(state.iterations() * kCatalogue);
    faults.report(state, static_cast<double>(state.iterations()));
}

// ---- W2r: random 4 KiB reads from a cached file: 512 MiB (W2r_RandomRead) or the 256 MiB
// catalogue of W2 (W2r_RandomRead256m).

void BM_W2r_RandomRead(benchmark::State& state, Reader reader, bool catalogue) {
    constexpr std::int64_t kRead = 4096;
    constexpr int kReads = 20000;
    const std::int64_t fileSize = catalogue ? kCatalogue : kRandomFile;
    const std::string& path =
        catalogue ? cached_catalogue(kCatalogue, "w2") : cached_catalogue(kRandomFile, "w2r");
    std::vector<std::int64_t> offsets(kReads);
    std::mt19937_64 rng(11);
    for (auto& o : offsets)
        o = static_cast<std::int64_t>(rng() % (fileSize / kRead)) * kRead;
    std::vector<char> buf(kRead);
    FaultCount faults;
    int windowsMade = 0;
    const long mappingsBefore = g_mappings;
    for (auto _ : state) {
        state.PauseTiming();
        keep_cached(path);
        state.ResumeTiming();
        faults.start();
        std::uint64_t sum = 0;
        if (reader == Reader::Zoqmap || reader == Reader::Zoqmap448 ||
            reader == Reader::ZoqmapCovering) {
            ACE_MemoryMappedFile f(wide(path), kWindow);
            f.Open(0, 0);
            // The default budget: 0x70000 windows, limit 3, so almost every read recycles. The
            // covering one: 14 MiB windows and a limit of 64. Each window starts at the read's
            // 0x70000 boundary, so windows overlap and a read outside all of them makes a new
            // one while none is idle: the run makes far more windows than 512 MiB / 14 MiB
            // (the "windows" counter says how many).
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
            windowsMade = ZoqTestAccess::windowsMade(f);
            f.Close(0);
        } else if (reader == Reader::WholeMmap) {
            const int fd = ::open(path.c_str(), O_RDONLY);
            auto* base =
                static_cast<char*>(::mmap(nullptr, fileSize, PROT_READ, MAP_SHARED, fd, 0));
            for (std::int64_t o : offsets)
                sum += checksum(base + o, kRead);
            ::munmap(base, fileSize);
            ::close(fd);
        } else if (reader == Reader::MapCopyUnmap) {
            const int fd = ::open(path.c_str(), O_RDONLY);
            for (std::int64_t o : offsets) {
                const std::int64_t start = o / kWindow * kWindow;
                const auto length = static_cast<std::size_t>(std::min(kWindow, fileSize - start));
                auto* base = static_cast<char*>(
                    ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start)));
                require(base != MAP_FAILED, "mmap");
                std::memcpy(buf.data(), base + (o - start), kRead);
                ::munmap(base, length);
                sum += checksum(buf.data(), kRead);
            }
            ::close(fd);
        } else if (reader == Reader::ZoqmapReadAt || reader == Reader::ZoqmapReadAtWindows) {
            ACE_MemoryMappedFile f(wide(path), kWindow);
            f.Open(0, 0);
            if (reader == Reader::ZoqmapReadAtWindows) {
                // 14 MiB windows, all mapped and idle before the reads start: 19 of them cover
                // the 256 MiB, so every read lies in one.
                f.SetLCMWindowPageSize(4096, 64, 32);
                constexpr std::int64_t kSpan = 32 * kWindow;
                for (std::int64_t at = 0; at < fileSize; at += kSpan)
                    f.free(f.alloc(std::min(kSpan, fileSize - at), at, 0));
            } else {
                f.SetLCMWindowPageSize(4096, 3, 1);
            }
            for (std::int64_t o : offsets) {
                require(f.ReadAt(o, buf.data(), kRead) == kRead, "ReadAt");
                sum += checksum(buf.data(), kRead);
            }
            f.Close(0);
        } else {
            const int fd = ::open(path.c_str(), O_RDONLY);
            for (std::int64_t o : offsets) {
                require(::pread(fd, buf.data(), kRead, o) == kRead, "pread");
                sum += checksum(buf.data(), kRead);
            }
            ::close(fd);
        }
        benchmark::DoNotOptimize(sum);
        faults.stop();
    }
    state.SetItemsProcessed(state.iterations() * kReads);
    faults.report(state, static_cast<double>(state.iterations()));
    if (windowsMade > 0) {
        state.counters["windows"] = windowsMade;
        state.counters["mappings"] = static_cast<double>(g_mappings - mappingsBefore) /
                                     static_cast<double>(state.iterations());
    }
}

// ---- W2w: random 4 KiB writes into a cached 256 MiB file of its own, through WriteAt and
// through pwrite: what the copy-in write adds to the write (a look at the file-size limit).
void BM_W2w_RandomWrite(benchmark::State& state, bool zoqmap) {
    constexpr std::int64_t kWrite = 4096;
    constexpr int kWrites = 20000;
    const std::string& path = cached_catalogue(kCatalogue, "w2w");
    std::vector<std::int64_t> offsets(kWrites);
    std::mt19937_64 rng(13);
    for (auto& o : offsets)
        o = static_cast<std::int64_t>(rng() % (kCatalogue / kWrite)) * kWrite;
    const std::vector<char> buf(kWrite, 'w');
    for (auto _ : state) {
        state.PauseTiming();
        keep_cached(path);
        state.ResumeTiming();
        if (zoqmap) {
            ACE_MemoryMappedFile f(wide(path), kWindow);
            f.Open(0, 2);
            for (std::int64_t o : offsets)
                require(f.WriteAt(o, buf.data(), kWrite) == kWrite, "WriteAt");
            f.Close(0);
        } else {
            const int fd = ::open(path.c_str(), O_RDWR);
            for (std::int64_t o : offsets)
                require(::pwrite(fd, buf.data(), kWrite, o) == kWrite, "pwrite");
            ::close(fd);
        }
    }
    state.SetItemsProcessed(state.iterations() * kWrites);
}

// ---- W4: the recycle path against a bare munmap + mmap pair of the same length (448 KiB), on
// the same file opened the same way. W4_Recycle: the 256 MiB catalogue read back (read-only).
// W4_Recycle_sparse: a catalogue being written, which starts as a fresh one does, declared long
// enough and holding no blocks yet, opened for writing. W4_Recycle_dense: the same over a file
// whose every block is written, opened for writing.

enum class W4File { ReadOnly, Sparse, Dense };

// The file of a writable case, four windows long, made anew for every run.
std::string w4_file(W4File file) {
    const std::string path = file_name(file == W4File::Sparse ? "w4s" : "w4d");
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    require(fd >= 0, "open");
    if (file == W4File::Sparse) {
        require(::ftruncate(fd, 4 * kWindow) == 0, "ftruncate");
    } else {
        const auto& src = record_source();
        for (std::int64_t at = 0; at < 4 * kWindow; at += kWindow)
            require(::pwrite(fd, src.data(), kWindow, at) == kWindow, "pwrite");
    }
    ::close(fd);
    return path;
}

// Who recycles: the library; a host's plain munmap + mmap pair (what a user would write); and the
// floors, one mmap(MAP_FIXED) of the new range over the old window (the least the kernel can
// do), and that with the one look at the file's extent map a writable window takes first (the
// least a recycle that can't be caught out by another program's cut can do).
enum class Recycler { Zoqmap, BarePair, MapFixed, LookThenMapFixed };

void BM_W4_Recycle(benchmark::State& state, Recycler who, W4File file) {
    const bool writable = file != W4File::ReadOnly;
    const std::string path = writable ? w4_file(file) : cached_catalogue(kCatalogue, "w2");
    keep_cached(path);
    FaultCount faults;
    if (who != Recycler::Zoqmap) {
        const int fd = ::open(path.c_str(), writable ? O_RDWR : O_RDONLY);
        const int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
        std::int64_t i = 0;
        void* p = ::mmap(nullptr, kWindow, prot, MAP_SHARED, fd, 0);
        faults.start();
        for (auto _ : state) {
            const off_t at = (++i % 4) * kWindow;
            if (who == Recycler::BarePair) {
                ::munmap(p, kWindow);
                p = ::mmap(nullptr, kWindow, prot, MAP_SHARED, fd, at);
            } else {
                if (who == Recycler::LookThenMapFixed) {
                    alignas(struct fiemap) unsigned char
                        buffer[sizeof(struct fiemap) + 8 * sizeof(struct fiemap_extent)];
                    std::memset(buffer, 0, sizeof buffer);
                    auto* map = reinterpret_cast<struct fiemap*>(buffer);
                    map->fm_start = static_cast<std::uint64_t>(at);
                    map->fm_length = static_cast<std::uint64_t>(kWindow);
                    map->fm_extent_count = 8;
                    benchmark::DoNotOptimize(::ioctl(fd, FS_IOC_FIEMAP, map));
                }
                p = ::mmap(p, kWindow, prot, MAP_SHARED | MAP_FIXED, fd, at);
            }
            benchmark::DoNotOptimize(p);
        }
        faults.stop();
        faults.report(state, static_cast<double>(state.iterations()));
        ::munmap(p, kWindow);
        ::close(fd);
    } else {
        ACE_MemoryMappedFile f(wide(path), kWindow);
        f.Open(0, writable ? 2 : 0);
        f.SetLCMWindowPageSize(4096, 3, 1);
        std::int64_t i = 0;
        faults.start();
        for (auto _ : state) {
            // Four windows over a limit of three: every request recycles the oldest idle one.
            void* p = f.alloc(64, (i++ % 4) * kWindow, 0);
            benchmark::DoNotOptimize(p);
            f.free(p);
        }
        faults.stop();
        faults.report(state, static_cast<double>(state.iterations()));
        if (writable) f.SetFileSize(4 * kWindow);
        f.Close(0);
    }
    if (writable) ::unlink(path.c_str());
}

// ---- W4 on the mapping object alone: recycling one region by replacement in place against
// unmapping it and mapping afresh. The four window offsets lie in one 2 MiB span, so every new
// extent has the old one's length.

void BM_W4_Remap(benchmark::State& state, bool replace) {
    const std::string& path = cached_catalogue(kCatalogue, "w2");
    keep_cached(path);
    zoq::RegionMap map(zoq::Growth::Reserve);
    map.open(path.c_str(), zoq::OpenHow::ReadOnly);
    require(map.map(map.handle(), kWindow, zoq::Access::Read, nullptr, 0, kCatalogue) == 0, "map");
    std::int64_t i = 0;
    FaultCount faults;
    faults.start();
    for (auto _ : state) {
        const off_t offset = (++i % 4) * kWindow;
        void* p;
        if (replace) {
            p = map.remap(map.addr(), map.handle(), kWindow, zoq::Access::Read, offset, kCatalogue);
        } else {
            map.unmap(-1);
            map.map(map.handle(), kWindow, zoq::Access::Read, nullptr, offset, kCatalogue);
            p = map.addr();
        }
        require(p != nullptr, "remap");
        benchmark::DoNotOptimize(p);
    }
    faults.stop();
    faults.report(state, static_cast<double>(state.iterations()));
    map.close();
}

// ---- W1_Rewrite: records written over an existing, fully allocated catalogue in the page
// cache. Every writable window lies inside the file, so this is the price of making sure it has
// no holes: one fallocate per window, or a SEEK_HOLE probe per window.

enum class Rewriter { Zoqmap, ZoqmapProbe, ZoqmapUnchecked, WholeMmap };

void BM_W1_Rewrite(benchmark::State& state, Rewriter how) {
    const std::int64_t record = state.range(0);
    const std::string& path = cached_catalogue(kCatalogue, "rw");
    const char* src = record_source().data();
    FaultCount faults;
    for (auto _ : state) {
        state.PauseTiming();
        keep_cached(path);
        state.ResumeTiming();
        faults.start();
        if (how == Rewriter::WholeMmap) {
            const int fd = ::open(path.c_str(), O_RDWR);
            auto* base = static_cast<char*>(
                ::mmap(nullptr, kCatalogue, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
            for (std::int64_t at = 0; at < kCatalogue; at += record)
                std::memcpy(base + at, src + (at % (1 << 19)), record);
            ::munmap(base, kCatalogue);
            ::close(fd);
        } else {
            ACE_MemoryMappedFile f(wide(path), kWindow);
            // The sparse strategy never looks for holes; nothing grows here, so that is the
            // only difference.
            if (how == Rewriter::ZoqmapUnchecked)
                ZoqTestAccess::useStrategy(f, zoq::Growth::Sparse);
            if (how == Rewriter::ZoqmapProbe) ZoqTestAccess::probeHoles(f);
            f.Open(0, 2);
            for (std::int64_t at = 0; at < kCatalogue; at += record) {
                void* p = f.alloc(record, at, 0);
                std::memcpy(p, src + (at % (1 << 19)), record);
                f.free(p);
            }
            f.SetFileSize(kCatalogue); // the file keeps its length
            f.Close(0);
        }
        faults.stop();
    }
    state.SetBytesProcessed(state.iterations() * kCatalogue);
    faults.report(state, static_cast<double>(state.iterations()));
}

// A whole pass per iteration, timed by the wall clock.
// ---- W5_ChainRecycle: recycling with limit N, cycling over N + 1 windows of a sparse read-only
// file, so that every request recycles the window released longest ago: the cost of choosing it
// as the chain grows. Against one mmap(MAP_FIXED) of the new range over the old (the floor).

void BM_W5_ChainRecycle(benchmark::State& state, Recycler who) {
    const int limit = static_cast<int>(state.range(0));
    const std::string path = file_name("w5r");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    require(fd >= 0 && ::ftruncate(fd, (limit + 2) * kWindow) == 0, "ftruncate");
    std::int64_t i = 0;
    if (who == Recycler::MapFixed) {
        void* p = ::mmap(nullptr, kWindow, PROT_READ, MAP_SHARED, fd, 0);
        for (auto _ : state) {
            p = ::mmap(p, kWindow, PROT_READ, MAP_SHARED | MAP_FIXED, fd,
                       static_cast<off_t>((++i % (limit + 1)) * kWindow));
            benchmark::DoNotOptimize(p);
        }
        ::munmap(p, kWindow);
    } else {
        ACE_MemoryMappedFile f(wide(path), kWindow);
        f.Open(0, 0);
        f.SetLCMWindowPageSize(4096, limit, 1);
        for (auto _ : state) {
            void* p = f.alloc(64, (i++ % (limit + 1)) * kWindow, 0);
            benchmark::DoNotOptimize(p);
            f.free(p);
        }
        f.Close(0);
    }
    ::close(fd);
    ::unlink(path.c_str());
}

// ---- W6: reads from a cold cache. The 1 GiB file is written and synced once, then evicted
// with POSIX_FADV_DONTNEED before every timed pass; "MiB_in" is how much of it was in memory
// after the pass (mincore). W6_ColdRandom: 3000 random 4 KiB reads; W6_ColdSeq: the whole
// file in 64 KiB records.

constexpr std::int64_t kColdFile = 1LL << 30;

const std::string& cold_file() {
    const std::string& path = cached_catalogue(kColdFile, "cold");
    static bool synced = false;
    if (!synced) {
        const int fd = ::open(path.c_str(), O_RDWR);
        require(::fsync(fd) == 0, "fsync");
        ::close(fd);
        synced = true;
    }
    return path;
}

// The memory the pass's page cache will take, touched and given back just before it: the
// machine's memory manager hands pages that stayed free back to the host, and the first pass
// to take them again pays for getting them back (hundreds of ms, at random) on top of the reads.
void warm_free_memory() {
    const auto n = static_cast<std::size_t>(kColdFile + (256 << 20));
    auto* p = static_cast<char*>(
        ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    require(p != MAP_FAILED, "mmap");
    for (std::size_t at = 0; at < n; at += 4096)
        p[at] = 1;
    ::munmap(p, n);
}

void evict(const std::string& path) {
    warm_free_memory();
    const int fd = ::open(path.c_str(), O_RDONLY);
    require(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0, "posix_fadvise");
    ::close(fd);
}

double resident_mib(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    void* base = ::mmap(nullptr, kColdFile, PROT_READ, MAP_SHARED, fd, 0);
    std::vector<unsigned char> in(static_cast<std::size_t>(kColdFile / 4096));
    require(::mincore(base, kColdFile, in.data()) == 0, "mincore");
    ::munmap(base, kColdFile);
    ::close(fd);
    std::size_t pages = 0;
    for (unsigned char c : in)
        pages += c & 1;
    return static_cast<double>(pages) * 4096.0 / (1 << 20);
}

void BM_W6_Cold(benchmark::State& state, Reader reader, bool sequential,
                ACE_MemoryMappedFile::AccessPattern pattern) {
    const std::string& path = cold_file();
    const std::int64_t record = sequential ? 65536 : 4096;
    std::vector<std::int64_t> offsets;
    if (sequential) {
        for (std::int64_t at = 0; at < kColdFile; at += record)
            offsets.push_back(at);
    } else {
        std::mt19937_64 rng(17);
        for (int k = 0; k < 3000; ++k)
            offsets.push_back(static_cast<std::int64_t>(rng() % (kColdFile / record)) * record);
    }
    std::vector<char> buf(record);
    double in = 0;
    for (auto _ : state) {
        state.PauseTiming();
        evict(path);
        state.ResumeTiming();
        std::uint64_t sum = 0;
        if (reader == Reader::Zoqmap || reader == Reader::Zoqmap448 ||
            reader == Reader::ZoqmapReadAt) {
            ACE_MemoryMappedFile f(wide(path), kWindow);
            f.SetAccessPattern(pattern);
            f.Open(0, 0);
            if (reader != Reader::Zoqmap) f.SetLCMWindowPageSize(4096, 3, 1);
            for (std::int64_t o : offsets) {
                if (reader == Reader::ZoqmapReadAt) {
                    require(f.ReadAt(o, buf.data(), record) == record, "ReadAt");
                    sum += checksum(buf.data(), record);
                    continue;
                }
                void* p = f.alloc(record, o, 0);
                sum += checksum(static_cast<char*>(p), record);
                f.free(p);
            }
            f.Close(0);
        } else if (reader == Reader::WholeMmap) {
            const int fd = ::open(path.c_str(), O_RDONLY);
            auto* base =
                static_cast<char*>(::mmap(nullptr, kColdFile, PROT_READ, MAP_SHARED, fd, 0));
            for (std::int64_t o : offsets)
                sum += checksum(base + o, record);
            ::munmap(base, kColdFile);
            ::close(fd);
        } else if (reader == Reader::MapCopyUnmap && sequential) {
            // The floor of a pass through windows: each 448 KiB window mapped once, as the
            // library widens it (to whole 2 MiB spans), read, and unmapped.
            const int fd = ::open(path.c_str(), O_RDONLY);
            constexpr std::int64_t kSpan = 2 << 20;
            for (std::int64_t start = 0; start < kColdFile; start += kWindow) {
                const std::int64_t end = std::min(kColdFile, start + kWindow);
                const std::int64_t from = start / kSpan * kSpan;
                const auto length = static_cast<std::size_t>(
                    std::min(kColdFile, (end + kSpan - 1) / kSpan * kSpan) - from);
                auto* base = static_cast<char*>(
                    ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(from)));
                require(base != MAP_FAILED, "mmap");
                for (std::int64_t o = start; o < end; o += record)
                    sum += checksum(base + (o - from), std::min(record, end - o));
                ::munmap(base, length);
            }
            ::close(fd);
        } else if (reader == Reader::MapCopyUnmap) {
            // Each window mapped with the advice for a sparse read, copied from, unmapped.
            const int fd = ::open(path.c_str(), O_RDONLY);
            for (std::int64_t o : offsets) {
                const std::int64_t start = o / kWindow * kWindow;
                const auto length = static_cast<std::size_t>(std::min(kWindow, kColdFile - start));
                auto* base = static_cast<char*>(
                    ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start)));
                require(base != MAP_FAILED, "mmap");
                ::madvise(base, length, MADV_RANDOM);
                std::memcpy(buf.data(), base + (o - start), record);
                ::munmap(base, length);
                sum += checksum(buf.data(), record);
            }
            ::close(fd);
        } else {
            const int fd = ::open(path.c_str(), O_RDONLY);
            for (std::int64_t o : offsets) {
                require(::pread(fd, buf.data(), record, o) == record, "pread");
                sum += checksum(buf.data(), record);
            }
            ::close(fd);
        }
        benchmark::DoNotOptimize(sum);
        state.PauseTiming();
        in += resident_mib(path);
        state.ResumeTiming();
    }
    state.counters["MiB_in"] = in / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(offsets.size()));
}

benchmark::internal::Benchmark* per_pass(benchmark::internal::Benchmark* b) {
    return b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void register_all() {
    using benchmark::RegisterBenchmark;
    for (std::int64_t record : {4096, 65536}) {
        struct W {
            const char* name;
            Writer writer;
            zoq::Growth strategy;
        };
        for (const W w :
             {W{"W1_Write/zoqmap", Writer::Zoqmap, zoq::Growth::Reserve},
              W{"W1_Write/zoqmap_large_windows", Writer::ZoqmapLarge, zoq::Growth::Reserve},
              W{"W1_Write/whole_file_mmap", Writer::WholeMmap, zoq::Growth::Reserve},
              W{"W1_Write/zero_fill_whole_mmap", Writer::ZeroFillWholeMmap, zoq::Growth::Reserve},
              W{"W1_Write/pwrite", Writer::Pwrite, zoq::Growth::Reserve},
              W{"W1_Write/boost_mapped_region", Writer::Boost, zoq::Growth::Reserve},
              W{"W1_Growth/sparse", Writer::Zoqmap, zoq::Growth::Sparse},
              W{"W1_Growth/posix_fallocate", Writer::Zoqmap, zoq::Growth::Fallocate},
              W{"W1_Growth/pwrite_zeros", Writer::Zoqmap, zoq::Growth::Reserve},
              W{"W1_Growth/madv_populate_write", Writer::Zoqmap, zoq::Growth::Populate}})
            for (const Warm warm : {Warm::Kept, Warm::Freed2M}) {
                std::string name = w.name;
                // The growth strategies are compared after one warming only.
                if (warm == Warm::Freed2M) {
                    if (name.rfind("W1_Write/", 0) != 0) continue;
                    name.replace(0, 8, "W1_Write_freed2m");
                }
                per_pass(RegisterBenchmark(name.c_str(), BM_W1_Write, w.writer, w.strategy, warm)
                             ->Arg(record));
            }
        for (const auto& [name, how] :
             {std::pair{"W1_Rewrite/zoqmap_fallocate", Rewriter::Zoqmap},
              std::pair{"W1_Rewrite/zoqmap_seek_hole", Rewriter::ZoqmapProbe},
              std::pair{"W1_Rewrite/zoqmap_no_hole_check", Rewriter::ZoqmapUnchecked},
              std::pair{"W1_Rewrite/whole_file_mmap", Rewriter::WholeMmap}})
            per_pass(RegisterBenchmark(name, BM_W1_Rewrite, how)->Arg(record));
        for (const bool big : {false, true})
            for (const auto& [name, reader] : {std::pair{"/zoqmap", Reader::Zoqmap},
                                               std::pair{"/zoqmap_448k_x3", Reader::Zoqmap448},
                                               std::pair{"/whole_file_mmap", Reader::WholeMmap},
                                               std::pair{"/pread", Reader::Pread}})
                per_pass(RegisterBenchmark(
                             (std::string(big ? "W2_Read_folio2m" : "W2_Read") + name).c_str(),
                             BM_W2_Read, reader, big)
                             ->Arg(record));
    }
    for (const auto& [name, reader] :
         {std::pair{"W2r_RandomRead/zoqmap_default_budget", Reader::Zoqmap},
          std::pair{"W2r_RandomRead/zoqmap_covering_budget", Reader::ZoqmapCovering},
          std::pair{"W2r_RandomRead/whole_file_mmap", Reader::WholeMmap},
          std::pair{"W2r_RandomRead/pread", Reader::Pread}})
        per_pass(RegisterBenchmark(name, BM_W2r_RandomRead, reader, false));
    // The 256 MiB catalogue read at random through 448 KiB x 3, against pread and the
    // map-per-read floor.
    for (const auto& [name, reader] :
         {std::pair{"W2r_RandomRead256m/zoqmap_448k_x3", Reader::Zoqmap448},
          std::pair{"W2r_RandomRead256m/map_copy_unmap", Reader::MapCopyUnmap},
          std::pair{"W2r_RandomRead256m/pread", Reader::Pread}})
        per_pass(RegisterBenchmark(name, BM_W2r_RandomRead, reader, true));
    // The copy-out read: no mapping on a miss.
    per_pass(RegisterBenchmark("W2r_RandomRead256m/zoqmap_read_at", BM_W2r_RandomRead,
                               Reader::ZoqmapReadAt, true));
    per_pass(RegisterBenchmark("W2r_RandomRead256m/zoqmap_read_at_idle_windows", BM_W2r_RandomRead,
                               Reader::ZoqmapReadAtWindows, true));
    per_pass(RegisterBenchmark("W2w_RandomWrite256m/zoqmap_write_at", BM_W2w_RandomWrite, true));
    per_pass(RegisterBenchmark("W2w_RandomWrite256m/pwrite", BM_W2w_RandomWrite, false));
    for (const auto& [workload, file] :
         {std::pair{"W4_Recycle", W4File::ReadOnly}, std::pair{"W4_Recycle_sparse", W4File::Sparse},
          std::pair{"W4_Recycle_dense", W4File::Dense}}) {
        const std::string w = workload;
        RegisterBenchmark((w + "/zoqmap").c_str(), BM_W4_Recycle, Recycler::Zoqmap, file);
        RegisterBenchmark((w + "/bare_munmap_mmap").c_str(), BM_W4_Recycle, Recycler::BarePair,
                          file);
        RegisterBenchmark((w + "/floor_mmap_fixed").c_str(), BM_W4_Recycle, Recycler::MapFixed,
                          file);
        if (file != W4File::ReadOnly)
            RegisterBenchmark((w + "/floor_look_mmap_fixed").c_str(), BM_W4_Recycle,
                              Recycler::LookThenMapFixed, file);
    }
    for (int limit : {4, 64, 1024, 4096}) {
        RegisterBenchmark("W5_ChainRecycle/zoqmap", BM_W5_ChainRecycle, Recycler::Zoqmap)
            ->Arg(limit);
        RegisterBenchmark("W5_ChainRecycle/floor_mmap_fixed", BM_W5_ChainRecycle,
                          Recycler::MapFixed)
            ->Arg(limit);
    }
    for (const bool seq : {false, true}) {
        const std::string w = seq ? "W6_ColdSeq" : "W6_ColdRandom";
        for (const auto& [name, reader] :
             {std::pair{"/zoqmap_448k_x3", Reader::Zoqmap448}, std::pair{"/zoqmap", Reader::Zoqmap},
              std::pair{"/zoqmap_read_at", Reader::ZoqmapReadAt},
              std::pair{"/whole_file_mmap", Reader::WholeMmap},
              std::pair{"/map_advise_copy_unmap", Reader::MapCopyUnmap},
              std::pair{"/pread", Reader::Pread}}) {
            if (!seq && (reader == Reader::Zoqmap || reader == Reader::WholeMmap)) continue;
            const std::string label =
                seq && reader == Reader::MapCopyUnmap ? "/map_window_read_unmap" : name;
            per_pass(RegisterBenchmark((w + label).c_str(), BM_W6_Cold, reader, seq,
                                       ACE_MemoryMappedFile::AccessPattern::Automatic))
                ->Iterations(1);
        }
        // The host's own setting in place of the miss policy's guess, 448 KiB x 3.
        using Pattern = ACE_MemoryMappedFile::AccessPattern;
        for (const auto& [name, pattern] :
             {std::pair{"/zoqmap_448k_x3_normal", Pattern::Normal},
              std::pair{"/zoqmap_448k_x3_sequential", Pattern::Sequential},
              std::pair{"/zoqmap_448k_x3_random", Pattern::Random}})
            per_pass(
                RegisterBenchmark((w + name).c_str(), BM_W6_Cold, Reader::Zoqmap448, seq, pattern))
                ->Iterations(1);
    }
    RegisterBenchmark("W4_Remap/region_map_unmap_then_map", BM_W4_Remap, false);
    RegisterBenchmark("W4_Remap/region_map_remap_in_place", BM_W4_Remap, true);
}

} // namespace

int main(int argc, char** argv) {
    count_mappings();
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const char* what : {"w2", "w2big", "w2r", "rw", "cold"})
        ::unlink(file_name(what).c_str());
    return 0;
}
