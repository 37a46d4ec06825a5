// What CloseMap leaves behind for pointers the host still holds, and statistics that report
// what the mapping object has mapped rather than what was asked for.
#include <fcntl.h>
#include <signal.h>
#ifndef _WIN32
#include <sys/mman.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "failing_new.h"
#include "fault_fixture.h"
#include "fault_plan.h"
#include "test_support.h"
#ifndef _WIN32
#include "platform/linux/syscalls.h"
#endif
#include "zoqmap/pin.h"

namespace {

#ifdef _WIN32
// The pages around an address that VirtualQuery reports as one range of one state.
struct Mapping {
    std::uintptr_t lo = 0, hi = 0;
    bool reserved = false;
    // Reserved and never committed, as CloseMap leaves a window's range.
    bool isReservation() const { return reserved; }
    bool covers(std::uintptr_t from, std::uintptr_t to) const { return lo <= from && to <= hi; }
};

std::optional<Mapping> mapping_at(const void* p) {
    MEMORY_BASIC_INFORMATION info;
    if (::VirtualQuery(p, &info, sizeof info) != sizeof info || info.State == MEM_FREE)
        return std::nullopt;
    Mapping m;
    m.lo = reinterpret_cast<std::uintptr_t>(info.BaseAddress);
    m.hi = m.lo + info.RegionSize;
    m.reserved = info.State == MEM_RESERVE && info.Type == MEM_PRIVATE;
    return m;
}
#else
// One line of /proc/self/maps.
struct Mapping {
    std::uintptr_t lo = 0, hi = 0;
    std::string perms, name;
    // An inaccessible private anonymous range, as CloseMap leaves one.
    bool isReservation() const { return perms == "---p" && name.empty(); }
    bool covers(std::uintptr_t from, std::uintptr_t to) const { return lo <= from && to <= hi; }
};

std::optional<Mapping> mapping_at(const void* p) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    std::ifstream in("/proc/self/maps");
    for (std::string line; std::getline(in, line);) {
        Mapping m;
        std::istringstream fields(line);
        std::string range, offset, device, inode;
        fields >> range >> m.perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, m.name);
        std::sscanf(range.c_str(), "%" SCNxPTR "-%" SCNxPTR, &m.lo, &m.hi);
        if (m.lo <= at && at < m.hi) return m;
    }
    return std::nullopt;
}
#endif

// The address range the mapping object really mapped for the region handed out at p.
struct Extent {
    std::uintptr_t from = 0, to = 0;
};
Extent extent_of(ACE_MemoryMappedFile& f, const void* p) {
    void* base = nullptr;
    std::size_t length = 0;
    if (!TA::memMap(f)->extent(p, &base, &length)) return {};
    const auto from = reinterpret_cast<std::uintptr_t>(base);
    return {from, from + (length + 4095) / 4096 * 4096};
}

bool reserved_over(const Extent& e) {
    const auto m = mapping_at(reinterpret_cast<const void*>(e.from));
    return m.has_value() && m->isReservation() && m->covers(e.from, e.to);
}

class Statistics : public FaultFixture {
protected:
    void TearDown() override {
        g_alloc_fail_after = -1;
        FaultFixture::TearDown();
    }
    static ZOQ_Statistics stats(ACE_MemoryMappedFile& f) {
        ZOQ_Statistics s{};
        f.GetStatistics(&s);
        return s;
    }
    // What the chain and the mappings look like after a step.
    struct Step {
        const char* what;
        std::function<void()> act;
        int windows, inUse, idle;
        std::int64_t maps, recycles, unmaps, mapped;
    };
    static void run(ACE_MemoryMappedFile& f, const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            step.act();
            const ZOQ_Statistics s = stats(f);
            EXPECT_EQ(s.windows, step.windows) << step.what;
            EXPECT_EQ(s.windows_in_use, step.inUse) << step.what;
            EXPECT_EQ(s.windows_idle, step.idle) << step.what;
            EXPECT_EQ(s.maps, step.maps) << step.what;
            EXPECT_EQ(s.recycles, step.recycles) << step.what;
            EXPECT_EQ(s.unmaps, step.unmaps) << step.what;
            EXPECT_EQ(s.mapped_bytes, step.mapped) << step.what;
        }
    }
};

} // namespace

// The kernel hands the next mapping of the same length the address just freed. Were the range
// free after CloseMap, B's window would sit where A was, the stale free of A would release it
// while B is held, and the next miss would recycle it in place under B's pointer.
TEST_F(Statistics, AStaleFreeAfterCloseMapLeavesTheNextWindowItsBytes) {
    ACE_MemoryMappedFile f(wpath("stale"), 0x70000);
    f.SetLCMWindowPageSize(4096, 1, 1);
    f.Open(0, 2);
    char* a = nullptr;
    char* b = nullptr;
    char* c = nullptr;
    Extent old;
    run(f,
        {
            {"A at offset 0 maps the first window",
             [&] {
                 a = static_cast<char*>(f.alloc(16, 0, 0));
                 old = extent_of(f, a);
             },
             1, 1, 0, 1, 0, 0, 0x70000},
            {"CloseMap takes A's region away", [&] { EXPECT_EQ(f.CloseMap(), 0); }, 1, 0, 0, 1, 0,
             1, 0},
            {"B at offset 0 maps the window afresh",
             [&] { b = static_cast<char*>(f.alloc(16, 0, 0)); }, 1, 1, 0, 2, 0, 1, 0x70000},
            {"the stale free of A releases nothing", [&] { f.free(a); }, 1, 1, 0, 2, 0, 1, 0x70000},
            {"a miss at the limit finds nothing idle and adds a window",
             [&] { c = static_cast<char*>(f.alloc(16, 0x700000, 0)); }, 2, 2, 0, 3, 0, 1, 0xE0000},
        });
    ASSERT_NE(old.from, 0u);
    EXPECT_TRUE(reserved_over(old)) << "A's whole extent stays taken";
    EXPECT_NE(b, a);
    std::memcpy(b, "bytes-of-B", 10);
    std::memcpy(c, "bytes-of-C", 10);
    EXPECT_EQ(stats(f).peak_bytes, 0xE0000);
    f.free(b);
    f.free(c);
    f.SetFileSize(0x700010);
    f.Close(0);
    EXPECT_FALSE(reserved_over(old)) << "released when the object closes";
    const std::string bytes = readFile(path("stale"));
    ASSERT_EQ(bytes.size(), 0x700010u);
    EXPECT_EQ(bytes.substr(0, 10), "bytes-of-B");
    EXPECT_EQ(bytes.substr(0x700000, 10), "bytes-of-C");
}

TEST_F(Statistics, AGuardFreedAfterCloseMapFreesNothing) {
    ACE_MemoryMappedFile f(wpath("pin"), 0x70000);
    f.SetLCMWindowPageSize(4096, 1, 1);
    f.Open(0, 2);
    {
        zoqmap::pin a(f, 16, 0);
        ASSERT_TRUE(a);
        const void* stale = a.data();
        EXPECT_EQ(f.CloseMap(), 0);
        zoqmap::pin b(f, 16, 0);
        EXPECT_NE(static_cast<const void*>(b.data()), stale);
        a.reset();
        EXPECT_EQ(stats(f).windows_in_use, 1) << "B's window is still held";
        EXPECT_EQ(stats(f).windows_idle, 0);
        zoqmap::pin c(f, 16, 0x700000);
        std::memcpy(b.data(), "pinned-B", 8);
        std::memcpy(c.data(), "pinned-C", 8);
        const ZOQ_Statistics s = stats(f);
        EXPECT_EQ(s.windows, 2);
        EXPECT_EQ(s.windows_in_use, 2);
        EXPECT_EQ(s.recycles, 0);
    }
    f.SetFileSize(0x700008);
    f.Close(0);
    const std::string bytes = readFile(path("pin"));
    ASSERT_EQ(bytes.size(), 0x700008u);
    EXPECT_EQ(bytes.substr(0, 8), "pinned-B");
    EXPECT_EQ(bytes.substr(0x700000, 8), "pinned-C");
}

// Once no window is left for a stale pointer to match, the reserved ranges go, whichever way the
// windows are released.
TEST_F(Statistics, TheReservationsGoWithTheWindows) {
    using F = ACE_MemoryMappedFile;
    struct Case {
        const char* what;
        std::function<void(std::unique_ptr<F>&)> release;
    };
    const std::vector<Case> cases = {
        {"SetFileSize(-1)", [](std::unique_ptr<F>& f) { f->SetFileSize(-1); }},
        {"CloseWindows", [](std::unique_ptr<F>& f) { f->CloseWindows(); }},
        {"Close", [](std::unique_ptr<F>& f) { f->Close(0); }},
        {"the destructor", [](std::unique_ptr<F>& f) { f.reset(); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        auto f = std::make_unique<F>(wpath("release" + std::to_string(n++)), 0x70000);
        f->Open(0, 2);
        const Extent first = extent_of(*f, f->alloc(16, 0, 0));
        f->CloseMap();
        const Extent second = extent_of(*f, f->alloc(16, 0x700000, 0));
        f->CloseMap();
        ASSERT_TRUE(reserved_over(first)) << c.what;
        ASSERT_TRUE(reserved_over(second)) << c.what;
        c.release(f);
        EXPECT_FALSE(reserved_over(first)) << c.what;
        EXPECT_FALSE(reserved_over(second)) << c.what;
    }
}

#ifndef _WIN32 // POSIX only: forks
// Where the next window lands on the freed range, a write through a stale pointer would reach
// that window's file range without a sound.
TEST_F(Statistics, ATouchThroughAPointerCloseMapTookAwayFaults) {
    const std::string file = path("touch");
    const std::string result = in_child([&]() -> std::string {
        ACE_MemoryMappedFile f(wcstring(file.begin(), file.end()), 0x70000);
        f.Open(0, 2);
        auto* a = static_cast<volatile char*>(f.alloc(16, 0, 0));
        f.CloseMap();
        f.alloc(16, 0x700000, 0);
        // The default action, not a sanitizer's report.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGSEGV, &dfl, nullptr);
        a[0] = 'x';
        return "the write through the stale pointer went through";
    });
    EXPECT_NE(result.find("signal " + std::to_string(SIGSEGV) + " "), std::string::npos) << result;
}
#endif

// Without the reservation the region goes as it always did: unmapped, its bytes in the file.
TEST_F(Statistics, ACloseMapThatCantReserveUnmapsAsBefore) {
    struct Case {
        const char* what;
        bool mmapFails; // else the allocation that records the reservation fails
    };
    const std::vector<Case> cases = {
        {"the reservation's mmap fails", true},
        {"no memory to record it", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "noreserve" + std::to_string(n++);
        ACE_MemoryMappedFile f(wpath(name), 0x70000);
        f.Open(0, 2);
        auto* p = static_cast<char*>(f.alloc(16, 0, 0));
        std::memcpy(p, "kept", 4);
        const Extent e = extent_of(f, p);
        if (c.mmapFails) {
            OsFaultPlan plan;
            plan.failAt(1, zoq::platform::kOutOfMemory, OsFaultPlan::kOnce,
                        OsFaultPlan::reserve_range);
            EXPECT_EQ(f.CloseMap(), 0) << c.what;
            EXPECT_EQ(plan.failuresOf(OsFaultPlan::reserve_range), 1) << c.what;
        } else {
            g_alloc_fail_after = 0;
            EXPECT_EQ(f.CloseMap(), 0) << c.what;
            EXPECT_EQ(g_alloc_fail_after, -1) << c.what << ": no allocation was tried";
        }
        EXPECT_FALSE(mapping_at(reinterpret_cast<const void*>(e.from)).has_value()) << c.what;
        const ZOQ_Statistics s = stats(f);
        EXPECT_EQ(s.unmaps, 1) << c.what;
        EXPECT_EQ(s.mapped_bytes, 0) << c.what;
        EXPECT_EQ(TA::first(f)->m_base, nullptr) << c.what;
        f.SetFileSize(4);
        f.Close(0);
        EXPECT_EQ(readFile(path(name)), "kept") << c.what;
    }
}

// The reserved range must stay taken until the mapping object lets go of it: a foreign
// unmapping that would punch into it is refused, and the range goes only with close.
TEST_F(Statistics, AReservationIsUnmappedOnlyByTheMappingObject) {
    writeFile(path("r"), std::string(0x10000, 'r'));
    zoq::RegionMap m(zoq::Growth::Reserve);
    m.open(path("r").c_str(), zoq::OpenHow::ReadWrite);
    ASSERT_NE(m.handle(), ACE_INVALID_HANDLE);
    ASSERT_EQ(m.map(m.handle(), 0x1000, zoq::Access::ReadWrite, nullptr, 0), 0);
    void* base = nullptr;
    std::size_t length = 0;
    ASSERT_TRUE(m.extent(m.addr(), &base, &length));
    auto* at = static_cast<char*>(base);
    const Extent e{reinterpret_cast<std::uintptr_t>(at),
                   reinterpret_cast<std::uintptr_t>(at) + length};
    ASSERT_EQ(m.retireCurrent(), 0);
    EXPECT_EQ(m.addr(), nullptr);
    EXPECT_EQ(m.reservations(), 1u);
    EXPECT_TRUE(m.reserved(at + length - 1));
    EXPECT_FALSE(m.reserved(at + length));
    struct Range {
        const char* what;
        char* from;
        ssize_t len;
    };
    const std::vector<Range> ranges = {
        {"its first page", at, 0x1000},
        {"its last page", at + length - 0x1000, 0x1000},
        {"pages in its middle", at + 0x1000, 0x2000},
        {"the whole range", at, static_cast<ssize_t>(length)},
    };
    for (const Range& r : ranges) {
        errno = 0;
        EXPECT_EQ(m.unmap(r.from, r.len), -1) << r.what;
#ifdef _WIN32
        // The Windows layer refuses with the system's code for a bad argument.
        EXPECT_EQ(errno, ERROR_INVALID_PARAMETER) << r.what;
#else
        EXPECT_EQ(errno, EINVAL) << r.what;
#endif
        EXPECT_TRUE(reserved_over(e)) << r.what;
    }
    EXPECT_EQ(m.close(), 0);
    EXPECT_EQ(m.reservations(), 0u);
    EXPECT_FALSE(reserved_over(e));
}

// mapped_bytes and peak_bytes count the bytes of the live regions as handed out; unmaps counts
// the regions that went. Each case starts from a new file opened read-write.
TEST_F(Statistics, ReportWhatIsMappedNow) {
    using F = ACE_MemoryMappedFile;
    struct Case {
        const char* what;
        std::function<void(F&)> act;
        std::int64_t mapped, peak, unmaps, fileSize;
    };
    // A window of 0x70000 at 0 replaced by one of 0xE0000 at 0x700000: both extents are 2 MiB.
    const auto recycleInPlace = [](F& f) {
        f.SetLCMWindowPageSize(4096, 1, 1);
        void* p = f.alloc(16, 0, 0);
        f.free(f.alloc(16, 0x10, 0)); // a hit: the recycle is widened, as the old window
        f.free(p);
        const Extent old = extent_of(f, p);
        const Extent now = extent_of(f, f.alloc(0x70000, 0x700000, 0));
        EXPECT_EQ(now.from, old.from) << "mapped over the old region";
#ifdef _WIN32
        // A view ends at the file's end at most: the old one at 0x70000, the new one at the
        // new window's end, 0x7E0000, from the same 2 MiB boundary 0x600000.
        EXPECT_EQ(old.to - old.from, 0x70000u);
        EXPECT_EQ(now.to - now.from, 0x7E0000u - 0x600000u);
#else
        EXPECT_EQ(now.to, old.to);
#endif
    };
    const std::vector<Case> cases = {
        {"a window counts the length it serves, not its widened extent",
         [](F& f) { f.alloc(16, 0, 0); }, 0x70000, 0x70000, 0, 0x70000},
        {"a release of the current region with the recorded length (-1) leaves 0",
         [](F& f) { f.Free(f.Allocate(0, 8192, false), -1); }, 0, 8192, 1, 8192},
        {"a release of an earlier region with the recorded length (-1) counts it whole",
         [](F& f) {
             void* r = f.Allocate(0, 8192, false);
             f.Allocate(0x70000, 4096, false);
             f.Free(r, -1);
         },
         4096, 12288, 1, 0x71000},
        {"a refused read-only Allocate adds nothing",
         [](F& f) {
             f.Allocate(0, 8192, false);
             EXPECT_RAISES(f.Allocate(0, 0x10000, true), 300, 25);
         },
         8192, 8192, 0, 8192},
        {"a refused Free counts nothing",
         [](F& f) {
             auto* r = static_cast<char*>(f.Allocate(0, 8192, false));
             f.Allocate(0x70000, 4096, false);
             EXPECT_RAISES(f.Free(r + 1, 4096), 329, 23);
         },
         12288, 12288, 0, 0x71000},
        {"an unmapping that fails keeps its bytes",
         [](F& f) {
             void* r = f.Allocate(0, 8192, false);
             f.Allocate(0x70000, 4096, false);
             OsFaultPlan plan;
             plan.failAt(1, zoq::platform::kInvalidArgument, OsFaultPlan::kOnce,
                         OsFaultPlan::unmap_view);
             EXPECT_RAISES(f.Free(r, 8192), 329, 23);
         },
         12288, 12288, 0, 0x71000},
        {"CloseMap lowers mapped_bytes and counts an unmap",
         [](F& f) {
             f.Allocate(0, 8192, false);
             f.Allocate(0x70000, 8192, false);
             f.CloseMap();
         },
         8192, 16384, 1, 0x72000},
        {"a CloseMap with no current mapping counts nothing",
         [](F& f) {
             f.Allocate(0, 8192, false);
             f.CloseMap();
             f.CloseMap();
         },
         0, 8192, 1, 8192},
        {"a stale Free after CloseMap unmaps and counts nothing",
         [](F& f) {
             void* a = f.Allocate(0, 8192, false);
             f.CloseMap();
             f.Allocate(0, 8192, false);
             f.Free(a, 8192);
         },
         8192, 8192, 1, 8192},
        {"a recycle in place counts the new window's length", recycleInPlace, 0xE0000, 0xE0000, 1,
         0x7E0000},
        {"a window recycled in place goes with its new length",
         [&](F& f) {
             recycleInPlace(f);
             f.SetFileSize(-1);
         },
         0, 0xE0000, 2, 0x7E0000},
        {"releasing the windows leaves 0 and the peak",
         [](F& f) {
             f.alloc(16, 0, 0);
             f.alloc(16, 0x700000, 0);
             f.SetFileSize(-1);
         },
         0, 0xE0000, 2, 0x770000},
        {"file_size after a cut is the cut length",
         [](F& f) {
             f.alloc(16, 0, 0);
             f.SetFileSize(4096);
             f.Close(0);
         },
         0, 0x70000, 1, 4096},
        {"a Free after Close leaves 0, and the peak as Close left it",
         [](F& f) {
             void* p = f.alloc(16, 0, 0);
             f.SetFileSize(16);
             f.Close(0);
             f.Free(p, 8192);
         },
         0, 0x70000, 1, 16},
    };
    int n = 0;
    for (const Case& c : cases) {
        F f(wpath("case" + std::to_string(n++)), 0x70000);
        f.Open(0, 2);
        c.act(f);
        const ZOQ_Statistics s = stats(f);
        EXPECT_EQ(s.mapped_bytes, c.mapped) << c.what;
        EXPECT_EQ(s.peak_bytes, c.peak) << c.what;
        EXPECT_EQ(s.unmaps, c.unmaps) << c.what;
        EXPECT_EQ(s.file_size, c.fileSize) << c.what;
    }
}

TEST_F(Statistics, CloseMapEmptiesTheWindowItUnmapped) {
    ACE_MemoryMappedFile f(wpath("cm"), 0x70000);
    f.Open(0, 2);
    auto* first = static_cast<char*>(f.alloc(16, 0, 0));
    f.free(first);
    EXPECT_EQ(f.CloseMap(), 0);
    EXPECT_EQ(TA::first(f)->m_base, nullptr);
    EXPECT_TRUE(TA::idleCount(f) == 0) << "an unmapped window must no longer be idle";
    EXPECT_FALSE(f.isValid(first, 1));
    // The next window may be given the old address; the old window must not serve it.
    auto* far = static_cast<char*>(f.alloc(16, 0x700000, 0));
    std::memcpy(far, "far-away", 8);
    auto* again = static_cast<char*>(f.alloc(16, 0x10, 0));
    std::memcpy(again, "at-0x10!", 8);
    f.free(far);
    f.free(again);
    f.SetFileSize(-1);
    f.Close(0);
    const std::string bytes = readFile(path("cm"));
    ASSERT_GE(bytes.size(), 0x700018u);
    EXPECT_EQ(bytes.substr(0x10, 8), "at-0x10!");
    EXPECT_EQ(bytes.substr(0x700000, 8), "far-away");
    EXPECT_EQ(bytes.substr(0x700010, 8), content(8, '\0'));
}

// CloseMap unmaps the window its last mapping belongs to even while a request holds it; that
// request's pointer is dead, so the window serves the next range and is recycled after it as
// any idle one. Only mappings of the data file are counted: what else holds the old address
// range is the library's own business.
TEST_F(Statistics, AWindowEmptiedWhileHeldIsReusedAsIfIdle) {
    const std::string file = path("held");
    ACE_MemoryMappedFile f(wcstring(file.begin(), file.end()), 0x70000);
    f.SetLCMWindowPageSize(4096, 1, 1);
    f.Open(0, 2);
    ASSERT_NE(f.alloc(16, 0, 0), nullptr); // held, never released
    EXPECT_EQ(f.CloseMap(), 0);
    EXPECT_TRUE(maps_of(file).empty());
    const std::int64_t offsets[] = {0x700000, 0xE00000};
    for (const std::int64_t offset : offsets) {
        SCOPED_TRACE(offset);
        auto* p = static_cast<char*>(f.alloc(16, offset, 0));
        std::memcpy(p, "elsewhere", 9);
        f.free(p);
        ZOQ_Statistics s{};
        ASSERT_EQ(f.GetStatistics(&s), 1);
        EXPECT_EQ(s.windows, 1);
        EXPECT_EQ(s.windows_in_use, 0);
        EXPECT_EQ(s.windows_idle, 1);
        EXPECT_EQ(TA::chain(f).size(), 1U);
        EXPECT_EQ(maps_of(file).size(), 1U);
    }
    ZOQ_Statistics s{};
    f.GetStatistics(&s);
    EXPECT_EQ(s.recycles, 1) << "the emptied window took the first range, then was recycled";
    EXPECT_EQ(TA::first(f)->m_offset, 0xE00000);
    f.SetFileSize(-1);
    f.Close(0);
    const std::string bytes = readFile(file);
    ASSERT_GE(bytes.size(), 0xE00009U);
    EXPECT_EQ(bytes.substr(0x700000, 9), "elsewhere");
    EXPECT_EQ(bytes.substr(0xE00000, 9), "elsewhere");
}

// Without a structure to fill, the statistics call still answers whether a file is open.
TEST_F(Statistics, StatisticsWithoutAStructureTellWhetherAFileIsOpen) {
    writeFile(path("present"), "present");
    ACE_MemoryMappedFile never(wpath("never"), 0x70000);
    ACE_MemoryMappedFile missing(wpath("missing"), 0x70000);
    ACE_MemoryMappedFile writer(wpath("writer"), 0x70000);
    ACE_MemoryMappedFile reader(wpath("present"), 0x70000);
    ACE_MemoryMappedFile closed(wpath("closed"), 0x70000);
    EXPECT_TRUE(raised([&] { missing.Open(0, 0); }).has_value());
    writer.Open(0, 2);
    reader.Open(0, 0);
    closed.Open(0, 2);
    closed.alloc(16, 0, 0);
    closed.Close(0);
    struct Case {
        const char* what;
        ACE_MemoryMappedFile& f;
        int open;
    };
    const Case cases[] = {
        {"never opened", never, 0},      {"a refused open", missing, 0},
        {"open for writing", writer, 1}, {"open for reading", reader, 1},
        {"closed after use", closed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.f.GetStatistics(nullptr), c.open);
        ZOQ_Statistics s{};
        EXPECT_EQ(c.f.GetStatistics(&s), c.open);
        EXPECT_EQ(s.open, c.open);
    }
}

// However the chain lengthens the file, the statistics count the bytes it grew by and know
// its new length.
TEST_F(Statistics, GrowthIsCountedWhicheverWayAWindowLengthensTheFile) {
    struct Case {
        const char* what;
        std::function<void(ACE_MemoryMappedFile&)> grow;
    };
    const std::vector<Case> cases = {
        {"a new window", [](ACE_MemoryMappedFile& f) { f.alloc(16, 0x700000, 0); }},
        {"a window recycled in place", [](ACE_MemoryMappedFile& f) { f.alloc(16, 0x700000, 0); }},
        {"a longer window recycled elsewhere",
         [](ACE_MemoryMappedFile& f) { f.alloc(0x200000, 0x700000, 0); }},
        {"a direct mapping", [](ACE_MemoryMappedFile& f) { f.AllocateAndGrow(0x700000, 0x1000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "grown" + std::to_string(&c - cases.data());
        ACE_MemoryMappedFile f(wpath(name), 0x70000);
        // With a limit of 1 the second range recycles the first window; a new window needs 2.
        f.SetLCMWindowPageSize(4096, &c == &cases[0] ? 2 : 1, 1);
        f.Open(0, 2);
        f.free(f.alloc(16, 0, 0));
        ZOQ_Statistics before{};
        f.GetStatistics(&before);
        const std::int64_t length = fileLength(path(name));
        c.grow(f);
        ZOQ_Statistics after{};
        f.GetStatistics(&after);
        EXPECT_GT(fileLength(path(name)), length);
        EXPECT_EQ(after.grown_bytes - before.grown_bytes, fileLength(path(name)) - length);
        EXPECT_EQ(after.file_size, fileLength(path(name)));
        EXPECT_EQ(after.recycles - before.recycles, &c == &cases[1] || &c == &cases[2] ? 1 : 0);
    }
}
