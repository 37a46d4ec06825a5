// ReadAt and WriteAt: copies that map nothing and leave the window cache as it was, coherent
// with what the windows hold, refusing what no copy can serve and reporting failed reads and
// writes (a full disk as error 8) with the object still open.
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fault_plan.h"
#include "platform/posix/syscalls.h"
#include "test_support.h"

namespace {

constexpr std::int64_t kW = 0x70000;

class CopyIo : public TempDir {
protected:
    void TearDown() override {
        zoq_sys_restore();
        TempDir::TearDown();
    }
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

// A range a mapped window holds is copied from it with no system call; any other is read with
// one pread, up to the end of the file. Nothing is mapped, claimed or recycled either way.
TEST_F(CopyIo, ReadsCopyFromAHoldingWindowElseReadTheFile) {
    ACE_MemoryMappedFile f(wpath("copy"), kW);
    open(f, 8);
    // One window at the second unit, held; one idle at the fourth.
    void* held = f.alloc(16, kW, 0);
    f.free(f.alloc(16, 3 * kW, 0));
    struct Case {
        const char* what;
        std::int64_t offset, size;
        std::int64_t got; // the bytes ReadAt returns
        int preads;       // 0: copied from a window
    };
    const Case cases[] = {
        {"inside the held window", kW + 0x100, 0x1000, 0x1000, 0},
        {"inside the idle window, to its last byte", 4 * kW - 0x1000, 0x1000, 0x1000, 0},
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
// file returns, and bytes written to the file, by a copy into a window or by a write, are what
// the windows show.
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
        int pwrites; // 0: copied into the window
    };
    for (const Case c : {Case{"into the held window", kW + 0x2000, 0},
                         Case{"across the window's end", 2 * kW - 0x10, 1},
                         Case{"where no window is", 5 * kW, 1}}) {
        SCOPED_TRACE(c.what);
        const std::string data(0x100, c.what[0]);
        FaultPlan plan;
        ASSERT_EQ(f.WriteAt(c.offset, data.data(), 0x100), 0x100);
        EXPECT_EQ(plan.calls(FaultPlan::pwrite), c.pwrites) << plan.trace();
        EXPECT_EQ(plan.calls(), c.pwrites) << plan.trace();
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
// signal: WriteAt writes to the file even where a window holds the range.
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

// A write past RLIMIT_FSIZE would end the host with SIGXFSZ: refused, in a child with the limit
// lowered; a write up to the limit is served.
TEST_F(CopyIo, TheFileSizeLimitIsARefusalNotASignal) {
    const std::string file = path("copy");
    const std::string failed = in_child([&]() -> std::string {
        struct rlimit lim = {0x100000, 0x100000};
        CHILD_CHECK(::setrlimit(RLIMIT_FSIZE, &lim) == 0, std::strerror(errno));
        ACE_MemoryMappedFile f(wcstring(file.begin(), file.end()), kW);
        f.Open(0, 2);
        const std::string data(0x100, 'l');
        const auto r = raised([&] { f.WriteAt(0x100000 - 0x80, data.data(), 0x100); });
        CHILD_CHECK(r && r->site == 878 && r->error == 22, "no refusal past the limit");
        CHILD_CHECK(fileLength(file) == 0, "the refused write wrote");
        CHILD_CHECK(f.WriteAt(0x100000 - 0x100, data.data(), 0x100) == 0x100, "up to the limit");
        CHILD_CHECK(fileLength(file) == 0x100000, std::to_string(fileLength(file)));
        f.Close(0);
        return "";
    });
    EXPECT_EQ(failed, "") << "signal 25 would be SIGXFSZ";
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
