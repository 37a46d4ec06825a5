// The Windows platform functions and mapping object on their own, on real files in the
// prefix's temporary directory: what the file object relies on of them (sizes split in two
// halves, failure kinds, the last error kept across a clean-up, locks that exclude each other
// without blocking data, several regions at once, growth that leaves the file exactly as long
// as the region, refusals) and what Windows forbids by itself; and the file object's copies at
// offsets past 4 GiB, which reach the system in two halves too.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ACE_MemoryMappedFile.h"
#include "mapping/region_map.h"
#include "platform/platform.h"

// After ACE's headers, which bring winsock2.h first, as windows.h wants.
#include <windows.h>

namespace {

namespace p = zoq::platform;
using zoq::Access;
using zoq::Growth;
using zoq::OpenHow;
using zoq::RegionMap;

constexpr std::int64_t kUnit = 64 * 1024; // the allocation granularity

// A file name of its own in the temporary directory, removed afterwards.
class Win32Layer : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[MAX_PATH];
        ASSERT_GT(::GetTempPathA(sizeof dir, dir), 0u);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info->name();
        for (char& c : name)
            if (c == '/') c = '-'; // a parameterised test's name
        m_path = std::string(dir) + "zoqmap-" + name + "-" +
                 std::to_string(::GetCurrentProcessId()) + ".dat";
        ::SetFileAttributesA(m_path.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileA(m_path.c_str());
    }
    void TearDown() override {
        ::SetFileAttributesA(m_path.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileA(m_path.c_str());
    }
    const char* path() const { return m_path.c_str(); }
    std::wstring wpath() const { return std::wstring(m_path.begin(), m_path.end()); }

    std::string m_path;
};

struct FailureCase {
    int code;
    p::Failure kind;
};

TEST(Win32Failures, CodesSelectTheirKind) {
    const FailureCase cases[] = {
        {ERROR_DISK_FULL, p::Failure::DiskFull},
        {ERROR_HANDLE_DISK_FULL, p::Failure::DiskFull},
        {ERROR_FILE_NOT_FOUND, p::Failure::NoSuchFile},
        {ERROR_PATH_NOT_FOUND, p::Failure::NoSuchFile},
        {ERROR_FILE_EXISTS, p::Failure::Exists},
        {ERROR_ALREADY_EXISTS, p::Failure::Exists},
        {EEXIST, p::Failure::Exists}, // what ACE's failed exclusive create leaves in errno
        {ERROR_ACCESS_DENIED, p::Failure::Other},
        {ERROR_USER_MAPPED_FILE, p::Failure::Other},
    };
    for (const FailureCase& c : cases)
        EXPECT_EQ(p::failure_of(c.code), c.kind) << "code " << c.code;
}

TEST(Win32Failures, ErrnoComesFirstButNeverStandsInForALaterFailure) {
    errno = 0;
    ::SetLastError(ERROR_DISK_FULL);
    EXPECT_EQ(p::last_error(), ERROR_DISK_FULL);
    errno = EIO;
    EXPECT_EQ(p::last_error(), EIO) << "a set errno takes precedence over the system's code";

    // Kept across a clean-up step that changes both.
    errno = 0;
    ::SetLastError(ERROR_DISK_FULL);
    const int saved = p::last_error();
    errno = EACCES;
    ::SetLastError(ERROR_ACCESS_DENIED);
    p::set_last_error(saved);
    EXPECT_EQ(p::last_error(), ERROR_DISK_FULL);

    // An errno left by an earlier failure (ACE's failed open leaves ENOENT) does not hide the
    // code of a failed call of this layer, nor of a refusal.
    errno = ENOENT;
    std::int64_t size = 0;
    EXPECT_FALSE(p::current_size(p::kNoHandle, &size));
    EXPECT_EQ(p::last_error(), ERROR_INVALID_HANDLE);
    errno = ENOENT;
    RegionMap map(Growth::Reserve);
    EXPECT_EQ(map.map(p::kNoHandle, 0, Access::ReadWrite, nullptr, 0), -1);
    EXPECT_EQ(p::last_error(), ERROR_INVALID_PARAMETER);
    errno = 0;
}

struct NameCase {
    std::wstring wide;
    bool taken;
    const char* text; // for messages, in the C locale
};

// Every name the system can be given is taken, by its wide form, whether or not the locale holds
// it; the narrow text is for messages only.
TEST(Win32Names, EveryNameButANullOrAnOverlongOneIsTaken) {
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    const NameCase cases[] = {
        {L"C:\\data\\catalogue.dat", true, "C:\\data\\catalogue.dat"},
        {std::wstring(L"a\0b", 3), false, ""},     // an embedded null names another file
        {std::wstring(300, L'x'), false, nullptr}, // no room for the terminator
        {L"C:\\data\\\x4e2d\x6587.dat", true, "C:\\data\\??.dat"}, // not in the locale
    };
    for (const NameCase& c : cases) {
        p::Name buf;
        EXPECT_EQ(p::narrow(c.wide, buf), c.taken) << c.wide.size() << " characters";
        EXPECT_LT(std::strlen(buf), sizeof buf);
        if (c.text != nullptr) {
            EXPECT_STREQ(buf, c.text);
        }
    }
}

TEST_F(Win32Layer, SizeIsSplitInHalvesAndTimeIsLocalReadingOfUtc) {
    RegionMap map(Growth::Reserve);
    map.open(path(), OpenHow::CreateNew);
    ASSERT_NE(map.handle(), p::kNoHandle);
    const std::int64_t length = (std::int64_t{1} << 32) + 5;
    ASSERT_EQ(p::set_size(map.handle(), length), 0);
    std::uint32_t high = 0;
    int error = -1;
    EXPECT_EQ(p::file_size(map.handle(), &high, &error), 5u);
    EXPECT_EQ(high, 1u);
    EXPECT_EQ(error, 0);
    std::int64_t size = 0;
    ASSERT_TRUE(p::current_size(map.handle(), &size));
    EXPECT_EQ(size, length);
    std::int64_t byName = 0, atime = 0;
    ASSERT_TRUE(p::stat_name(path(), wpath(), &byName, &atime));
    EXPECT_EQ(byName, length);
    // Written just now: within a day of now, whatever the zone.
    const std::int64_t written = p::file_write_time(map.handle());
    EXPECT_LT(std::llabs(written - static_cast<std::int64_t>(std::time(nullptr))), 86400 + 60);
    EXPECT_FALSE(p::stat_name("Z:\\no\\such\\dir\\file.dat", L"Z:\\no\\such\\dir\\file.dat",
                              &byName, &atime));
    map.close();
}

// The copies at an offset: a read stops at the end of the file (fewer bytes, no failure), a
// write past the end lengthens the file to its last byte, and both go by offset alone.
TEST_F(Win32Layer, CopiesReadUpToTheEndAndWritesLengthenTheFile) {
    RegionMap map(Growth::Reserve);
    map.open(path(), OpenHow::CreateNew);
    ASSERT_NE(map.handle(), p::kNoHandle);
    std::int64_t written = -1;
    ASSERT_EQ(p::write_at(map.handle(), "abcdef", 6, 0x10000, &written), 0);
    EXPECT_EQ(written, 6);
    std::int64_t size = 0;
    ASSERT_TRUE(p::current_size(map.handle(), &size));
    EXPECT_EQ(size, 0x10006);
    char buf[16] = {};
    EXPECT_EQ(p::read_at(map.handle(), buf, sizeof buf, 0x10002), 4);
    EXPECT_EQ(std::string(buf, 4), "cdef");
    EXPECT_EQ(p::read_at(map.handle(), buf, sizeof buf, 0x20000), 0) << "past the end";
    EXPECT_EQ(p::read_at(map.handle(), buf, 2, 0x10000), 2);
    EXPECT_EQ(std::string(buf, 2), "ab");
    // No hole is looked for here: every writable map reserves.
    EXPECT_FALSE(p::reports_holes(map.handle()));
    map.close();
}

// The rule of every cut: made only while no other handle holds the lock, whether asked through
// the caller's own locked handle or through a handle that holds none.
TEST_F(Win32Layer, ACutWaitsForNoOneAndIsRefusedWhileAnotherHandleHoldsTheFile) {
    RegionMap mine(Growth::Reserve), peer(Growth::Reserve), plain(Growth::Reserve);
    mine.open(path(), OpenHow::CreateNew);
    peer.open(path(), OpenHow::ReadWrite);
    plain.open(path(), OpenHow::ReadWrite);
    ASSERT_NE(plain.handle(), p::kNoHandle);
    ASSERT_EQ(p::set_size(mine.handle(), 0x30000), 0);
    ASSERT_EQ(p::lock_shared(mine.handle()), p::Lock::Held);
    ASSERT_EQ(p::lock_shared(peer.handle()), p::Lock::Held);
    EXPECT_EQ(p::cut_alone(mine.handle(), true, mine.handle(), 0x10000), p::Cut::Kept);
    EXPECT_EQ(p::cut_unheld(plain.handle(), 0x10000), p::Cut::Kept);
    std::int64_t size = 0;
    ASSERT_TRUE(p::current_size(mine.handle(), &size));
    EXPECT_EQ(size, 0x30000);
    p::unlock(peer.handle());
    // The caller's own shared lock stands in the way of a cut through a handle that holds none.
    EXPECT_EQ(p::cut_unheld(plain.handle(), 0x10000), p::Cut::Kept);
    EXPECT_EQ(p::cut_alone(mine.handle(), true, mine.handle(), 0x10000), p::Cut::Done);
    ASSERT_TRUE(p::current_size(mine.handle(), &size));
    EXPECT_EQ(size, 0x10000);
    // Back to shared: a peer's shared lock is granted beside it.
    EXPECT_EQ(p::lock_shared(peer.handle()), p::Lock::Held);
    p::unlock(peer.handle());
    p::unlock(mine.handle());
    EXPECT_EQ(p::cut_unheld(plain.handle(), 0x8000), p::Cut::Done);
    EXPECT_EQ(p::lock_shared(mine.handle()), p::Lock::Held) << "the cut's lock was let go";
    mine.close();
    peer.close();
    plain.close();
}

// The copies of the file object at offsets of 4 GiB and beyond: the offset's high half reaches
// the system, so the bytes read back where they were written, not 4 GiB lower.
TEST_F(Win32Layer, CopiesPastFourGibibytesReadBackAtTheirOffset) {
    constexpr std::int64_t k4G = std::int64_t{1} << 32;
    const std::int64_t offsets[] = {k4G, k4G + 0x12345, k4G - 3, 3 * k4G + 7};
    const std::string wide(m_path);
    ACE_MemoryMappedFile f(std::wstring(wide.begin(), wide.end()), 0x70000);
    ASSERT_EQ(f.Open(0, 2), 0);
    // Something below 4 GiB, where a write that lost the high half would land.
    const char low[] = "lowbytes";
    ASSERT_EQ(f.WriteAt(0x12345, low, 8), 8);
    int n = 0;
    for (const std::int64_t at : offsets) {
        SCOPED_TRACE("offset " + std::to_string(at));
        const std::string text = "copy" + std::to_string(n++) + "!";
        ASSERT_EQ(f.WriteAt(at, text.data(), static_cast<std::int64_t>(text.size())),
                  static_cast<std::int64_t>(text.size()));
        std::string back(text.size(), '\0');
        EXPECT_EQ(f.ReadAt(at, back.data(), static_cast<std::int64_t>(back.size())),
                  static_cast<std::int64_t>(back.size()));
        EXPECT_EQ(back, text);
        ZOQ_Statistics s{};
        f.GetStatistics(&s);
        EXPECT_GE(s.file_size, at + static_cast<std::int64_t>(text.size()));
    }
    char below[8] = {};
    EXPECT_EQ(f.ReadAt(0x12345, below, 8), 8);
    EXPECT_EQ(std::string(below, 8), std::string(low, 8)) << "a copy landed 4 GiB lower";
    f.Close(0);
    std::int64_t size = 0, atime = 0;
    ASSERT_TRUE(p::stat_name(path(), wpath(), &size, &atime));
    EXPECT_EQ(size, 3 * k4G + 7 + 6);
}

TEST_F(Win32Layer, LocksExcludeEachOtherButNotTheData) {
    RegionMap first(Growth::Reserve), second(Growth::Reserve);
    first.open(path(), OpenHow::CreateNew);
    second.open(path(), OpenHow::ReadWrite);
    ASSERT_NE(first.handle(), p::kNoHandle);
    ASSERT_NE(second.handle(), p::kNoHandle);
    EXPECT_EQ(p::lock_shared(first.handle()), p::Lock::Held);
    EXPECT_EQ(p::lock_shared(second.handle()), p::Lock::Held);
    p::unlock(second.handle());
    EXPECT_EQ(p::lock_exclusive(second.handle()), p::Lock::Busy);
    // Another open's shared lock does not stop this one from growing the file with zeros.
    ASSERT_EQ(second.map(second.handle(), kUnit, Access::ReadWrite, nullptr, 0), 0);
    second.unmap(-1);
    p::unlock(first.handle());
    EXPECT_EQ(p::lock_exclusive(second.handle()), p::Lock::Held);
    EXPECT_EQ(p::lock_shared(first.handle()), p::Lock::Busy);
    p::unlock(second.handle());
    // A handle's lock changes kind in place, as on POSIX: alone, the shared holder becomes the
    // exclusive one (Close does that before it shortens the file) and back.
    p::unlock(first.handle());
    EXPECT_EQ(p::lock_shared(first.handle()), p::Lock::Held);
    EXPECT_EQ(p::lock_exclusive(first.handle()), p::Lock::Held);
    EXPECT_EQ(p::lock_shared(second.handle()), p::Lock::Busy);
    EXPECT_EQ(p::lock_shared(first.handle()), p::Lock::Held);
    EXPECT_EQ(p::lock_shared(second.handle()), p::Lock::Held);
    // Refused, the exclusive request leaves the shared lock in place.
    EXPECT_EQ(p::lock_exclusive(first.handle()), p::Lock::Busy);
    p::unlock(second.handle());
    EXPECT_EQ(p::lock_exclusive(second.handle()), p::Lock::Busy);
    // One unlock lets go: the locks did not stack.
    p::unlock(first.handle());
    EXPECT_EQ(p::lock_exclusive(second.handle()), p::Lock::Held);
    first.close();
    second.close();
}

TEST_F(Win32Layer, RegionsStayMappedTogetherAndGrowthEndsAtTheRegion) {
    RegionMap map(Growth::Reserve);
    map.open(path(), OpenHow::CreateNew);
    ASSERT_NE(map.handle(), p::kNoHandle);
    constexpr int kRegions = 5;
    char* at[kRegions];
    for (int i = 0; i < kRegions; ++i) {
        ASSERT_EQ(map.map(map.handle(), kUnit, Access::ReadWrite, nullptr, i * 7 * kUnit), 0)
            << "region " << i << ", error " << p::last_error();
        at[i] = static_cast<char*>(map.addr());
        // The file is exactly as long as the last region: a view never runs past the file.
        std::int64_t size = 0;
        ASSERT_TRUE(p::current_size(map.handle(), &size));
        EXPECT_EQ(size, i * 7 * kUnit + kUnit);
    }
    for (int i = 0; i < kRegions; ++i)
        std::memset(at[i], 'a' + i, kUnit);
    EXPECT_EQ(map.liveBytes(), kRegions * kUnit);
    // Every region is still there, and the file holds what each wrote.
    RegionMap reader(Growth::Reserve);
    reader.open(path(), OpenHow::ReadOnly);
    for (int i = 0; i < kRegions; ++i) {
        EXPECT_EQ(at[i][kUnit - 1], 'a' + i);
        ASSERT_EQ(reader.map(reader.handle(), kUnit, Access::Read, nullptr, i * 7 * kUnit), 0);
        EXPECT_EQ(static_cast<char*>(reader.addr())[17], 'a' + i);
        reader.unmap(-1);
    }
    // The gap between regions was written with zeros, not left sparse.
    ASSERT_EQ(reader.map(reader.handle(), kUnit, Access::Read, nullptr, 3 * kUnit), 0);
    EXPECT_EQ(static_cast<char*>(reader.addr())[0], 0);
    reader.close();
    // An address inside a live region is not one this object handed out: refused, since
    // Windows would unmap the whole view behind the region's record.
    EXPECT_EQ(map.unmap(at[2] + 4096, 4096), -1);
    EXPECT_EQ(at[2][kUnit - 1], 'c');
    for (int i = 0; i < kRegions; ++i)
        EXPECT_EQ(map.unmap(at[i], kUnit), 0);
    EXPECT_EQ(map.liveBytes(), 0);
    EXPECT_EQ(map.peakBytes(), kRegions * kUnit);
    map.close();
}

// An address this object never handed out: UnmapViewOfFile would take the whole view that
// holds it, so only a view's base is unmapped; an address inside a view of the host's, or in
// memory that is no view, is refused and leaves it; an address in no mapping unmaps nothing.
TEST_F(Win32Layer, AForeignAddressUnmapsOnlyAWholeViewByItsBase) {
    RegionMap map(Growth::Reserve);
    map.open(path(), OpenHow::CreateNew);
    ASSERT_EQ(map.map(map.handle(), kUnit, Access::ReadWrite, nullptr, 0), 0);
    std::memset(map.addr(), 'v', kUnit);
    const HANDLE section =
        ::CreateFileMappingW(map.handle(), nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(section, nullptr);
    auto* foreign = static_cast<char*>(::MapViewOfFile(section, FILE_MAP_READ, 0, 0, kUnit));
    ::CloseHandle(section);
    ASSERT_NE(foreign, nullptr);
    EXPECT_EQ(map.unmap(foreign + 1, 4096), -1);
    EXPECT_EQ(map.unmap(foreign + 4096, 4096), -1);
    EXPECT_EQ(foreign[kUnit - 1], 'v') << "the host's view is still there";
    int onStack = 0;
    EXPECT_EQ(map.unmap(&onStack, sizeof onStack), -1);
    void* gone = ::VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(gone, nullptr);
    ::VirtualFree(gone, 0, MEM_RELEASE);
    EXPECT_EQ(map.unmap(gone, 4096), 0);
    EXPECT_EQ(map.unmap(foreign, kUnit), 0);
    MEMORY_BASIC_INFORMATION info;
    ASSERT_EQ(::VirtualQuery(foreign, &info, sizeof info), sizeof info);
    EXPECT_NE(info.Type, static_cast<DWORD>(MEM_MAPPED)) << "the base unmaps the view";
    map.unmap(-1);
    map.close();
}

// Every growth strategy lengthens the file to the region's end and gives a usable view; the
// measuring ones included, and the system's allocation call where the system has none.
class Win32Growth : public Win32Layer, public ::testing::WithParamInterface<Growth> {};

TEST_P(Win32Growth, AWritableRegionPastTheEndLengthensTheFileToIt) {
    RegionMap map(GetParam());
    map.open(path(), OpenHow::CreateNew);
    ASSERT_NE(map.handle(), p::kNoHandle);
    ASSERT_EQ(map.map(map.handle(), kUnit, Access::ReadWrite, nullptr, 0), 0) << p::last_error();
    static_cast<char*>(map.addr())[kUnit - 1] = 'e';
    ASSERT_EQ(map.map(map.handle(), 3 * kUnit, Access::ReadWrite, nullptr, 2 * kUnit), 0)
        << p::last_error();
    static_cast<char*>(map.addr())[3 * kUnit - 1] = 'z';
    std::int64_t size = 0;
    ASSERT_TRUE(p::current_size(map.handle(), &size));
    EXPECT_EQ(size, 5 * kUnit);
    RegionMap reader(Growth::Reserve);
    reader.open(path(), OpenHow::ReadOnly);
    ASSERT_EQ(reader.map(reader.handle(), 5 * kUnit, Access::Read, nullptr, 0), 0);
    const char* all = static_cast<const char*>(reader.addr());
    EXPECT_EQ(all[kUnit - 1], 'e');
    EXPECT_EQ(all[kUnit], 0); // the gap
    EXPECT_EQ(all[5 * kUnit - 1], 'z');
    reader.close();
    map.unmap(-1);
    map.close();
}

std::string growthName(const ::testing::TestParamInfo<Growth>& info) {
    switch (info.param) {
    case Growth::Sparse:
        return "Sparse";
    case Growth::Reserve:
        return "Reserve";
    case Growth::Fallocate:
        return "Fallocate";
    case Growth::Populate:
        return "Populate";
    }
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Strategies, Win32Growth,
                         ::testing::Values(Growth::Reserve, Growth::Fallocate, Growth::Sparse,
                                           Growth::Populate),
                         growthName);

TEST_F(Win32Layer, RefusalsComeBeforeAnyViewOrGrowth) {
    RegionMap map(Growth::Reserve);
    map.open(path(), OpenHow::CreateNew);
    ASSERT_NE(map.handle(), p::kNoHandle);
    ASSERT_EQ(map.map(map.handle(), kUnit, Access::ReadWrite, nullptr, 0), 0);
    map.unmap(-1);
    struct Refusal {
        std::size_t len;
        Access access;
        std::int64_t offset;
        int error;
    };
    const Refusal cases[] = {
        {0, Access::ReadWrite, 0, ERROR_INVALID_PARAMETER},
        {kUnit, Access::ReadWrite, 4096, ERROR_MAPPED_ALIGNMENT},
        {2 * kUnit, Access::Read, 0, ERROR_INVALID_PARAMETER}, // read-only past the end
    };
    for (const Refusal& c : cases) {
        errno = 0;
        EXPECT_EQ(map.map(map.handle(), c.len, c.access, nullptr, c.offset), -1);
        EXPECT_EQ(p::last_error(), c.error) << "offset " << c.offset << " length " << c.len;
        std::int64_t size = 0;
        ASSERT_TRUE(p::current_size(map.handle(), &size));
        EXPECT_EQ(size, kUnit);
    }
    map.close();
}

TEST_F(Win32Layer, WindowsRefusesToShortenAFileUnderALiveView) {
    RegionMap map(Growth::Reserve);
    map.open(path(), OpenHow::CreateNew);
    ASSERT_NE(map.handle(), p::kNoHandle);
    ASSERT_EQ(map.map(map.handle(), 2 * kUnit, Access::ReadWrite, nullptr, 0), 0);
    errno = 0;
    EXPECT_EQ(p::set_size(map.handle(), kUnit), -1);
    EXPECT_EQ(p::last_error(), ERROR_USER_MAPPED_FILE);
    map.unmap(-1);
    EXPECT_EQ(p::set_size(map.handle(), kUnit), 0);
    map.close();
}

TEST_F(Win32Layer, RecyclingAndRetiringKeepTheBookkeeping) {
    RegionMap map(Growth::Reserve);
    map.open(path(), OpenHow::CreateNew);
    ASSERT_NE(map.handle(), p::kNoHandle);
    ASSERT_EQ(map.map(map.handle(), kUnit, Access::ReadWrite, nullptr, 0), 0);
    char* first = static_cast<char*>(map.addr());
    first[0] = 'x';
    char* again =
        static_cast<char*>(map.remap(first, map.handle(), kUnit, Access::ReadWrite, 7 * kUnit));
    ASSERT_NE(again, nullptr) << p::last_error();
    again[0] = 'y';
    EXPECT_EQ(map.liveBytes(), kUnit);
    EXPECT_FALSE(map.extent(first == again ? nullptr : first, nullptr, nullptr));
    ASSERT_EQ(map.retireCurrent(), 0);
    EXPECT_EQ(map.liveBytes(), 0);
    if (map.reservations() == 1) {
        EXPECT_TRUE(map.reserved(again));
    }
    map.releaseReservations();
    EXPECT_EQ(map.reservations(), 0u);
    // What both regions wrote is in the file.
    ASSERT_EQ(map.map(map.handle(), 8 * kUnit, Access::Read, nullptr, 0), 0);
    EXPECT_EQ(static_cast<char*>(map.addr())[0], 'x');
    EXPECT_EQ(static_cast<char*>(map.addr())[7 * kUnit], 'y');
    map.close();
}

TEST_F(Win32Layer, ReadOnlyAttributeIsClearedThroughAReadOnlyOpen) {
    {
        RegionMap map(Growth::Reserve);
        map.open(path(), OpenHow::CreateNew);
        ASSERT_NE(map.handle(), p::kNoHandle);
        map.close();
    }
    ASSERT_TRUE(::SetFileAttributesA(path(), FILE_ATTRIBUTE_READONLY));
    RegionMap map(Growth::Reserve);
    map.open(path(), OpenHow::ReadOnly);
    ASSERT_NE(map.handle(), p::kNoHandle);
    EXPECT_TRUE(p::is_mappable_file(map.handle()));
    p::make_owner_rw(map.handle());
    EXPECT_EQ(::GetFileAttributesA(path()) & FILE_ATTRIBUTE_READONLY, 0u);
    map.close();
}

TEST_F(Win32Layer, ExclusiveCreateReportsTheNameTaken) {
    RegionMap first(Growth::Reserve);
    first.open(path(), OpenHow::CreateNew);
    ASSERT_NE(first.handle(), p::kNoHandle);
    RegionMap second(Growth::Reserve);
    errno = 0;
    second.open(path(), OpenHow::CreateNew);
    EXPECT_EQ(second.handle(), p::kNoHandle);
    EXPECT_EQ(p::failure_of(p::last_error()), p::Failure::Exists) << p::last_error();
    RegionMap third(Growth::Reserve);
    errno = 0;
    third.open("Z:\\no\\such\\dir\\file.dat", OpenHow::ReadWrite);
    EXPECT_EQ(third.handle(), p::kNoHandle);
    EXPECT_EQ(p::failure_of(p::last_error()), p::Failure::NoSuchFile) << p::last_error();
    first.close();
}

} // namespace

namespace {

// On a full disk the map that grows the file fails with the disk-full kind and gives the
// file back its length; no view is left whose touch would fault. The directory is a tiny
// drive that scripts/test-windows mounts for the prefix (a tmpfs under Wine).
TEST(Win32FullDisk, TheGrowingMapFailsNotALaterTouch) {
    const char* dir = std::getenv("ZOQMAP_FULL_DISK_DIR");
    if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "no small drive (ZOQMAP_FULL_DISK_DIR)";
    const std::string file = std::string(dir) + "zoqmap-full.dat";
    ::DeleteFileA(file.c_str());
    constexpr std::int64_t kRegion = 4 * kUnit;
    RegionMap map(Growth::Reserve);
    map.open(file.c_str(), OpenHow::CreateNew);
    ASSERT_NE(map.handle(), p::kNoHandle) << p::last_error();
    std::vector<void*> regions;
    int mapped = 0;
    int rc = 0;
    for (; mapped < 1024; ++mapped) {
        rc = map.map(map.handle(), kRegion, Access::ReadWrite, nullptr, mapped * kRegion);
        if (rc != 0) break;
        regions.push_back(map.addr());
        std::memset(map.addr(), 1, kRegion); // every byte has its space already
    }
    const int error = p::last_error();
    ASSERT_NE(rc, 0) << "the drive never filled up";
    EXPECT_GT(mapped, 0);
    EXPECT_EQ(p::failure_of(error), p::Failure::DiskFull) << error;
    std::int64_t size = 0;
    ASSERT_TRUE(p::current_size(map.handle(), &size));
    EXPECT_EQ(size, mapped * kRegion) << "the failed growth was not given back";
    for (void* r : regions)
        EXPECT_EQ(map.unmap(r, kRegion), 0);
    map.close();
    ::DeleteFileA(file.c_str());
}

// A growth that finds the drive full after it wrote part of its zeros gives them back: the
// file keeps its old length. Regions of three units, which the drive's size is no multiple
// of, make the failing one write some bytes first. Each region is unmapped before the next:
// Windows refuses to shorten a file under a live view (ERROR_USER_MAPPED_FILE), and a growth
// that fails while another view of the file is mapped keeps the zeros it wrote.
TEST(Win32FullDisk, AGrowthThatFailsPartWayGivesBackWhatItWrote) {
    const char* dir = std::getenv("ZOQMAP_FULL_DISK_DIR");
    if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "no small drive (ZOQMAP_FULL_DISK_DIR)";
    const std::string file = std::string(dir) + "zoqmap-part.dat";
    ::DeleteFileA(file.c_str());
    constexpr std::int64_t kRegion = 3 * kUnit;
    RegionMap map(Growth::Reserve);
    map.open(file.c_str(), OpenHow::CreateNew);
    ASSERT_NE(map.handle(), p::kNoHandle) << p::last_error();
    int mapped = 0;
    int rc = 0;
    ULARGE_INTEGER freeBefore = {};
    for (; mapped < 1024; ++mapped) {
        ASSERT_TRUE(::GetDiskFreeSpaceExA(dir, &freeBefore, nullptr, nullptr));
        rc = map.map(map.handle(), kRegion, Access::ReadWrite, nullptr, mapped * kRegion);
        if (rc != 0) break;
        std::memset(map.addr(), 1, kRegion);
        ASSERT_EQ(map.unmap(-1), 0);
    }
    const int error = p::last_error();
    ASSERT_NE(rc, 0) << "the drive never filled up";
    EXPECT_EQ(p::failure_of(error), p::Failure::DiskFull) << error;
    ASSERT_GT(freeBefore.QuadPart, 0u) << "the failing growth had no room for any of its zeros";
    ASSERT_LT(freeBefore.QuadPart, static_cast<std::uint64_t>(kRegion));
    std::int64_t size = 0;
    ASSERT_TRUE(p::current_size(map.handle(), &size));
    EXPECT_EQ(size, mapped * kRegion) << "the zeros written before the drive was full stayed";
    map.close();
    ::DeleteFileA(file.c_str());
}

} // namespace
