// The file object's direct regions (Allocate, AllocateAndGrow, Free), mapped beside the window
// cache: how they grow the file, what a failed mapping closes and keeps, what they count, and
// the sizes refused before anything is mapped. The mapping object under them has its own tests
// in mapping/.
#include <fcntl.h>
#ifndef _WIN32
#include <sys/mount.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fault_fixture.h"
#include "fault_plan.h"
#include "test_support.h"
#ifndef _WIN32
#include "platform/linux/syscalls.h"
#endif

namespace {

class DirectRegion : public FaultFixture {
protected:
#ifndef _WIN32
    std::int64_t allocatedBytes(const std::string& p) {
        struct stat st;
        ::stat(p.c_str(), &st);
        return static_cast<std::int64_t>(st.st_blocks) * 512;
    }
#else
    std::int64_t allocatedBytes(const std::string& p) {
        return allocated_bytes(p);
    }
#endif
    std::string mapFailedMessage(const std::string& file, std::int64_t offset, std::int32_t size,
                                 std::int64_t fileSize, int error) {
        return "ERROR:ACE_MemoryMappedFile:: AllocateAndGrow(map " + file +
               ":ptr:0000000000000000 offset:" + std::to_string(offset) +
               " size:" + std::to_string(size) +
               " - current file size:" + std::to_string(fileSize) +
               " error:" + std::to_string(error) + ")";
    }
};

} // namespace

TEST_F(DirectRegion, WritableMappingGrowsTheFileWithReservedBlocks) {
    writeFile(path("g"), std::string(0x70000, 'g'));
    ACE_MemoryMappedFile f(wpath("g"), 0x70000);
    f.Open(0, 2);
    auto* p = static_cast<char*>(f.Allocate(0x70000, 0x70000, false));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(fileLength(path("g")), 0xE0000);
    EXPECT_EQ(TA::fileSize(f), 0xE0000);
    EXPECT_EQ(TA::mapped(f), 0x70000);
    EXPECT_EQ(TA::peak(f), 0x70000);
    EXPECT_GE(allocatedBytes(path("g")), 0xE0000); // real blocks, not a hole
    std::memset(p, 'h', 0x70000);
    auto* q = static_cast<char*>(f.Allocate(0, 0x70000, false));
    EXPECT_EQ(q[0x6FFFF], 'g'); // the old content is untouched
    f.SetFileSize(0xE0000);
    f.Close(0);
    const std::string content = readFile(path("g"));
    EXPECT_EQ(content, std::string(0x70000, 'g') + std::string(0x70000, 'h'));
}

TEST_F(DirectRegion, GapBelowAMappingStaysAHole) {
    ACE_MemoryMappedFile f(wpath("hole"), 0x70000);
    f.Open(0, 2);
    f.Allocate(0x700000, 0x70000, false);
    EXPECT_EQ(fileLength(path("hole")), 0x770000);
#ifdef _WIN32
    // The Windows layer writes the gap too: under Wine a skipped range stays sparse on the
    // Linux file system below, and a view over it could later fault on a full disk instead
    // of failing with error 8.
    EXPECT_GE(allocatedBytes(path("hole")), 0x770000);
#else
    EXPECT_GE(allocatedBytes(path("hole")), 0x70000);
    EXPECT_LT(allocatedBytes(path("hole")), 0x100000);
#endif
    f.SetFileSize(-1);
}

TEST_F(DirectRegion, ReadOnlyMappingsStayInsideTheKnownSize) {
    writeFile(path("r"), std::string(0x70000, 'r'));
    ACE_MemoryMappedFile f(wpath("r"), 0x70000);
    f.Open(0, 2);
    EXPECT_RAISES(f.Allocate(0, 0x80000, true), 300, 25);
    EXPECT_EQ(raised([&] { f.Allocate(0, 0x80000, true); })->func,
              "ACE_MemoryMappedFile:: Allocate");
    EXPECT_EQ(TA::mapped(f), 0x100000); // counted all the same
    EXPECT_NE(TA::handle(f), ACE_INVALID_HANDLE);
    auto* p = static_cast<char*>(f.Allocate(0, 0x70000, true)); // ends at the end exactly
    EXPECT_EQ(p[0x6FFFF], 'r');
    EXPECT_EQ(TA::fileSize(f), 0x70000);
    auto maps = maps_of(path("r"));
    ASSERT_EQ(maps.size(), 1u);
#ifdef _WIN32
    EXPECT_EQ(maps[0].protect, static_cast<DWORD>(PAGE_READONLY));
#else
    EXPECT_NE(maps[0].find(" r--s "), std::string::npos) << maps[0];
#endif
    f.SetFileSize(-1);
}

TEST_F(DirectRegion, AFailedReadOnlyMappingClosesTheObjectAndRaises) {
    writeFile(path("r"), std::string(0x70000, 'r'));
    ACE_MemoryMappedFile f(wpath("r"), 0x70000);
    f.Open(0, 0);
    EXPECT_RAISES(f.Allocate(1, 0x100, true), 310, 22); // unaligned: EINVAL
    EXPECT_EQ(TA::handle(f), ACE_INVALID_HANDLE);
    EXPECT_EQ(TA::memMap(f), nullptr);
    EXPECT_EQ(fileLength(path("r")), 0x70000);
    EXPECT_RAISES(f.Allocate(0, 0x100, true), 310, 22); // closed: no file open
}

TEST_F(DirectRegion, RealMapFailureClosesTheObjectAndKeepsUndeclaredData) {
    writeFile(path("u"), std::string(0x1000, 'u'));
#ifndef _WIN32
    const int fds = open_fd_count();
#endif
    ACE_MemoryMappedFile f(wpath("u"), 0x70000);
    f.Open(0, 2);
    f.alloc(16, 0, 0);
    errno = 0;
    auto r = raised([&] { f.AllocateAndGrow(0x70001, 0x100); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->site, 261);
    EXPECT_EQ(r->error, 22);
#ifdef _WIN32
    // The system refuses a view at an offset off the 64 KiB granularity with its own code.
    EXPECT_EQ(r->func,
              mapFailedMessage(path("u"), 0x70001, 0x100, 0x70000, ERROR_MAPPED_ALIGNMENT));
#else
    EXPECT_EQ(r->func, mapFailedMessage(path("u"), 0x70001, 0x100, 0x70000, EINVAL));
#endif
    EXPECT_EQ(TA::handle(f), ACE_INVALID_HANDLE);
    EXPECT_EQ(TA::first(f), nullptr);
    EXPECT_TRUE(TA::closed(f));
#ifdef _WIN32
    EXPECT_FALSE(file_held_open(path("u")));
#else
    EXPECT_EQ(open_fd_count(), fds);
#endif
    EXPECT_TRUE(maps_of(path("u")).empty());
    // No size was declared: the file keeps its length and content, the grown window included.
    EXPECT_EQ(fileLength(path("u")), 0x70000);
    EXPECT_EQ(readFile(path("u")).substr(0, 0x1000), std::string(0x1000, 'u'));
    EXPECT_RAISES(f.Allocate(0, 0x1000, false), 261, 22); // closed for good
}

TEST_F(DirectRegion, MapFailureAfterADeclaredSizeCutsToIt) {
    writeFile(path("d"), std::string(0x3000, 'd'));
    ACE_MemoryMappedFile f(wpath("d"), 0x70000);
    f.Open(0, 2);
    f.SetFileSize(0x2000);
    EXPECT_RAISES(f.AllocateAndGrow(0x1001, 0x100), 261, 22);
    EXPECT_EQ(fileLength(path("d")), 0x2000);
}

TEST_F(DirectRegion, StaleLastErrorDecidesWhenNoFileIsOpen) {
    struct Case {
        int preset;
        int error;
    };
#ifdef _WIN32
    // Windows reports a full disk as ERROR_DISK_FULL, and the last error is the system's code
    // where errno holds none: both are preset.
    const Case cases[] = {{ERROR_DISK_FULL, 8}, {5, 22}, {0, 22}};
    const auto preset = [](int code) {
        errno = code;
        ::SetLastError(static_cast<DWORD>(code));
    };
#else
    const Case cases[] = {{ENOSPC, 8}, {5, 22}, {0, 22}};
    const auto preset = [](int code) { errno = code; };
#endif
    for (const Case c : cases) {
        ACE_MemoryMappedFile f(wpath("none"), 0x70000);
        preset(c.preset);
        auto r = raised([&] { f.AllocateAndGrow(0x70000, (1LL << 32) + 16); });
        // The size is refused before anything is mapped.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->site, 263);
        preset(c.preset);
        r = raised([&] { f.AllocateAndGrow(0x70000, 16); });
        ASSERT_TRUE(r);
        EXPECT_EQ(r->site, 261);
        EXPECT_EQ(r->error, c.error);
        EXPECT_EQ(r->func, mapFailedMessage(path("none"), 0x70000, 16, 0, c.preset));
        EXPECT_NE(TA::memMap(f), nullptr); // Close(0) had nothing to do
    }
}

TEST_F(DirectRegion, AnUnreadableSizeAfterAFailedMappingGivesTheShortMessage) {
    ACE_MemoryMappedFile f(wpath("a"), 0x70000);
    f.Open(0, 2);
    OsFaultPlan plan;
    plan.failAt(1, EIO, OsFaultPlan::kPersistent, OsFaultPlan::file_end);
    auto r = raised([&] { f.AllocateAndGrow(0x70000, 0x1234); });
    plan.disarm();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->site, 261);
    EXPECT_EQ(r->error, 22);
    EXPECT_EQ(r->func, "ERROR:ACE_MemoryMappedFile::AllocateAndGrow(LoadFileInfo() failed: map " +
                           path("a") + ": offset:458752 size:4660 error:5)");
    EXPECT_EQ(TA::handle(f), ACE_INVALID_HANDLE);
}

TEST_F(DirectRegion, Accounting) {
    writeFile(path("c"), std::string(0x10000, 'c'));
    ACE_MemoryMappedFile f(wpath("c"), 0x70000);
    f.Open(0, 2);
    void* first = f.Allocate(0, 100, false);
    void* second = f.Allocate(0, 50, false);
    EXPECT_EQ(maps_of(path("c")).size(), 2u);
    f.Free(first, 100);
    EXPECT_EQ(mapping_around(path("c"), first).first, 0u);
    EXPECT_NE(mapping_around(path("c"), second).first, 0u);
    f.Allocate(0, 20, false);
    EXPECT_EQ(maps_of(path("c")).size(), 2u);
    EXPECT_EQ(TA::mapped(f), 70);
    EXPECT_EQ(TA::peak(f), 150);

    // A direct AllocateAndGrow counts nothing; freeing it still subtracts.
    void* direct = f.AllocateAndGrow(0, 1000);
    EXPECT_EQ(TA::mapped(f), 70);
    f.Free(direct, 1000);
    EXPECT_EQ(TA::mapped(f), -930);
    EXPECT_EQ(TA::peak(f), 150);
    f.SetFileSize(-1);
}

TEST_F(DirectRegion, SizesTheMappingServiceCantTakeAreRefusedBeforeCounting) {
    ACE_MemoryMappedFile f(wpath("s"), 0x70000);
    f.Open(0, 2);
    struct Case {
        std::int64_t offset;
        std::int64_t size;
    };
    for (const Case c : {Case{0, 0}, Case{0, -1}, Case{0, 1LL << 31}, Case{0, 1LL << 40},
                         Case{INT64_MAX - 10, 11}}) {
        EXPECT_RAISES(f.Allocate(c.offset, c.size, false), 302, 22);
        EXPECT_RAISES(f.Allocate(c.offset, c.size, true), 302, 22);
        EXPECT_RAISES(f.AllocateAndGrow(c.offset, c.size), 263, 22);
    }
    EXPECT_EQ(TA::mapped(f), 0);
    EXPECT_TRUE(maps_of(path("s")).empty());
    EXPECT_NE(TA::handle(f), ACE_INVALID_HANDLE);
    EXPECT_EQ(fileLength(path("s")), 0);
    // The largest length passes the size check and reaches the range check.
    EXPECT_RAISES(f.Allocate(0, 0x7FFFFFFF, true), 300, 25);
    f.SetFileSize(0);
}

TEST_F(DirectRegion, ReservationStrategiesAllGrowTheFile) {
    // Every strategy the mapping object knows leaves the same file; only the blocks differ.
    struct Case {
        zoq::Growth flag;
        bool reserves;
    };
    for (const Case c : {Case{zoq::Growth::Sparse, false}, Case{zoq::Growth::Reserve, true},
                         Case{zoq::Growth::Fallocate, true}}) {
        const std::string p = path("strategy" + std::to_string(static_cast<int>(c.flag)));
        zoq::RegionMap map(c.flag);
        map.open(p.c_str(), zoq::OpenHow::CreateOrOpen);
        ASSERT_EQ(map.map(map.handle(), 0x70000, zoq::Access::ReadWrite, nullptr, 0), 0);
        EXPECT_EQ(fileLength(p), 0x70000);
        if (c.reserves) {
            EXPECT_GE(allocatedBytes(p), 0x70000) << static_cast<int>(c.flag);
        } else {
            EXPECT_EQ(allocatedBytes(p), 0) << static_cast<int>(c.flag);
        }
        static_cast<char*>(map.addr())[0x6FFFF] = 'z';
        map.close();
        EXPECT_EQ(readFile(p).back(), 'z');
    }
}

// Growth from a non-zero end that is not a page multiple, for every strategy the mapping
// object keeps: the old bytes stay, the new ones read as zeros, the file ends where the
// mapping ends, and what is written through the mapping reaches the file.
TEST_F(DirectRegion, EveryGrowthStrategyExtendsAnUnalignedFile) {
    struct Region {
        const char* what;
        off_t offset;
        std::size_t length;
    };
    const Region regions[] = {
        {"over the old end", 0, 0xE0000},
        {"above the old end, a gap below", 0x70000, 0x70000},
#ifdef _WIN32
        // A view starts at a multiple of the 64 KiB allocation granularity; MapViewOfFile
        // refuses a page offset (1132), so the third region starts at the next granule.
        {"the next granule onwards, a gap below", 0x10000, 0x10000},
#else
        {"the last page of the old end onwards", 4096, 0x10000},
#endif
    };
    constexpr std::size_t kOld = 5000;
    for (const zoq::Growth flag : {zoq::Growth::Sparse, zoq::Growth::Reserve,
                                   zoq::Growth::Fallocate, zoq::Growth::Populate}) {
        for (const Region& r : regions) {
            SCOPED_TRACE("strategy " + std::to_string(static_cast<int>(flag)) + ", " + r.what);
            const std::string p = path("grow");
            writeFile(p, std::string(kOld, 'o'));
            zoq::RegionMap map(flag);
            map.open(p.c_str(), zoq::OpenHow::ReadWrite);
            ASSERT_EQ(map.map(map.handle(), r.length, zoq::Access::ReadWrite, nullptr, r.offset), 0)
                << std::strerror(errno);
            const auto end = static_cast<std::int64_t>(r.offset + r.length);
            EXPECT_EQ(fileLength(p), end);
            auto* base = static_cast<char*>(map.addr());
            if (r.offset < static_cast<off_t>(kOld)) {
                EXPECT_EQ(base[kOld - 1 - r.offset], 'o');
                EXPECT_EQ(base[kOld - r.offset], '\0');
            }
            base[r.length - 1] = 'z';
            map.close();
            const std::string content = readFile(p);
            ASSERT_EQ(static_cast<std::int64_t>(content.size()), end);
            EXPECT_EQ(content.substr(0, kOld), std::string(kOld, 'o'));
            EXPECT_EQ(content.find_first_not_of('\0', kOld), content.size() - 1);
            EXPECT_EQ(content.back(), 'z');
            if (flag == zoq::Growth::Reserve || flag == zoq::Growth::Fallocate) {
                EXPECT_GE(allocatedBytes(p), end - std::max<std::int64_t>(r.offset, kOld));
            }
            ::unlink(p.c_str());
        }
    }
}

#ifndef _WIN32 // POSIX only: mounts a tmpfs
// A tiny file system that runs out of space: the failing mapping reports a full disk, no page
// ever faults with SIGBUS, and what was written before is all still there.
TEST_F(DirectRegion, FullDiskIsAnErrorNotACrash) {
    const std::string mnt = path("tmpfs");
    const TinyTmpfs disk(mnt, "4m");
    TINY_TMPFS_OR_SKIP(disk);
    const std::string failed = disk.run([&] {
        const std::string file = mnt + "/catalogue";
        ACE_MemoryMappedFile f(wcstring(file.begin(), file.end()), 0x70000);
        f.Open(0, 2);
        constexpr std::int64_t kRegion = 0x70000;
        std::int64_t written = 0;
        std::optional<Raised> failure;
        for (int i = 0; i < 64 && !failure; ++i) {
            failure = raised([&] {
                auto* p = static_cast<unsigned char*>(f.Allocate(written, kRegion, false));
                for (std::int64_t j = 0; j < kRegion; ++j)
                    p[j] = static_cast<unsigned char>((written + j) % 251);
                written += kRegion;
            });
        }
        ASSERT_TRUE(failure) << "4 MiB never filled up";
        std::printf("full disk after %lld bytes written\n", static_cast<long long>(written));
        EXPECT_EQ(failure->site, 261);
        EXPECT_EQ(failure->error, 8);
        EXPECT_NE(failure->func.find("error:28)"), std::string::npos) << failure->func;
        EXPECT_GT(written, 0);
        // Nothing declared: the file keeps everything that was written, and not a byte more.
        const std::string content = readFile(file);
        ASSERT_EQ(static_cast<std::int64_t>(content.size()), written);
        for (std::int64_t j = 0; j < written; ++j)
            ASSERT_EQ(static_cast<unsigned char>(content[j]), (j % 251)) << "at " << j;
    });
    EXPECT_EQ(failed, "");
}
#endif

#ifndef _WIN32 // POSIX only: mounts a tmpfs
// The largest exact window, 2^31 - 1 bytes, is not refused: the mapping is attempted, and here
// a full disk stops the reservation of its blocks. One byte more is refused before any.
TEST_F(DirectRegion, LargestExactWindowIsAttemptedNotRefused) {
    const std::string mnt = path("tmpfs");
    const TinyTmpfs disk(mnt, "1m");
    TINY_TMPFS_OR_SKIP(disk);
    const std::string failed = disk.run([&] {
        const std::string file = mnt + "/largest";
        {
            ACE_MemoryMappedFile f(wcstring(file.begin(), file.end()), 0x70000);
            f.Open(0, 2);
            auto r = raised([&] { f.alloc(0x7FFFFFFF - 6, 6, 1); }); // delta + size: 2^31 - 1
            ASSERT_TRUE(r);
            EXPECT_EQ(r->site, 261) << r->func;
            EXPECT_EQ(r->error, 8) << r->func;
        }
        EXPECT_EQ(fileLength(file), 0); // the reservation was given back
        ACE_MemoryMappedFile f(wcstring(file.begin(), file.end()), 0x70000);
        f.Open(0, 2);
        EXPECT_RAISES(f.alloc(0x7FFFFFFF - 5, 6, 1), 839, 41); // 2^31
        EXPECT_EQ(fileLength(file), 0);
    });
    EXPECT_EQ(failed, "");
}
#endif

TEST_F(DirectRegion, ReadOnlyFileIsNeverGrownByADirectMapping) {
    writeFile(path("ro"), content(0x1000, 'r'));
    ACE_MemoryMappedFile f(wpath("ro"), 0x70000);
    f.Open(0, 0);
    EXPECT_RAISES(f.AllocateAndGrow(0, 0x70000), 261, 22);
    std::int64_t size = 0;
    EXPECT_EQ(f.GetFileInfo(&size, nullptr), 0) << "a failed mapping closes the object";
    EXPECT_EQ(size, 0x1000);
    EXPECT_EQ(fileLength(path("ro")), 0x1000);
    // Within the file it still maps, on a new object.
    ACE_MemoryMappedFile g(wpath("ro"), 0x70000);
    g.Open(0, 0);
    auto* p = static_cast<char*>(g.AllocateAndGrow(0, 0x1000));
    EXPECT_EQ(p[0xFFF], 'r');
    EXPECT_EQ(TA::fileSize(g), 0x1000);
    g.Free(p, 0x1000);
}

TEST_F(DirectRegion, AFailedMappingClosesThroughTheOverriddenClose) {
    struct Host : ACE_MemoryMappedFile {
        using ACE_MemoryMappedFile::ACE_MemoryMappedFile;
        int Close(int abandon) override {
            ++closes;
            return ACE_MemoryMappedFile::Close(abandon);
        }
        int closes = 0;
    };
    for (bool declared : {false, true}) {
        Host f(wpath(declared ? "d" : "u"), 0x70000);
        f.Open(0, 2);
        if (declared) f.SetFileSize(0);
        EXPECT_RAISES(f.AllocateAndGrow(1, 4096), 261, 22); // an unaligned offset
        EXPECT_EQ(f.closes, 1) << declared;
    }
}

// A direct region must end at a representable offset: one that would end past the largest is
// refused before anything is mapped, and the object stays open.
TEST_F(DirectRegion, ADirectRegionEndingPastTheLargestOffsetIsRefused) {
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
