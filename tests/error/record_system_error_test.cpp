// The system error the record keeps beside the number: the errno of the failed call behind a
// raise, whatever the library did after it, and 0 for every refusal and for what a host writes.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "fault_plan.h"
#include "fault_fixture.h"
#include "test_support.h"
#include "platform/linux/syscalls.h"
#include "error/raise.h"

namespace {

using F = ACE_MemoryMappedFile;
using R = ZOQ_ErrorHandler;

// Left in errno before each action: a refusal must not pass it on, and a raise after a failed
// call must not take it instead of the call's.
constexpr int kStale = EBADF;

struct Seen {
    bool raised = false;
    int error = 0, site = 0;
    int systemError = -1; // as ZOQ_GetLastError took it with the lines
    int getter = -1;      // ZOQ_GetErrorSystemError before the read
};

// Leaves a raise with a system error in the record, so that a write which forgot to replace
// it would show.
void prime_with_a_system_error() {
    try {
        ZOQ_RAISE_ERROR_SAVED(zoq::site::MapFailed, zoq::err::kMapFailed, EIO);
    } catch (const ZOQ_ErrorHandler&) {
    }
}

template <class Fn> Seen raise_of(Fn&& fn) {
    prime_with_a_system_error();
    Seen s;
    try {
        errno = kStale;
        fn();
    } catch (const ZOQ_ErrorHandler&) {
        s.raised = true;
        s.getter = R::ZOQ_GetErrorSystemError();
        std::string fileLine, funcLine;
        s.error = R::ZOQ_GetLastError(fileLine, funcLine, s.systemError);
        s.site = R::ZOQ_GetErrorLine();
    }
    return s;
}

std::string describe(const Seen& s) {
    return "error " + std::to_string(s.error) + " at " + std::to_string(s.site) + ", system " +
           std::to_string(s.systemError) + " (" + std::strerror(s.systemError) + ")";
}

class RecordSystemError : public FaultFixture {};

} // namespace

// Open (386) by cause: each failed open keeps what the system said; what the library refuses on
// its own after opening (not a regular file) keeps nothing.
TEST_F(RecordSystemError, FailedOpensKeepTheCauseAndRefusedOnesNone) {
    struct Case {
        const char* what;
        std::function<std::string(const std::string& dir)> prepare; // returns the name to open
        int mode;
        int expected;
        bool unprivileged; // permission checks: run as a user without root's override
    };
    const auto existing = [](const std::string& d, mode_t mode) {
        const std::string p = d + "/existing";
        writeFile(p, "x");
        ::chmod(p.c_str(), mode);
        return p;
    };
    const Case cases[] = {
        {"missing file, read-only", [](const std::string& d) { return d + "/missing"; }, 0, ENOENT,
         false},
        {"file in a missing directory, read-write",
         [](const std::string& d) { return d + "/nodir/file"; }, 2, ENOENT, false},
        {"a path through a regular file",
         [](const std::string& d) {
             writeFile(d + "/plain", "x");
             return d + "/plain/file";
         },
         2, ENOTDIR, false},
        {"a directory, read-write",
         [](const std::string& d) {
             ::mkdir((d + "/sub").c_str(), 0755);
             return d + "/sub";
         },
         2, EISDIR, false},
        {"a directory, read-only: opened, then refused",
         [](const std::string& d) {
             ::mkdir((d + "/sub").c_str(), 0755);
             return d + "/sub";
         },
         0, 0, false},
        {"a FIFO, read-only: opened, then refused",
         [](const std::string& d) {
             ::mkfifo((d + "/fifo").c_str(), 0644);
             return d + "/fifo";
         },
         0, 0, false},
        {"a FIFO, read-write: opened, then refused",
         [](const std::string& d) {
             ::mkfifo((d + "/fifo").c_str(), 0644);
             return d + "/fifo";
         },
         2, 0, false},
        {"a name too long: refused before any call",
         [](const std::string& d) { return d + "/" + std::string(300, 'n'); }, 2, 0, false},
        {"a mode without bit 2 or 8: refused before any call",
         [&](const std::string& d) { return existing(d, 0644); }, 1, 0, false},
        {"no read permission, read-only", [&](const std::string& d) { return existing(d, 0); }, 0,
         EACCES, true},
        {"no write permission, read-write", [&](const std::string& d) { return existing(d, 0444); },
         2, EACCES, true},
        {"creating in a directory without write permission: the create's cause, not the first "
         "open's",
         [](const std::string& d) {
             ::mkdir((d + "/ro").c_str(), 0555);
             return d + "/ro/new";
         },
         2, EACCES, true},
    };
    // The user the permission rows run as when the test runs as root.
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sub = path("case" + std::to_string(&c - cases));
        ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
        const std::string name = c.prepare(sub);
        const auto attempt = [&] {
            F f(wcstring(name.begin(), name.end()), 0x70000);
            return raise_of([&] { f.Open(0, c.mode); });
        };
        if (c.unprivileged && ::geteuid() == 0) {
            // Root passes every permission check: the row runs in a child as another user.
            const std::string failed = in_child([&]() -> std::string {
                if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                    return std::string("skip: can't drop root: ") + std::strerror(errno);
                const Seen s = attempt();
                CHILD_CHECK(s.raised && s.error == 24 && s.site == 386, describe(s));
                CHILD_CHECK(s.systemError == c.expected && s.getter == c.expected, describe(s));
                return "";
            });
            if (failed.rfind("skip: ", 0) == 0) {
                skipped += std::string(c.what) + ": " + failed.substr(6) + "; ";
                continue;
            }
            EXPECT_EQ(failed, "");
            continue;
        }
        const Seen s = attempt();
        ASSERT_TRUE(s.raised);
        EXPECT_EQ(s.error, 24);
        EXPECT_EQ(s.site, 386);
        EXPECT_EQ(s.systemError, c.expected) << describe(s);
        EXPECT_EQ(s.getter, c.expected);
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// Failures of system calls, injected, at every site that follows one. Every successful call of
// the closing steps leaves another errno behind, as a platform may: a failed mapping closes
// the object before it raises, and the record must keep the mapping's cause, not theirs.
TEST_F(RecordSystemError, InjectedFailuresKeepTheFailedCallsErrno) {
    struct Case {
        const char* what;
        int mode;                        // Open mode before the action; -1: not opened
        bool fresh;                      // the file does not exist before: Open creates it
        std::function<void(F&)> prepare; // before the fault is armed
        FaultPlan::Entry entry;
        int nth;
        int fault;
        std::function<void(F&)> action;
        int site, error;
    };
    void* region = nullptr; // what prepare mapped, for the action to unmap
    const auto touch = [](F& f) { static_cast<char*>(f.alloc(16, 0, 0))[0] = 'x'; };
    const auto flush = [](F& f) { f.Flush(0); };
    const Case cases[] = {
        {"window mapping refused", 2, false, nullptr, FaultPlan::mmap, 1, ENOMEM,
         [](F& f) { f.alloc(16, 0, 0); }, 261, 22},
        {"growth on a full disk", 2, false, nullptr, FaultPlan::pwrite, 1, ENOSPC,
         [](F& f) { f.alloc(16, 0, 0); }, 261, 8},
        {"direct growing mapping refused", 2, false, nullptr, FaultPlan::mmap, 1, EPERM,
         [](F& f) { f.AllocateAndGrow(0, 4096); }, 261, 22},
        {"read-only mapping refused", 0, false, nullptr, FaultPlan::mmap, 1, EACCES,
         [](F& f) { f.Allocate(0, 4096, true); }, 310, 22},
        // Open examines the descriptor twice (regular file? mode bits?), then reads the size.
        {"the size unreadable while opening", -1, false, nullptr, FaultPlan::fstat, 3, EIO,
         [](F& f) { f.Open(0, 2); }, 399, 26},
        // On Linux only a Flush that doesn't wait writes back each window itself.
        {"writing back a window", 2, false, touch, FaultPlan::msync, 1, EIO,
         [](F& f) { f.Flush(1); }, 451, 29},
        {"syncing the data", 2, false, touch, FaultPlan::fdatasync, 1, EROFS, flush, 452, 29},
        {"starting the write-back", 2, false, touch, FaultPlan::sync_file_range, 1, EIO,
         [](F& f) { f.Flush(1); }, 452, 29},
        {"syncing the directory of a created file", 2, true, touch, FaultPlan::open_dir, 1, EMFILE,
         flush, 453, 29},
        {"unmapping the current region", 2, false,
         [&](F& f) { region = f.Allocate(0, 4096, false); }, FaultPlan::munmap, 1, EINVAL,
         [&](F& f) { f.Free(region, 4096); }, 326, 23},
        {"unmapping an earlier region", 2, false,
         [&](F& f) {
             region = f.Allocate(0, 4096, false);
             f.Allocate(WINDOW_ALIGN, 4096, false); // the current one now
         },
         FaultPlan::munmap, 1, ENOMEM, [&](F& f) { f.Free(region, 4096); }, 329, 23},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "inj" + std::to_string(&c - cases);
        if (!c.fresh) writeFile(path(name), std::string(0x10000, 'x'));
        F f(wpath(name), 0x70000);
        if (c.mode >= 0) f.Open(0, c.mode);
        if (c.prepare) c.prepare(f);
        zoq_sys.munmap = [](void* a, std::size_t n) {
            const int rc = ::munmap(a, n);
            errno = ESRCH;
            return rc;
        };
        zoq_sys.ftruncate = [](ACE_HANDLE fd, off_t n) {
            const int rc = ::ftruncate(fd, n);
            errno = ESRCH;
            return rc;
        };
        zoq_sys.fcntl_lock = [](ACE_HANDLE fd, int cmd, struct flock* l) {
            const int rc = ::fcntl(fd, cmd, l);
            errno = ESRCH;
            return rc;
        };
        Seen s;
        {
            FaultPlan plan;
            plan.failAt(c.nth, c.fault, FaultPlan::kOnce, c.entry);
            s = raise_of([&] { c.action(f); });
            EXPECT_TRUE(plan.fired()) << plan.trace();
        }
        zoq_sys_restore();
        ASSERT_TRUE(s.raised);
        EXPECT_EQ(s.site, c.site) << describe(s);
        EXPECT_EQ(s.error, c.error) << describe(s);
        EXPECT_EQ(s.systemError, c.fault) << describe(s);
        EXPECT_EQ(s.getter, c.fault);
    }
}

// Refusals are decided before any system call: none of them records errno, whatever it holds,
// and none keeps the system error of the raise before it. A host's own writes record none
// either.
TEST_F(RecordSystemError, RefusalsAndHostWritesRecordNone) {
    struct Case {
        const char* what;
        int mode;      // Open mode before the action; -1: not opened
        bool lowLimit; // RLIMIT_FSIZE at 1 MiB, as the platform reports it
        std::function<void(F&)> action;
        int site;
    };
    const auto closed = [](F& f) {
        f.SetFileSize(-1);
        f.Close(0);
    };
    const Case cases[] = {
        {"GetFileInfo without outputs", 2, false, [](F& f) { f.GetFileInfo(nullptr, nullptr); },
         176},
        {"Open twice", 2, false, [](F& f) { f.Open(0, 2); }, 386},
        {"truncation to a negative size", 2, false,
         [](F& f) { f.FileTruncate(ACE_INVALID_HANDLE, -1); }, 423},
        {"truncation without a handle", 2, false,
         [](F& f) { f.FileTruncate(ACE_INVALID_HANDLE, 0); }, 425},
        {"Close lengthening past the limit", 2, true,
         [](F& f) {
             f.SetFileSize(0x200000);
             f.Close(0);
         },
         426},
        {"read-only Allocate past the end", 0, false, [](F& f) { f.Allocate(0, 0x10001, true); },
         300},
        {"Allocate of nothing", 2, false, [](F& f) { f.Allocate(0, 0, false); }, 302},
        {"Allocate past the limit", 2, true, [](F& f) { f.Allocate(0xE0000, 0x70000, false); },
         303},
        {"AllocateAndGrow of nothing", 2, false, [](F& f) { f.AllocateAndGrow(0, 0); }, 263},
        {"AllocateAndGrow past the limit", 2, true,
         [](F& f) { f.AllocateAndGrow(0xE0000, 0x70000); }, 264},
        {"Free of size 0", 2, false, [](F& f) { f.Free(reinterpret_cast<void*>(0x10000), 0); },
         330},
        {"alloc after Close", 2, false,
         [&](F& f) {
             closed(f);
             f.alloc(1, 0, 0);
         },
         835},
        {"alloc of a negative size", 2, false, [](F& f) { f.alloc(-1, 0, 0); }, 837},
        {"alloc beyond 2^31", 2, false, [](F& f) { f.alloc(1LL << 40, 0, 0); }, 839},
        {"read-only alloc at the end", 0, false, [](F& f) { f.alloc(1, 0x10000, 0); }, 840},
        {"alloc overflowing", 2, false, [](F& f) { f.alloc(10, INT64_MAX - 5, 0); }, 841},
        {"alloc of an exact window of nothing", 2, false, [](F& f) { f.alloc(0, 0x70000, 1); },
         842},
        {"alloc past the largest offset", 2, false, [](F& f) { f.alloc(1, INT64_MAX - 0x100, 0); },
         843},
        {"alloc past the limit", 2, true, [](F& f) { f.alloc(16, 0x100000, 0); }, 844},
        {"isValid after Close", 2, false,
         [&](F& f) {
             closed(f);
             int x;
             f.isValid(&x, 1);
         },
         857},
        {"a window without owner: alloc", -1, false,
         [](F&) { F::MemoryWindow(nullptr, 0, 0).alloc(0, 1, 0); }, 727},
        {"a window without owner: isValid", -1, false,
         [](F&) {
             int x;
             F::MemoryWindow(nullptr, 0, 0).isValid(&x, 1);
         },
         742},
        {"a window without owner: free", -1, false,
         [](F&) {
             int x;
             F::MemoryWindow(nullptr, 0, 0).free(&x);
         },
         757},
        // A mapping asked of an object with no file: no call was made, and errno is whatever an
        // earlier call left.
        {"a writable mapping with no file open", 2, false,
         [&](F& f) {
             closed(f);
             f.AllocateAndGrow(0, 4096);
         },
         261},
        {"a read-only mapping with no file open", 0, false,
         [&](F& f) {
             closed(f);
             f.Allocate(0, 4096, true);
         },
         310},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "ref" + std::to_string(&c - cases);
        writeFile(path(name), std::string(0x10000, 'x'));
        F f(wpath(name), 0x70000);
        if (c.mode >= 0) f.Open(0, c.mode);
        if (c.lowLimit) {
            zoq_sys.getrlimit = [](int, struct rlimit* lim) {
                lim->rlim_cur = lim->rlim_max = 0x100000;
                return 0;
            };
        }
        const Seen s = raise_of([&] { c.action(f); });
        zoq_sys_restore();
        ASSERT_TRUE(s.raised);
        EXPECT_EQ(s.site, c.site) << describe(s);
        EXPECT_EQ(s.systemError, 0) << describe(s);
        EXPECT_EQ(s.getter, 0);
    }

    // What a host writes, by ZOQ_SetLastError or by making a token, carries none.
    const std::function<void()> hostWrites[] = {
        [] { R::ZOQ_SetLastError("host.cpp", "host", 261, 22); },
        [] { R("host.cpp", "host", 261, 22); },
    };
    for (const auto& write : hostWrites) {
        prime_with_a_system_error();
        ASSERT_EQ(R::ZOQ_GetErrorSystemError(), EIO);
        write();
        EXPECT_EQ(R::ZOQ_GetErrorSystemError(), 0);
        std::string fileLine, funcLine;
        int systemError = -1;
        EXPECT_EQ(R::ZOQ_GetLastError(fileLine, funcLine, systemError), 22);
        EXPECT_EQ(systemError, 0);
    }
}

// The system error belongs to the raise, as the file, the site and the texts do: reading the
// record clears only the number, and a read with nothing pending leaves every output alone.
TEST_F(RecordSystemError, ReadingTakesTheNumberAndLeavesTheRest) {
    prime_with_a_system_error();
    std::string fileLine = "keep", funcLine = "keep";
    int systemError = -1;
    ASSERT_EQ(R::ZOQ_GetLastError(fileLine, funcLine, systemError), zoq::err::kMapFailed);
    EXPECT_EQ(systemError, EIO);
    EXPECT_NE(fileLine.find("Line: 261"), std::string::npos) << fileLine;
    EXPECT_EQ(R::ZOQ_GetErrorNum(), 0);
    EXPECT_EQ(R::ZOQ_GetErrorLine(), 261);
    EXPECT_EQ(R::ZOQ_GetErrorSystemError(), EIO);

    fileLine = funcLine = "again";
    systemError = -1;
    EXPECT_EQ(R::ZOQ_GetLastError(fileLine, funcLine, systemError), 0);
    EXPECT_EQ(fileLine, "again");
    EXPECT_EQ(funcLine, "again");
    EXPECT_EQ(systemError, -1);
}
