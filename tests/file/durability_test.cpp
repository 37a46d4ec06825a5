// Flush makes what was written through the windows durable; GetStatistics tells a host what
// the window cache holds and has done.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cctype>
#include <cstring>
#include <functional>
#include <sstream>

#include "fault_fixture.h"
#include "fault_plan.h"
#include "test_support.h"
#ifndef _WIN32
#include "platform/linux/syscalls.h"
#endif

namespace {

class Durability : public FaultFixture {
protected:
    void TearDown() override {
        calls().clear();
        FaultFixture::TearDown();
    }
    static std::vector<std::string>& calls() {
        static std::vector<std::string> log;
        return log;
    }
#ifndef _WIN32
    // Records the write-back calls in order, passing them on to the system.
    static void recordWriteBack() {
        zoq_sys.msync = [](void* p, std::size_t n, int flags) {
            calls().push_back(flags == MS_SYNC ? "msync" : "msync-async");
            return ::msync(p, n, flags);
        };
        zoq_sys.fdatasync = [](ACE_HANDLE fd) {
            calls().push_back("fdatasync");
            return ::fdatasync(fd);
        };
        zoq_sys.sync_file_range = [](ACE_HANDLE fd, off_t o, off_t n, unsigned flags) {
            calls().push_back("sync_file_range");
            return ::sync_file_range(fd, o, n, flags);
        };
        zoq_sys.open_dir = [](const char* path) {
            calls().push_back("directory");
            return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        };
    }
#endif
};

#ifndef _WIN32 // POSIX only: reads /proc
// Dirty pages of the mappings of file, by /proc/self/smaps (shared or private: a page mapped
// by this process alone counts as private even in a shared mapping).
long dirty_kib(const std::string& file) {
    std::ifstream in("/proc/self/smaps");
    long total = 0;
    bool ours = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
            line.find('-') < 16) {
            ours = line.size() >= file.size() &&
                   line.compare(line.size() - file.size(), file.size(), file) == 0;
        } else if (ours &&
                   (line.rfind("Shared_Dirty:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)) {
            std::istringstream fields(line.substr(line.find(':') + 1));
            long kib = 0;
            fields >> kib;
            total += kib;
        }
    }
    return total;
}
#endif

} // namespace

#ifndef _WIN32 // POSIX only: dirty pages by /proc/self/smaps, statfs
TEST_F(Durability, FlushLeavesNoDirtyPageThroughTheFileSyncAlone) {
    const std::string file = path("flush");
    ACE_MemoryMappedFile f(wcstring(file.begin(), file.end()), 0x70000);
    f.Open(0, 2);
    for (int i = 0; i < 3; ++i) {
        auto* p = static_cast<char*>(f.alloc(0x10000, i * 0x700000LL, 0));
        std::memset(p, 'a' + i, 0x10000);
        f.free(p);
    }
    struct statfs fs;
    ASSERT_EQ(::statfs(dir.c_str(), &fs), 0);
    if (fs.f_type == 0x01021994) GTEST_SKIP() << "tmpfs pages stay dirty: nothing to write back";
    ASSERT_GT(dirty_kib(file), 0) << "nothing to write back: the check below would prove nothing";
    recordWriteBack();
    EXPECT_EQ(f.Flush(0), 0);
    EXPECT_EQ(dirty_kib(file), 0);
    // On Linux the file's sync writes back the windows' pages with the rest: no msync of each.
    const std::vector<std::string> expected = {"fdatasync", "directory"};
    EXPECT_EQ(calls(), expected);
    // The directory entry of the new file is synced once.
    calls().clear();
    EXPECT_EQ(f.Flush(0), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"fdatasync"}));
}
#endif

#ifndef _WIN32 // records msync flags and sync_file_range, which only Linux has
TEST_F(Durability, AsyncFlushStartsTheWriteBackAndWaitsForNone) {
    writeFile(path("async"), std::string(0x1000, 'x'));
    ACE_MemoryMappedFile f(wpath("async"), 0x70000);
    f.Open(0, 2);
    std::memset(f.alloc(16, 0, 0), 'y', 16);
    recordWriteBack();
    EXPECT_EQ(f.Flush(1), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"msync-async", "sync_file_range"}));
}
#endif

#ifndef _WIN32 // records the Linux write-back calls (msync, fdatasync, the directory's fsync)
TEST_F(Durability, FlushWithoutAFileDoesNothing) {
    recordWriteBack();
    ACE_MemoryMappedFile never(wpath("never"), 0x70000);
    EXPECT_EQ(never.Flush(0), 0);
    ACE_MemoryMappedFile closed(wpath("closed"), 0x70000);
    closed.Open(0, 2);
    closed.Close(0);
    calls().clear();
    EXPECT_EQ(closed.Flush(0), 0);
    EXPECT_TRUE(calls().empty());
}
#endif

TEST_F(Durability, AFailedWriteBackRaisesAndLeavesTheObjectUsable) {
    // Each write-back step failed through the plan over the table that has it: the views' and
    // the file's through the table of primitives, the directory's through the Linux body's own.
    const auto failing = [this](auto& plan, auto entry, const char* what, int site, int async) {
        const std::string name = std::string("eio-") + what;
        ACE_MemoryMappedFile f(wpath(name), 0x70000);
        f.Open(0, 2);
        auto* p = static_cast<char*>(f.alloc(16, 0, 0));
        std::memcpy(p, "durable", 7);
        plan.failAt(1, EIO, plan.kPersistent, entry);
        errno = 0;
        EXPECT_RAISES(f.Flush(async), site, 29);
        EXPECT_EQ(errno, EIO) << what << ": the system's reason is kept";
        plan.disarm();
        // Usable afterwards: the window still serves, and a later Flush succeeds.
        EXPECT_EQ(f.alloc(16, 0, 0), p) << what;
        EXPECT_EQ(f.Flush(0), 0) << what;
        f.SetFileSize(7);
        f.Close(0);
        EXPECT_EQ(readFile(path(name)), "durable");
    };
    struct Case {
        const char* what;
        OsFaultPlan::Entry failing;
        int site;
        int async; // the Flush that fails: a window's msync only where it doesn't wait
    };
    const Case cases[] = {
        {"msync", OsFaultPlan::flush_view, 451, 1},
        {"fdatasync", OsFaultPlan::flush_file, 452, 0},
    };
    {
        OsFaultPlan plan;
        for (const Case& c : cases)
            failing(plan, c.failing, c.what, c.site, c.async);
    }
#ifndef _WIN32 // a new file's directory is synced on Linux only: Windows has no such call
    FaultPlan plan;
    failing(plan, FaultPlan::fsync, "directory", 453, 0);
#endif
}

TEST_F(Durability, StatisticsFollowAScriptedSequence) {
    ACE_MemoryMappedFile f(wpath("stats"), 0x70000);
    f.SetLCMWindowPageSize(4096, 2, 1);
    ZOQ_Statistics s{};
    EXPECT_EQ(f.GetStatistics(&s), 0);
    EXPECT_EQ(s.windows, 1);
    f.Open(0, 2);
    struct Step {
        const char* what;
        std::function<void()> act;
        int windows, inUse, idle;
        std::int64_t maps, recycles, unmaps, mapped, grown;
    };
    void* a = nullptr;
    void* b = nullptr;
    const std::vector<Step> steps = {
        {"first request maps the first window", [&] { a = f.alloc(16, 0, 0); }, 1, 1, 0, 1, 0, 0,
         0x70000, 0x70000},
        {"a hit maps nothing", [&] { f.alloc(16, 0x100, 0); }, 1, 1, 0, 1, 0, 0, 0x70000, 0x70000},
        {"a miss below the limit adds a window", [&] { b = f.alloc(16, 0x700000, 0); }, 2, 2, 0, 2,
         0, 0, 0xE0000, 0x770000},
        {"released twice, the first window goes idle",
         [&] {
             f.free(a);
             f.free(a);
         },
         2, 1, 1, 2, 0, 0, 0xE0000, 0x770000},
        {"at the limit a miss recycles it", [&] { a = f.alloc(16, 0xE0000, 0); }, 2, 2, 0, 3, 1, 1,
         0xE0000, 0x770000},
        {"releasing everything", [&] { f.SetFileSize(-1); }, 0, 0, 0, 3, 1, 3, 0, 0x770000},
    };
    for (const Step& step : steps) {
        step.act();
        ASSERT_EQ(f.GetStatistics(&s), 1) << step.what;
        EXPECT_EQ(s.windows, step.windows) << step.what;
        EXPECT_EQ(s.windows_in_use, step.inUse) << step.what;
        EXPECT_EQ(s.windows_idle, step.idle) << step.what;
        EXPECT_EQ(s.maps, step.maps) << step.what;
        EXPECT_EQ(s.recycles, step.recycles) << step.what;
        EXPECT_EQ(s.unmaps, step.unmaps) << step.what;
        EXPECT_EQ(s.mapped_bytes, step.mapped) << step.what;
        EXPECT_EQ(s.grown_bytes, step.grown) << step.what;
        EXPECT_EQ(s.window_limit, 2) << step.what;
    }
    EXPECT_EQ(s.peak_bytes, 0xE0000);
    EXPECT_EQ(s.file_size, 0x770000);
    EXPECT_EQ(s.data_size, 0x770000);
    EXPECT_EQ(s.data_size_declared, 1);
    EXPECT_EQ(s.open, 1);
    (void)b;
}

#ifndef _WIN32 // records msync/fdatasync/directory syncs and counts /proc/self/fd: Linux calls
// What each Flush asks of the system, exactly: a synchronous one syncs the file's data (which on
// Linux writes back the windows' pages too), then (after Open created the file, once) its
// directory; an asynchronous one only starts the write-back of windows and file and waits for
// nothing. No Flush leaves a
// descriptor behind.
TEST_F(Durability, FlushAsksTheSystemForExactlyItsWriteBack) {
    struct Case {
        const char* what;
        bool create;
        std::vector<int> flushes; // Flush's argument, in order
        std::vector<std::string> expected;
    };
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
         join({{"fdatasync"}, directory, {"fdatasync"}})},
        {"asynchronous flushes leave the directory to the synchronous one",
         true,
         {1, 0, 1, 0},
         join({{async, range, "fdatasync"}, directory, {async, range, "fdatasync"}})},
        {"a file Open did not create: never its directory",
         false,
         {0, 1},
         {"fdatasync", async, range}},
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
