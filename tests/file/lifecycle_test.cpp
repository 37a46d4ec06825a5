// What opening and closing leave behind when the file is shared: a forked child's Close, other
// programs' locks, a length kept for a peer, an abandoned descriptor, and files created through
// symbolic links.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fault_plan.h"
#include "fault_fixture.h"
#include "test_support.h"
#include "platform/platform.h"
#include "platform/linux/syscalls.h"

namespace {

ZOQ_Statistics stats_of(ACE_MemoryMappedFile& f) {
    ZOQ_Statistics s{};
    f.GetStatistics(&s);
    return s;
}

wcstring wide(const std::string& s) {
    return wcstring(s.begin(), s.end());
}

class Lifecycle : public FaultFixture {};

// The abandoned mapping object is the caller's after Close(1); the child that abandons one keeps
// it reachable here until it ends, as a host would, so a leak checker has nothing to report.
zoq::RegionMap* volatile g_abandoned = nullptr; // volatile: a store nobody reads must stay

// Another process that holds the file one way until the object goes: a lock of its own, or an
// object of this library that has the file open read-only.
class Holder {
public:
    enum Kind {
        kNothing,
        kPosixRead,
        kPosixWrite,
        kOfdRead,
        kOfdWrite,
        kFlockShared,
        kFlockExclusive,
        kReader
    };
    // Where a record lock lies: on data bytes, as a database's locks do, or over the whole
    // file (start 0, length 0: to the end and past it, wherever the end moves).
    enum Range { kData, kWhole };

    Holder(const std::string& file, Kind kind, Range range = kData) {
        if (kind == kNothing) return;
        if (::pipe(m_ready) != 0 || ::pipe(m_done) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            char held = take(file, kind, range) ? 1 : 0;
            if (::write(m_ready[1], &held, 1) != 1) ::_exit(1);
            // Until the parent lets go, or ends: either way the read returns.
            if (::read(m_done[0], &held, 1) < 0) ::_exit(1);
            ::_exit(0);
        }
        char held = 0;
        m_held = m_pid > 0 && ::read(m_ready[0], &held, 1) == 1 && held == 1;
    }
    ~Holder() {
        if (m_pid <= 0) return;
        char go = 1;
        if (::write(m_done[1], &go, 1) != 1) ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        for (int fd : {m_ready[0], m_ready[1], m_done[0], m_done[1]})
            ::close(fd);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    bool held() const { return m_held; }

private:
    static bool take(const std::string& file, Kind kind, Range range) {
        if (kind == kReader) {
            // Kept to the end on purpose: the process ends with _exit, holding the file. A static
            // keeps it reachable, so a leak checker has nothing to report.
            static ACE_MemoryMappedFile* f = nullptr;
            f = new ACE_MemoryMappedFile(wide(file), 0);
            if (raised([&] { f->Open(0, 0); })) return false;
            return f->alloc(16, 0, 0) != nullptr && stats_of(*f).locked == 1;
        }
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        if (kind == kFlockShared || kind == kFlockExclusive)
            return ::flock(fd, (kind == kFlockShared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0;
        struct flock lock = {};
        lock.l_type = kind == kPosixRead || kind == kOfdRead ? F_RDLCK : F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (range == kData) {
            lock.l_start = 0x100;
            lock.l_len = 0x10;
        }
        const bool ofd = kind == kOfdRead || kind == kOfdWrite;
        return ::fcntl(fd, ofd ? F_OFD_SETLK : F_SETLK, &lock) == 0;
    }

    int m_ready[2] = {-1, -1};
    int m_done[2] = {-1, -1};
    pid_t m_pid = -1;
    bool m_held = false;
};

} // namespace

// A forked child shares its parent's descriptor and lock. However the child's object ends,
// it unmaps only its own copies of the windows and changes neither the file nor the lock: the
// parent's window stays readable and writable, the parent still holds the file against
// peers, and the parent's own Close still cuts.
TEST_F(Lifecycle, AForkedChildLeavesTheParentsFileAndLockAlone) {
    using Object = std::unique_ptr<ACE_MemoryMappedFile>;
    struct Case {
        const char* name;
        bool keepsDescriptor; // the child's copy of the descriptor stays open
        bool objectRemains;   // the object is still there to report on
        std::string (*ending)(Object&);
    };
    const Case cases[] = {
        {"Close(0)", false, true,
         [](Object& f) {
             return f->Close(0) == 0 ? std::string() : std::string("Close(0) returned non-zero");
         }},
        {"destructor", false, false,
         [](Object& f) {
             f.reset();
             return std::string();
         }},
        {"Close(1)", true, true,
         [](Object& f) {
             g_abandoned = TA::memMap(*f);
             return f->Close(1) == 0 ? std::string() : std::string("Close(1) returned non-zero");
         }},
        {"a failed mapping's Close", false, true,
         [](Object& f) {
             zoq_sys.mmap = [](void*, std::size_t, int, int, ACE_HANDLE, off_t) {
                 errno = ENOMEM;
                 return MAP_FAILED;
             };
             const auto r = raised([&] { f->Allocate(0, 0x1000, true); });
             zoq_sys_restore();
             if (!r || r->site != 310) return std::string("the mapping did not fail at 310");
             return std::string();
         }},
    };
    const std::string file = path("shared");
    for (const Case& c : cases) {
        ::unlink(file.c_str());
        const std::string failed = in_child([&]() -> std::string {
            auto f = std::make_unique<ACE_MemoryMappedFile>(wide(file), 0x70000);
            f->Open(0, 2);
            auto* p = static_cast<volatile char*>(f->alloc(0x1000, 0x101000, 0)); // past 1 MiB
            p[0] = 'p';
            p[0xFFF] = 'q';
            f->SetFileSize(4096);
            const std::int64_t length = fileLength(file);
            const ACE_HANDLE fd = TA::handle(*f);
            const std::string child = in_child([&]() -> std::string {
                const std::string ended = c.ending(f);
                if (!ended.empty()) return ended;
                CHILD_CHECK(fileLength(file) == length,
                            "the child changed the length to " + std::to_string(fileLength(file)));
                CHILD_CHECK(maps_of(file).empty(), "the child kept its copy of a window");
                CHILD_CHECK((::fcntl(fd, F_GETFD) != -1) == c.keepsDescriptor,
                            "the child's copy of the descriptor");
                if (c.objectRemains) {
                    const ZOQ_Statistics s = stats_of(*f);
                    CHILD_CHECK(s.open == 0 && s.size_kept == 1, "not reported as kept");
                }
                return "";
            });
            CHILD_CHECK(child.empty(), child);
            CHILD_CHECK(fileLength(file) == length, "length after the child");
            // A cut file raises SIGBUS here.
            CHILD_CHECK(p[0] == 'p' && p[0xFFF] == 'q', "the parent's window changed");
            p[0x800] = 'r';
            {
                ACE_MemoryMappedFile peer(wide(file), 0x70000);
                peer.Open(0, 2);
                CHILD_CHECK(stats_of(peer).locked == 1, "the file is locked against sharing");
                peer.SetFileSize(4096);
                peer.Close(0);
                CHILD_CHECK(stats_of(peer).size_kept == 1 && fileLength(file) == length,
                            "a peer could cut: the parent lost its lock");
            }
            CHILD_CHECK(p[0x800] == 'r', "the parent's write");
            CHILD_CHECK(f->Close(0) == 0 && stats_of(*f).size_kept == 0, "the parent's Close");
            CHILD_CHECK(fileLength(file) == 4096,
                        "the parent's Close left " + std::to_string(fileLength(file)));
            ACE_MemoryMappedFile next(wide(file), 0x70000);
            next.Open(0, 2);
            CHILD_CHECK(stats_of(next).locked == 1, "no lock for the next opener");
            return "";
        });
        EXPECT_EQ(failed, "") << c.name;
    }
}

// A forked child that runs a body and talks with the test over two socket pairs (no SIGPIPE
// when the other side is gone): each side tells the other how far it got, or waits to hear it. The
// child's text ("" when every check passed) and how it ended come back from end().
class Child {
public:
    using Body = std::function<std::string(Child&)>;
    explicit Child(const Body& body) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_up) != 0 ||
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_down) != 0)
            return;
        std::fflush(nullptr);
        m_pid = ::fork();
        if (m_pid != 0) {
            ::close(m_up[1]);
            ::close(m_down[0]);
            m_up[1] = m_down[0] = -1;
            return;
        }
        const std::string failed = body(*this);
        for (std::size_t at = 0; at < failed.size();) {
            const ssize_t n = ::send(m_up[1], failed.data() + at, failed.size() - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::_exit(failed.empty() ? 0 : 1);
    }
    ~Child() {
        if (m_pid > 0 && !m_ended) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        for (int fd : {m_up[0], m_up[1], m_down[0], m_down[1]})
            if (fd >= 0) ::close(fd);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The child's side.
    void tell() {
        if (::send(m_up[1], ".", 1, MSG_NOSIGNAL) != 1) ::_exit(3);
    }
    bool wait() {
        char c = 0;
        return ::read(m_down[0], &c, 1) == 1;
    }
    bool told() {
        struct pollfd p = {m_down[0], POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

    // The test's side: false when the child ended or failed instead of telling.
    bool heard() {
        char c = 0;
        if (m_pid <= 0 || ::read(m_up[0], &c, 1) != 1) return false;
        if (c == '.') return true;
        m_text += c;
        return false;
    }
    void go() {
        if (::send(m_down[1], ".", 1, MSG_NOSIGNAL) != 1) m_text += "(the child was gone) ";
    }
    // Waits for the child, or kills it first: a kill asked for here is no failure.
    std::string end(bool kill = false) {
        if (m_pid <= 0) return "fork failed";
        if (kill) ::kill(m_pid, SIGKILL);
        char buf[512];
        for (ssize_t n; (n = ::read(m_up[0], buf, sizeof buf)) > 0;)
            m_text.append(buf, static_cast<std::size_t>(n));
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_ended = true;
        std::string out = m_text;
        if (WIFSIGNALED(status) && !(kill && WTERMSIG(status) == SIGKILL))
            out += " child ended by signal " + std::to_string(WTERMSIG(status));
        else if (WIFEXITED(status) && WEXITSTATUS(status) != 0 && out.empty())
            out = "child exited with " + std::to_string(WEXITSTATUS(status));
        return out;
    }
    // The child's end of the stream the test hears it on.
    int upstream() const { return m_up[1]; }

private:
    int m_up[2] = {-1, -1};
    int m_down[2] = {-1, -1};
    pid_t m_pid = -1;
    bool m_ended = false;
    std::string m_text;
};

// The parent declares 16 bytes and closes while its forked child still writes through its copy
// of a window past them. The child holds a lock of its own, so the parent's Close keeps the
// length (size_kept 1), the child is not killed and its bytes are in the file; the next opener
// gets its lock and can't cut either. The child's own Close never cuts; once it has closed,
// anyone can.
TEST_F(Lifecycle, AChildStillUsingItsWindowKeepsTheFileFromItsParentsCut) {
    const std::string file = path("lingering");
    ACE_MemoryMappedFile f(wide(file), 0x70000);
    f.Open(0, 2);
    auto* p = static_cast<volatile char*>(f.alloc(0x1000, 0x101000, 0)); // past 1 MiB
    ASSERT_NE(p, nullptr);
    p[0] = 'p';
    f.SetFileSize(16);
    const std::int64_t length = fileLength(file);
    Child child([&](Child& me) -> std::string {
        CHILD_CHECK(stats_of(f).locked == 1, "the child holds no lock of its own");
        me.tell();
        // Writes all the while the parent closes, as a worker would.
        for (unsigned i = 0; !me.told(); ++i)
            p[i % 0x1000] = 'c';
        me.wait();
        for (int i = 0; i < 0x1000; ++i)
            p[i] = 'C';
        me.tell();
        me.wait(); // until the parent has tried its peers
        // The last holder now, and still no cut of the parent's declared size: a child never
        // cuts.
        CHILD_CHECK(f.Close(0) == 0, "the child's Close");
        CHILD_CHECK(fileLength(file) == length, "the child cut the file");
        return "";
    });
    ASSERT_TRUE(child.heard()) << child.end();
    EXPECT_EQ(f.Close(0), 0);
    EXPECT_EQ(stats_of(f).size_kept, 1) << "the parent's Close cut under its child";
    EXPECT_EQ(fileLength(file), length);
    child.go();
    EXPECT_TRUE(child.heard());
    {
        ACE_MemoryMappedFile g(wide(file), 0x70000);
        g.Open(0, 2);
        EXPECT_EQ(stats_of(g).locked, 1) << "left exclusive after the kept length";
        g.SetFileSize(0x1000);
        g.Close(0);
        EXPECT_EQ(stats_of(g).size_kept, 1);
        EXPECT_EQ(fileLength(file), length);
    }
    const std::string bytes = readFile(file);
    EXPECT_TRUE(bytes.size() >= 0x102000 &&
                bytes.compare(0x101000, 0x1000, std::string(0x1000, 'C')) == 0)
        << "the child's bytes are not in the file";
    child.go();
    EXPECT_EQ(child.end(), "");
    ACE_MemoryMappedFile h(wide(file), 0x70000);
    h.Open(0, 2);
    h.SetFileSize(16);
    h.Close(0);
    EXPECT_EQ(fileLength(file), 16);
    EXPECT_EQ(stats_of(h).size_kept, 0);
}

// However the child lets go of the file, its hold goes with it and the parent's Close cuts
// again: its Close, its destructor, Close(1) (whose abandoned descriptor keeps no lock of the
// child's), its end, and an exec, which closes the descriptor opened close-on-exec.
TEST_F(Lifecycle, AChildThatLetGoOfTheFileNoLongerKeepsItsLength) {
    enum How { kClose0, kClose1, kDestructor, kExit, kExec };
    struct Case {
        const char* name;
        How how;
    };
    const Case cases[] = {
        {"Close(0)", kClose0}, {"Close(1)", kClose1}, {"destructor", kDestructor},
        {"exit", kExit},       {"exec", kExec},
    };
    const std::string file = path("letgo");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(file.c_str());
        auto f = std::make_unique<ACE_MemoryMappedFile>(wide(file), 0x70000);
        f->Open(0, 2);
        ASSERT_NE(f->alloc(0x1000, 0x101000, 0), nullptr);
        f->SetFileSize(16);
        const ACE_HANDLE fd = TA::handle(*f);
        Child child([&](Child& me) -> std::string {
            CHILD_CHECK(stats_of(*f).locked == 1, "the child holds no lock of its own");
            switch (c.how) {
            case kClose0:
                CHILD_CHECK(f->Close(0) == 0, "Close(0)");
                break;
            case kClose1:
                g_abandoned = TA::memMap(*f);
                CHILD_CHECK(f->Close(1) == 0, "Close(1)");
                CHILD_CHECK(::fcntl(fd, F_GETFD) != -1, "the abandoned descriptor was closed");
                break;
            case kDestructor:
                f.reset();
                break;
            case kExit:
                ::_exit(0);
            case kExec: {
                // The shell tells once the exec is done, with every close-on-exec descriptor
                // closed, and then waits to be killed.
                if (::dup2(me.upstream(), 1) != 1) return "dup2";
                char sh[] = "/bin/sh", dashC[] = "-c", script[] = "printf .; exec sleep 60";
                char* argv[] = {sh, dashC, script, nullptr};
                ::execv(sh, argv);
                return std::string("exec: ") + std::strerror(errno);
            }
            }
            me.tell();
            me.wait();
            return "";
        });
        if (c.how == kExit) {
            // Its descriptors are closed once it can be waited for.
            EXPECT_EQ(child.end(), "");
        } else {
            ASSERT_TRUE(child.heard()) << child.end();
        }
        EXPECT_EQ(f->Close(0), 0);
        EXPECT_EQ(stats_of(*f).size_kept, 0) << "the child still held the file";
        EXPECT_EQ(fileLength(file), 16);
        if (c.how != kExit && c.how != kExec) child.go();
        if (c.how != kExit) {
            EXPECT_EQ(child.end(c.how == kExec), "");
        }
    }
}

// Where the child can't have an open of its own, it goes on sharing its parent's, as before:
// its object reads locked 0, its descriptor still names the file, no descriptor is left over,
// and the parent's Close cuts as it always did. An object that holds no lock passes none on:
// the child does not try.
TEST_F(Lifecycle, AChildWithoutAnOpenOfItsOwnSharesItsParentsAndSaysSo) {
    struct Case {
        const char* name;
        FaultPlan::Entry fails; // kAny: nothing fails
        int error;
        bool parentLocked; // else Open found no locks on the file system
        int childLocked;
        bool cut;               // the parent's Close cuts under the child
        bool otherFile = false; // the new open names another file than the descriptor
    };
    const Case cases[] = {
        {"an open of its own", FaultPlan::kAny, 0, true, 1, false},
        {"no descriptor left", FaultPlan::reopen, EMFILE, true, 0, true},
        {"no /proc", FaultPlan::reopen, ENOENT, true, 0, true},
        {"the file's permissions changed", FaultPlan::reopen, EACCES, true, 0, true},
        {"the flags unreadable", FaultPlan::fcntl_flags, EBADF, true, 0, true},
        {"the file can't be examined", FaultPlan::fstat, EIO, true, 0, true},
        {"the lock refused", FaultPlan::fcntl_lock, ENOLCK, true, 0, true},
        {"the descriptor not replaced", FaultPlan::dup3, EMFILE, true, 0, true},
        {"another file under the name", FaultPlan::kAny, 0, true, 0, true, true},
        {"the parent holds no lock", FaultPlan::kAny, 0, false, 0, true},
    };
    const std::string file = path("fallback");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(file.c_str());
        ACE_MemoryMappedFile f(wide(file), 0x70000);
        if (!c.parentLocked) {
            zoq_sys.fcntl_lock = [](ACE_HANDLE, int, struct flock*) {
                errno = ENOLCK;
                return -1;
            };
        }
        f.Open(0, 2);
        zoq_sys_restore();
        auto* p = static_cast<volatile char*>(f.alloc(0x1000, 0x101000, 0));
        ASSERT_NE(p, nullptr);
        f.SetFileSize(16);
        const std::int64_t length = fileLength(file);
        const ACE_HANDLE fd = TA::handle(f);
        struct stat opened;
        ASSERT_EQ(::fstat(fd, &opened), 0);
        const int fds = open_fd_count() + 4; // and the child's two socket pairs
        static ACE_HANDLE watched;
        watched = fd;
        if (c.otherFile) {
            zoq_sys.fstat = [](ACE_HANDLE h, struct stat* st) {
                const int rc = ::fstat(h, st);
                if (h != watched) ++st->st_ino;
                return rc;
            };
        }
        std::optional<FaultPlan> plan;
        plan.emplace();
        if (c.fails != FaultPlan::kAny) plan->failAt(1, c.error, FaultPlan::kOnce, c.fails);
        Child child([&](Child& me) -> std::string {
            CHILD_CHECK(c.fails == FaultPlan::kAny || plan->failuresOf(c.fails) == 1,
                        "the failure was not injected");
            CHILD_CHECK(c.parentLocked || plan->calls(FaultPlan::reopen) == 0,
                        "reopened a file the parent holds no lock on");
            plan.reset();
            zoq_sys_restore();
            CHILD_CHECK(stats_of(f).locked == c.childLocked,
                        "locked " + std::to_string(stats_of(f).locked));
            CHILD_CHECK(open_fd_count() == fds, std::to_string(open_fd_count()) + " descriptors");
            struct stat now;
            CHILD_CHECK(::fstat(fd, &now) == 0 && now.st_ino == opened.st_ino &&
                            now.st_dev == opened.st_dev,
                        "the descriptor no longer names the file");
            p[1] = 'c';
            me.tell();
            me.wait(); // the window is not touched again: the parent may have cut under it
            return "";
        });
        plan.reset();
        zoq_sys_restore();
        ASSERT_TRUE(child.heard()) << child.end();
        EXPECT_EQ(f.Close(0), 0);
        EXPECT_EQ(stats_of(f).size_kept, c.cut ? 0 : 1);
        EXPECT_EQ(fileLength(file), c.cut ? 16 : length);
        child.go();
        EXPECT_EQ(child.end(), "");
    }
}

// A child that shares its parent's open (it could not get one of its own) leaves the lock on
// it alone even when it abandons its descriptor with Close(1): the lock is the parent's.
TEST_F(Lifecycle, AChildSharingItsParentsOpenLeavesItsLockAloneOnClose1) {
    const std::string file = path("sharedlock");
    ACE_MemoryMappedFile f(wide(file), 0x70000);
    f.Open(0, 2);
    ASSERT_NE(f.alloc(0x1000, 0x101000, 0), nullptr);
    const std::int64_t length = fileLength(file);
    std::optional<FaultPlan> plan;
    plan.emplace();
    plan->failAt(1, EMFILE, FaultPlan::kOnce, FaultPlan::reopen);
    Child child([&](Child& me) -> std::string {
        CHILD_CHECK(plan->failuresOf(FaultPlan::reopen) == 1, "the reopen did not fail");
        plan.reset();
        CHILD_CHECK(stats_of(f).locked == 0, "reads as holding a lock of its own");
        g_abandoned = TA::memMap(f);
        CHILD_CHECK(f.Close(1) == 0, "Close(1)");
        me.tell();
        me.wait();
        return "";
    });
    plan.reset();
    ASSERT_TRUE(child.heard()) << child.end();
    {
        ACE_MemoryMappedFile peer(wide(file), 0x70000);
        peer.Open(0, 2);
        peer.SetFileSize(16);
        peer.Close(0);
        EXPECT_EQ(stats_of(peer).size_kept, 1) << "the child released its parent's lock";
        EXPECT_EQ(fileLength(file), length);
    }
    child.go();
    EXPECT_EQ(child.end(), "");
    f.SetFileSize(16);
    f.Close(0);
    EXPECT_EQ(fileLength(file), 16);
}

// Forks while other threads open and close: the list of open objects is held across each
// fork, so no child inherits it half-linked or held by a thread it does not have. Each child
// gets its own open of the object opened before, and its Close of that object goes through.
// (The child does not open: a child of a threaded process can't call the run-time's time
// conversion, whose lock another thread's Open may hold at the fork.)
TEST_F(Lifecycle, ForkedChildrenCloseWhileOtherThreadsOpenAndClose) {
    constexpr int kThreads = 4;
    constexpr int kForks = 100;
    const std::string mine = path("mine");
    ACE_MemoryMappedFile f(wide(mine), 0x70000);
    f.Open(0, 2);
    ASSERT_NE(f.alloc(16, 0, 0), nullptr);
    f.SetFileSize(16);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string file = path("busy" + std::to_string(t));
            while (!stop.load(std::memory_order_relaxed)) {
                ACE_MemoryMappedFile g(wide(file), 0x70000);
                g.Open(0, 2);
                if (g.alloc(16, 0, 0) == nullptr) ++wrong;
                g.SetFileSize(16);
                g.Close(0);
                // A child that still holds the file may keep its length; nothing else may.
                if (stats_of(g).size_kept == 0 && fileLength(file) != 16) ++wrong;
            }
        });
    }
    std::vector<pid_t> children;
    for (int i = 0; i < kForks; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(20); // a child that waits for good ends by SIGALRM
            const bool own = stats_of(f).locked == 1;
            const bool closed = f.Close(0) == 0 && stats_of(f).size_kept == 1;
            ::_exit(own && closed ? 0 : 1);
        }
        ASSERT_GT(pid, 0) << std::strerror(errno);
        children.push_back(pid);
    }
    stop = true;
    for (std::thread& th : threads)
        th.join();
    int failed = 0;
    for (const pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    EXPECT_EQ(failed, 0) << "of " << kForks << " children";
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(f.Close(0), 0);
    EXPECT_EQ(fileLength(mine), 16) << "a child's hold outlived it";
}

// A child's object has an open of its own with its parent's access, close-on-exec; what the
// child's Close leaves in it, whatever was open: not read-only, nothing open, locked or
// copy-on-write, and size_kept only where a declared size differs from the length.
TEST_F(Lifecycle, AForkedChildsCloseLeavesNoFlagOfTheFile) {
    struct Case {
        const char* name;
        int mode;
        std::int64_t declared; // -2: none; -3: the file's length
        int kept;
    };
    const Case cases[] = {
        {"read-only, nothing declared", 0, -2, 0},
        {"writable, the length declared", 2, -3, 0},
        {"writable, shorter declared", 2, 16, 1},
    };
    const std::string file = path("flags");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(file, std::string(0x3000, 'f'));
        ACE_MemoryMappedFile f(wide(file), 0x70000);
        f.Open(0, c.mode);
        ASSERT_NE(f.alloc(16, 0x1000, 0), nullptr);
        const std::int64_t length = fileLength(file); // as the window left it
        if (c.declared != -2) f.SetFileSize(c.declared == -3 ? length : c.declared);
        EXPECT_EQ(f.IsReadOnly(), c.mode == 0 ? 1 : 0);
        const ACE_HANDLE fd = TA::handle(f);
        const std::string failed = in_child([&]() -> std::string {
            // Its own open, with the parent's access and close-on-exec, never more.
            CHILD_CHECK(stats_of(f).locked == 1, "no lock of its own");
            CHILD_CHECK((::fcntl(fd, F_GETFL) & O_ACCMODE) == (c.mode == 0 ? O_RDONLY : O_RDWR),
                        "another access mode");
            CHILD_CHECK((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, "not close-on-exec");
            CHILD_CHECK(f.Close(0) == 0, "Close");
            const ZOQ_Statistics s = stats_of(f);
            CHILD_CHECK(f.IsReadOnly() == 0, "still read-only");
            CHILD_CHECK(s.open == 0 && s.locked == 0 && s.copy_on_write == 0,
                        "open " + std::to_string(s.open) + ", locked " + std::to_string(s.locked) +
                            ", copy_on_write " + std::to_string(s.copy_on_write));
            CHILD_CHECK(s.size_kept == c.kept, "size_kept " + std::to_string(s.size_kept));
            return "";
        });
        EXPECT_EQ(failed, "");
        EXPECT_EQ(fileLength(file), length) << "the child changed the file";
        f.Close(0);
    }
}

// Other programs' locks. The library's lie on one byte past any data, so a record lock on data
// bytes, POSIX or OFD, read or write, never meets them: Open takes its lock at once (one lock
// call, no wait) and a writer's Close cuts. A whole-file lock covers that byte: a write lock
// makes Open go on without its shared lock (locked 0), a read lock keeps a writer's Close from
// cutting. flock locks don't interact with either. Where the file system keeps no locks at all,
// Open reports 0 and Close cuts as it always did.
TEST_F(Lifecycle, OpenReportsWhetherItHoldsItsLockAgainstOtherProgramsLocks) {
    struct Case {
        const char* name;
        Holder::Kind holder;
        Holder::Range range;
        bool lockless; // fcntl locks refused with ENOLCK, as on a file system without them
        int mode;
        int locked;
        bool cut;   // a declared shorter size is applied by the writer's Close
        bool waits; // Open asks for its lock more than once
    };
    const Case cases[] = {
        {"nothing, read-only", Holder::kNothing, Holder::kData, false, 0, 1, false, false},
        {"nothing, read-write", Holder::kNothing, Holder::kData, false, 2, 1, true, false},
        {"POSIX write lock on data, read-only", Holder::kPosixWrite, Holder::kData, false, 0, 1,
         false, false},
        {"POSIX write lock on data, read-write", Holder::kPosixWrite, Holder::kData, false, 2, 1,
         true, false},
        {"POSIX read lock on data, read-write", Holder::kPosixRead, Holder::kData, false, 2, 1,
         true, false},
        {"OFD write lock on data, read-only", Holder::kOfdWrite, Holder::kData, false, 0, 1, false,
         false},
        {"OFD write lock on data, read-write", Holder::kOfdWrite, Holder::kData, false, 2, 1, true,
         false},
        {"OFD read lock on data, read-write", Holder::kOfdRead, Holder::kData, false, 2, 1, true,
         false},
        {"whole-file POSIX write lock, read-only", Holder::kPosixWrite, Holder::kWhole, false, 0, 0,
         false, true},
        {"whole-file POSIX write lock, read-write", Holder::kPosixWrite, Holder::kWhole, false, 2,
         0, false, true},
        {"whole-file POSIX read lock, read-only", Holder::kPosixRead, Holder::kWhole, false, 0, 1,
         false, false},
        {"whole-file POSIX read lock, read-write", Holder::kPosixRead, Holder::kWhole, false, 2, 1,
         false, false},
        {"whole-file OFD write lock, read-write", Holder::kOfdWrite, Holder::kWhole, false, 2, 0,
         false, true},
        {"flock shared, read-only", Holder::kFlockShared, Holder::kData, false, 0, 1, false, false},
        {"flock exclusive, read-write", Holder::kFlockExclusive, Holder::kData, false, 2, 1, true,
         false},
        {"no locks on the file system", Holder::kNothing, Holder::kData, true, 2, 0, true, false},
    };
    const std::string file = path("locked");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(file, std::string(0x3000, 'l'));
        Holder holder(file, c.holder, c.range);
        ASSERT_TRUE(c.holder == Holder::kNothing || holder.held());
        if (c.lockless) {
            zoq_sys.fcntl_lock = [](ACE_HANDLE, int, struct flock*) {
                errno = ENOLCK;
                return -1;
            };
        }
        ACE_MemoryMappedFile f(wpath("locked"), 0x70000);
        {
            FaultPlan plan; // counts the lock requests, fails none
            f.Open(0, c.mode);
            EXPECT_EQ(plan.calls(FaultPlan::fcntl_lock) > 1, c.waits);
        }
        EXPECT_EQ(stats_of(f).locked, c.locked);
        if (c.mode != 0) f.SetFileSize(0x1000);
        EXPECT_EQ(f.Close(0), 0);
        zoq_sys_restore();
        EXPECT_EQ(fileLength(file), c.cut ? 0x1000 : 0x3000);
        EXPECT_EQ(stats_of(f).size_kept, c.mode != 0 && !c.cut ? 1 : 0);
        EXPECT_EQ(stats_of(f).locked, 0) << "closed";
    }
}

// The host's own record locks, in the same process, as a database engine takes them through its
// own descriptor of the file the object has open: on data bytes they are granted, and an object
// opened while the host holds them gets its lock; over the whole file they meet the object's.
TEST_F(Lifecycle, TheHostsOwnLocksOnDataNeverMeetTheObjects) {
    const std::string file = path("own");
    writeFile(file, std::string(0x3000, 'o'));
    ACE_MemoryMappedFile f(wpath("own"), 0x70000);
    f.Open(0, 2);
    ASSERT_EQ(stats_of(f).locked, 1);
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct Case {
        const char* name;
        int cmd;
        bool whole;
        bool granted;
    };
    const Case cases[] = {
        {"POSIX write lock on data", F_SETLK, false, true},
        {"OFD write lock on data", F_OFD_SETLK, false, true},
        {"whole-file POSIX write lock", F_SETLK, true, false},
        {"whole-file OFD write lock", F_OFD_SETLK, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (!c.whole) {
            lock.l_start = 0x40000000; // where a database's lock bytes lie, past the data
            lock.l_len = 0x200;
        }
        const int rc = ::fcntl(fd, c.cmd, &lock);
        EXPECT_EQ(rc == 0, c.granted) << std::strerror(errno);
        if (rc == 0) {
            lock.l_type = F_UNLCK;
            ::fcntl(fd, c.cmd, &lock);
        }
    }
    // While the host holds a write lock on data, a second object opens locked, and the two
    // still protect each other.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x100;
    lock.l_len = 0x10;
    ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
    ACE_MemoryMappedFile g(wpath("own"), 0x70000);
    g.Open(0, 2);
    EXPECT_EQ(stats_of(g).locked, 1);
    g.SetFileSize(0x1000);
    EXPECT_EQ(g.Close(0), 0);
    EXPECT_EQ(stats_of(g).size_kept, 1) << "f holds the file";
    EXPECT_EQ(fileLength(file), 0x3000);
    ::close(fd);
    f.SetFileSize(0x1000);
    EXPECT_EQ(f.Close(0), 0);
    EXPECT_EQ(fileLength(file), 0x1000);
}

// An exclusive lock that another open of the file lets go of within Open's wait (it only cuts
// the file and goes) does not cost Open its own lock.
TEST_F(Lifecycle, OpenWaitsOutALockReleasedWithinItsWait) {
    const std::string file = path("briefly");
    for (int mode : {0, 2}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        writeFile(file, std::string(0x3000, 'b'));
        const int other = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(other, 0);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &lock), 0);
        std::thread release([other] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            struct flock unlock = {};
            unlock.l_type = F_UNLCK;
            unlock.l_whence = SEEK_SET;
            ::fcntl(other, F_OFD_SETLK, &unlock);
        });
        ACE_MemoryMappedFile f(wpath("briefly"), 0x70000);
        {
            FaultPlan plan; // counts the lock requests, fails none
            f.Open(0, mode);
            EXPECT_GT(plan.calls(FaultPlan::fcntl_lock), 1) << "Open never met the lock";
        }
        release.join();
        EXPECT_EQ(stats_of(f).locked, 1);
        // Held: another object's Close can't cut the file under this one.
        ACE_MemoryMappedFile peer(wpath("briefly"), 0x70000);
        peer.Open(0, 2);
        peer.SetFileSize(0x1000);
        peer.Close(0);
        EXPECT_EQ(fileLength(file), 0x3000);
        f.Close(0);
        ::close(other);
    }
}

// Close leaves no per-file flag set, whichever way the object ends: nothing is open, locked,
// copy-on-write or read-only any more. The flags were set before, so each one changed.
TEST_F(Lifecycle, EveryPerFileFlagIsClearAfterClose) {
    struct Case {
        const char* name;
        int mode;
        std::int64_t declared; // -2: none
        void (*ending)(ACE_MemoryMappedFile&);
    };
    const auto close0 = [](ACE_MemoryMappedFile& f) { EXPECT_EQ(f.Close(0), 0); };
    const Case cases[] = {
        {"read-only, Close(0)", 0, -2, close0},
        {"read-only, a size declared, Close(0)", 0, 0x1000, close0},
        {"writable, Close(0)", 2, 0x1000, close0},
        {"writable, nothing declared, Close(0)", 2, -2, close0},
        {"read-only, Close(1)", 0, -2,
         [](ACE_MemoryMappedFile& f) {
             std::unique_ptr<zoq::RegionMap> keep(TA::memMap(f)); // the host's after Close(1)
             EXPECT_EQ(f.Close(1), 0);
             keep->close();
         }},
        {"writable, Close(1)", 2, 0x1000,
         [](ACE_MemoryMappedFile& f) {
             std::unique_ptr<zoq::RegionMap> keep(TA::memMap(f));
             EXPECT_EQ(f.Close(1), 0);
             keep->close();
         }},
        {"read-only, a failed mapping's Close", 0, -2,
         [](ACE_MemoryMappedFile& f) {
             FaultPlan plan;
             plan.failAt(1, ENOMEM, FaultPlan::kPersistent, FaultPlan::mmap);
             EXPECT_RAISES(f.Allocate(0, 0x1000, true), 310, 22);
         }},
        {"writable, a failed mapping's Close", 2, 0x1000,
         [](ACE_MemoryMappedFile& f) {
             FaultPlan plan;
             plan.failAt(1, ENOMEM, FaultPlan::kPersistent, FaultPlan::mmap);
             EXPECT_RAISES(f.Allocate(0, 0x1000, true), 310, 22);
         }},
    };
    const std::string file = path("flags");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(file, std::string(0x3000, 'f'));
        ACE_MemoryMappedFile f(wpath("flags"), 0x70000);
        {
            // The file system can't be asked whether it copies on write: counted as one that does.
            FaultPlan plan;
            plan.failAt(2, EIO, FaultPlan::kPersistent, FaultPlan::fstatfs);
            f.Open(0, c.mode);
        }
        f.alloc(16, 0, 0);
        if (c.declared != -2) f.SetFileSize(c.declared);
        ZOQ_Statistics s = stats_of(f);
        ASSERT_EQ(s.open, 1);
        ASSERT_EQ(s.locked, 1);
        ASSERT_EQ(s.copy_on_write, 1);
        ASSERT_EQ(f.IsReadOnly(), c.mode == 0 ? 1 : 0);
        c.ending(f);
        s = stats_of(f);
        EXPECT_EQ(s.open, 0);
        EXPECT_EQ(s.locked, 0);
        EXPECT_EQ(s.copy_on_write, 0);
        EXPECT_EQ(f.IsReadOnly(), 0);
        EXPECT_EQ(f.GetStatistics(nullptr), 0);
    }
}

// A Close that keeps the length for a peer returns 0 and says so in size_kept; one that
// applies the declared size, or has none to apply, does not.
TEST_F(Lifecycle, SizeKeptTellsWhetherTheDeclaredSizeWasApplied) {
    enum Peer { kNone, kObjectHere, kOtherProcess };
    struct Case {
        const char* name;
        Peer peer;
        std::int64_t declared; // -2: none
        std::int64_t length;   // after the Close
        int kept;
    };
    const Case cases[] = {
        {"alone, shorter", kNone, 0x1000, 0x1000, 0},
        {"alone, longer", kNone, 0x5000, 0x5000, 0},
        {"alone, nothing declared", kNone, -2, 0x3000, 0},
        {"alone, declared empty", kNone, 0, 0, 0},
        {"object here, shorter", kObjectHere, 0x1000, 0x3000, 1},
        {"object here, the same length", kObjectHere, 0x3000, 0x3000, 0},
        {"object here, longer", kObjectHere, 0x5000, 0x5000, 0},
        {"object here, nothing declared", kObjectHere, -2, 0x3000, 0},
        {"other process, shorter", kOtherProcess, 0x1000, 0x3000, 1},
        {"other process, longer", kOtherProcess, 0x5000, 0x5000, 0},
    };
    const std::string file = path("kept");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(file, std::string(0x3000, 'k'));
        Holder other(file, c.peer == kOtherProcess ? Holder::kReader : Holder::kNothing);
        ASSERT_TRUE(c.peer != kOtherProcess || other.held());
        ACE_MemoryMappedFile here(wpath("kept"), 0x70000);
        if (c.peer == kObjectHere) here.Open(0, 0);
        ACE_MemoryMappedFile f(wpath("kept"), 0x70000);
        f.Open(0, 2);
        if (c.declared != -2) f.SetFileSize(c.declared);
        EXPECT_EQ(stats_of(f).data_size_declared, c.declared != -2 ? 1 : 0);
        EXPECT_EQ(f.Close(0), 0);
        EXPECT_EQ(fileLength(file), c.length);
        EXPECT_EQ(stats_of(f).size_kept, c.kept);
    }
}

// Close(1) keeps the descriptor open for the host but leaves no lock on it: nobody can close
// it, so a lock would keep every other writer from cutting the file for as long as the
// process lives.
TEST_F(Lifecycle, AnAbandonedDescriptorHoldsNoLock) {
    struct Case {
        const char* name;
        std::int64_t declared; // -2: none
        bool peerWhileClosing; // another object holds the file during the Close
    };
    const Case cases[] = {
        {"after a cut", 0x2000, false},
        {"without a declared size", -2, false},
        {"after the length was kept", 0x2000, true},
    };
    const std::string file = path("abandoned");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(file, std::string(0x3000, 'a'));
        ACE_MemoryMappedFile f(wpath("abandoned"), 0x70000);
        f.Open(0, 2);
        {
            ACE_MemoryMappedFile peer(wpath("abandoned"), 0x70000);
            if (c.peerWhileClosing) peer.Open(0, 0);
            if (c.declared != -2) f.SetFileSize(c.declared);
            zoq::RegionMap* map = TA::memMap(f);
            const ACE_HANDLE fd = TA::handle(f);
            EXPECT_EQ(f.Close(1), 0);
            EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "abandoning closed the descriptor";
            std::unique_ptr<zoq::RegionMap> keep(map); // the host's to release, afterwards
            {
                ACE_MemoryMappedFile g(wpath("abandoned"), 0x70000);
                g.Open(0, 2);
                EXPECT_EQ(stats_of(g).locked, 1);
                if (c.peerWhileClosing) peer.Close(0);
                g.SetFileSize(0x1000);
                g.Close(0);
                EXPECT_EQ(stats_of(g).size_kept, 0);
                EXPECT_EQ(fileLength(file), 0x1000) << "the abandoned descriptor still holds it";
            }
        }
    }
}

// Creating through a dangling symbolic link creates the link's target, as open(O_CREAT)
// does; the first Flush syncs the directory that holds the new file, not the link's. A link to
// an existing file opens it, created by nobody: no directory is synced.
TEST_F(Lifecycle, ADanglingLinkGetsItsTargetCreatedAndThatDirectorySynced) {
    struct Case {
        const char* name;
        const char* link;      // in the test directory
        std::string target;    // what the link holds; "@" stands for the test directory
        const char* created;   // the file that must exist afterwards, or null
        const char* syncedDir; // the directory the first Flush syncs, or null for none
        int mode;
    };
    const Case cases[] = {
        {"absolute target", "abs", "@/sub/t1", "sub/t1", "sub", 2},
        {"relative target", "rel", "sub/t2", "sub/t2", "sub", 2},
        {"relative to a link in a subdirectory", "sub/up", "../other/t3", "other/t3", "other", 2},
        {"a chain of links", "chain", "mid", "sub/t4", "sub", 2},
        {"no link at all", "plain", "", "plain", ".", 2},
        {"an existing target", "ex", "sub/existing", "sub/existing", nullptr, 2},
        {"read-only through a dangling link", "ro", "sub/t5", nullptr, nullptr, 0},
        {"a target in a missing directory", "miss", "nodir/t6", nullptr, nullptr, 2},
    };
    ::mkdir(path("sub").c_str(), 0755);
    ::mkdir(path("other").c_str(), 0755);
    ASSERT_EQ(::symlink("sub/t4", path("mid").c_str()), 0);
    writeFile(path("sub/existing"), "keep");
    static std::string opened;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string target = c.target;
        if (!target.empty() && target[0] == '@') target = dir + target.substr(1);
        if (!target.empty()) {
            ASSERT_EQ(::symlink(target.c_str(), path(c.link).c_str()), 0);
        }
        ACE_MemoryMappedFile f(wpath(c.link), 0x70000);
        if (c.created == nullptr) {
            const int fds = open_fd_count();
            EXPECT_RAISES(f.Open(0, c.mode), 386, 24);
            EXPECT_EQ(open_fd_count(), fds);
            struct stat st;
            EXPECT_NE(::stat(path(c.link).c_str(), &st), 0) << "created nonetheless";
            continue;
        }
        f.Open(0, c.mode);
        struct stat st;
        ASSERT_EQ(::lstat(path(c.created).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        if (!target.empty()) {
            ASSERT_EQ(::lstat(path(c.link).c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
        }
        std::int64_t size = -1;
        f.GetFileInfo(&size, nullptr);
        EXPECT_EQ(size, c.syncedDir == nullptr ? 4 : 0);
        opened.clear();
        zoq_sys.open_dir = [](const char* p) {
            opened = p;
            return ::open(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        };
        {
            FaultPlan plan;
            EXPECT_EQ(f.Flush(0), 0);
            EXPECT_EQ(plan.calls(FaultPlan::open_dir), c.syncedDir != nullptr ? 1 : 0);
            EXPECT_EQ(plan.calls(FaultPlan::fsync), plan.calls(FaultPlan::open_dir));
            EXPECT_EQ(plan.calls(FaultPlan::close), plan.calls(FaultPlan::open_dir));
            plan.reset();
            EXPECT_EQ(f.Flush(0), 0);
            EXPECT_EQ(plan.calls(FaultPlan::open_dir), 0) << "synced again";
        }
        if (c.syncedDir != nullptr) {
            struct stat want, got;
            ASSERT_EQ(::stat(path(c.syncedDir).c_str(), &want), 0);
            ASSERT_EQ(::stat(opened.c_str(), &got), 0) << opened;
            EXPECT_TRUE(want.st_dev == got.st_dev && want.st_ino == got.st_ino)
                << "synced " << opened << " instead of " << c.syncedDir;
        }
        zoq_sys_restore();
        f.Close(0);
        EXPECT_EQ(readFile(path("sub/existing")), "keep");
    }
}

// A link that can't be read is no link to create through: Open refuses as before and creates
// nothing.
TEST_F(Lifecycle, AnUnreadableLinkIsRefused) {
    ASSERT_EQ(::symlink("gone", path("link").c_str()), 0);
    ACE_MemoryMappedFile f(wpath("link"), 0x70000);
    const int fds = open_fd_count();
    {
        FaultPlan plan;
        plan.failAt(1, EIO, FaultPlan::kOnce, FaultPlan::readlink);
        EXPECT_RAISES(f.Open(0, 2), 386, 24);
        EXPECT_TRUE(plan.fired());
    }
    EXPECT_EQ(open_fd_count(), fds);
    struct stat st;
    EXPECT_NE(::stat(path("gone").c_str(), &st), 0);
}

// The end of a chain of links: the kernel follows 40 in one lookup, and so does the library;
// a name that is no link, or a chain that can't be followed, has no end.
TEST_F(Lifecycle, LinkEndFollowsTheChainAsTheKernelDoes) {
    const auto chain = [&](const std::string& name, int links, const std::string& last) {
        for (int i = 0; i < links; ++i) {
            const std::string to = i + 1 < links ? name + std::to_string(i + 1) : last;
            EXPECT_EQ(::symlink(to.c_str(), path(name + std::to_string(i)).c_str()), 0);
        }
        return path(name + "0");
    };
    writeFile(path("regular"), "r");
    ::mkdir(path("d").c_str(), 0755);
    // The longest target that still makes a name of 259 bytes next to the link.
    const std::size_t fits = zoq::platform::kNameMax - 1 - (dir.size() + 1);
    const std::string fitting = std::string(fits, 'f');
    struct Case {
        const char* name;
        std::string start;
        const char* end; // relative to the test directory; null: no end
    };
    const Case cases[] = {
        {"a regular file", path("regular"), nullptr},
        {"a missing name", path("missing"), nullptr},
        {"one link", chain("one", 1, "t"), "t"},
        {"to an existing file", chain("ex", 1, "regular"), "regular"},
        {"40 links", chain("forty", 40, "t40"), "t40"},
        {"41 links", chain("more", 41, "t41"), nullptr},
        {"into a subdirectory and back", chain("d/x", 1, "../y"), "d/../y"},
        {"a name that would not fit", chain("long", 1, std::string(250, 'n')), nullptr},
        {"a link longer than any name", chain("huge", 1, std::string(300, 'h')), nullptr},
        {"a name that just fits", chain("fits", 1, fitting), fitting.c_str()},
        {"a name one byte too long", chain("over", 1, std::string(fits + 1, 'o')), nullptr},
        {"through a file as if a directory", chain("nd", 1, "regular/x"), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char end[zoq::platform::kNameMax] = "unchanged";
        const bool found = zoq::platform::link_end(c.start.c_str(), end);
        EXPECT_EQ(found, c.end != nullptr);
        if (c.end != nullptr) {
            EXPECT_EQ(std::string(end), path(c.end));
        }
    }
    // Through Open too: 40 links create the file at the end of them.
    const std::string start = chain("open", 40, "created");
    ACE_MemoryMappedFile f(wide(start), 0x70000);
    f.Open(0, 2);
    struct stat st;
    EXPECT_EQ(::lstat(path("created").c_str(), &st), 0);
}

#ifndef _WIN32 // POSIX only: forks
TEST_F(Lifecycle, AClosingWriterKeepsTheLengthAReaderMaps) {
    const std::string file = path("peer");
    writeFile(file, content(4 * 0x230000, 'p'));
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t reader = ::fork();
    if (reader == 0) {
        ACE_MemoryMappedFile r(wcstring(file.begin(), file.end()), 0);
        r.Open(0, 0);
        auto* tail = static_cast<volatile char*>(r.alloc(16, 3 * 0x230000 + 0x100, 0));
        char go = 1;
        if (::write(ready[1], &go, 1) != 1) ::_exit(fail(1, "pipe"));
        if (::read(done[0], &go, 1) != 1) ::_exit(fail(2, "pipe"));
        // A cut file would raise SIGBUS here.
        ::_exit(tail[0] == 'p' && tail[15] == 'p' ? 0 : fail(3, "tail bytes changed"));
    }
    char go = 0;
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    {
        ACE_MemoryMappedFile w(wcstring(file.begin(), file.end()), 0x70000);
        w.Open(0, 2);
        w.SetFileSize(0x1000);
        w.Close(0);
    }
    EXPECT_EQ(fileLength(file), 4 * 0x230000) << "shortened while a reader maps the tail";
    ASSERT_EQ(::write(done[1], &go, 1), 1);
    int status = 0;
    ::waitpid(reader, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader status " << status;
    // Alone again, the writer may shorten; two objects in one process count as two openers.
    {
        ACE_MemoryMappedFile a(wcstring(file.begin(), file.end()), 0x70000);
        ACE_MemoryMappedFile b(wcstring(file.begin(), file.end()), 0x70000);
        a.Open(0, 2);
        b.Open(0, 2);
        a.SetFileSize(0x2000);
        a.Close(0);
        EXPECT_EQ(fileLength(file), 4 * 0x230000);
        b.SetFileSize(0x1000);
        b.Close(0);
        EXPECT_EQ(fileLength(file), 0x1000);
    }
}
#endif
