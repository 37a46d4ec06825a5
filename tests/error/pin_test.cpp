// The header-only layer: the guard, the record as a value and the std::system_error adapter.
#ifndef _WIN32
#include <sys/mount.h>
#endif

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "zoqmap/pin.h"
#include "test_support.h"
#ifndef _WIN32
#include "platform/linux/syscalls.h"
#endif
#include "error/sites.h"

using Window = ACE_MemoryMappedFile::MemoryWindow;

namespace {

class PinGuard : public TempDir {
protected:
    // The window that holds p, or null.
    static Window* window_of(ACE_MemoryMappedFile& f, const void* p) {
        const auto at = static_cast<const char*>(p);
        for (Window* w : TA::chain(f)) {
            const auto base = static_cast<const char*>(w->m_base);
            if (base != nullptr && base <= at && at < base + w->m_size) return w;
        }
        return nullptr;
    }
    static int windows_in_use(ACE_MemoryMappedFile& f) {
        int n = 0;
        for (Window* w : TA::chain(f))
            n += w->m_refs > 0 ? 1 : 0;
        return n;
    }
};

} // namespace

TEST_F(PinGuard, ExceptionsBetweenAllocAndFreeLeaveNoWindowInUse) {
    ACE_MemoryMappedFile f(wpath("limit"), 0x70000);
    zoqmap::open(f, zoqmap::open_mode::read_write_create);
    ASSERT_EQ(f.MaxWindows(), 3);
    // Eight window regions in turn: a window left in use would be served again rather than
    // recycled, so leaks would pile up to eight mappings.
    constexpr int kRegions = 8;
    for (int i = 0; i < 200; ++i) {
        try {
            zoqmap::pin p(f, 4096, static_cast<std::int64_t>(i % kRegions) * WINDOW_ALIGN + 64);
            std::memset(p.data(), i, p.size());
            if (i % 2 == 0) throw std::runtime_error("host failure");
            zoqmap::pin bad(f, -1, 0); // the library raises 837 while p is held
        } catch (const std::runtime_error&) {
        } catch (const ZOQ_ErrorHandler&) {
            ASSERT_EQ(ZOQ_ErrorHandler::ZOQ_GetErrorLine(), 837);
        }
        ASSERT_EQ(windows_in_use(f), 0) << "after exception " << i;
    }
    EXPECT_LE(maps_of(path("limit")).size(), 3u);
    EXPECT_LE(TA::windowCount(f), 3);
    EXPECT_EQ(TA::idleCount(f), TA::windowCount(f));
}

TEST_F(PinGuard, MoveConstructionTransfersOwnership) {
    ACE_MemoryMappedFile f(wpath("move"), 0x70000);
    zoqmap::open(f, zoqmap::open_mode::read_write_create);
    zoqmap::pin b;
    Window* w = nullptr;
    {
        zoqmap::pin a(f, 100, 10);
        std::byte* const p = a.data();
        w = window_of(f, p);
        ASSERT_NE(w, nullptr);
        b = zoqmap::pin(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(a.data(), nullptr);
        EXPECT_EQ(a.size(), 0u);
        EXPECT_EQ(b.data(), p);
        EXPECT_EQ(b.size(), 100u);
    } // the moved-from guard goes first and must free nothing
    EXPECT_EQ(w->m_refs, 1);
    b.reset();
    EXPECT_FALSE(b);
    EXPECT_EQ(w->m_refs, 0);
}

TEST_F(PinGuard, MoveAssignmentFreesTheOldRange) {
    ACE_MemoryMappedFile f(wpath("assign"), 0x70000);
    zoqmap::open(f, zoqmap::open_mode::read_write_create);
    zoqmap::pin a(f, 100, 10);
    zoqmap::pin b(f, 100, WINDOW_ALIGN + 10);
    Window* wa = window_of(f, a.data());
    Window* wb = window_of(f, b.data());
    ASSERT_NE(wa, wb);
    std::byte* const p = a.data();
    b = std::move(a);
    EXPECT_EQ(wb->m_refs, 0) << "the range b held is freed";
    EXPECT_EQ(wa->m_refs, 1) << "the range a held is b's now, not freed";
    EXPECT_EQ(b.data(), p);
    EXPECT_FALSE(a);

    // Assigning a guard to itself keeps its range.
    zoqmap::pin& alias = b;
    b = std::move(alias);
    EXPECT_EQ(b.data(), p);
    EXPECT_EQ(wa->m_refs, 1);
}

TEST_F(PinGuard, ReleaseHandsTheRangeToTheCaller) {
    ACE_MemoryMappedFile f(wpath("release"), 0x70000);
    zoqmap::open(f, zoqmap::open_mode::read_write_create);
    std::span<std::byte> range;
    {
        zoqmap::pin a(f, 100, 10);
        range = a.release();
        EXPECT_FALSE(a);
    }
    Window* w = window_of(f, range.data());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->m_refs, 1);
    EXPECT_EQ(range.size(), 100u);
    f.free(range.data());
    EXPECT_EQ(w->m_refs, 0);
}

namespace {

// A host's own allocator behind the interface: hands out its buffer, or nothing, and counts
// what it is given back.
class HostAllocator final : public ZOQ_Malloc_Null {
public:
    explicit HostAllocator(bool handsOut) : m_handsOut(handsOut) {}
    void* alloc(std::int64_t, std::int64_t, int) override {
        ++allocs;
        return m_handsOut ? m_buffer : nullptr;
    }
    void free(void* p) override { freed.push_back(p); }
    std::int64_t getSize() override { return sizeof m_buffer; }

    int allocs = 0;
    std::vector<void*> freed;
    char m_buffer[64] = {};

private:
    bool m_handsOut;
};

} // namespace

TEST(PinHostAllocator, AGuardFreesExactlyWhatItWasHanded) {
    struct Case {
        const char* what;
        bool handsOut;
        bool viaReset; // freed by reset() rather than the destructor
    };
    for (const Case c : {Case{"nothing handed, destructor", false, false},
                         Case{"nothing handed, reset", false, true},
                         Case{"a buffer handed, destructor", true, false},
                         Case{"a buffer handed, reset", true, true}}) {
        SCOPED_TRACE(c.what);
        HostAllocator host(c.handsOut);
        {
            zoqmap::pin p(host, 16, 0);
            EXPECT_EQ(host.allocs, 1);
            EXPECT_EQ(static_cast<bool>(p), c.handsOut);
            EXPECT_EQ(p.data(), c.handsOut ? reinterpret_cast<std::byte*>(host.m_buffer) : nullptr);
            EXPECT_EQ(p.size(), c.handsOut ? 16u : 0u);
            if (c.viaReset) {
                p.reset();
                EXPECT_FALSE(p);
            }
            // Moving a guard moves what it holds; the moved-from one frees nothing.
            zoqmap::pin q(std::move(p));
            EXPECT_FALSE(p);
        }
        const std::vector<void*> expected =
            c.handsOut ? std::vector<void*>{host.m_buffer} : std::vector<void*>{};
        EXPECT_EQ(host.freed, expected);
    }
}

TEST_F(PinGuard, ASizeZeroGuardHoldsTheWindowOfItsByte) {
    // A request of size 0 counts as one byte: it holds the window that holds the byte at its
    // offset, never the window that ends there, and freeing it lets that window go idle.
    ACE_MemoryMappedFile f(wpath("zero"), 0x70000);
    zoqmap::open(f, zoqmap::open_mode::read_write_create);
    zoqmap::pin below(f, 16, 0); // maps the first window, [0, WINDOW_ALIGN)
    Window* first = window_of(f, below.data());
    ASSERT_NE(first, nullptr);
    for (const std::int64_t offset : {std::int64_t{0}, WINDOW_ALIGN - 1, WINDOW_ALIGN}) {
        SCOPED_TRACE(offset);
        zoqmap::pin p(f, 0, offset);
        EXPECT_TRUE(p) << "it holds a range";
        EXPECT_EQ(p.size(), 0u);
        Window* w = window_of(f, p.data());
        ASSERT_NE(w, nullptr) << "its byte lies in a mapped window";
        EXPECT_EQ(w->m_offset + (static_cast<const char*>(static_cast<void*>(p.data())) -
                                 static_cast<const char*>(w->m_base)),
                  offset);
        EXPECT_EQ(w == first, offset < WINDOW_ALIGN);
        const int held = w->m_refs;
        EXPECT_GE(held, 1);
        p.reset();
        EXPECT_EQ(w->m_refs, held - 1);
    }
    EXPECT_EQ(first->m_refs, 1) << "only the guard below holds the first window";
}

TEST_F(PinGuard, GuardsThatOutliveCloseFreeNothing) {
    ACE_MemoryMappedFile f(wpath("close"), 0x70000);
    zoqmap::open(f, zoqmap::open_mode::read_write_create);
    zoqmap::pin a(f, 100, 10);
    f.SetFileSize(110);
    f.Close(0);
    a.reset(); // the windows are gone: a no-op, not a raise
    EXPECT_EQ(fileLength(path("close")), 110);
}

TEST_F(PinGuard, TheSpansBytesAreTheFiles) {
    // Written through the span, then read from the file after Close.
    {
        const std::int64_t offset = 2 * WINDOW_ALIGN + 123;
        ACE_MemoryMappedFile f(wpath("rw"), 0x70000);
        zoqmap::open(f, zoqmap::open_mode::read_write_create);
        zoqmap::pin p(f, 1000, offset);
        ASSERT_EQ(p.bytes().size(), 1000u);
        for (std::size_t i = 0; i < p.size(); ++i)
            p.bytes()[i] = static_cast<std::byte>('a' + i % 26);
        p.reset();
        f.SetFileSize(offset + 1000);
        f.Close(0);
        const std::string content = readFile(path("rw"));
        ASSERT_EQ(content.size(), static_cast<std::size_t>(offset + 1000));
        for (std::size_t i = 0; i < 1000; ++i)
            ASSERT_EQ(content[offset + i], static_cast<char>('a' + i % 26)) << i;
        EXPECT_EQ(content.find_first_not_of('\0'), static_cast<std::size_t>(offset));
    }
    // Read through the span of a file opened read only.
    {
        std::string content(0x90000, '\0');
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>(i * 7 + i / 251);
        writeFile(path("ro"), content);
        ACE_MemoryMappedFile f(wpath("ro"), 0x70000);
        zoqmap::open(f, zoqmap::open_mode::read_only);
        EXPECT_EQ(f.IsReadOnly(), 1);
        const std::int64_t offset = 0x6FF00; // across the first alignment unit
        zoqmap::pin p(f, 0x200, offset);
        EXPECT_EQ(std::memcmp(p.data(), content.data() + offset, p.size()), 0);
    }
}

namespace {

struct RecordCase {
    const char* what;
    std::function<void(ACE_MemoryMappedFile&)> raise;
    bool readOnly;
    int error, site;
    int systemErrno;
    // Passed as the errno caught instead of the real one: a value left by an earlier call, or
    // one that the object's closing left behind. The record's own value wins.
    int staleErrno;
};

} // namespace

#ifndef _WIN32 // fails fstat and fdatasync of the Linux body and expects their errno values
TEST_F(PinGuard, TheRecordReaderAfterKnownRaises) {
    static int fstatCalls;
    const RecordCase cases[] = {
        {"negative size: no system call", [](ACE_MemoryMappedFile& f) { f.alloc(-1, 0, 0); }, false,
         41, 837, 0, EBADF},
        {"region refused before mapping", [](ACE_MemoryMappedFile& f) { f.Allocate(0, 0, false); },
         false, 22, 302, 0, EINVAL},
        {"writable map of an unaligned offset: the number in the text",
         [](ACE_MemoryMappedFile& f) { f.AllocateAndGrow(1, 4096); }, false, 22, 261, EINVAL,
         EPERM},
        {"read-only map of an unaligned offset: errno as caught",
         [](ACE_MemoryMappedFile& f) { f.Allocate(1, 1, true); }, true, 22, 310, EINVAL, 0},
        {"unmapping an unaligned address",
         [](ACE_MemoryMappedFile& f) {
             auto* p = static_cast<char*>(f.Allocate(0, 4096, false));
             f.Allocate(WINDOW_ALIGN, 4096, false); // p is an earlier region now
             f.Free(p + 1, 4095);
         },
         false, 23, 329, EINVAL, 0},
        {"unreadable size: the number in the text",
         [](ACE_MemoryMappedFile& f) {
             // Open examines the descriptor twice (regular file? mode bits?), then the size.
             fstatCalls = 0;
             zoq_sys.fstat = [](ACE_HANDLE fd, struct stat* st) {
                 if (++fstatCalls <= 2) return ::fstat(fd, st);
                 errno = EIO;
                 return -1;
             };
             f.Open(0, 2);
         },
         false, 26, 399, EIO, ENOENT},
        {"Open of a missing file: what the open said",
         [](ACE_MemoryMappedFile&) {
             ACE_MemoryMappedFile g(L"/nonexistent-zoqmap-dir/file", 0x70000);
             g.Open(0, 0);
         },
         false, 24, 386, ENOENT, EEXIST},
        {"data sync failing in Flush",
         [](ACE_MemoryMappedFile& f) {
             zoq_sys.fdatasync = [](ACE_HANDLE) {
                 errno = EIO;
                 return -1;
             };
             f.Flush(0);
         },
         false, 29, 452, EIO, 0},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "rec" + std::to_string(&c - cases);
        writeFile(path(name), std::string(0x10000, 'x'));
        ACE_MemoryMappedFile f(wpath(name), 0x70000);
        if (c.site != 399) f.Open(0, c.readOnly ? 0 : 2);
        clear_registry();
        zoqmap::error_record r;
        try {
            c.raise(f);
            ADD_FAILURE() << "did not raise";
            continue;
        } catch (const ZOQ_ErrorHandler&) {
            const int saved = errno;
            zoq_sys_restore();
            r = zoqmap::read_last_error(c.staleErrno != 0 ? c.staleErrno : saved);
        }
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.site, c.site);
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.file, ZOQ_ErrorHandler::ZOQ_GetErrorFileName());
        EXPECT_EQ(r.function, ZOQ_ErrorHandler::ZOQ_GetErrorFunctionName());
        EXPECT_FALSE(r.file.empty());
        EXPECT_EQ(r.system_errno, c.systemErrno) << r.function;
        EXPECT_EQ(r.system_text,
                  c.systemErrno != 0 ? std::generic_category().message(c.systemErrno) : "");
        // Read means taken: the record has nothing pending, and a second read finds nothing.
        EXPECT_EQ(ZOQ_ErrorHandler::ZOQ_GetErrorNum(), 0);
        // The getters still hold the raise read, but the reader reports nothing of it.
        ASSERT_EQ(ZOQ_ErrorHandler::ZOQ_GetErrorLine(), c.site);
        const zoqmap::error_record again = zoqmap::read_last_error();
        EXPECT_EQ(again.error, 0);
        EXPECT_EQ(again.site, 0);
        EXPECT_TRUE(again.function.empty());
        EXPECT_TRUE(again.file.empty());
        EXPECT_EQ(again.system_errno, 0);
    }
}
#endif

TEST_F(PinGuard, TheRecordReaderKeepsTextsLongerThanTheReportLines) {
    const std::string file = "/" + std::string(300, 'd') + "/source.cpp";
    const std::string func = std::string(300, 'f') + " error:28)";
    ZOQ_ErrorHandler::ZOQ_SetLastError(file, func, 261, 8);
    const zoqmap::error_record r = zoqmap::read_last_error(0);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.file, file);
    EXPECT_EQ(r.function, func);
    EXPECT_EQ(r.site, 261);
    // The host wrote this record: no system error, whatever its text says. Nothing is parsed.
    EXPECT_EQ(r.system_errno, 0);
    EXPECT_TRUE(r.system_text.empty());
}

TEST_F(PinGuard, ARecordRewrittenBetweenTheReadsIsNotMixedIn) {
    // The lines and the system error come from one ZOQ_GetLastError; texts read after it that
    // belong to another raise are not used, and what the lines hold is returned as cut. The
    // system error is the one read with the lines, however the texts were cut: a number in a
    // text (a file name holding "error:") is never taken for it.
    struct Case {
        const char* what;
        std::string fileLine, funcLine;
        int expectSite;
        std::string expectFile, expectFunc;
    };
    const std::string longPath = "/" + std::string(260, 'p') + ".cpp";
    const std::string cutFileLine = ("File: " + longPath).substr(0, 255);
    const std::string cutMessage =
        "ERROR:ACE_MemoryMappedFile:: AllocateAndGrow(map /tmp/error:5/" + std::string(220, 'y');
    const Case cases[] = {
        {"lines whole", "File: /src/a.cpp Line: 261", "Function: map x error:12)", 261,
         "/src/a.cpp", "map x error:12)"},
        {"file line cut before the site", cutFileLine, "Function: map x error:12)", 0,
         cutFileLine.substr(6), "map x error:12)"},
        {"function line cut before the number", "File: /src/a.cpp Line: 261",
         "Function: map " + std::string(241, 'y'), 261, "/src/a.cpp",
         "map " + std::string(241, 'y')},
        // The site is the number after the last " Line: ", whatever the file name holds.
        {"the file name holding \" Line: \"", "File: /src/a Line: 7/b.cpp Line: 261",
         "Function: map x", 261, "/src/a Line: 7/b.cpp", "map x"},
        {"the file name holding \" Line: \", cut before the site",
         "File: /src/a Line: 7/" + std::string(240, 'q'), "Function: map x", 0,
         "/src/a Line: 7/" + std::string(240, 'q'), "map x"},
        {"cut before the number, the file name holding error:", "File: /src/a.cpp Line: 261",
         ("Function: " + cutMessage).substr(0, 255), 261, "/src/a.cpp",
         ("Function: " + cutMessage).substr(10, 245)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The getters' values are those of a later raise by another thread.
        const zoqmap::error_record r =
            zoqmap::detail::reconcile(22, c.fileLine, c.funcLine, "/src/other.cpp",
                                      "ACE_MemoryMappedFile::alloc", 837, EAGAIN);
        EXPECT_FALSE(r.complete);
        EXPECT_EQ(r.error, 22);
        EXPECT_EQ(r.site, c.expectSite);
        EXPECT_EQ(r.file, c.expectFile);
        EXPECT_EQ(r.function, c.expectFunc);
        EXPECT_EQ(r.system_errno, EAGAIN);
#ifdef _WIN32
        // The code beside the number is the system's on Windows, its text the system's too.
        EXPECT_EQ(r.system_text, std::system_category().message(EAGAIN));
#else
        EXPECT_EQ(r.system_text, std::generic_category().message(EAGAIN));
#endif
    }
}

#ifndef _WIN32 // POSIX only: file names holding ':', which Windows names can't
// A real failed mapping of files whose names hold "error:" and a number: the reader reports the
// mapping's errno, not a number from the name.
TEST_F(PinGuard, TheSystemsReasonIsNotTakenFromAFileNameHoldingError) {
    for (const std::string name : {"error:7", "x error:99)", "error:", "a error:12 b error:3"}) {
        SCOPED_TRACE(name);
        const std::string sub = path("d" + std::to_string(name.size()));
        ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
        const std::string file = sub + "/" + name;
        ACE_MemoryMappedFile f(wcstring(file.begin(), file.end()), 0x70000);
        f.Open(0, 2);
        zoqmap::error_record r;
        try {
            f.AllocateAndGrow(1, 4096); // unaligned: EINVAL
            ADD_FAILURE() << "did not raise";
            continue;
        } catch (const ZOQ_ErrorHandler&) {
            r = zoqmap::read_last_error();
        }
        EXPECT_EQ(r.site, 261);
        EXPECT_NE(r.function.find(name), std::string::npos) << r.function;
        EXPECT_EQ(r.system_errno, EINVAL) << r.function;
    }
}
#endif

TEST_F(PinGuard, TheAdapterGivesTheLibrarysCodeAndCategory) {
    ACE_MemoryMappedFile f(wpath("adapt"), 0x70000);
    zoqmap::open(f, zoqmap::open_mode::read_write_create);
    try {
        zoqmap::translate([&] { return f.alloc(-1, 0, 0); });
        FAIL() << "did not throw";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), 41);
        EXPECT_EQ(&e.code().category(), &zoqmap::category());
        EXPECT_STREQ(e.code().category().name(), "zoqmap");
        EXPECT_EQ(e.code(), zoqmap::make_error_code(41));
        const std::string what = e.what();
        EXPECT_NE(what.find("site 837"), std::string::npos) << what;
        EXPECT_NE(what.find("ACE_MemoryMappedFile::alloc"), std::string::npos) << what;
        EXPECT_NE(what.find(zoqmap::category().message(41)), std::string::npos) << what;
        const auto* z = dynamic_cast<const zoqmap::error*>(&e);
        ASSERT_NE(z, nullptr);
        EXPECT_EQ(z->record().site, 837);
        EXPECT_EQ(z->record().system_errno, 0);
        // A copy shares the record and can't throw.
        static_assert(std::is_nothrow_copy_constructible_v<zoqmap::error>);
        const zoqmap::error copy = *z;
        EXPECT_EQ(&copy.record(), &z->record());
    }
    EXPECT_EQ(ZOQ_ErrorHandler::ZOQ_GetErrorNum(), 0) << "the adapter took the error";

    // What the call returns passes through; a call that raises nothing throws nothing.
    void* p = zoqmap::translate([&] { return f.alloc(16, 0, 0); });
    EXPECT_NE(p, nullptr);
    zoqmap::translate([&] { f.free(p); });
}

TEST_F(PinGuard, AMappingWithNoFileOpenCarriesNoSystemError) {
    // Mapping on a closed object fails without a system call: the number in the text is
    // whatever errno held, and the record keeps none.
    ACE_MemoryMappedFile f(wpath("stale"), 0x70000);
    f.Open(0, 2);
    f.Close(0);
    errno = EACCES;
    try {
        zoqmap::translate([&] { f.AllocateAndGrow(0, 4096); });
        FAIL() << "did not throw";
    } catch (const zoqmap::error& e) {
        EXPECT_EQ(e.record().site, 261);
        EXPECT_EQ(e.code().value(), 22);
        EXPECT_EQ(e.record().system_errno, 0) << e.record().function;
        EXPECT_TRUE(e.record().system_text.empty());
    }
}

TEST_F(PinGuard, TheAdapterForACaughtTokenNamesTheSystemsReason) {
    ACE_MemoryMappedFile f(wpath("own"), 0x70000);
    f.Open(0, 2);
    try {
        f.AllocateAndGrow(1, 4096);
        FAIL() << "did not raise";
    } catch (const ZOQ_ErrorHandler& token) {
        const int saved = errno;
        const std::system_error e = zoqmap::to_system_error(token, saved);
        EXPECT_EQ(e.code(), zoqmap::make_error_code(22));
        const std::string what = e.what();
#ifdef _WIN32
        // Views start at multiples of the allocation granularity: the system refuses offset 1
        // as misaligned, and its reason is the system's message for that code.
        EXPECT_EQ(saved, ERROR_MAPPED_ALIGNMENT);
        EXPECT_NE(what.find(std::system_category().message(ERROR_MAPPED_ALIGNMENT)),
                  std::string::npos)
            << what;
#else
        EXPECT_NE(what.find(std::generic_category().message(EINVAL)), std::string::npos) << what;
#endif
    }
}

#ifndef _WIN32 // POSIX only: mounts a tmpfs
// A real full disk: guards writing records until a 4 MiB tmpfs is full.
TEST_F(PinGuard, AFullDiskIsNoSpaceOnDeviceWithTheSystemsReason) {
    const std::string mnt = path("tmpfs");
    const TinyTmpfs disk(mnt, "4m");
    TINY_TMPFS_OR_SKIP(disk);
    const std::string failed = disk.run([&] {
        const std::string file = mnt + "/catalogue";
        ACE_MemoryMappedFile f(wcstring(file.begin(), file.end()), 0x70000);
        std::int64_t written = 0;
        try {
            zoqmap::translate([&] {
                zoqmap::open(f, zoqmap::open_mode::read_write_create);
                for (;; written += 4096) {
                    zoqmap::pin record(f, 4096, written);
                    std::memset(record.data(), 0x5A, record.size());
                }
            });
            FAIL() << "never filled up";
        } catch (const zoqmap::error& e) {
            EXPECT_EQ(e.code(), std::errc::no_space_on_device);
            EXPECT_EQ(e.code().value(), 8);
            EXPECT_EQ(e.record().site, 261);
            EXPECT_EQ(e.record().system_errno, ENOSPC);
            EXPECT_NE(std::string(e.what()).find(std::strerror(ENOSPC)), std::string::npos)
                << e.what();
        }
        EXPECT_GT(written, 0);
        EXPECT_TRUE(maps_of(file).empty()) << "the failed mapping closed the object";
    });
    EXPECT_EQ(failed, "");
}
#endif

TEST(PinSites, SitesThatReportASystemsFailureFollowASystemCall) {
    // A site that reports a full disk or a failed write-back follows a failed system call; one
    // added without the mark would report no errno.
    for (const zoq::Site& entry : zoq::kAllSites) {
        if (!entry.reportsDiskFull && entry.error != zoq::err::kWriteBack) continue;
        EXPECT_TRUE(entry.afterSystemCall) << entry.site;
    }
}

TEST(PinCategory, EveryErrorNumberHasItsOwnMessage) {
    std::set<int> numbers;
    for (const zoq::Site& entry : zoq::kAllSites) {
        numbers.insert(entry.error);
        if (entry.reportsDiskFull) numbers.insert(zoq::err::kDiskFull);
    }
    const std::error_category& cat = zoqmap::category();
    std::set<std::string> seen;
    for (int n : numbers) {
        const std::string m = cat.message(n);
        EXPECT_EQ(m.find("unknown"), std::string::npos) << n << ": " << m;
        EXPECT_TRUE(seen.insert(m).second) << n << " repeats " << m;
    }
    EXPECT_EQ(numbers.size(), 16u) << "6, 8, 22, 23, 24, 25, 26, 29, 41, 42, 43, 44 to 48";
    EXPECT_NE(cat.message(99).find("99"), std::string::npos);
    // A full disk is recognisable without knowing the library's numbers; nothing else is.
    EXPECT_EQ(zoqmap::make_error_code(8), std::errc::no_space_on_device);
    for (int n : numbers) {
        if (n != 8) {
            EXPECT_NE(zoqmap::make_error_code(n), std::errc::no_space_on_device) << n;
        }
    }
}
