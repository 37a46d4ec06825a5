#include <fcntl.h>
#include <pthread.h>
#ifndef _WIN32
#include <sys/mman.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <cstdlib>
#include <ctime>

#include "fault_fixture.h"
#include "fault_plan.h"
#include "test_support.h"
#ifndef _WIN32
#include "platform/linux/syscalls.h"
#endif

namespace {

class FileObject : public FaultFixture {};

// The time Open stores: the last-write time's UTC fields read back as local time.
std::int64_t utc_fields_as_local(std::time_t t) {
    struct tm fields;
    gmtime_r(&t, &fields);
    fields.tm_isdst = -1;
    return std::mktime(&fields);
}

} // namespace

TEST_F(FileObject, NewObjectReportsItsSettingsAndTouchesNoFile) {
    {
        ACE_MemoryMappedFile f(wpath("never"), 0x70000);
        EXPECT_EQ(f.GetWindowSize(), 0x70000);
        EXPECT_EQ(f.MaxWindows(), 3);
        EXPECT_EQ(f.IsReadOnly(), 0);
        EXPECT_EQ(f.getSize(), 0);
        EXPECT_EQ(f.CloseMap(), 0);
        EXPECT_EQ(f.Close(0), 0);
        auto* w = TA::first(f);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->m_offset, 0);
        EXPECT_EQ(w->m_size, 0);
        EXPECT_EQ(w->m_base, nullptr);
        EXPECT_EQ(w->m_next, nullptr);
        EXPECT_EQ(w->m_refs, 0);
        EXPECT_EQ(w->m_queued, 0);
        EXPECT_EQ(w->m_index, 1);
        wcstring name = f.GetFileName();
        EXPECT_EQ(name, wpath("never"));
        name += L"x";
        EXPECT_EQ(f.GetFileName(), wpath("never"));
    }
    EXPECT_EQ(fileLength(path("never")), -1);
}

TEST_F(FileObject, GetFileInfoWithoutAnOpenFileAsksTheFileSystem) {
    writeFile(path("f"), std::string(1234, 'a'));
    struct stat st;
    ASSERT_EQ(::stat(path("f").c_str(), &st), 0);
    ACE_MemoryMappedFile f(wpath("f"), 0x70000);
    std::int64_t size = -1, time = -1;
    EXPECT_EQ(f.GetFileInfo(&size, &time), 0);
    EXPECT_EQ(size, 1234);
    EXPECT_EQ(time, st.st_atime);

    ACE_MemoryMappedFile missing(wpath("missing"), 0x70000);
    size = time = -1;
    EXPECT_EQ(missing.GetFileInfo(&size, &time), 0);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(time, 0);

    // One pointer: the other location is left alone.
    std::int64_t untouched = 99;
    EXPECT_EQ(f.GetFileInfo(&size, nullptr), 0);
    EXPECT_EQ(f.GetFileInfo(nullptr, &untouched), 0);
    EXPECT_EQ(untouched, st.st_atime);

    EXPECT_RAISES(f.GetFileInfo(nullptr, nullptr), 176, 6);
    f.Open(0, 2);
    EXPECT_RAISES(f.GetFileInfo(nullptr, nullptr), 176, 6);
    EXPECT_EQ(raised([&] { f.GetFileInfo(nullptr, nullptr); })->func,
              "ACE_MemoryMappedFile:: GetFileInfo");
}

#ifndef _WIN32 // POSIX only: uses POSIX file calls
// The time of a file that is not open is its access time, whatever the last write was.
TEST_F(FileObject, GetFileInfoWithoutAnOpenFileGivesTheAccessTime) {
    writeFile(path("t"), "abc");
    const struct timespec times[2] = {{1700000000, 0}, {1600000000, 0}}; // access, write
    ASSERT_EQ(::utimensat(AT_FDCWD, path("t").c_str(), times, 0), 0);
    ACE_MemoryMappedFile f(wpath("t"), 0x70000);
    std::int64_t size = -1, time = -1;
    EXPECT_EQ(f.GetFileInfo(&size, &time), 0);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(time, 1700000000);
}
#endif

namespace {
#ifndef _WIN32 // POSIX only: setenv and tzset
// Sets TZ for the scope and puts the previous value back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) m_old = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (m_old) {
            ::setenv("TZ", m_old->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> m_old;
};
#endif
} // namespace

#ifndef _WIN32 // POSIX only: uses POSIX file calls
// An open file's time is its last-write time's UTC fields read as local time, so it is off
// from the true time by the zone's offset at that moment (daylight saving included); the time
// of a file that is not open is the access time as it is, in every zone.
TEST_F(FileObject, FileTimesUnderOtherTimeZones) {
    constexpr std::int64_t kWinter = 1705320000; // 2024-01-15 12:00:00 UTC
    constexpr std::int64_t kSummer = 1721044800; // 2024-07-15 12:00:00 UTC
    struct Case {
        const char* tz;
        std::int64_t written;
        std::int64_t openTime;
    };
    const Case cases[] = {
        {"UTC", kWinter, kWinter},
        {"America/New_York", kWinter, kWinter + 5 * 3600}, // EST, UTC-5
        {"America/New_York", kSummer, kSummer + 4 * 3600}, // EDT, UTC-4
        {"Asia/Kolkata", kWinter, kWinter - 5 * 3600 - 1800},
        {"Asia/Kolkata", kSummer, kSummer - 5 * 3600 - 1800}, // no daylight saving
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.written));
        if (std::string(c.tz) != "UTC" &&
            !std::filesystem::exists(std::string("/usr/share/zoneinfo/") + c.tz))
            GTEST_SKIP() << "no time zone data (tzdata) for " << c.tz;
        const ScopedTimeZone zone(c.tz);
        writeFile(path("z"), "zone");
        const struct timespec times[2] = {{kSummer + 777, 0}, {c.written, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path("z").c_str(), times, 0), 0);
        ACE_MemoryMappedFile f(wpath("z"), 0x70000);
        std::int64_t time = 0;
        EXPECT_EQ(f.GetFileInfo(nullptr, &time), 0);
        EXPECT_EQ(time, kSummer + 777);
        f.Open(0, 0);
        EXPECT_EQ(f.GetFileInfo(nullptr, &time), 1);
        EXPECT_EQ(time, c.openTime);
        f.Close(0);
    }
}
#endif

TEST_F(FileObject, ReadOnlyOpenSetsItsOwnWindowsAndClearsTheReadOnlyMode) {
    writeFile(path("ro"), std::string(5000, 'r'));
    ASSERT_EQ(::chmod(path("ro").c_str(), 0444), 0);
    struct stat before;
    ::stat(path("ro").c_str(), &before);
    ACE_MemoryMappedFile f(wpath("ro"), 0x70000);
    f.SetLCMWindowPageSize(4096, 10, 2); // overridden by the read-only open
    EXPECT_EQ(f.Open(12345, 0), 0);
    EXPECT_EQ(f.IsReadOnly(), 1);
    EXPECT_EQ(f.MaxWindows(), 6);
    EXPECT_EQ(f.GetWindowSize(), 0x230000);
    std::int64_t size = 0, time = 0;
    EXPECT_EQ(f.GetFileInfo(&size, &time), 1);
    EXPECT_EQ(size, 5000);
    EXPECT_EQ(time, utc_fields_as_local(before.st_mtime));
    struct stat st;
    ::stat(path("ro").c_str(), &st);
#ifdef _WIN32
    // Windows keeps no mode bits: the run-time shows a file without the read-only attribute
    // as 0666, and a read-only open must not set that attribute.
    EXPECT_EQ(st.st_mode & 0777, 0666u) << std::oct << (st.st_mode & 0777);
#else
    EXPECT_EQ(st.st_mode & 07777, 0644u) << std::oct << (st.st_mode & 07777);
#endif
    f.Close(0);
    EXPECT_EQ(f.IsReadOnly(), 0);
    EXPECT_EQ(fileLength(path("ro")), 5000); // a read-only descriptor can't cut it
}

TEST_F(FileObject, OpenModes) {
    struct Case {
        int mode;
        bool opens;
    };
    for (const Case c : {Case{2, true}, Case{3, true}, Case{8, true}, Case{12, true},
                         Case{1, false}, Case{4, false}, Case{16, false}}) {
        // Appended, not "m" + ...: g++ 12 at -O2 warns falsely (-Wrestrict) on that form.
        std::string name = "m";
        name += std::to_string(c.mode);
        ACE_MemoryMappedFile f(wpath(name), 0x70000);
        f.SetLCMWindowPageSize(0x20000, 4, 1);
        if (c.opens) {
            EXPECT_EQ(f.Open(0, c.mode), 0);
            std::int64_t size = -1;
            EXPECT_EQ(f.GetFileInfo(&size, nullptr), 1);
            EXPECT_EQ(size, 0);
            EXPECT_EQ(f.IsReadOnly(), 0);
            EXPECT_EQ(f.GetWindowSize(), 0xE0000); // a writable open keeps the settings
            EXPECT_EQ(f.MaxWindows(), 4);
            EXPECT_EQ(fileLength(path(name)), 0);
        } else {
            EXPECT_RAISES(f.Open(0, c.mode), 386, 24);
            EXPECT_EQ(fileLength(path(name)), -1);
        }
    }
}

#ifndef _WIN32 // POSIX only: uses POSIX file calls
TEST_F(FileObject, CreatedFileGetsTheUsualPermissions) {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    ACE_MemoryMappedFile f(wpath("new"), 0x70000);
    f.Open(0, 2);
    struct stat st;
    ASSERT_EQ(::stat(path("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
    const int flags = ::fcntl(TA::handle(f), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
}
#endif

TEST_F(FileObject, FailedOpenNamesTheFileAndCanBeRepeated) {
    ACE_MemoryMappedFile f(wpath("absent"), 0x70000);
    auto r = raised([&] { f.Open(0, 0); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->site, 386);
    EXPECT_EQ(r->error, 24);
    EXPECT_EQ(r->func,
              "ERROR:ACE_MemoryMappedFile:: Open(" + path("absent") + ": - current file size:0)");
    EXPECT_NE(r->file.find("src/file/lifecycle.cpp"), std::string::npos);
    EXPECT_EQ(f.IsReadOnly(), 1);
    EXPECT_EQ(f.MaxWindows(), 6);
    EXPECT_EQ(fileLength(path("absent")), -1);
    EXPECT_EQ(f.Open(0, 2), 0); // may be called again
    EXPECT_EQ(f.IsReadOnly(), 0);
}

#ifndef _WIN32 // POSIX only: counts descriptors in /proc/self/fd
TEST_F(FileObject, RefusedPathsAndSecondOpens) {
    const int fds = open_fd_count();
    ::mkdir(path("dir").c_str(), 0755);
    ::mkfifo(path("fifo").c_str(), 0644);
    const std::wstring tooLong = wpath(std::string(300, 'l'));
    const std::wstring unconvertible = wpath("bad") + wchar_t(0xD800); // a lone surrogate
    const std::wstring embeddedNull = wpath("nul") + L'\0' + L"x";
    for (const std::wstring& p :
         {wpath("dir"), wpath("fifo"), tooLong, unconvertible, embeddedNull}) {
        for (int mode : {0, 2}) {
            ACE_MemoryMappedFile f(p, 0x70000);
            EXPECT_RAISES(f.Open(0, mode), 386, 24);
            EXPECT_EQ(TA::handle(f), ACE_INVALID_HANDLE);
        }
    }
    EXPECT_EQ(fileLength(path(std::string(259, 'l'))), -1);
    EXPECT_EQ(fileLength(path("nul")), -1);

    ACE_MemoryMappedFile f(wpath("twice"), 0x70000);
    f.Open(0, 2);
    const ACE_HANDLE h = TA::handle(f);
    EXPECT_RAISES(f.Open(0, 2), 386, 24);
    EXPECT_EQ(TA::handle(f), h);
    f.Close(0);
    EXPECT_RAISES(f.Open(0, 2), 386, 24);
    EXPECT_EQ(open_fd_count(), fds);
}
#endif

#ifndef _WIN32 // POSIX: the system is given the locale's narrow form (Windows: tests/windows)
// Names outside ASCII in Latin-1, CJK and the euro sign. Under a UTF-8 locale each is created,
// read back and examined under its UTF-8 bytes. Under C only ASCII converts, and bytes past
// ASCII mean no other name there: each is spelled as UTF-8 and reaches the same file, never one
// named with '?' for what doesn't convert.
TEST_F(FileObject, NamesOutsideAsciiTakeTheLocalesFormOrUnderCTheirUtf8Bytes) {
    struct NameCase {
        const wchar_t* name;
        const char* utf8;
        const char* underC;
    };
    const NameCase cases[] = {
        {L"d\u00e4t\u00e4.bin", "d\xc3\xa4t\xc3\xa4.bin", "d?t?.bin"},
        {L"\u6570\u636e.bin", "\xe6\x95\xb0\xe6\x8d\xae.bin", "??.bin"},
        {L"\u20ac.bin", "\xe2\x82\xac.bin", "?.bin"},
    };
    for (const NameCase& c : cases) {
        const std::wstring wide = wpath("") + c.name;
        ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
        {
            ACE_MemoryMappedFile f(wide, 0x70000);
            f.Open(0, 2);
            std::memcpy(f.alloc(4, 0, 0), "abcd", 4);
            f.SetFileSize(4);
            f.Close(0);
        }
        EXPECT_EQ(fileLength(path(c.utf8)), 4) << c.utf8;
        {
            ACE_MemoryMappedFile f(wide, 0x70000);
            std::int64_t size = -1;
            EXPECT_EQ(f.GetFileInfo(&size, nullptr), 0);
            EXPECT_EQ(size, 4);
            f.Open(0, 0);
            EXPECT_EQ(std::memcmp(f.alloc(4, 0, 0), "abcd", 4), 0);
            f.Close(0);
        }
        ::unlink(path(c.utf8).c_str());

        ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
        {
            ACE_MemoryMappedFile f(wide, 0x70000);
            auto missing = raised([&] { f.Open(0, 0); });
            ASSERT_TRUE(missing) << "a reader opened a file that isn't there";
            EXPECT_EQ(missing->func, "ERROR:ACE_MemoryMappedFile:: Open(" + path(c.utf8) +
                                         ": - current file size:0)");
            f.Open(0, 2);
            std::memcpy(f.alloc(4, 0, 0), "wxyz", 4);
            f.SetFileSize(4);
            f.Close(0);
        }
        EXPECT_EQ(readFile(path(c.utf8)), "wxyz");
        EXPECT_EQ(fileLength(path(c.underC)), -1);
        ::unlink(path(c.utf8).c_str());
    }
    std::setlocale(LC_ALL, "C.UTF-8");
}
#endif

TEST_F(FileObject, AnUnreadableSizeRaisesTheSizeErrorAndLeavesTheFileOpen) {
    writeFile(path("f"), "abc");
    ACE_MemoryMappedFile f(wpath("f"), 0x70000);
    // The size query is Open's first look at the file's end.
    OsFaultPlan plan;
    plan.failAt(1, EIO, OsFaultPlan::kPersistent, OsFaultPlan::file_end);
    auto r = raised([&] { f.Open(0, 0); });
    plan.disarm();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->site, 399);
    EXPECT_EQ(r->error, 26);
    EXPECT_EQ(r->func,
              "ACE_MemoryMappedFile::LoadFileInfo(" + path("f") + ") : GetLastError() = 5");
    std::int64_t size = -1, time = -1;
    EXPECT_EQ(f.GetFileInfo(&size, &time), 1); // open, nothing loaded
    EXPECT_EQ(size, 0);
    EXPECT_EQ(time, 0);
    EXPECT_EQ(f.GetWindowSize(), 0x70000); // the read-only window size is not set yet
    EXPECT_EQ(f.Close(0), 0);
    EXPECT_EQ(fileLength(path("f")), 3);
}

// The size query's own errno reaches the message, whatever it is.
TEST_F(FileObject, UnreadableSizePassesTheSystemsReasonOn) {
    struct Case {
        int failWith; // errno as the failed call leaves it
        int shown;    // in the message: a failure without a reason is an I/O error
    };
    for (const Case c : {Case{EIO, EIO}, Case{EOVERFLOW, EOVERFLOW}, Case{EACCES, EACCES},
                         Case{0, zoq::platform::kIoError}}) {
        SCOPED_TRACE(c.failWith);
        writeFile(path("e"), "abc");
        ACE_MemoryMappedFile f(wpath("e"), 0x70000);
        // The first look at the file's end is the size query, as above.
        OsFaultPlan plan;
        plan.failAt(1, c.failWith, OsFaultPlan::kPersistent, OsFaultPlan::file_end);
        auto r = raised([&] { f.Open(0, 2); });
        plan.disarm();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->site, 399);
        EXPECT_EQ(r->error, 26);
        EXPECT_EQ(r->func, "ACE_MemoryMappedFile::LoadFileInfo(" + path("e") +
                               ") : GetLastError() = " + std::to_string(c.shown));
        f.Close(0);
    }
}

namespace {
#ifndef _WIN32 // POSIX only: names counted in UTF-8 bytes (Windows converts with the OEM code page)
// A wide name of exactly `bytes` bytes in UTF-8 under base, made of directories of multibyte
// characters (each component well below the file system's 255) and a file name that ends in
// `last`. The directories are created; the UTF-8 form is returned in narrow.
wcstring name_of_bytes(const std::string& base, std::size_t bytes, wchar_t last, int lastBytes,
                       std::string& narrow) {
    wcstring wide(base.begin(), base.end());
    narrow = base;
    const auto add = [&](const wcstring& w, const std::string& n) {
        wide += w;
        narrow += n;
    };
    add(L"/", "/");
    for (int i = 0; i < 50; ++i)
        add(L"\u00e9", "\xc3\xa9"); // e acute: 2 bytes, 100 in all
    ::mkdir(narrow.c_str(), 0755);
    add(L"/", "/");
    for (int i = 0; i < 33; ++i)
        add(L"\u20ac", "\xe2\x82\xac"); // euro sign: 3 bytes, 99 in all
    ::mkdir(narrow.c_str(), 0755);
    add(L"/", "/");
    const std::size_t fill = bytes - narrow.size() - static_cast<std::size_t>(lastBytes);
    add(wcstring(fill, L'n'), std::string(fill, 'n'));
    char utf8[8] = {};
    if (std::wctomb(utf8, last) != lastBytes)
        ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(last);
    add(wcstring(1, last), utf8);
    return wide;
}
#endif
} // namespace

#ifndef _WIN32 // POSIX only: names counted in UTF-8 bytes (Windows converts with the OEM code page)
// Names are bounded at 260 bytes with the terminator, counted in the locale's multibyte form:
// up to 259 bytes open, 260 and more are refused, also when a character straddles the bound.
TEST_F(FileObject, NameLengthBoundIsCountedInBytes) {
    struct Case {
        std::size_t bytes;
        wchar_t last;
        int lastBytes;
        bool opens;
    };
    const Case cases[] = {
        {255, L'\u20ac', 3, true},  {256, L'\u20ac', 3, true},  {257, L'\u20ac', 3, true},
        {258, L'\u20ac', 3, true},  {259, L'\u20ac', 3, true},  {259, L'\U0001F600', 4, true},
        {259, L'x', 1, true},       {260, L'x', 1, false},      {260, L'\u20ac', 3, false},
        {261, L'\u20ac', 3, false}, {262, L'\u20ac', 3, false}, {262, L'\U0001F600', 4, false},
        {300, L'\u00e9', 2, false},
    };
    ASSERT_LT(dir.size() + 1 + 100 + 1 + 99 + 1, 250u);
    for (const Case& c : cases) {
        // append, not "n" + ...: g++ 12 at -O2 warns falsely (-Wrestrict) on that form.
        const std::string base = path(std::string("n").append(std::to_string(&c - cases)));
        ::mkdir(base.c_str(), 0755);
        std::string narrow;
        const wcstring wide = name_of_bytes(base, c.bytes, c.last, c.lastBytes, narrow);
        ASSERT_EQ(narrow.size(), c.bytes);
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes ending in U+" +
                     std::to_string(static_cast<unsigned>(c.last)));
        const std::string parent = narrow.substr(0, narrow.rfind('/'));
        ACE_MemoryMappedFile f(wide, 0x70000);
        if (c.opens) {
            EXPECT_EQ(f.Open(0, 2), 0);
            EXPECT_EQ(fileLength(narrow), 0);
            f.Close(0);
        } else {
            EXPECT_RAISES(f.Open(0, 2), 386, 24);
            EXPECT_EQ(TA::handle(f), ACE_INVALID_HANDLE);
        }
        // Nothing else appears beside it: a cut name would create another file.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(parent))
            ++entries;
        EXPECT_EQ(entries, c.opens ? 1u : 0u);
    }
}
#endif

TEST_F(FileObject, LargeSparseFileSize) {
    // Past 4 GiB, and sizes whose low 32 bits are all ones: a size, not the failure mark.
    for (const std::int64_t length : {5368709120LL, 0xFFFFFFFFLL, 0x1FFFFFFFFLL}) {
#ifdef _WIN32
        // The run-time's ftruncate takes a 32-bit length here.
        writeFile(path("big"), "");
        std::filesystem::resize_file(path("big"), static_cast<std::uintmax_t>(length));
#else
        const int fd = ::open(path("big").c_str(), O_CREAT | O_RDWR, 0644);
        ASSERT_EQ(::ftruncate(fd, length), 0);
        ::close(fd);
#endif
        ACE_MemoryMappedFile f(wpath("big"), 0x70000);
        EXPECT_EQ(f.Open(0, 0), 0);
        std::int64_t size = 0;
        f.GetFileInfo(&size, nullptr);
        EXPECT_EQ(size, length);
    }
}

TEST_F(FileObject, SetLCMWindowPageSize) {
    struct Case {
        std::int64_t page;
        int limit;
        int multiplier;
        int windowSize; // 0: refused, the previous window size stays
        int maxWindows; // stored whether or not the window size is
    };
    const Case cases[] = {
        {4096, 10, 2, 0xE0000, 10},  {0x100000, 4, 1, 0x700000, 4}, {3000, 3, 1, 172032000, 3},
        {0x20000, 5, 1, 0xE0000, 5}, {4096, 7, 1, 0x70000, 7},      {0, 9, 1, 0, 9},
        {4096, 9, 0, 0, 9},          {-4096, 9, 1, 0, 9},           {3000, 9, 13, 0, 9},
        {1LL << 40, 9, 1, 0, 9},
    };
    for (const Case& c : cases) {
        ACE_MemoryMappedFile f(wpath("s"), 0x12345);
        f.SetLCMWindowPageSize(c.page, c.limit, c.multiplier);
        EXPECT_EQ(f.GetWindowSize(), c.windowSize ? c.windowSize : 0x12345) << c.page;
        EXPECT_EQ(f.MaxWindows(), c.maxWindows) << c.page;
    }
}

TEST_F(FileObject, CloseCutsTheFileToTheDeclaredSize) {
    for (const std::int64_t initial : {10, 5000}) {
        writeFile(path("c"), std::string(initial, 'c'));
        ACE_MemoryMappedFile f(wpath("c"), 0x70000);
        f.Open(0, 2);
        f.SetFileSize(1000);
        EXPECT_EQ(f.getSize(), 1000);
        EXPECT_EQ(f.Close(0), 0);
        EXPECT_EQ(fileLength(path("c")), 1000);
        EXPECT_TRUE(TA::closed(f));
        std::int64_t time = 0;
        EXPECT_EQ(f.GetFileInfo(nullptr, &time), 0); // not open any more
        EXPECT_EQ(f.Close(0), 0);                    // a second Close: nothing
    }
}

TEST_F(FileObject, KeepingTheKnownSizeReleasesTheWindows) {
    writeFile(path("k"), std::string(777, 'k'));
    ACE_MemoryMappedFile f(wpath("k"), 0x70000);
    f.Open(0, 2);
    f.SetFileSize(-1);
    EXPECT_EQ(f.getSize(), 777);
    EXPECT_EQ(TA::first(f), nullptr);
    EXPECT_RAISES(f.alloc(1, 0, 0), 835, 6);
    f.Close(0);
    EXPECT_EQ(fileLength(path("k")), 777);

    ACE_MemoryMappedFile never(wpath("k"), 0x70000);
    never.SetFileSize(-1); // not open: the size from the file system
    EXPECT_EQ(never.getSize(), 777);
    EXPECT_EQ(TA::first(never), nullptr);
}

TEST_F(FileObject, NegativeDataSizeMakesCloseRaiseUntilFixed) {
    writeFile(path("n"), "nnnn");
    ACE_MemoryMappedFile f(wpath("n"), 0x70000);
    f.Open(0, 2);
    f.SetFileSize(-2);
    EXPECT_EQ(f.getSize(), -2);
    EXPECT_RAISES(f.Close(0), 423, 42);
    EXPECT_EQ(TA::first(f), nullptr); // windows released on the way
    EXPECT_NE(TA::handle(f), ACE_INVALID_HANDLE);
    EXPECT_FALSE(TA::closed(f));
    f.SetFileSize(0);
    EXPECT_EQ(f.Close(0), 0);
    EXPECT_EQ(fileLength(path("n")), 0);
}

#ifndef _WIN32 // POSIX only: FileTruncate of a descriptor from open()
TEST_F(FileObject, FileTruncateChecksSizeFirstThenHandle) {
    ACE_MemoryMappedFile f(wpath("t"), 0x70000);
    EXPECT_RAISES(f.FileTruncate(ACE_INVALID_HANDLE, -1), 423, 42);
    EXPECT_RAISES(f.FileTruncate(ACE_INVALID_HANDLE, 0), 425, 43);
    EXPECT_EQ(raised([&] { f.FileTruncate(ACE_INVALID_HANDLE, 0); })->func,
              "ACE_MemoryMappedFile:: FileTruncate");
    writeFile(path("ro"), "abc");
    ACE_MemoryMappedFile ro(wpath("ro"), 0x70000);
    ro.Open(0, 0);
    EXPECT_EQ(ro.IsReadOnly(), 1);
    EXPECT_EQ(ro.FileTruncate(TA::handle(ro), 1), -1); // read-only descriptor
    const int fd = ::open(path("other").c_str(), O_CREAT | O_RDWR, 0644);
    EXPECT_EQ(ro.FileTruncate(fd, 4096), 0); // any handle will do
    ::close(fd);
    EXPECT_EQ(fileLength(path("other")), 4096);
    // Neither call changed the object: it is still a reader, mapping its own file read-only.
    EXPECT_EQ(ro.IsReadOnly(), 1);
    EXPECT_EQ(static_cast<const char*>(ro.alloc(3, 0, 0))[2], 'c');
    EXPECT_EQ(fileLength(path("ro")), 3);
    ro.Close(0);
    EXPECT_EQ(ro.IsReadOnly(), 0);
}
#endif

TEST_F(FileObject, AbandonLeavesTheDescriptorOpen) {
#ifndef _WIN32
    const int fds = open_fd_count();
#endif
    ACE_MemoryMappedFile f(wpath("a"), 0x70000);
    f.Open(0, 2);
    zoq::RegionMap* map = TA::memMap(f);
    EXPECT_EQ(f.Close(1), 0);
    std::int64_t size = 0;
    EXPECT_EQ(f.GetFileInfo(&size, nullptr), 0);
    EXPECT_EQ(TA::memMap(f), nullptr);
#ifdef _WIN32
    // No handle count under Wine: the file's own handle tells.
    EXPECT_TRUE(file_held_open(path("a")));
    delete map;
    EXPECT_FALSE(file_held_open(path("a")));
#else
    EXPECT_EQ(open_fd_count(), fds + 1);
    delete map; // the caller that abandoned it may still release it
    EXPECT_EQ(open_fd_count(), fds);
#endif
}

#ifndef _WIN32 // counts descriptors in /proc/self/fd, which Windows has no counterpart of
TEST_F(FileObject, DestructorAbsorbsAFailedCloseAndReleasesTheDescriptor) {
    const int fds = open_fd_count();
    {
        ACE_MemoryMappedFile f(wpath("d"), 0x70000);
        f.Open(0, 2);
        f.SetFileSize(-5);
    }
    EXPECT_EQ(open_fd_count(), fds);
    {
        FaultPlan plan; // outlives the object, so its destructor meets the failures
        ACE_MemoryMappedFile f(wpath("d"), 0x70000);
        f.Open(0, 2);
        f.alloc(10, 0, 0);
        f.SetFileSize(10);
        plan.failAt(1, EINVAL, FaultPlan::kPersistent, FaultPlan::munmap);
    }
    EXPECT_EQ(open_fd_count(), fds);
}
#endif

TEST_F(FileObject, FreeOfTheCurrentAndOfEarlierRegions) {
    writeFile(path("r"), std::string(0x300000, 'r'));
    ACE_MemoryMappedFile f(wpath("r"), 0x70000);
    f.Open(0, 2);
    // Several regions stay mapped at once; each goes on its own.
    void* a = f.Allocate(0, 0x10000, false);
    void* b = f.Allocate(0x70000, 0x20000, false);
    void* c = f.Allocate(0xE0000, 0x30000, false);
    EXPECT_EQ(maps_of(path("r")).size(), 3u);
    EXPECT_EQ(TA::memMap(f)->addr(), c);
    EXPECT_EQ(static_cast<char*>(a)[5], 'r');
    EXPECT_EQ(static_cast<char*>(b)[5], 'r');
    EXPECT_EQ(TA::mapped(f), 0x60000);

    // The current mapping goes with its recorded length whatever size is passed.
    EXPECT_EQ(f.Free(c, 1), 0u);
    EXPECT_EQ(TA::memMap(f)->addr(), nullptr);
    EXPECT_EQ(maps_of(path("r")).size(), 2u);
    EXPECT_EQ(TA::mapped(f), 0x60000 - 1);

    EXPECT_EQ(f.Free(a, 0x10000), 0u);
    EXPECT_EQ(maps_of(path("r")).size(), 1u);

    // An unaligned pointer is a real unmapping failure; nothing is counted.
    const std::int64_t before = TA::mapped(f);
    EXPECT_RAISES(f.Free(static_cast<char*>(b) + 1, 0x1000), 329, 23);
    EXPECT_EQ(TA::mapped(f), before);
    EXPECT_EQ(raised([&] { f.Free(static_cast<char*>(b) + 1, 0x1000); })->func,
              "MemoryMappedFile:: Free");
    // Sizes the unmapping service can't take are refused.
    EXPECT_RAISES(f.Free(b, 0), 330, 23);
    EXPECT_RAISES(f.Free(b, 1LL << 32), 330, 23);
    EXPECT_EQ(maps_of(path("r")).size(), 1u);
    EXPECT_EQ(f.Free(b, 0x20000), 0u);
    EXPECT_TRUE(maps_of(path("r")).empty());
    f.SetFileSize(-1);
    f.Close(0);
    // After Close nothing is unmapped; only the count goes down.
    EXPECT_EQ(f.Free(reinterpret_cast<void*>(0x1234), 100), 0u);
    EXPECT_EQ(TA::mapped(f), before - 0x20000 - 100);
}

TEST_F(FileObject, FailedUnmapOfTheCurrentMappingForgetsItAnyway) {
    ACE_MemoryMappedFile f(wpath("u"), 0x70000);
    f.Open(0, 2);
    void* p = f.Allocate(0, 0x1000, false);
    OsFaultPlan plan;
    plan.failAt(1, zoq::platform::kInvalidArgument, OsFaultPlan::kOnce, OsFaultPlan::unmap_view);
    EXPECT_RAISES(f.Free(p, 0x1000), 326, 23);
    EXPECT_EQ(TA::memMap(f)->addr(), nullptr);
    EXPECT_EQ(TA::mapped(f), 0x1000);
    EXPECT_NE(mapping_around(path("u"), p).first, 0u); // still mapped
    EXPECT_EQ(f.Free(p, 0x1000), 0u);                  // now an earlier region
    EXPECT_TRUE(maps_of(path("u")).empty());
    f.SetFileSize(0);
}

TEST_F(FileObject, CloseMapUnmapsOnlyTheCurrentMapping) {
    ACE_MemoryMappedFile f(wpath("cm"), 0x70000);
    f.Open(0, 2);
    auto* first = static_cast<char*>(f.Allocate(0, 0x1000, false));
    void* current = f.Allocate(0x70000, 0x1000, false);
    EXPECT_EQ(f.CloseMap(), 0);
    EXPECT_EQ(maps_of(path("cm")).size(), 1u);
    EXPECT_NE(mapping_around(path("cm"), first).first, 0u);
    EXPECT_EQ(mapping_around(path("cm"), current).first, 0u);
    first[0] = 'f';                   // the earlier region still works
    EXPECT_EQ(TA::mapped(f), 0x2000); // the accounting stays as it was
}

TEST_F(FileObject, LongChainsAreDestroyedOnASmallStack) {
    struct Arg {
        ACE_MemoryMappedFile* f;
    };
    ACE_MemoryMappedFile f(wpath("chain"), 0x70000);
    // Link windows through the record's own interface, as the cache does.
    auto* tail = TA::first(f);
    for (int i = 0; i < 1000000; ++i) {
        tail->m_next = new ACE_MemoryMappedFile::MemoryWindow(&f, 0, 0);
        tail = tail->m_next;
    }
    Arg arg{&f};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* a) -> void* {
                      static_cast<Arg*>(a)->f->CloseWindows();
                      return nullptr;
                  },
                  &arg),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(TA::first(f), nullptr);
}

TEST_F(FileObject, UnmapFailureWhileDestroyingLeavesTheFailingWindowAsTail) {
    ACE_MemoryMappedFile f(wpath("fail"), 0x70000);
    f.Open(0, 2);
    // Four windows over distinct regions; the second one's unmapping will fail.
    for (int i = 0; i < 4; ++i)
        f.alloc(16, i * 0x70000, 0);
    auto chain = TA::chain(f);
    ASSERT_EQ(chain.size(), 4u);
    f.free(chain[1]->m_base);
    ASSERT_EQ(chain[1]->m_queued, 1);
    static void* failing;
    failing = chain[1]->m_base;
    static zoq::os::Calls real = zoq_os;
    real = zoq_os;
    zoq_os.unmap_view = [](void* p, std::size_t n) {
        if (p <= failing && failing < static_cast<char*>(p) + n) { // its whole mapped extent
            zoq::platform::set_last_error(zoq::platform::kInvalidArgument);
            return -1;
        }
        return real.unmap_view(p, n);
    };
    EXPECT_RAISES(f.CloseWindows(), 329, 23);
    zoq_os_restore();
    auto left = TA::chain(f);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0], chain[0]);
    EXPECT_EQ(left[1], chain[1]);
    EXPECT_EQ(chain[1]->m_next, nullptr);
    EXPECT_EQ(chain[1]->m_queued, 0);
    EXPECT_EQ(TA::idleCount(f), 0);
    EXPECT_NE(chain[1]->m_base, nullptr); // keeps its mapping
    f.SetFileSize(0);
    EXPECT_EQ(f.Close(0), 0); // the retry succeeds
    EXPECT_TRUE(maps_of(path("fail")).empty());
}

// An existing catalogue must survive every way of closing without a declared data size.
TEST_F(FileObject, UndeclaredDataSizeKeepsTheFileLength) {
    enum class End { Close, Destructor, FailedMapping };
    const std::int64_t kLength = 3 << 20;
    for (End end : {End::Close, End::Destructor, End::FailedMapping}) {
        const std::string original = content(kLength, 'c');
        writeFile(path("keep"), original);
        {
            ACE_MemoryMappedFile f(wpath("keep"), 0x70000);
            f.Open(0, 2);
            auto* p = static_cast<char*>(f.alloc(4, 0x100, 0));
            std::memcpy(p, "new!", 4);
            f.free(p);
            if (end == End::Close) f.Close(0);
            if (end == End::FailedMapping) EXPECT_RAISES(f.AllocateAndGrow(1, 4096), 261, 22);
        }
        std::string expected = original;
        expected.replace(0x100, 4, "new!");
        EXPECT_EQ(fileLength(path("keep")), kLength) << static_cast<int>(end);
        EXPECT_TRUE(readFile(path("keep")) == expected) << static_cast<int>(end);
    }
    // A declared size still cuts, shorter or longer.
    for (std::int64_t declared : {std::int64_t{1000}, kLength + 5}) {
        writeFile(path("cut"), content(kLength, 'c'));
        ACE_MemoryMappedFile f(wpath("cut"), 0x70000);
        f.Open(0, 2);
        f.SetFileSize(declared);
        f.Close(0);
        EXPECT_EQ(fileLength(path("cut")), declared);
    }
}

TEST_F(FileObject, ASizeReleaseThatRaisedDeclaresNothing) {
    writeFile(path("sr"), content(0x80000, 's'));
    ACE_MemoryMappedFile f(wpath("sr"), 0x70000);
    f.Open(0, 2);
    f.alloc(16, 0, 0);
    OsFaultPlan plan;
    plan.failAt(1, zoq::platform::kInvalidArgument, OsFaultPlan::kOnce, OsFaultPlan::unmap_view);
    EXPECT_RAISES(f.SetFileSize(-1), 326, 23);
    f.Close(0);
    EXPECT_EQ(fileLength(path("sr")), 0x80000) << "the failed release must not count as 0";
}

#ifndef _WIN32 // POSIX only: reads /proc
namespace {
// How /proc/self/maps writes an address.
std::string to_hex(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08lx-",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p)));
    return buf;
}
} // namespace
#endif

#ifndef _WIN32 // reads the stuck window's address off a /proc/self/maps line
TEST_F(FileObject, DestructorReleasesEveryWindowItCan) {
    const std::string file = path("dr");
    static void* stuck = nullptr;
    {
        ACE_MemoryMappedFile f(wcstring(file.begin(), file.end()), 0x70000);
        f.Open(0, 2);
        for (int i = 0; i < 4; ++i)
            f.alloc(16, i * 0x700000LL, 0);
        ASSERT_EQ(maps_of(file).size(), 4u);
        stuck = TA::chain(f)[2]->m_base;
        zoq_sys.munmap = [](void* p, std::size_t n) {
            if (p == stuck) {
                errno = EINVAL;
                return -1;
            }
            return ::munmap(p, n);
        };
    }
    zoq_sys_restore();
    const auto left = maps_of(file);
    ASSERT_EQ(left.size(), 1u) << "only the window whose unmapping failed may stay";
    EXPECT_EQ(left[0].rfind(to_hex(stuck), 0), 0u) << left[0];
    ::munmap(stuck, 0x70000);
}
#endif

// A mapping that fails after its range was reserved gives the reservation back: with no size
// declared the file keeps the length it had, not the failed window's end.
TEST_F(FileObject, AFailedMapGivesBackWhatItsReservationAdded) {
    writeFile(path("back"), content(0x1000, 'b'));
    ACE_MemoryMappedFile f(wpath("back"), 0x70000);
    f.Open(0, 2);
    zoq_os.map_view = [](zoq::platform::Handle, std::int64_t, std::size_t, bool, void*,
                         bool) -> void* {
        zoq::platform::set_last_error(zoq::platform::kOutOfMemory);
        return nullptr;
    };
    EXPECT_RAISES(f.alloc(16, 0x70000, 0), 261, 22);
    zoq_os_restore();
    EXPECT_EQ(fileLength(path("back")), 0x1000);
    EXPECT_EQ(readFile(path("back")), content(0x1000, 'b'));
}

// A zero-fill whose write makes no progress can't go on: that is a full disk (error 8), never
// the stale errno of some earlier call, and the file keeps the length it had.
TEST_F(FileObject, AZeroFillThatStallsIsAFullDisk) {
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

// Where the file system keeps no advisory locks, nothing tells that a peer maps the file, and
// the declared size is cut to as it always was.
TEST_F(FileObject, WithoutLocksADeclaredSizeStillCuts) {
    writeFile(path("nolock"), content(0x80000, 'n'));
    // Every lock call fails as where the file system keeps none.
    zoq_os.lock = [](zoq::platform::Handle, zoq::platform::LockKind) {
        zoq::platform::set_last_error(ENOLCK);
        return zoq::platform::Lock::Failed;
    };
    zoq_os.cut_lock = [](zoq::platform::Handle, bool) {
        zoq::platform::set_last_error(ENOLCK);
        return zoq::platform::Lock::Failed;
    };
    ACE_MemoryMappedFile f(wpath("nolock"), 0x70000);
    f.Open(0, 2);
    f.SetFileSize(0x100);
    f.Close(0);
    EXPECT_EQ(fileLength(path("nolock")), 0x100);
}
