// The mapping object on its own: the extents it really maps, unmapping by address, recycling
// in place, reservation of holes and the checks against the file's real end.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>

#include "failing_new.h"
#include "fault_plan.h"
#include "fault_fixture.h"
#include "test_support.h"
#include "platform/linux/syscalls.h"

namespace {

using zoq::RegionMap;
constexpr off_t kSpan = RegionMap::kMapSpan;

struct Span {
    std::uintptr_t lo = 0, hi = 0;
};

// The mapping of `file` in /proc/self/maps that contains p; {0, 0} when there is none.
Span mapping_at(const std::string& file, const void* p) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    for (const std::string& line : maps_of(file)) {
        Span s;
        std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &s.lo, &s.hi);
        if (s.lo <= at && at < s.hi) return s;
    }
    return {};
}

std::uintptr_t addr_of(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

class RegionMapTest : public FaultFixture {
protected:
    // A file of `length` bytes, byte i holding i % 251 + 1 (never 0, so zeros show).
    void makeFile(const std::string& p, off_t length) {
        std::string content(static_cast<std::size_t>(length), '\0');
        for (off_t i = 0; i < length; ++i)
            content[static_cast<std::size_t>(i)] = static_cast<char>(i % 251 + 1);
        writeFile(p, content);
    }
    static char patternAt(off_t i) { return static_cast<char>(i % 251 + 1); }
    static std::int64_t allocatedBytes(const std::string& p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_blocks) * 512 : -1;
    }
    static constexpr zoq::Access kRW = zoq::Access::ReadWrite;
};

} // namespace

TEST_F(RegionMapTest, RegionsAreMappedWiderThanHandedOut) {
    struct Case {
        const char* what;
        off_t fileLength;
        zoq::Access prot;
        off_t offset;
        std::size_t len;
        off_t start;        // expected file offset of the mapping
        std::size_t mapped; // expected mapped length
        off_t lengthAfter;  // the file's length after the map
        bool exact = false; // mapped after mapExactNext
    };
    const Case cases[] = {
        {"inside one span", 0x300000, kRW, 0x70000, 0x70000, 0, kSpan, 0x300000},
        {"across a span boundary", 0x300000, kRW, 0x1C0000, 0x70000, 0, 2 * kSpan, 0x300000},
        {"at a span boundary", 0x300000, kRW, kSpan, 0x1000, kSpan, kSpan, 0x300000},
        {"growth reserves only the region", 0x70000, kRW, 0x70000, 0x70000, 0, kSpan, 0xE0000},
        {"growth past a gap", 0, kRW, 0x700000, 0x70000, 0x600000, kSpan, 0x770000},
        {"read-only capped at the end", 0x250000, zoq::Access::Read, 0x1C0000, 0x70000, 0, 0x250000,
         0x250000},
        {"read-only ending at a partial page", 0x230100, zoq::Access::Read, 0x230000, 0x100, kSpan,
         0x30100, 0x230100},
        {"exact: the region's own pages", 0x300000, kRW, 0x70000, 0x70000, 0x70000, 0x70000,
         0x300000, true},
        {"exact growth", 0x70000, kRW, 0x70000, 0x70000, 0x70000, 0x70000, 0xE0000, true},
        {"exact, read-only at a partial page", 0x230100, zoq::Access::Read, 0x230000, 0x100,
         0x230000, 0x100, 0x230100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = path(std::string("wide") + std::to_string(&c - cases));
        makeFile(p, c.fileLength);
        RegionMap map(zoq::Growth::Reserve);
        map.open(p.c_str(), zoq::OpenHow::ReadWrite);
        if (c.exact) map.mapExactNext();
        ASSERT_EQ(map.map(map.handle(), c.len, c.prot, nullptr, c.offset), 0)
            << std::strerror(errno);
        auto* first = static_cast<char*>(map.addr());
        EXPECT_EQ(map.size(), c.len);
        void* base = nullptr;
        std::size_t mapped = 0;
        ASSERT_TRUE(map.extent(first, &base, &mapped));
        EXPECT_EQ(first - static_cast<char*>(base), c.offset - c.start);
        EXPECT_EQ(mapped, c.mapped);
        const Span s = mapping_at(p, first);
        EXPECT_EQ(s.lo, addr_of(base));
        EXPECT_EQ(s.hi - s.lo, (mapped + 4095) / 4096 * 4096);
        EXPECT_EQ(fileLength(p), c.lengthAfter);
        // The handed-out address is the region's first byte.
        if (c.offset < c.fileLength) {
            EXPECT_EQ(first[0], patternAt(c.offset));
            EXPECT_EQ(first[c.len - 1], patternAt(c.offset + static_cast<off_t>(c.len) - 1));
        }
        map.close();
    }
}

TEST_F(RegionMapTest, UnmappingByAddressUnmapsExactlyTheExtent) {
    const std::string p = path("unmap");
    makeFile(p, 0x600000);
    RegionMap map(zoq::Growth::Reserve);
    map.open(p.c_str(), zoq::OpenHow::ReadWrite);
    struct Region {
        off_t offset;
        std::size_t len;
        void* at;
    };
    Region regions[] = {
        {0x70000, 0x1000, nullptr}, {0x230000, 0x70000, nullptr}, {0x400000, 0x10000, nullptr}};
    std::uintptr_t extent[3] = {};
    for (int i = 0; i < 3; ++i) {
        Region& r = regions[i];
        ASSERT_EQ(map.map(map.handle(), r.len, kRW, nullptr, r.offset), 0);
        r.at = map.addr();
        std::size_t length = 0;
        ASSERT_TRUE(map.extent(r.at, nullptr, &length));
        extent[i] = length;
    }
    // Bytes, not lines: neighbouring mappings may show as one line (under valgrind they do).
    ASSERT_EQ(mapped_bytes_of(p), extent[0] + extent[1] + extent[2]);
    // An earlier region by address, with a length that is not its own, and one with -1: each
    // goes whole, padding included, and nothing else does.
    EXPECT_EQ(map.unmap(regions[1].at, 0x1000), 0);
    EXPECT_EQ(mapping_at(p, regions[1].at).lo, 0u);
    EXPECT_FALSE(map.extent(regions[1].at, nullptr, nullptr));
    EXPECT_EQ(mapped_bytes_of(p), extent[0] + extent[2]);
    EXPECT_EQ(map.unmap(regions[0].at, -1), 0);
    EXPECT_EQ(mapped_bytes_of(p), extent[2]);
    EXPECT_EQ(static_cast<char*>(regions[2].at)[0], patternAt(0x400000));
    // The current mapping through its address: no longer current, never unmapped twice.
    EXPECT_EQ(map.addr(), regions[2].at);
    EXPECT_EQ(map.unmap(regions[2].at, 0x10000), 0);
    EXPECT_EQ(map.addr(), nullptr);
    EXPECT_TRUE(maps_of(p).empty());

    // An address the object never handed out is unmapped as (addr, len), as munmap would.
    void* foreign = ::mmap(nullptr, 0x3000, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(foreign, MAP_FAILED);
    EXPECT_EQ(map.unmap(static_cast<char*>(foreign) + 0x1000, 0x1000), 0);
    // Whether any mapping of the process covers an address, by /proc/self/maps (probing it with
    // a system call would be an error under valgrind).
    const auto mapped = [](const void* at) {
        std::ifstream in("/proc/self/maps");
        const auto a = reinterpret_cast<std::uintptr_t>(at);
        for (std::string line; std::getline(in, line);) {
            std::uintptr_t lo = 0, hi = 0;
            if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &lo, &hi) == 2 && lo <= a &&
                a < hi)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(mapped(foreign));
    EXPECT_FALSE(mapped(static_cast<char*>(foreign) + 0x1000)); // gone
    EXPECT_TRUE(mapped(static_cast<char*>(foreign) + 0x2000));
    ::munmap(foreign, 0x3000);
    map.close();
}

TEST_F(RegionMapTest, HostFreeOfAnAllocatedRegionLeavesNoMapping) {
    makeFile(path("host"), 0x400000);
    ACE_MemoryMappedFile f(wpath("host"), 0x70000);
    f.Open(0, 2);
    // Regions not at a 2 MiB boundary, so that each mapping starts below its pointer.
    void* a = f.Allocate(0x70000, 0x1000, false);
    void* b = f.Allocate(0x250000, 0x2000, true);
    void* c = f.Allocate(0x1C0000, 0x70000, false);
    EXPECT_EQ(maps_of(path("host")).size(), 3u);
    EXPECT_EQ(f.Free(a, 0x1000), 0u); // an earlier region with its size
    EXPECT_EQ(f.Free(b, -1), 0u);     // an earlier region with -1
    EXPECT_EQ(f.Free(c, -1), 0u);     // the current one
    EXPECT_TRUE(maps_of(path("host")).empty());
    f.SetFileSize(-1);
}

TEST_F(RegionMapTest, AnExactMappingIsForTheNextCallOnly) {
    makeFile(path("once"), 0x600000);
    RegionMap map(zoq::Growth::Reserve);
    map.open(path("once").c_str(), zoq::OpenHow::ReadWrite);
    map.mapExactNext();
    ASSERT_EQ(map.map(map.handle(), 0x70000, kRW, nullptr, 0x70000), 0);
    void* exact = map.addr();
    ASSERT_EQ(map.map(map.handle(), 0x70000, kRW, nullptr, 0x200000), 0);
    std::size_t after = 0;
    ASSERT_TRUE(map.extent(exact, nullptr, &after));
    EXPECT_EQ(after, 0x70000U);
    ASSERT_TRUE(map.extent(map.addr(), nullptr, &after));
    EXPECT_EQ(after, static_cast<std::size_t>(kSpan));
    // A recycle in place consumes it too, and the call after it is widened again.
    map.mapExactNext();
    void* recycled = map.remap(exact, map.handle(), 0x70000, kRW, 0x150000);
    ASSERT_NE(recycled, nullptr);
    ASSERT_EQ(map.map(map.handle(), 0x70000, kRW, nullptr, 0x380000), 0);
    std::size_t length = 0;
    ASSERT_TRUE(map.extent(recycled, nullptr, &length));
    EXPECT_EQ(length, 0x70000U);
    ASSERT_TRUE(map.extent(map.addr(), nullptr, &length));
    EXPECT_EQ(length, static_cast<std::size_t>(kSpan));
    EXPECT_EQ(static_cast<char*>(recycled)[0], patternAt(0x150000));
    map.close();
}

// A window recycled after a miss that no hit followed (a host that touches each window once,
// as random reads do) is mapped exactly; once a window serves a second request, the next
// recycled one is widened again. New windows are always widened: they stay.
TEST_F(RegionMapTest, RecycledWindowsAreWidenedOnlyAfterAHit) {
    ACE_MemoryMappedFile f(wpath("sparse"), 0x70000);
    f.SetLCMWindowPageSize(4096, 1, 1);
    f.Open(0, 2);
    const auto mapped_length = [&](const void* p) {
        for (auto* w : TA::chain(f)) {
            const auto* b = static_cast<const char*>(w->m_base);
            if (b != nullptr && b <= p && p < b + w->m_size) {
                std::size_t length = 0;
                TA::memMap(f)->extent(w->m_base, nullptr, &length);
                return length;
            }
        }
        return std::size_t{0};
    };
    const auto kWide = static_cast<std::size_t>(kSpan);
    void* p = f.alloc(16, 0, 0); // nothing known yet
    EXPECT_EQ(mapped_length(p), kWide);
    f.free(p);
    p = f.alloc(16, 0x700000, 0); // recycled after a miss
    EXPECT_EQ(mapped_length(p), 0x70000U);
    f.free(p);
    p = f.alloc(16, 0xE00000, 0); // and again
    EXPECT_EQ(mapped_length(p), 0x70000U);
    f.free(f.alloc(16, 0xE00010, 0)); // a hit
    f.free(p);
    p = f.alloc(16, 0x1500000, 0); // recycled after a hit
    EXPECT_EQ(mapped_length(p), kWide);
    // A miss after a miss, with no idle window to recycle: a new window, widened.
    void* q = f.alloc(16, 0x2A00000, 0);
    EXPECT_EQ(TA::chain(f).size(), 2U);
    EXPECT_EQ(mapped_length(q), kWide);
    EXPECT_EQ(static_cast<char*>(p)[0], 0);
    // Growth never reserves the padding: the file ends where the last window does.
    EXPECT_EQ(fileLength(path("sparse")), 0x2A70000);
    f.SetFileSize(-1);
    f.Close(0);
}

TEST_F(RegionMapTest, ReadOnlyWindowNearTheEndNeverMapsPastIt) {
    const off_t length = 0x4A1234; // not a multiple of a page
    makeFile(path("ro"), length);
    ACE_MemoryMappedFile f(wpath("ro"), 0x70000);
    f.Open(0, 0);
    auto* p = static_cast<char*>(f.alloc(0x100, length - 0x100, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0xFF], patternAt(length - 1));
    const Span s = mapping_at(path("ro"), p);
    ASSERT_NE(s.lo, 0u);
    // The mapping ends at the page that holds the file's last byte.
    EXPECT_EQ(s.hi - addr_of(p + 0x100), (0x1000 - length % 0x1000) % 0x1000);
    f.free(p);
    f.Close(0);
}

TEST_F(RegionMapTest, ReadOnlyRangePastTheRealEndIsRefused) {
    const std::string p = path("end");
    makeFile(p, 0x70000);
    struct Case {
        const char* what;
        off_t known;
        std::size_t len;
        int result;
    };
    for (const Case c :
         {Case{"unknown size", -1, 0x80000, EINVAL},
          Case{"known size, range past it", 0x70000, 0x80000, EINVAL},
          Case{"range past a known size short of the file", 0x60000, 0x80000, EINVAL},
          Case{"ends at the end exactly", -1, 0x70000, 0}}) {
        SCOPED_TRACE(c.what);
        RegionMap map(zoq::Growth::Reserve);
        map.open(p.c_str(), zoq::OpenHow::ReadOnly);
        errno = 0;
        const int rc = map.map(map.handle(), c.len, zoq::Access::Read, nullptr, 0, c.known);
        if (c.result == 0) {
            EXPECT_EQ(rc, 0);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, c.result);
            EXPECT_EQ(map.addr(), nullptr);
            EXPECT_TRUE(maps_of(p).empty());
        }
        map.close();
    }
    EXPECT_EQ(fileLength(p), 0x70000);

    // Through the file object: a read-only file is never grown by a direct mapping.
    ACE_MemoryMappedFile f(wpath("end"), 0x70000);
    f.Open(0, 0);
    EXPECT_RAISES(f.AllocateAndGrow(0x70000, 0x1000), 261, 22);
    EXPECT_EQ(fileLength(p), 0x70000);
}

TEST_F(RegionMapTest, RequestsMmapWouldRefuseStayRefused) {
    const std::string p = path("bad");
    makeFile(p, 0x10000);
    RegionMap map(zoq::Growth::Reserve);
    map.open(p.c_str(), zoq::OpenHow::ReadWrite);
    struct Case {
        off_t offset;
        std::size_t len;
        int error;
    };
    for (const Case c : {Case{1, 0x100, EINVAL}, Case{0x70001, 0x100, EINVAL}, Case{0, 0, EINVAL},
                         Case{-4096, 0x100, EINVAL}}) {
        SCOPED_TRACE(c.offset);
        errno = 0;
        EXPECT_EQ(map.map(map.handle(), c.len, kRW, nullptr, c.offset), -1);
        EXPECT_EQ(errno, c.error);
    }
    EXPECT_TRUE(maps_of(p).empty());
    EXPECT_EQ(fileLength(p), 0x10000);
    map.close();
}

TEST_F(RegionMapTest, KnownSizeSavesTheFstatButNeverHidesAGrownFile) {
    static int fstats;
    zoq_sys.fstat = [](ACE_HANDLE fd, struct stat* st) {
        ++fstats;
        return ::fstat(fd, st);
    };
    const std::string p = path("known");
    makeFile(p, 0x200000);
    struct Case {
        const char* what;
        off_t known;
        zoq::Access prot;
        off_t offset;
        int fstatCalls;
    };
    for (const Case c :
         {Case{"writable within the known size", 0x200000, kRW, 0x70000, 0},
          Case{"read-only within the known size", 0x200000, zoq::Access::Read, 0x70000, 0},
          Case{"writable past the known size", 0x100000, kRW, 0x150000, 1},
          Case{"size unknown", -1, zoq::Access::Read, 0, 1}}) {
        SCOPED_TRACE(c.what);
        RegionMap map(zoq::Growth::Reserve);
        map.open(p.c_str(), zoq::OpenHow::ReadWrite);
        fstats = 0;
        ASSERT_EQ(map.map(map.handle(), 0x70000, c.prot, nullptr, c.offset, c.known), 0);
        EXPECT_EQ(fstats, c.fstatCalls);
        map.close();
    }
    // Another writer grew the file past what the caller knows and wrote data there: the
    // reservation must learn the real end and leave those bytes alone.
    EXPECT_EQ(fileLength(p), 0x200000);
    const std::string content = readFile(p);
    for (off_t i = 0; i < 0x200000; i += 0x1000)
        ASSERT_EQ(content[static_cast<std::size_t>(i)], patternAt(i)) << i;
}

TEST_F(RegionMapTest, HolesInsideTheFileGetBlocksAndKeepTheirData) {
    struct Case {
        const char* what;
        bool probe;
        bool noFallocate;
    };
    for (const Case c : {Case{"one fallocate over the range", false, false},
                         Case{"holes found by SEEK_HOLE", true, false},
                         Case{"zeros where fallocate is missing", false, true}}) {
        SCOPED_TRACE(c.what);
        zoq_sys_restore();
        if (c.noFallocate) {
            zoq_sys.fallocate_mode = [](ACE_HANDLE, int, off_t, off_t) {
                errno = EOPNOTSUPP;
                return -1;
            };
        }
        // Data at both ends of a 4 MiB file, a hole between.
        const std::string p =
            path(std::string("holes") + (c.probe ? "p" : "") + (c.noFallocate ? "z" : ""));
        const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        const std::string head(0x10000, 'H'), tail(0x10000, 'T');
        ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), 0x10000);
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), 0x3F0000), 0x10000);
        ::close(fd);
        ASSERT_LT(allocatedBytes(p), 0x100000) << "the file system keeps no holes";
        RegionMap map(zoq::Growth::Reserve);
        map.probeHoles(c.probe);
        map.open(p.c_str(), zoq::OpenHow::ReadWrite);
        ASSERT_EQ(map.map(map.handle(), 0x400000, kRW, nullptr, 0, 0x400000), 0)
            << std::strerror(errno);
        EXPECT_GE(allocatedBytes(p), 0x400000);
        EXPECT_EQ(fileLength(p), 0x400000);
        const auto* q = static_cast<const char*>(map.addr());
        EXPECT_EQ(std::string(q, 0x10000), head);
        EXPECT_EQ(std::string(q + 0x3F0000, 0x10000), tail);
        EXPECT_EQ(q[0x200000], '\0');
        map.close();
    }
}

// A full tiny tmpfs and a writable window over a hole inside the file: the map fails with a
// full disk (error 8) and the host never meets SIGBUS. The touching runs in a child.
TEST_F(RegionMapTest, FullDiskUnderAHoleIsAnErrorNotASignal) {
    const std::string mnt = path("tmpfs");
    const TinyTmpfs disk(mnt, "4m");
    TINY_TMPFS_OR_SKIP(disk);
    const std::string failed = disk.run([&] {
        struct Case {
            const char* what;
            bool gap; // a gap below an out-of-order window; else a file lengthened by its size
        };
        for (const Case c : {Case{"gap left by an out-of-order window", true},
                             Case{"file lengthened by a declared size", false}}) {
            SCOPED_TRACE(c.what);
            const std::string file = mnt + "/catalogue";
            const std::string filler = mnt + "/filler";
            const wcstring wfile(file.begin(), file.end());
            {
                ACE_MemoryMappedFile f(wfile, 0x70000);
                f.Open(0, 2);
                if (c.gap) {
                    std::memset(f.alloc(0x100, 0x1C0000, 0), 'w', 0x100);
                    f.SetFileSize(0x230000);
                } else {
                    std::memset(f.alloc(0x100, 0, 0), 'w', 0x100);
                    f.SetFileSize(0x200000);
                }
                f.Close(0);
            }
            ASSERT_EQ(fileLength(file), c.gap ? 0x230000 : 0x200000);
            // Fill what is left of the disk.
            const int fd = ::open(filler.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            static const char chunk[0x10000] = {};
            for (off_t at = 0; ::pwrite(fd, chunk, sizeof chunk, at) > 0; at += sizeof chunk) {
            }
            ::close(fd);
            const off_t hole = c.gap ? 0x70000 : 0x100000; // inside the hole, below the end
            const int result = [&] {
                const pid_t pid = ::fork();
                if (pid == 0) {
                    ACE_MemoryMappedFile f(wfile, 0x70000);
                    f.Open(0, 2);
                    char* p = nullptr;
                    auto r = raised([&] { p = static_cast<char*>(f.alloc(0x10000, hole, 0)); });
                    if (!r) {
                        std::memset(p, 'x', 0x10000); // SIGBUS here if the hole had no blocks
                        ::_exit(1);
                    }
                    if (r->site != 261) ::_exit(2);
                    if (r->error != 8) ::_exit(3);
                    if (r->func.find("error:28)") == std::string::npos) ::_exit(4);
                    ::_exit(0);
                }
                int status = 0;
                ::waitpid(pid, &status, 0);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
            }();
            EXPECT_EQ(result, 0) << "1: mapped without blocks, 2: wrong site, 3: wrong error, "
                                    "4: errno not ENOSPC, 100+n: signal n";
            // The data written before is untouched.
            EXPECT_EQ(readFile(file).substr(c.gap ? 0x1C0000 : 0, 0x100), std::string(0x100, 'w'));
            ::unlink(filler.c_str());
            ::unlink(file.c_str());
        }
    });
    EXPECT_EQ(failed, "");
}

// The record of what is known dense must follow every cut the object makes: one object holds
// the file throughout (so the record is trusted), writes it dense, releases its windows and
// shortens it through FileTruncate, then the file gets long again with a hole where the dense
// bytes were; on the full disk a window over that hole is still error 8, never a SIGBUS. The
// whole case runs in the tmpfs's child, so a SIGBUS ends the child and fails the test.
TEST_F(RegionMapTest, FullDiskUnderARegrownRangeIsStillAnError) {
    const std::string mnt = path("tmpfs");
    const TinyTmpfs disk(mnt, "4m");
    TINY_TMPFS_OR_SKIP(disk);
    constexpr std::int64_t kW = 0x70000;
    struct Case {
        const char* what;
        // After the cut to one window: lengthened by FileTruncate, else regrown by a window
        // past the gap.
        bool byTruncate;
    };
    const std::string failed = disk.run([&] {
        for (const Case c : {Case{"shortened, then lengthened by FileTruncate", true},
                             Case{"shortened, then regrown by a window past a gap", false}}) {
            SCOPED_TRACE(c.what);
            const std::string file = mnt + "/catalogue";
            const std::string filler = mnt + "/filler";
            ACE_MemoryMappedFile f(wcstring(file.begin(), file.end()), kW);
            f.Open(0, 2);
            ZOQ_Statistics st{};
            f.GetStatistics(&st);
            ASSERT_EQ(st.locked, 1) << "without the lock nothing is recorded dense";
            // Direct regions, so that no window stays mapped over what is cut.
            void* dense = f.Allocate(0, 5 * kW, false);
            std::memset(dense, 'w', 5 * kW);
            f.Free(dense, 5 * kW);
            ASSERT_EQ(fileLength(file), 5 * kW);
            ASSERT_EQ(f.FileTruncate(TA::handle(f), kW), 0);
            if (c.byTruncate) {
                ASSERT_EQ(f.FileTruncate(TA::handle(f), 5 * kW), 0);
            } else {
                // A region at the fourth unit: the gap below it stays a hole.
                void* q = f.Allocate(3 * kW, kW, false);
                std::memset(q, 'g', kW);
                f.Free(q, kW);
            }
            ASSERT_GE(fileLength(file), 4 * kW);
            ASSERT_LT(allocatedBytes(file), 3 * kW) << "the cut left no hole";
            const int fd = ::open(filler.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            static const char chunk[0x10000] = {};
            for (off_t at = 0; ::pwrite(fd, chunk, sizeof chunk, at) > 0; at += sizeof chunk) {
            }
            ::close(fd);
            char* p = nullptr;
            const auto r = raised([&] { p = static_cast<char*>(f.alloc(0x10000, 2 * kW, 0)); });
            if (!r) std::memset(p, 'x', 0x10000); // SIGBUS here if the hole had no blocks
            ASSERT_TRUE(r) << "a window over the hole was served on the full disk";
            EXPECT_EQ(r->site, 261);
            EXPECT_EQ(r->error, 8) << r->func;
            EXPECT_EQ(readFile(file).substr(0, 0x100), std::string(0x100, 'w'));
            ::unlink(filler.c_str());
            ::unlink(file.c_str());
        }
    });
    EXPECT_EQ(failed, "");
}

// A writable map inside the file reserves exactly where the file has lost blocks since the
// last map, whoever took them: another program's cut and lengthening, a punched hole, this
// object's own failed growth given back. A range that still has every block is one look at the
// file's blocks, no reservation.
TEST_F(RegionMapTest, AWritableMapReservesWhereverTheFileLostItsBlocks) {
    constexpr off_t kLen = 0x300000;
    enum class Loss { None, CutAndLengthened, Punched, FailedGrowth };
    struct Case {
        const char* what;
        Loss loss;
        int reservations; // fallocate calls of the second map over [0, 1 MiB)
    };
    const Case cases[] = {
        {"nothing lost: no reservation", Loss::None, 0},
        {"another descriptor cut the file and lengthened it again", Loss::CutAndLengthened, 1},
        {"another descriptor punched a hole", Loss::Punched, 1},
        {"a failed growth past the end gave its bytes back", Loss::FailedGrowth, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = path("lost");
        makeFile(p, kLen);
        RegionMap map(zoq::Growth::Reserve);
        map.open(p.c_str(), zoq::OpenHow::ReadWrite);
        {
            FaultPlan plan;
            ASSERT_EQ(map.map(map.handle(), 0x100000, kRW, nullptr, 0, kLen), 0);
            EXPECT_EQ(plan.calls(FaultPlan::fallocate_mode), 0) << plan.trace();
            EXPECT_GE(plan.calls(FaultPlan::fiemap) + plan.calls(FaultPlan::lseek), 1)
                << "no look for holes: " << plan.trace();
        }
        ASSERT_EQ(map.unmap(-1), 0);
        const int other = ::open(p.c_str(), O_RDWR);
        ASSERT_GE(other, 0);
        if (c.loss == Loss::CutAndLengthened) {
            ASSERT_EQ(::ftruncate(other, 0x1000), 0);
            ASSERT_EQ(::ftruncate(other, kLen), 0);
        } else if (c.loss == Loss::Punched) {
            ASSERT_EQ(
                ::fallocate(other, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0x10000, 0x20000),
                0);
        } else if (c.loss == Loss::FailedGrowth) {
            FaultPlan plan;
            plan.failAt(1, EIO, FaultPlan::kPersistent, FaultPlan::mmap);
            EXPECT_NE(map.map(map.handle(), 0x100000, kRW, nullptr, kLen, kLen), 0);
            EXPECT_EQ(fileLength(p), kLen) << "the growth was given back";
        }
        ::close(other);
        FaultPlan plan;
        ASSERT_EQ(map.map(map.handle(), 0x100000, kRW, nullptr, 0, kLen), 0);
        EXPECT_EQ(plan.calls(FaultPlan::fallocate_mode), c.reservations) << plan.trace();
        map.close();
        ::unlink(p.c_str());
    }
}

// A failed growth gives the file back its old length only while no other open of the file
// holds the library's lock: another writer may already be using what the growth added.
TEST_F(RegionMapTest, AFailedGrowthCutsBackOnlyWhileNoOtherOpenerHoldsTheFile) {
    constexpr off_t kLen = 0x10000;
    struct Case {
        const char* what;
        bool otherHolds;
        off_t lengthAfter;
    };
    for (const Case c :
         {Case{"alone: the old length", false, kLen},
          Case{"another open holds its shared lock: the length grown", true, kLen + 0x300000}}) {
        SCOPED_TRACE(c.what);
        const std::string p = path("undo");
        makeFile(p, kLen);
        const int other = ::open(p.c_str(), O_RDWR);
        ASSERT_GE(other, 0);
        if (c.otherHolds) {
            ASSERT_EQ(zoq::platform::lock_shared(other), zoq::platform::Lock::Held);
        }
        RegionMap map(zoq::Growth::Reserve);
        map.open(p.c_str(), zoq::OpenHow::ReadWrite);
        ASSERT_EQ(zoq::platform::lock_shared(map.handle()), zoq::platform::Lock::Held);
        map.holdsLock(true);
        {
            FaultPlan plan;
            plan.failAt(1, EIO, FaultPlan::kPersistent, FaultPlan::mmap);
            EXPECT_NE(map.map(map.handle(), 0x300000, kRW, nullptr, kLen, kLen), 0);
            EXPECT_EQ(errno, EIO) << "the failure is reported, not the undo's";
        }
        EXPECT_EQ(fileLength(p), c.lengthAfter);
        // The object's own lock is shared again: the other open may still take its own.
        EXPECT_EQ(zoq::platform::lock_shared(other), zoq::platform::Lock::Held);
        map.close();
        ::close(other);
        ::unlink(p.c_str());
    }
}

TEST_F(RegionMapTest, RemapReplacesInPlaceWhenTheExtentFits) {
    const std::string p = path("remap");
    makeFile(p, 0x600000);
    RegionMap map(zoq::Growth::Reserve);
    map.open(p.c_str(), zoq::OpenHow::ReadWrite);
    // Another region over the same span; its mapping starts at file offset 0, so the kernel
    // can't merge it with a neighbour into one line of /proc/self/maps.
    ASSERT_EQ(map.map(map.handle(), 0x1000, kRW, nullptr, 0x10000), 0);
    auto* other = static_cast<char*>(map.addr());
    std::memset(other, 'o', 0x1000);
    ASSERT_EQ(map.map(map.handle(), 0x70000, kRW, nullptr, 0x70000), 0);
    void* oldAt = map.addr();
    void* oldBase = nullptr;
    std::size_t oldLength = 0;
    ASSERT_TRUE(map.extent(oldAt, &oldBase, &oldLength));

    // Same real length: one MAP_FIXED over the old extent.
    auto* q = static_cast<char*>(map.remap(oldAt, map.handle(), 0x70000, kRW, 0xE0000));
    ASSERT_NE(q, nullptr) << std::strerror(errno);
    EXPECT_EQ(map.addr(), q);
    EXPECT_EQ(q, static_cast<char*>(oldBase) + 0xE0000);
    void* base = nullptr;
    std::size_t length = 0;
    ASSERT_TRUE(map.extent(q, &base, &length));
    EXPECT_EQ(base, oldBase);
    EXPECT_EQ(length, oldLength);
    EXPECT_FALSE(map.extent(oldAt, nullptr, nullptr));
    const Span s = mapping_at(p, q);
    EXPECT_EQ(s.lo, addr_of(base));
    EXPECT_EQ(s.hi - s.lo, length);
    EXPECT_EQ(maps_of(p).size(), 2u);
    EXPECT_EQ(q[0], patternAt(0xE0000));

    // A longer extent: unmapped and mapped afresh.
    auto* r = static_cast<char*>(map.remap(q, map.handle(), 0x70000, kRW, 0x1C0000));
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(map.extent(r, &base, &length));
    EXPECT_EQ(length, static_cast<std::size_t>(2 * kSpan));
    EXPECT_EQ(r - static_cast<char*>(base), 0x1C0000);
    EXPECT_EQ(mapping_at(p, r).hi - mapping_at(p, r).lo, length);
    EXPECT_EQ(maps_of(p).size(), 2u);
    EXPECT_EQ(r[0x6FFFF], patternAt(0x22FFFF));

    // The other region's bytes, in memory and in the file, are intact.
    EXPECT_EQ(std::string(other, 0x1000), std::string(0x1000, 'o'));
    map.close();
    const std::string content = readFile(p);
    EXPECT_EQ(content.substr(0x10000, 0x1000), std::string(0x1000, 'o'));
    for (off_t i : {0x0, 0xFFFF, 0x11000, 0xE0000, 0x1FFFFF, 0x3FFFFF, 0x5FFFFF})
        EXPECT_EQ(content[static_cast<std::size_t>(i)], patternAt(i)) << i;
}

TEST_F(RegionMapTest, FailedRemapLeavesNoTraceOfTheOldRegion) {
    const std::string p = path("remapfail");
    makeFile(p, 0x100000);
    struct Case {
        const char* what;
        off_t offset;
        zoq::Access prot;
        int error;
    };
    for (const Case c : {Case{"unaligned offset", 0x70001, kRW, EINVAL},
                         Case{"read-only past the end", 0xE0000, zoq::Access::Read, EINVAL}}) {
        SCOPED_TRACE(c.what);
        RegionMap map(zoq::Growth::Reserve);
        map.open(p.c_str(), zoq::OpenHow::ReadWrite);
        ASSERT_EQ(map.map(map.handle(), 0x70000, kRW, nullptr, 0x70000), 0);
        void* old = map.addr();
        errno = 0;
        EXPECT_EQ(map.remap(old, map.handle(), 0x70000, c.prot, c.offset), nullptr);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(map.addr(), nullptr);
        EXPECT_FALSE(map.extent(old, nullptr, nullptr));
        EXPECT_TRUE(maps_of(p).empty());
        map.close();
    }
    EXPECT_EQ(fileLength(p), 0x100000);

    // An address the object never handed out is refused and left alone.
    RegionMap map(zoq::Growth::Reserve);
    map.open(p.c_str(), zoq::OpenHow::ReadWrite);
    ASSERT_EQ(map.map(map.handle(), 0x1000, kRW, nullptr, 0), 0);
    char* mine = static_cast<char*>(map.addr());
    errno = 0;
    EXPECT_EQ(map.remap(mine + 0x1000, map.handle(), 0x1000, kRW, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(maps_of(p).size(), 1u);
    EXPECT_EQ(mine[0], patternAt(0));
    map.close();
}

TEST_F(RegionMapTest, TheRegionTableAllocatesOnlyWhenItGrows) {
    const std::string p = path("table");
    makeFile(p, 0x100000);
    RegionMap map(zoq::Growth::Reserve);
    map.open(p.c_str(), zoq::OpenHow::ReadWrite);
    std::vector<void*> live;
    live.reserve(64);
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(map.map(map.handle(), 0x1000, zoq::Access::Read, nullptr, 0), 0);
        live.push_back(map.addr());
    }
    // Steady state: a host with a few regions maps and unmaps without allocating.
    const long before = g_alloc_count;
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(map.unmap(live[i % 8], -1), 0);
        ASSERT_EQ(map.map(map.handle(), 0x1000, zoq::Access::Read, nullptr, 0x10000), 0);
        live[i % 8] = map.addr();
    }
    EXPECT_EQ(g_alloc_count, before);

    // Growing the table can fail: that map fails as out of memory, nothing mapped.
    const std::size_t mappings = maps_of(p).size();
    g_alloc_fail_after = 0;
    errno = 0;
    EXPECT_EQ(map.map(map.handle(), 0x1000, zoq::Access::Read, nullptr, 0), -1);
    g_alloc_fail_after = -1;
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(maps_of(p).size(), mappings);

    // Many regions: each still unmapped whole by its address.
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(map.map(map.handle(), 0x1000, zoq::Access::Read, nullptr, 0x20000), 0);
        live.push_back(map.addr());
    }
    for (void* at : live)
        ASSERT_EQ(map.unmap(at, 1), 0);
    EXPECT_TRUE(maps_of(p).empty());
    map.close();
}

// The table by address against a plain list, over many regions mapped, recycled in place or
// elsewhere and unmapped in random order: every live region is found with its extent, and none
// that went.
TEST_F(RegionMapTest, EveryLiveRegionIsFoundByItsAddressAndNoOtherIs) {
    const std::string p = path("many");
    makeFile(p, 64 * 0x10000);
    RegionMap map(zoq::Growth::Reserve);
    map.open(p.c_str(), zoq::OpenHow::ReadWrite);
    struct Live {
        void* addr;
        std::int64_t offset;
    };
    std::vector<Live> live;
    std::vector<void*> gone;
    std::mt19937 rng(7);
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const unsigned op = rng() % 10;
        const std::int64_t offset = static_cast<std::int64_t>(rng() % 64) * 0x10000;
        if (op < 4 || live.size() < 2) {
            ASSERT_EQ(map.map(map.handle(), 0x1000, zoq::Access::Read, nullptr, offset), 0);
            live.push_back({map.addr(), offset});
        } else if (op < 7) {
            const std::size_t k = rng() % live.size();
            gone.push_back(live[k].addr);
            ASSERT_EQ(map.unmap(live[k].addr, -1), 0);
            live.erase(live.begin() + static_cast<long>(k));
        } else {
            const std::size_t k = rng() % live.size();
            gone.push_back(live[k].addr);
            void* now = map.remap(live[k].addr, map.handle(), 0x1000, zoq::Access::Read, offset,
                                  64 * 0x10000);
            ASSERT_NE(now, nullptr);
            live[k] = {now, offset};
        }
        for (const Live& l : live) {
            void* base = nullptr;
            std::size_t length = 0;
            ASSERT_TRUE(map.extent(l.addr, &base, &length));
            ASSERT_LE(addr_of(base), addr_of(l.addr));
            ASSERT_LT(addr_of(l.addr), addr_of(base) + length);
            ASSERT_EQ(static_cast<const char*>(l.addr)[0], patternAt(static_cast<off_t>(l.offset)));
        }
        for (void* g : gone) {
            const bool reused =
                std::any_of(live.begin(), live.end(), [&](const Live& l) { return l.addr == g; });
            ASSERT_EQ(map.extent(g, nullptr, nullptr), reused);
        }
        if (gone.size() > 64) gone.erase(gone.begin(), gone.begin() + 32);
    }
    map.close();
}

TEST_F(RegionMapTest, EveryGrowthStrategyGrowsOnlyTheRegionOfAWiderMapping) {
    // The mapping runs 2 MiB past the file's new end; growth and population stop at the region.
    for (const zoq::Growth flag : {zoq::Growth::Sparse, zoq::Growth::Reserve,
                                   zoq::Growth::Fallocate, zoq::Growth::Populate}) {
        SCOPED_TRACE(static_cast<int>(flag));
        const std::string p = path("grow" + std::to_string(static_cast<int>(flag)));
        RegionMap map(flag);
        map.open(p.c_str(), zoq::OpenHow::CreateOrOpen);
        ASSERT_EQ(map.map(map.handle(), 0x70000, kRW, nullptr, 0x70000, 0), 0)
            << std::strerror(errno);
        EXPECT_EQ(fileLength(p), 0xE0000);
        auto* q = static_cast<char*>(map.addr());
        q[0] = 'a';
        q[0x6FFFF] = 'z';
        map.close();
        const std::string content = readFile(p);
        ASSERT_EQ(content.size(), 0xE0000u);
        EXPECT_EQ(content[0x70000], 'a');
        EXPECT_EQ(content[0xDFFFF], 'z');
    }
}

#ifndef _WIN32 // probes holes with SEEK_HOLE, which Windows (no sparse mark) never does
// Where the file system has no fallocate, or holes are probed one by one, a hole that runs to
// the end of the file has no data after it: it is filled up to the end of the range all the
// same, and the data before it is kept.
TEST_F(RegionMapTest, AHoleRunningToTheEndOfTheFileGetsBlocks) {
    struct Case {
        const char* what;
        bool probe;
        bool noFallocate;
    };
    const Case cases[] = {
        {"zeros where fallocate is missing", false, true},
        {"probed, zeros where fallocate is missing", true, true},
        {"probed, fallocate over the hole", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zoq_sys_restore();
        if (c.noFallocate) {
            zoq_sys.fallocate_mode = [](ACE_HANDLE, int, off_t, off_t) {
                errno = EOPNOTSUPP;
                return -1;
            };
        }
        const std::string p = path("tail" + std::to_string(&c - cases));
        const std::string head(0x10000, 'H');
        writeFile(p, head);
        ASSERT_EQ(::truncate(p.c_str(), 0x400000), 0);
        ASSERT_LT(allocatedBytes(p), 0x100000) << "the file system keeps no holes";
        zoq::RegionMap map(zoq::Growth::Reserve);
        map.probeHoles(c.probe);
        map.open(p.c_str(), zoq::OpenHow::ReadWrite);
        ASSERT_EQ(map.map(map.handle(), 0x400000, zoq::Access::ReadWrite, nullptr, 0, 0x400000), 0)
            << std::strerror(errno);
        EXPECT_GE(allocatedBytes(p), 0x400000);
        EXPECT_EQ(fileLength(p), 0x400000);
        const auto* q = static_cast<const char*>(map.addr());
        EXPECT_EQ(std::string(q, 0x10000), head);
        EXPECT_EQ(q[0x3FFFFF], '\0');
        map.close();
    }
}
#endif

#ifndef _WIN32 // POSIX only: mounts a tmpfs
// A reservation that runs out of space on a real file system reports ENOSPC, whatever errno
// held before, and gives the file back the length and bytes it had.
TEST_F(RegionMapTest, AReservationOnAFullDiskSaysSoAndGivesBackWhatItAdded) {
    const std::string mnt = path("tmpfs");
    const TinyTmpfs disk(mnt, "4m");
    TINY_TMPFS_OR_SKIP(disk);
    const std::string failed = disk.run([&] {
        struct Case {
            const char* what;
            zoq::Growth flag;
        };
        const Case cases[] = {
            {"zeros written", zoq::Growth::Reserve},
            {"fallocate", zoq::Growth::Fallocate},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string p = mnt + "/reserve";
            writeFile(p, std::string(0x1000, 'r'));
            zoq::RegionMap map(c.flag);
            map.open(p.c_str(), zoq::OpenHow::ReadWrite);
            errno = EIO;
            EXPECT_EQ(map.map(map.handle(), 0x800000, zoq::Access::ReadWrite, nullptr, 0, 0x1000),
                      -1);
            EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
            EXPECT_EQ(map.addr(), nullptr);
            map.close();
            EXPECT_EQ(fileLength(p), 0x1000);
            EXPECT_EQ(readFile(p), std::string(0x1000, 'r'));
            ::unlink(p.c_str());
        }
    });
    EXPECT_EQ(failed, "");
}
#endif

#ifndef _WIN32 // POSIX only: mmap's EOVERFLOW over a 64-bit off_t
// A region whose end would pass the largest file offset is refused as mmap refuses it
// (EOVERFLOW, not EINVAL), before anything is reserved or mapped.
TEST_F(RegionMapTest, ARegionEndingPastTheLargestFileOffsetIsAnOverflow) {
    struct Case {
        const char* what;
        off_t offset;
        std::size_t len;
    };
    const Case cases[] = {
        {"one page at the last page", INT64_MAX / 4096 * 4096, 0x1000},
        {"the longest length from 0", 0, SIZE_MAX},
    };
    const std::string p = path("overflow");
    writeFile(p, std::string(0x1000, 'v'));
    zoq::RegionMap map(zoq::Growth::Reserve);
    map.open(p.c_str(), zoq::OpenHow::ReadWrite);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(map.map(map.handle(), c.len, zoq::Access::ReadWrite, nullptr, c.offset), -1);
        EXPECT_EQ(errno, EOVERFLOW);
    }
    EXPECT_TRUE(maps_of(p).empty());
    EXPECT_EQ(fileLength(p), 0x1000);
    map.close();
}
#endif

#ifndef _WIN32 // counts the in-place mmap: Windows can't replace a view in one call
// A recycle whose new extent has the old one's length is one mapping over the old extent, so
// the address range is never free for another mapping in between; a longer one is unmapped
// first and mapped where the kernel likes.
TEST_F(RegionMapTest, ARecycleOfTheSameExtentNeverFreesItsAddressRange) {
    struct Case {
        const char* what;
        off_t offset;
        std::size_t len;
        bool inPlace;
    };
    const Case cases[] = {
        {"the same extent length", 0x400000, 0x10000, true},
        {"a longer extent", 0x400000, 0x300000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = path("inplace");
        writeFile(p, std::string(0x800000, 'i'));
        zoq::RegionMap map(zoq::Growth::Reserve);
        map.open(p.c_str(), zoq::OpenHow::ReadWrite);
        constexpr zoq::Access kRW = zoq::Access::ReadWrite;
        ASSERT_EQ(map.map(map.handle(), 0x10000, kRW, nullptr, 0), 0);
        void* old = map.addr();
        void* oldBase = nullptr;
        ASSERT_TRUE(map.extent(old, &oldBase, nullptr));
        void* recycled = nullptr;
        std::vector<FaultPlan::Call> log;
        {
            FaultPlan plan;
            recycled = map.remap(old, map.handle(), c.len, kRW, c.offset);
            for (const FaultPlan::Call& call : plan.log())
                if (call.entry == FaultPlan::mmap || call.entry == FaultPlan::munmap)
                    log.push_back(call);
        }
        ASSERT_NE(recycled, nullptr) << std::strerror(errno);
        if (c.inPlace) {
            ASSERT_EQ(log.size(), 1U);
            EXPECT_EQ(log[0].entry, FaultPlan::mmap);
            EXPECT_EQ(log[0].addr, oldBase) << "mapped over the old extent";
            void* base = nullptr;
            ASSERT_TRUE(map.extent(recycled, &base, nullptr));
            EXPECT_EQ(base, oldBase);
        } else {
            ASSERT_EQ(log.size(), 2U);
            EXPECT_EQ(log[0].entry, FaultPlan::munmap);
            EXPECT_EQ(log[0].addr, oldBase);
            EXPECT_EQ(log[1].entry, FaultPlan::mmap);
            EXPECT_EQ(log[1].addr, nullptr);
        }
        EXPECT_EQ(static_cast<char*>(recycled)[0], 'i');
        map.close();
    }
}
#endif
