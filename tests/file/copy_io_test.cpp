// ReadAt and WriteAt: copies that map nothing and leave the window cache as it was, coherent
// with what the windows hold, refusing what no copy can serve and reporting failed reads and
// writes (a full disk as error 8) with the object still open.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fault_plan.h"
#include "platform/linux/syscalls.h"
#include "fault_fixture.h"
#include "test_support.h"

namespace {

constexpr std::int64_t kW = 0x70000;

class CopyIo : public FaultFixture {
protected:
    // A file of `windows` units, byte i holding pattern(i), opened read-write with windows of
    // one unit and a limit of 3.
    void open(ACE_MemoryMappedFile& f, std::int64_t windows, int mode = 2) {
        std::string content(static_cast<std::size_t>(windows * kW), '\0');
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = pattern(static_cast<std::int64_t>(i));
        writeFile(path("copy"), content);
        f.Open(0, mode);
        f.SetLCMWindowPageSize(4096, 3, 1);
    }
    static char pattern(std::int64_t i) { return static_cast<char>(i % 251 + 1); }
    static std::string expected(std::int64_t from, std::int64_t n) {
        std::string s(static_cast<std::size_t>(n), '\0');
        for (std::int64_t i = 0; i < n; ++i)
            s[static_cast<std::size_t>(i)] = pattern(from + i);
        return s;
    }
    static ZOQ_Statistics stats(ACE_MemoryMappedFile& f) {
        ZOQ_Statistics s{};
        f.GetStatistics(&s);
        return s;
    }
    static std::int64_t allocatedBytes(const std::string& p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_blocks) * 512 : -1;
    }
};

} // namespace

// Every range is read with one pread, up to the end of the file, also one that a mapped window
// holds (a copy from the window could fault after another program's cut). Nothing is mapped,
// claimed or recycled.
TEST_F(CopyIo, ReadsGoToTheFileWhereverTheWindowsAre) {
    ACE_MemoryMappedFile f(wpath("copy"), kW);
    open(f, 8);
    // One window at the second unit, held; one idle at the fourth.
    void* held = f.alloc(16, kW, 0);
    f.free(f.alloc(16, 3 * kW, 0));
    struct Case {
        const char* what;
        std::int64_t offset, size;
        std::int64_t got; // the bytes ReadAt returns
        int preads;
    };
    const Case cases[] = {
        {"inside the held window", kW + 0x100, 0x1000, 0x1000, 1},
        {"inside the idle window, to its last byte", 4 * kW - 0x1000, 0x1000, 0x1000, 1},
        {"across two windows' boundary", 2 * kW - 0x800, 0x1000, 0x1000, 1},
        {"where no window is", 6 * kW, 0x2000, 0x2000, 1},
        {"running past the end of the file", 8 * kW - 0x100, 0x1000, 0x100, 1},
        {"at the end of the file", 8 * kW, 0x10, 0, 1},
        {"nothing", 5, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ZOQ_Statistics before = stats(f);
        std::vector<char> buf(static_cast<std::size_t>(c.size) + 1, '#');
        FaultPlan plan;
        EXPECT_EQ(f.ReadAt(c.offset, buf.data(), c.size), c.got);
        EXPECT_EQ(plan.calls(FaultPlan::pread), c.preads) << plan.trace();
        EXPECT_EQ(plan.calls(), c.preads) << "nothing but the read: " << plan.trace();
        EXPECT_EQ(std::string(buf.data(), static_cast<std::size_t>(c.got)),
                  expected(c.offset, c.got));
        EXPECT_EQ(buf[static_cast<std::size_t>(c.got)], '#') << "a byte past what was read";
        const ZOQ_Statistics after = stats(f);
        EXPECT_EQ(after.maps, before.maps);
        EXPECT_EQ(after.recycles, before.recycles);
        EXPECT_EQ(after.windows_in_use, 1);
        EXPECT_EQ(after.windows_idle, 1);
    }
    f.free(held);
    f.SetFileSize(8 * kW);
    f.Close(0);
}

// Both ways through the one page cache: bytes written through a window are what a read of the
// file returns, and bytes written to the file are what the windows show, the window that holds
// the range included. A write is one pwrite after one look at the file-size limit.
TEST_F(CopyIo, CopiesAndWindowsSeeTheSameBytes) {
    ACE_MemoryMappedFile f(wpath("copy"), kW);
    open(f, 8);
    auto* w = static_cast<char*>(f.alloc(0x1000, kW, 0)); // held: [kW, 2kW)
    std::memset(w, 'w', 0x1000);
    std::string back(0x1000, '\0');
    // Through the file (the range runs past the window) and through the window.
    ASSERT_EQ(f.ReadAt(kW, back.data(), 0x1000), 0x1000);
    EXPECT_EQ(back, std::string(0x1000, 'w'));
    std::string across(0x2000, '\0');
    ASSERT_EQ(f.ReadAt(2 * kW - 0x1000, across.data(), 0x2000), 0x2000);
    EXPECT_EQ(across, expected(2 * kW - 0x1000, 0x2000));

    struct Case {
        const char* what;
        std::int64_t offset;
    };
    for (const Case c :
         {Case{"into the held window", kW + 0x2000}, Case{"across the window's end", 2 * kW - 0x10},
          Case{"where no window is", 5 * kW}}) {
        SCOPED_TRACE(c.what);
        const std::string data(0x100, c.what[0]);
        FaultPlan plan;
        ASSERT_EQ(f.WriteAt(c.offset, data.data(), 0x100), 0x100);
        EXPECT_EQ(plan.calls(FaultPlan::pwrite), 1) << plan.trace();
        EXPECT_EQ(plan.calls(FaultPlan::getrlimit), 1) << plan.trace();
        EXPECT_EQ(plan.calls(), 2) << plan.trace();
        plan.disarm();
        // The window, or a new one over the range, shows the bytes.
        auto* p = static_cast<char*>(f.alloc(0x100, c.offset, 0));
        EXPECT_EQ(std::string(p, 0x100), data);
        f.free(p);
    }
    f.free(w);
    f.SetFileSize(8 * kW);
    f.Close(0);
    EXPECT_EQ(readFile(path("copy")).substr(5 * kW, 0x100), std::string(0x100, 'w'));
}

// A copy-on-write file needs space for every rewrite, and only a write can refuse it without a
// signal: WriteAt writes to the file there too where a window holds the range.
TEST_F(CopyIo, OnACopyOnWriteFileWritesNeverGoThroughAWindow) {
    ACE_MemoryMappedFile f(wpath("copy"), kW);
    open(f, 2);
    TA::copyOnWrite(f) = true;
    auto* w = static_cast<char*>(f.alloc(0x100, 0, 0));
    FaultPlan plan;
    ASSERT_EQ(f.WriteAt(0x10, "cow", 3), 3);
    EXPECT_EQ(plan.calls(FaultPlan::pwrite), 1) << plan.trace();
    EXPECT_EQ(std::string(w + 0x10, 3), "cow");
    f.free(w);
    f.Close(0);
}

// Past the end a write lengthens the file, and the gap below it stays a hole that a window over
// it reserves before it is mapped; the size as known follows.
TEST_F(CopyIo, AWritePastTheEndLengthensTheFileAndLeavesTheGapToTheWindows) {
    ACE_MemoryMappedFile f(wpath("copy"), kW);
    open(f, 1);
    const std::string data(0x1000, 'e');
    ASSERT_EQ(f.WriteAt(4 * kW, data.data(), 0x1000), 0x1000);
    EXPECT_EQ(fileLength(path("copy")), 4 * kW + 0x1000);
    EXPECT_EQ(stats(f).file_size, 4 * kW + 0x1000);
    EXPECT_EQ(stats(f).grown_bytes, 0) << "no mapping lengthened it";
    ASSERT_LT(allocatedBytes(path("copy")), 3 * kW) << "the file system keeps no holes";
    FaultPlan plan;
    auto* p = static_cast<char*>(f.alloc(0x100, 2 * kW, 0));
    EXPECT_EQ(plan.calls(FaultPlan::fallocate_mode), 1) << "the gap is reserved: " << plan.trace();
    plan.disarm();
    EXPECT_EQ(p[0], '\0');
    f.free(p);
    std::string back(0x1000, '\0');
    EXPECT_EQ(f.ReadAt(4 * kW, back.data(), 0x2000 - 0x1000), 0x1000);
    EXPECT_EQ(back, data);
    f.Close(0);
    EXPECT_EQ(fileLength(path("copy")), 4 * kW + 0x1000) << "nothing declared: the length stays";
}

// What no copy can serve is refused before anything is read or written, and the object stays
// open and usable.
TEST_F(CopyIo, RefusalsChangeNothing) {
    constexpr std::int64_t kMax = INT64_MAX;
    char buf[16] = {};
    struct Case {
        const char* what;
        bool write;
        std::int64_t offset, size;
        bool nullBuffer;
        int site, error;
    };
    const Case cases[] = {
        {"read: negative offset", false, -1, 4, false, 870, 41},
        {"read: negative size", false, 0, -4, false, 870, 41},
        {"read: no buffer", false, 0, 4, true, 870, 41},
        {"read: end past the largest offset", false, kMax - 2, 4, false, 870, 41},
        {"write: negative offset", true, -1, 4, false, 875, 41},
        {"write: negative size", true, 0, -4, false, 875, 41},
        {"write: no buffer", true, 0, 4, true, 875, 41},
        {"write: end past the largest offset", true, kMax - 2, 4, false, 875, 41},
    };
    ACE_MemoryMappedFile f(wpath("copy"), kW);
    open(f, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FaultPlan plan;
        void* b = c.nullBuffer ? nullptr : buf;
        if (c.write) {
            EXPECT_RAISES(f.WriteAt(c.offset, b, c.size), c.site, c.error);
        } else {
            EXPECT_RAISES(f.ReadAt(c.offset, b, c.size), c.site, c.error);
        }
        EXPECT_EQ(plan.calls(), 0) << plan.trace();
    }
    EXPECT_EQ(f.ReadAt(0, buf, 4), 4) << "still open";
    EXPECT_EQ(std::string(buf, 4), expected(0, 4));
    f.Close(0);
    EXPECT_EQ(readFile(path("copy")), expected(0, kW)) << "nothing written";

    // No file: before Open and after Close; a read-only file takes no write.
    ACE_MemoryMappedFile none(wpath("none"), kW);
    EXPECT_RAISES(none.ReadAt(0, buf, 4), 871, 6);
    EXPECT_RAISES(none.WriteAt(0, buf, 4), 876, 6);
    EXPECT_RAISES(f.ReadAt(0, buf, 4), 871, 6);
    EXPECT_RAISES(f.WriteAt(0, buf, 4), 876, 6);
    ACE_MemoryMappedFile ro(wpath("copy"), kW);
    ro.Open(0, 0);
    EXPECT_RAISES(ro.WriteAt(0, buf, 4), 877, 22);
    EXPECT_EQ(ro.ReadAt(kW - 2, buf, 4), 2);
    ro.Close(0);
    EXPECT_EQ(readFile(path("copy")), expected(0, kW));
}

// The kernel ends a process with SIGXFSZ for any write whose range reaches past RLIMIT_FSIZE,
// at any offset: one that starts at or past the limit at once, one that starts below it after
// writing up to it. Inside an existing file as past its end, a write that would pass the limit
// is refused with nothing written, and one that ends at the limit is served. Each case in a
// child with the limit lowered to 1 MiB.
TEST_F(CopyIo, AWritePastTheFileSizeLimitIsRefusedWhereverItLies) {
    constexpr std::int64_t kLimit = 0x100000;
    constexpr std::int64_t kLong = 4 * kLimit;
    struct Case {
        const char* what;
        std::int64_t length; // of the file before the write
        std::int64_t offset, size;
        bool served;
    };
    const Case cases[] = {
        {"inside the file, past the limit", kLong, 2 * kLimit, 16, false},
        {"inside the file, across the limit", kLong, kLimit - 8, 16, false},
        {"inside the file, one byte past the limit", kLong, kLimit - 15, 16, false},
        {"inside the file, ending at the limit", kLong, kLimit - 16, 16, true},
        {"lengthening, across the limit", 0, kLimit - 0x80, 0x100, false},
        {"lengthening, ending at the limit", 0, kLimit - 0x100, 0x100, true},
    };
    const std::string file = path("copy");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string content(static_cast<std::size_t>(c.length), 'o');
        writeFile(file, content);
        const std::string data(static_cast<std::size_t>(c.size), 'l');
        const std::string failed = in_child([&]() -> std::string {
            const struct rlimit lim = {kLimit, kLimit};
            CHILD_CHECK(::setrlimit(RLIMIT_FSIZE, &lim) == 0, std::strerror(errno));
            ACE_MemoryMappedFile f(wcstring(file.begin(), file.end()), kW);
            f.Open(0, 2);
            const auto r = raised([&] { f.WriteAt(c.offset, data.data(), c.size); });
            if (c.served) {
                CHILD_CHECK(!r, "refused at " + std::to_string(r->site));
            } else {
                CHILD_CHECK(r, "served");
                CHILD_CHECK(r->site == 878 && r->error == 22,
                            std::to_string(r->site) + "/" + std::to_string(r->error));
                CHILD_CHECK(TA::handle(f) != ACE_INVALID_HANDLE, "the object was closed");
            }
            f.Close(0);
            return "";
        });
        EXPECT_EQ(failed, "") << "signal 25 would be SIGXFSZ";
        if (c.served) {
            if (content.size() < static_cast<std::size_t>(c.offset + c.size))
                content.resize(static_cast<std::size_t>(c.offset + c.size));
            content.replace(static_cast<std::size_t>(c.offset), data.size(), data);
        }
        EXPECT_TRUE(readFile(file) == content) << "the file is not what the write leaves";
    }
}

// Failed reads and writes raise with the system's reason beside the number, a full disk as 8,
// and the object stays open; what a write put down before failing stays, and the size as known
// follows it.
TEST_F(CopyIo, FailuresRaiseWithTheSystemsReasonAndLeaveTheObjectOpen) {
    struct Case {
        const char* what;
        bool write;
        FaultPlan::Entry entry;
        int nth;    // the failing call of entry
        int errno_; // 0: the call makes no progress (a write of 0 bytes)
        int site, error, systemError;
    };
    const Case cases[] = {
        {"read: EIO", false, FaultPlan::pread, 1, EIO, 872, 22, EIO},
        {"write: ENOSPC", true, FaultPlan::pwrite, 1, ENOSPC, 879, 8, ENOSPC},
        {"write: EIO", true, FaultPlan::pwrite, 1, EIO, 879, 22, EIO},
        {"write: no progress", true, FaultPlan::pwrite, 1, 0, 879, 8, ENOSPC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ACE_MemoryMappedFile f(wpath("copy"), kW);
        open(f, 1);
        std::vector<char> buf(0x100, 'f');
        {
            FaultPlan plan;
            if (c.errno_ == 0) {
                zoq_sys.pwrite = [](ACE_HANDLE, const void*, std::size_t, off_t) -> ssize_t {
                    return 0;
                };
            } else {
                plan.failAt(c.nth, c.errno_, FaultPlan::kPersistent, c.entry);
            }
            std::optional<Raised> r;
            if (c.write) {
                r = raised([&] { f.WriteAt(2 * kW, buf.data(), 0x100); });
            } else {
                r = raised([&] { f.ReadAt(0x10, buf.data(), 0x100); });
            }
            ASSERT_TRUE(r);
            EXPECT_EQ(r->site, c.site);
            EXPECT_EQ(r->error, c.error);
            EXPECT_EQ(ZOQ_ErrorHandler::ZOQ_GetErrorSystemError(), c.systemError);
        }
        zoq_sys_restore();
        EXPECT_NE(TA::handle(f), ACE_INVALID_HANDLE) << "the object stays open";
        EXPECT_EQ(stats(f).file_size, kW) << "nothing was written";
        EXPECT_EQ(f.ReadAt(0x10, buf.data(), 0x100), 0x100);
        EXPECT_EQ(std::string(buf.data(), 0x100), expected(0x10, 0x100));
        f.Close(0);
        EXPECT_EQ(fileLength(path("copy")), kW);
    }
}

// A real full disk: a write past the end that finds no space is error 8, and no window over
// the gap it would have left is ever served without blocks.
TEST_F(CopyIo, AFullDiskIsErrorEightForAWrite) {
    const std::string mnt = path("tmpfs");
    const TinyTmpfs disk(mnt, "4m");
    TINY_TMPFS_OR_SKIP(disk);
    const std::string failed = disk.run([&] {
        const std::string file = mnt + "/catalogue";
        ACE_MemoryMappedFile f(wcstring(file.begin(), file.end()), kW);
        f.Open(0, 2);
        const std::vector<char> data(kW, 'd');
        std::int64_t at = 0;
        std::optional<Raised> r;
        for (int i = 0; i < 64 && !r; ++i) {
            r = raised([&] { f.WriteAt(at, data.data(), kW); });
            if (!r) at += kW;
        }
        ASSERT_TRUE(r) << "4 MiB never filled up";
        EXPECT_EQ(r->site, 879);
        EXPECT_EQ(r->error, 8) << r->func;
        EXPECT_EQ(ZOQ_ErrorHandler::ZOQ_GetErrorSystemError(), ENOSPC);
        EXPECT_GT(at, 0);
        EXPECT_NE(TA::handle(f), ACE_INVALID_HANDLE);
        std::vector<char> back(kW);
        EXPECT_EQ(f.ReadAt(0, back.data(), kW), kW);
        EXPECT_EQ(back, data);
        // Past the end, over a gap: the window must be refused, never mapped without blocks.
        char* p = nullptr;
        const auto g = raised([&] { p = static_cast<char*>(f.alloc(0x1000, at + 2 * kW, 0)); });
        if (!g) std::memset(p, 'x', 0x1000);
        ASSERT_TRUE(g) << "a window past the full disk was served";
        EXPECT_EQ(g->error, 8);
    });
    EXPECT_EQ(failed, "");
}

// Another program may cut the file under a mapped window at any time, and no check before a
// copy from the window can rule that out without a race: the copies go through the file, which
// answers a cut with a short read and a write that lengthens it again, never with SIGBUS.
// A window idle or in use, cut to nothing or to a few bytes by a peer's own descriptor; each
// case in a child, so that a SIGBUS ends only the case.
TEST_F(CopyIo, APeersCutUnderAWindowNeverFaultsACopy) {
    struct Case {
        const char* what;
        bool held;       // the window is in use, not idle
        std::int64_t to; // the peer's cut
        bool write;
        std::int64_t got; // what the read returns
    };
    const Case cases[] = {
        {"read from an idle window cut to nothing", false, 0, false, 0},
        {"read from a held window cut to nothing", true, 0, false, 0},
        {"read from an idle window cut to 8 bytes", false, 8, false, 8},
        {"write into an idle window cut to nothing", false, 0, true, 16},
        {"write into a held window cut to nothing", true, 0, true, 16},
    };
    const std::string file = path("copy");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string failed = in_child([&]() -> std::string {
            ACE_MemoryMappedFile f(wpath("copy"), kW);
            open(f, 2);
            void* w = f.alloc(16, 0, 0);
            if (!c.held) f.free(w);
            const int peer = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
            CHILD_CHECK(peer >= 0 && ::ftruncate(peer, c.to) == 0, std::strerror(errno));
            ::close(peer);
            char buf[16];
            if (c.write) {
                std::memset(buf, 'c', sizeof buf);
                CHILD_CHECK(f.WriteAt(0, buf, 16) == 16, "the write was short");
                CHILD_CHECK(fileLength(file) == 16, std::to_string(fileLength(file)));
                CHILD_CHECK(readFile(file) == std::string(16, 'c'), "not the bytes written");
            } else {
                const std::int64_t got = f.ReadAt(0, buf, 16);
                CHILD_CHECK(got == c.got, std::to_string(got));
                CHILD_CHECK(std::string(buf, static_cast<std::size_t>(got)) == expected(0, got),
                            "not the file's bytes");
            }
            return "";
        });
        EXPECT_EQ(failed, "") << "signal 7 is SIGBUS";
    }
}

// The edges of a copy's range: an end at the largest offset is no bad request (the file
// answers: nothing to read there, and a write the file system refuses), a read at or past the
// end returns what the file has, a write past it lengthens the file and the size as known.
TEST_F(CopyIo, CopiesAtTheEdgesOfTheirRange) {
    constexpr std::int64_t kMax = INT64_MAX;
    ACE_MemoryMappedFile f(wpath("copy"), kW);
    open(f, 1);
    char buf[16] = {};
    struct Read {
        const char* what;
        std::int64_t offset, size, got;
    };
    for (const Read& c :
         {Read{"ending at the largest offset", kMax - 4, 4, 0},
          Read{"far past the end", 64 * kW, 16, 0}, Read{"from the last byte", kW - 1, 16, 1}}) {
        SCOPED_TRACE(c.what);
        std::optional<Raised> r;
        std::int64_t got = -1;
        r = raised([&] { got = f.ReadAt(c.offset, buf, c.size); });
        EXPECT_FALSE(r) << "raised " << r->site;
        EXPECT_EQ(got, c.got);
    }
    // The file system's own largest size comes first: a failed write, not a bad request.
    const auto r = raised([&] { f.WriteAt(kMax - 4, buf, 4); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->site, 879);
    EXPECT_EQ(ZOQ_ErrorHandler::ZOQ_GetErrorSystemError(), EFBIG);
    EXPECT_NE(TA::handle(f), ACE_INVALID_HANDLE);

    ASSERT_EQ(f.WriteAt(3 * kW, "end", 3), 3);
    std::int64_t size = 0;
    std::int64_t time = 0;
    f.GetFileInfo(&size, &time);
    EXPECT_EQ(size, 3 * kW + 3);
    EXPECT_EQ(stats(f).file_size, 3 * kW + 3);
    EXPECT_EQ(f.ReadAt(3 * kW, buf, 16), 3);
    EXPECT_EQ(std::string(buf, 3), "end");
    f.Close(0);
    EXPECT_EQ(fileLength(path("copy")), 3 * kW + 3);
}

// A request that alloc refuses leaves nothing behind that a copy would use: copies over the
// refused range read and write the file itself.
TEST_F(CopyIo, CopiesOverARefusedWindowGoToTheFile) {
    struct Case {
        const char* what;
        int mode;
        std::int64_t size, offset;
        int site, error;
    };
    const Case cases[] = {
        {"a window that would reach 2^31 bytes", 2, 0x7FFFFFF0, kW, 839, 41},
        {"read-only, at the end of the file", 0, 16, 2 * kW, 840, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ACE_MemoryMappedFile f(wpath("copy"), kW);
        open(f, 2, c.mode);
        EXPECT_RAISES(f.alloc(c.size, c.offset, 0), c.site, c.error);
        char buf[16];
        const std::int64_t inFile =
            std::max<std::int64_t>(0, std::min<std::int64_t>(16, 2 * kW - c.offset));
        EXPECT_EQ(f.ReadAt(c.offset, buf, 16), inFile);
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(inFile)), expected(c.offset, inFile));
        if (c.mode != 0) {
            ASSERT_EQ(f.WriteAt(c.offset, "refused", 7), 7);
            EXPECT_EQ(readFile(path("copy")).substr(static_cast<std::size_t>(c.offset), 7),
                      "refused");
        }
        EXPECT_EQ(stats(f).maps, 0) << "nothing was mapped";
        f.Close(0);
    }
}
