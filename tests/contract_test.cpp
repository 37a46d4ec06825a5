// Promises of the file object and its mapping object that hosts build on and no other test
// holds to: where a release stops, what becomes of a window emptied while held, a file already
// longer than the process may make files, what Flush asks of the system, the statistics call
// without a structure, stalled zero-fills and holes at the end of the file, what failed and
// lengthening recycles leave counted, and how regions past the largest offset or unmapped
// ones are refused.
#include <fcntl.h>
#ifndef _WIN32
#include <sys/mman.h>
#include <sys/resource.h>
#endif
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fault_plan.h"
#include "test_support.h"
#ifndef _WIN32
#include "platform/linux/syscalls.h"
#endif
#include "mapping/region_map.h"

namespace {

using Window = ACE_MemoryMappedFile::MemoryWindow;

class Contract : public TempDir {
protected:
    void TearDown() override {
        zoq_os_restore();
#ifndef _WIN32 // the Linux body's own system-call table
        zoq_sys_restore();
#endif
        calls().clear();
        TempDir::TearDown();
    }
    // The calls a replaced entry of the system-call table recorded, in order.
    static std::vector<std::string>& calls() {
        static std::vector<std::string> log;
        return log;
    }
#ifndef _WIN32
    static std::int64_t allocatedBytes(const std::string& p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_blocks) * 512 : -1;
    }
#else
    static std::int64_t allocatedBytes(const std::string& p) {
        return allocated_bytes(p);
    }
#endif
};

} // namespace

// Past a window's last byte lies the padding of its mapping, never one of its requests: a
// release there must not count the window down, whether the hint or the walk finds it.
TEST_F(Contract, AReleaseCountsAWindowDownOnlyInsideIt) {
    struct Case {
        const char* what;
        std::int64_t at; // from the window's first byte
        bool releases;
    };
    const Case cases[] = {
        {"its first byte", 0, true},
        {"its last byte", 0x6FFFF, true},
        {"one past its end", 0x70000, false},
        {"one below its first byte", -1, false},
    };
    for (const bool hinted : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (hinted ? ", through the hint" : ", by the walk"));
            ACE_MemoryMappedFile f(wpath("edge"), 0x70000);
            f.Open(0, 2);
            f.alloc(16, 0, 0);                     // a miss maps the window
            f.alloc(16, hinted ? 0x100 : 0, 0);    // a hit after the miss makes it the hint
            if (!hinted) f.alloc(16, 0x700000, 0); // a miss forgets the hint again
            Window* w = TA::first(f);
            ASSERT_EQ(w->m_size, 0x70000);
            f.free(static_cast<char*>(w->m_base) + c.at);
            EXPECT_EQ(w->m_refs, c.releases ? 1 : 2);
            f.Close(0);
        }
    }
}

// CloseMap unmaps the window its last mapping belongs to even while a request holds it; that
// request's pointer is dead, so the window serves the next range and is recycled after it as
// any idle one. Only mappings of the data file are counted: what else holds the old address
// range is the library's own business.
TEST_F(Contract, AWindowEmptiedWhileHeldIsReusedAsIfIdle) {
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

#ifndef _WIN32 // POSIX only: forks, lowers an RLIMIT_*
// RLIMIT_FSIZE limits lengthening a file, not using one already longer: requests inside it are
// served, and a Close that keeps or shortens it is no lengthening. Under the lowered limit a
// lengthening would end the child with SIGXFSZ.
TEST_F(Contract, AFileLongerThanTheSizeLimitIsServedAndClosed) {
    constexpr std::int64_t kLength = 0x200000;
    constexpr rlim_t kLimit = 0x100000;
    struct Case {
        const char* what;
        bool declare;
        std::int64_t size; // declared before Close
        std::int64_t after;
    };
    const Case cases[] = {
        {"nothing declared", false, 0, kLength},
        {"its own length declared", true, kLength, kLength},
        {"shorter, still past the limit", true, 0x1C0000, 0x1C0000},
        {"shorter than the limit", true, 0x1000, 0x1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = path("long");
        writeFile(file, std::string(kLength, 'o'));
        const std::string failed = in_child([&]() -> std::string {
            const struct rlimit lim = {kLimit, kLimit};
            CHILD_CHECK(::setrlimit(RLIMIT_FSIZE, &lim) == 0, std::strerror(errno));
            ACE_MemoryMappedFile f(wcstring(file.begin(), file.end()), 0x70000);
            f.Open(0, 2);
            std::optional<Raised> r;
            char* window = nullptr;
            char* direct = nullptr;
            char* grown = nullptr;
            // A window of [0x150000, 0x1C0000): past the limit, inside the file.
            r = raised([&] { window = static_cast<char*>(f.alloc(16, 0x150000, 0)); });
            CHILD_CHECK(!r, "alloc refused at site " + std::to_string(r->site));
            r = raised([&] { direct = static_cast<char*>(f.Allocate(0x180000, 0x1000, false)); });
            CHILD_CHECK(!r, "Allocate refused at site " + std::to_string(r->site));
            r = raised([&] { grown = static_cast<char*>(f.AllocateAndGrow(0x1F0000, 0x10000)); });
            CHILD_CHECK(!r, "AllocateAndGrow refused at site " + std::to_string(r->site));
            std::memcpy(window, "window", 6);
            std::memcpy(direct, "direct", 6);
            std::memcpy(grown + 0xFFF0, "grown", 5);
            f.Free(direct, 0x1000);
            f.Free(grown, 0x10000);
            if (c.declare) f.SetFileSize(c.size);
            r = raised([&] { f.Close(0); });
            CHILD_CHECK(!r, "Close refused at site " + std::to_string(r->site));
            return "";
        });
        EXPECT_EQ(failed, "");
        EXPECT_EQ(fileLength(file), c.after);
        std::string expected(kLength, 'o');
        expected.replace(0x150000, 6, "window");
        expected.replace(0x180000, 6, "direct");
        expected.replace(0x1FFFF0, 5, "grown");
        expected.resize(static_cast<std::size_t>(c.after));
        const std::string bytes = readFile(file);
        EXPECT_EQ(bytes.size(), expected.size());
        EXPECT_TRUE(bytes == expected)
            << "first difference at "
            << std::mismatch(bytes.begin(), bytes.end(), expected.begin(), expected.end()).first -
                   bytes.begin();
    }
}
#endif

#ifndef _WIN32 // records msync/fdatasync/directory syncs and counts /proc/self/fd: Linux calls
// What each Flush asks of the system, exactly: a synchronous one syncs every window, then the
// file's data, then (after Open created the file, once) its directory; an asynchronous one only
// starts the write-back of windows and file and waits for nothing. No Flush leaves a
// descriptor behind.
TEST_F(Contract, FlushAsksTheSystemForExactlyItsWriteBack) {
    struct Case {
        const char* what;
        bool create;
        std::vector<int> flushes; // Flush's argument, in order
        std::vector<std::string> expected;
    };
    const std::string sync = "msync(MS_SYNC)";
    const std::string async = "msync(MS_ASYNC)";
    const std::string range = "sync_file_range(0, 0, WRITE)";
    const std::vector<std::string> directory = {"open_dir", "fsync", "close"};
    const auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (const auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const std::vector<Case> cases = {
        {"an asynchronous flush of a new file", true, {1}, {async, range}},
        {"a new file's directory once, by the first synchronous flush",
         true,
         {0, 0},
         join({{sync, "fdatasync"}, directory, {sync, "fdatasync"}})},
        {"asynchronous flushes leave the directory to the synchronous one",
         true,
         {1, 0, 1, 0},
         join({{async, range, sync, "fdatasync"}, directory, {async, range, sync, "fdatasync"}})},
        {"a file Open did not create: never its directory",
         false,
         {0, 1},
         {sync, "fdatasync", async, range}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zoq_sys_restore();
        const std::string name = "flush" + std::to_string(&c - cases.data());
        if (!c.create) writeFile(path(name), std::string(0x1000, 'x'));
        ACE_MemoryMappedFile f(wpath(name), 0x70000);
        f.Open(0, 2);
        std::memset(f.alloc(16, 0, 0), 'y', 16);
        zoq_sys.msync = [](void* p, std::size_t n, int flags) {
            calls().push_back(flags == MS_SYNC    ? "msync(MS_SYNC)"
                              : flags == MS_ASYNC ? "msync(MS_ASYNC)"
                                                  : "msync(" + std::to_string(flags) + ")");
            return ::msync(p, n, flags);
        };
        zoq_sys.fdatasync = [](ACE_HANDLE fd) {
            calls().push_back("fdatasync");
            return ::fdatasync(fd);
        };
        zoq_sys.sync_file_range = [](ACE_HANDLE fd, off_t o, off_t n, unsigned flags) {
            calls().push_back(
                "sync_file_range(" + std::to_string(o) + ", " + std::to_string(n) + ", " +
                (flags == SYNC_FILE_RANGE_WRITE ? "WRITE" : std::to_string(flags)) + ")");
            return ::sync_file_range(fd, o, n, flags);
        };
        zoq_sys.open_dir = [](const char* p) {
            calls().push_back("open_dir");
            return ::open(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        };
        zoq_sys.fsync = [](int fd) {
            calls().push_back("fsync");
            return ::fsync(fd);
        };
        zoq_sys.close = [](int fd) {
            calls().push_back("close");
            return ::close(fd);
        };
        calls().clear();
        for (const int async : c.flushes) {
            const int fds = open_fd_count();
            EXPECT_EQ(f.Flush(async), 0);
            EXPECT_EQ(open_fd_count(), fds) << "Flush(" << async << ") left a descriptor open";
        }
        EXPECT_EQ(calls(), c.expected);
        zoq_sys_restore();
        f.Close(0);
    }
}
#endif

// Without a structure to fill, the statistics call still answers whether a file is open.
TEST_F(Contract, StatisticsWithoutAStructureTellWhetherAFileIsOpen) {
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

// A zero-fill whose write makes no progress can't go on: that is a full disk (error 8), never
// the stale errno of some earlier call, and the file keeps the length it had.
TEST_F(Contract, AZeroFillThatStallsIsAFullDisk) {
    struct Case {
        const char* what;
        bool hole;         // zeros fill a hole inside the file (no fallocate) instead of growth
        std::int64_t size; // of the request at offset 0
    };
    const Case cases[] = {
        {"growth stalls at once", false, 16},
        {"growth stalls after its first chunk", false, 0x200000},
#ifndef _WIN32 // Windows fills a hole by making the file not sparse: no zeros are written
        {"a hole's zeros stall", true, 16},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zoq_os_restore();
        const std::string name = "stall" + std::to_string(&c - cases);
        const std::int64_t length = c.hole ? 0x400000 : 0x1000;
        writeFile(path(name), std::string(0x1000, 's'));
#ifndef _WIN32 // only the hole's case lengthens the file, and it is Linux's alone
        ASSERT_EQ(::truncate(path(name).c_str(), length), 0);
#endif
        ACE_MemoryMappedFile f(wpath(name), 0x70000);
        f.Open(0, 2);
        static int written;
        written = 0;
        // The first chunk of a long reservation goes through; then nothing is written, and the
        // errno left behind is not this failure's reason.
        static zoq::os::Calls real = zoq_os;
        real = zoq_os;
        zoq_os.write_some = [](zoq::platform::Handle h, const void* buf, std::size_t n,
                               std::int64_t at) -> std::int64_t {
            if (n >= 0x100000 && written++ == 0) return real.write_some(h, buf, n, at);
            zoq::platform::set_last_error(EIO);
            return 0;
        };
        zoq_os.allocate_within = [](zoq::platform::Handle, std::int64_t, std::int64_t) {
            return zoq::platform::Allocation::Unsupported;
        };
        const std::int64_t offset = c.hole ? 0x100000 : 0;
        EXPECT_RAISES(f.alloc(c.size, offset, 0), 261, 8);
        zoq_os_restore();
        EXPECT_EQ(fileLength(path(name)), length);
        EXPECT_EQ(readFile(path(name)).substr(0, 0x1000), std::string(0x1000, 's'));
    }
}

#ifndef _WIN32 // probes holes with SEEK_HOLE, which Windows (no sparse mark) never does
// Where the file system has no fallocate, or holes are probed one by one, a hole that runs to
// the end of the file has no data after it: it is filled up to the end of the range all the
// same, and the data before it is kept.
TEST_F(Contract, AHoleRunningToTheEndOfTheFileGetsBlocks) {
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

// A recycle whose region is no longer the mapping object's (a host unmapped it behind the
// cache's back) falls back to unmapping the window, then mapping it afresh. When that
// unmapping fails, nothing was recycled: the window stays idle, the oldest, and is recycled
// by the next miss.
TEST_F(Contract, ARecycleWhoseFallbackFailsCountsNoRecycle) {
    ACE_MemoryMappedFile f(wpath("fallback"), 0x70000);
    f.SetLCMWindowPageSize(4096, 2, 1);
    f.Open(0, 2);
    void* a = f.alloc(16, 0, 0);
    ASSERT_NE(f.alloc(16, 0x700000, 0), nullptr);
    f.free(a);
    Window* idle = TA::first(f);
    ASSERT_EQ(TA::memMap(f)->unmap(idle->m_base, -1), 0);
    ZOQ_Statistics before{};
    f.GetStatistics(&before);
    {
        OsFaultPlan plan;
        plan.failAt(1, zoq::platform::kInvalidArgument, OsFaultPlan::kOnce,
                    OsFaultPlan::unmap_foreign);
        EXPECT_RAISES(f.alloc(16, 0xE00000, 0), 329, 23);
        EXPECT_EQ(plan.failuresOf(OsFaultPlan::unmap_foreign), 1) << plan.trace();
    }
    ZOQ_Statistics after{};
    f.GetStatistics(&after);
    EXPECT_EQ(after.recycles, before.recycles);
    EXPECT_EQ(after.windows, 2);
    EXPECT_EQ(TA::idleOrder(f), std::vector<Window*>{idle});
    auto* p = static_cast<char*>(f.alloc(16, 0xE00000, 0));
    std::memcpy(p, "again", 5);
    f.GetStatistics(&after);
    EXPECT_EQ(after.recycles, before.recycles + 1);
    EXPECT_EQ(idle->m_offset, 0xE00000);
    EXPECT_EQ(p, static_cast<char*>(idle->m_base));
    f.SetFileSize(-1);
    f.Close(0);
    EXPECT_EQ(readFile(path("fallback")).substr(0xE00000, 5), "again");
}

// However the chain lengthens the file, the statistics count the bytes it grew by and know
// its new length.
TEST_F(Contract, GrowthIsCountedWhicheverWayAWindowLengthensTheFile) {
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

// The hint holds only a window that is the walk's answer for every request it holds. Recycling
// the hinted window to a range an earlier window overlaps ends that: the earlier window serves.
TEST_F(Contract, AHintedWindowRecycledUnderAnEarlierOneIsNoLongerTheHint) {
    ACE_MemoryMappedFile f(wpath("rehint"), 0x70000);
    f.SetLCMWindowPageSize(4096, 2, 1);
    f.Open(0, 2);
    ASSERT_NE(f.alloc(16, 0, 0), nullptr); // the first window, held throughout
    void* b = f.alloc(16, 0x700000, 0);
    void* hit = f.alloc(16, 0x700100, 0); // a hit: the second window is the hint
    f.free(b);
    f.free(hit);
    const std::vector<Window*> chain = TA::chain(f);
    ASSERT_EQ(chain.size(), 2U);
    // Runs past the first window's end: the idle second window is recycled to [0, 0xE0000).
    ASSERT_NE(f.alloc(0x10, 0x6FFF8, 0), nullptr);
    ASSERT_EQ(chain[1]->m_offset, 0);
    EXPECT_EQ(f.alloc(16, 0x100, 0), static_cast<char*>(chain[0]->m_base) + 0x100);
    EXPECT_EQ(chain[0]->m_refs, 2);
}

#ifndef _WIN32 // POSIX only: mounts a tmpfs
// A reservation that runs out of space on a real file system reports ENOSPC, whatever errno
// held before, and gives the file back the length and bytes it had.
TEST_F(Contract, AReservationOnAFullDiskSaysSoAndGivesBackWhatItAdded) {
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

#ifndef _WIN32 // under Wine the growth is not given back while the old view stays (left open)
// A recycle that must unmap the old region first (the new one is longer) and can't raises as
// that unmapping would: 326 for the current mapping, 329 for an earlier one. Nothing was
// recycled, and the idle window still serves its old range.
TEST_F(Contract, ARecycleThatCantUnmapRaisesAsTheUnmapping) {
    struct Case {
        const char* what;
        bool current; // the idle window's region is the last one mapped
        int site;
    };
    const Case cases[] = {
        {"the current mapping", true, 326},
        {"an earlier mapping", false, 329},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ACE_MemoryMappedFile f(wpath("stuck" + std::to_string(c.site)), 0x70000);
        f.SetLCMWindowPageSize(4096, c.current ? 1 : 2, 1);
        f.Open(0, 2);
        auto* a = static_cast<char*>(f.alloc(16, 0, 0));
        std::memcpy(a, "old", 3);
        if (!c.current) {
            ASSERT_NE(f.alloc(16, 0x700000, 0), nullptr);
        }
        f.free(a);
        ASSERT_EQ(TA::memMap(f)->addr() == a, c.current);
        ZOQ_Statistics before{};
        f.GetStatistics(&before);
        const std::string file = path("stuck" + std::to_string(c.site));
        const std::int64_t length = fileLength(file);
        {
            OsFaultPlan plan;
            plan.failAt(1, zoq::platform::kInvalidArgument, OsFaultPlan::kOnce,
                        OsFaultPlan::unmap_view);
            EXPECT_RAISES(f.alloc(0x70000, 0x1C0000, 0), c.site, 23);
        }
        EXPECT_EQ(fileLength(file), length) << "the growth for the new range is given back";
        ZOQ_Statistics after{};
        f.GetStatistics(&after);
        EXPECT_EQ(after.recycles, before.recycles);
        EXPECT_EQ(TA::idleOrder(f), std::vector<Window*>{TA::first(f)});
        EXPECT_EQ(f.alloc(3, 0, 0), a);
        EXPECT_EQ(std::string(a, 3), "old");
    }
}
#endif

// A window size is stored only when it fits the mapping service's lengths; page sizes whose
// units times the alignment would not even fit 64 bits are refused like any other too long.
TEST_F(Contract, APageSizeWhoseWindowOverflowsIsRefused) {
    const std::int64_t pages[] = {
        INT64_MAX,             // a multiple of 7: units of INT64_MAX / 7
        std::int64_t{1} << 62, // units of 2^46
        (std::int64_t{1} << 48) + 1,
    };
    for (const std::int64_t page : pages) {
        SCOPED_TRACE(page);
        ACE_MemoryMappedFile f(wpath("huge"), 0x12345);
        f.SetLCMWindowPageSize(page, 4, 1);
        EXPECT_EQ(f.GetWindowSize(), 0x12345);
        EXPECT_EQ(f.MaxWindows(), 4);
    }
}

// A direct region must end at a representable offset: one that would end past the largest is
// refused before anything is mapped, and the object stays open.
TEST_F(Contract, ADirectRegionEndingPastTheLargestOffsetIsRefused) {
    struct Case {
        const char* what;
        std::int64_t offset, size;
    };
    const Case cases[] = {
        {"one byte past", INT64_MAX - 0xFFF, 0x1000},
        {"the longest region, one byte past", INT64_MAX - 0x7FFFFFFE, 0x7FFFFFFF},
        {"at the largest offset", INT64_MAX, 1},
    };
    ACE_MemoryMappedFile f(wpath("end"), 0x70000);
    f.Open(0, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_RAISES(f.Allocate(c.offset, c.size, true), 302, 22);
        EXPECT_RAISES(f.Allocate(c.offset, c.size, false), 302, 22);
        EXPECT_RAISES(f.AllocateAndGrow(c.offset, c.size), 263, 22);
        EXPECT_NE(TA::handle(f), ACE_INVALID_HANDLE);
    }
    EXPECT_EQ(fileLength(path("end")), 0);
}

// Once a region is unmapped, however it went, the mapping object no longer knows its address:
// no extent for it, and a recycle of it is refused without touching what now lies there.
TEST_F(Contract, AnUnmappedRegionIsForgottenHoweverItWent) {
    struct Case {
        const char* what;
        bool current; // the region unmapped is the last one mapped
        bool byAddress;
    };
    const Case cases[] = {
        {"the current region, as the current one", true, false},
        {"the current region, by its address", true, true},
        {"an earlier region, by its address", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = path("forgotten");
        writeFile(p, std::string(0x800000, 'f'));
        zoq::RegionMap map(zoq::Growth::Reserve);
        map.open(p.c_str(), zoq::OpenHow::ReadWrite);
        constexpr zoq::Access kRW = zoq::Access::ReadWrite;
        ASSERT_EQ(map.map(map.handle(), 0x10000, kRW, nullptr, 0), 0);
        void* first = map.addr();
        ASSERT_EQ(map.map(map.handle(), 0x10000, kRW, nullptr, 0x400000), 0);
        void* second = map.addr();
        void* gone = c.current ? second : first;
        void* kept = c.current ? first : second;
        ASSERT_EQ(c.byAddress ? map.unmap(gone, -1) : map.unmap(-1), 0);
        EXPECT_FALSE(map.extent(gone, nullptr, nullptr));
        EXPECT_TRUE(map.extent(kept, nullptr, nullptr));
        const std::size_t mapped = mapped_bytes_of(p);
        errno = 0;
        EXPECT_EQ(map.remap(gone, map.handle(), 0x10000, kRW, 0x200000), nullptr);
#ifdef _WIN32
        // The Windows layer refuses with the system's code for a bad argument.
        EXPECT_EQ(errno, ERROR_INVALID_PARAMETER);
#else
        EXPECT_EQ(errno, EINVAL);
#endif
        EXPECT_EQ(mapped_bytes_of(p), mapped);
        EXPECT_EQ(static_cast<char*>(kept)[0], 'f');
        map.unmap(kept, -1);
        map.close();
    }
}

#ifndef _WIN32 // POSIX only: mmap's EOVERFLOW over a 64-bit off_t
// A region whose end would pass the largest file offset is refused as mmap refuses it
// (EOVERFLOW, not EINVAL), before anything is reserved or mapped.
TEST_F(Contract, ARegionEndingPastTheLargestFileOffsetIsAnOverflow) {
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
TEST_F(Contract, ARecycleOfTheSameExtentNeverFreesItsAddressRange) {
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
