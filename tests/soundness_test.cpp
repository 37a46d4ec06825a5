// Behaviours where a literal reading of the design would lose data, crash the host or a peer,
// or mislead: each test here pins the sound behaviour a host can observe.
#include <fcntl.h>
#include <signal.h>
#ifndef _WIN32
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fault_plan.h"
#include "test_support.h"
#ifndef _WIN32
#include "platform/linux/syscalls.h"
#endif

namespace {

class Soundness : public TempDir {
protected:
    void TearDown() override {
        zoq_os_restore();
#ifndef _WIN32 // the Linux body's own system-call table
        zoq_sys_restore();
#endif
        TempDir::TearDown();
    }
    // Runs body in a child; the child writes why it failed to stderr. Returns the exit status,
    // or 100 + the signal that ended it.
#ifndef _WIN32
    template <class Body> static int inChild(Body body) {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(body());
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }
#endif
    static std::string content(std::size_t n, char c) {
        return std::string(n, c);
    }
};

#ifndef _WIN32 // POSIX only: reads /proc
// How /proc/self/maps writes an address.
std::string to_hex(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08lx-",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p)));
    return buf;
}
#endif

#ifndef _WIN32 // POSIX only: reports of the forked children
int fail(int code, const char* why) {
    std::fprintf(stderr, "child check %d failed: %s\n", code, why);
    return code;
}
#endif

} // namespace

TEST_F(Soundness, CloseMapEmptiesTheWindowItUnmapped) {
    ACE_MemoryMappedFile f(wpath("cm"), 0x70000);
    f.Open(0, 2);
    auto* first = static_cast<char*>(f.alloc(16, 0, 0));
    f.free(first);
    EXPECT_EQ(f.CloseMap(), 0);
    EXPECT_EQ(TA::first(f)->m_base, nullptr);
    EXPECT_TRUE(TA::idleCount(f) == 0) << "an unmapped window must no longer be idle";
    EXPECT_FALSE(f.isValid(first, 1));
    // The next window may be given the old address; the old window must not serve it.
    auto* far = static_cast<char*>(f.alloc(16, 0x700000, 0));
    std::memcpy(far, "far-away", 8);
    auto* again = static_cast<char*>(f.alloc(16, 0x10, 0));
    std::memcpy(again, "at-0x10!", 8);
    f.free(far);
    f.free(again);
    f.SetFileSize(-1);
    f.Close(0);
    const std::string bytes = readFile(path("cm"));
    ASSERT_GE(bytes.size(), 0x700018u);
    EXPECT_EQ(bytes.substr(0x10, 8), "at-0x10!");
    EXPECT_EQ(bytes.substr(0x700000, 8), "far-away");
    EXPECT_EQ(bytes.substr(0x700010, 8), content(8, '\0'));
}

TEST_F(Soundness, ReadOnlyFileIsNeverGrownByADirectMapping) {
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

// An existing catalogue must survive every way of closing without a declared data size.
TEST_F(Soundness, UndeclaredDataSizeKeepsTheFileLength) {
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

TEST_F(Soundness, AFailedMappingClosesThroughTheOverriddenClose) {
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

TEST_F(Soundness, ASizeReleaseThatRaisedDeclaresNothing) {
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

#ifndef _WIN32 // reads the stuck window's address off a /proc/self/maps line
TEST_F(Soundness, DestructorReleasesEveryWindowItCan) {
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

TEST_F(Soundness, RefusedRequestsLeaveIdleWindowsMapped) {
    struct Case {
        std::int64_t size, offset;
        int flag, site, error;
    };
    const Case cases[] = {
        {1, INT64_MAX - 0x100, 0, 843, 41}, // the window's end would pass the largest offset
        {0, INT64_MAX, 0, 841, 41},         // a zero-length request still needs its byte
        {0x7FFFFFFF, 0x70000, 0, 839, 41},  // the window would reach 2^31
    };
    for (const Case& c : cases) {
        ACE_MemoryMappedFile f(wpath("idle"), 0x70000);
        f.SetLCMWindowPageSize(4096, 1, 1); // every miss recycles
        f.Open(0, 2);
        auto* p = static_cast<char*>(f.alloc(16, 0, 0));
        f.free(p);
        const auto before = maps_of(path("idle"));
        EXPECT_RAISES(f.alloc(c.size, c.offset, c.flag), c.site, c.error);
        EXPECT_TRUE(f.isValid(p, 16)) << c.site;
        EXPECT_EQ(f.alloc(16, 0, 0), p) << "the idle window was recycled for a refused request";
        EXPECT_EQ(maps_of(path("idle")), before);
        f.free(p);
    }
    ACE_MemoryMappedFile g(wpath("exact"), 0x70000);
    g.Open(0, 2);
    EXPECT_RAISES(g.alloc(0, 0x70000, 1), 842, 41); // an exact window of nothing
    EXPECT_EQ(fileLength(path("exact")), 0);
    EXPECT_NE(g.alloc(0, 0x70000, 0), nullptr); // the same without the flag is one byte
}

TEST_F(Soundness, AWindowWithoutOwnerRaises) {
    ACE_MemoryMappedFile::MemoryWindow w(nullptr, 0, 0);
    EXPECT_EQ(w.m_index, 0);
    int byte = 0;
    EXPECT_RAISES(w.free(&byte), 757, 6);
    EXPECT_RAISES(w.isValid(&byte, 1), 742, 6);
    EXPECT_RAISES(w.alloc(0, 16, 0), 727, 6);
}

// A zero-length request at a window's last byte + 1 must never get that window's end, which
// is the start of whatever is mapped next.
TEST_F(Soundness, ZeroLengthRequestsAtAWindowsEndAreHeldByTheirOwnWindow) {
    struct Case {
        std::int64_t firstSize, firstOffset;
        int flag;
    };
    const Case cases[] = {
        {16, 0, 0},        // a rounded window ending at 0x70000
        {100, 0x70010, 1}, // an exact window ending at 0x70074
        {0x6FFFB, 0x70005, 0},
    };
    for (const Case& c : cases) {
        ACE_MemoryMappedFile f(wpath("z"), 0x70000);
        f.Open(0, 2);
        f.alloc(c.firstSize, c.firstOffset, c.flag);
        auto* w = TA::first(f);
        const std::int64_t end = w->m_offset + w->m_size;
        auto* p = static_cast<char*>(f.alloc(0, end, 0));
        EXPECT_TRUE(f.isValid(p, 1)) << "not inside any window: offset " << end;
        bool inHolder = false;
        for (auto* x : TA::chain(f))
            if (x->m_base != nullptr && x->m_offset <= end && end < x->m_offset + x->m_size)
                inHolder = inHolder || p == static_cast<char*>(x->m_base) + (end - x->m_offset);
        EXPECT_TRUE(inHolder) << end;
        EXPECT_EQ(w->m_refs, 1) << "the first window served a request it does not hold";
        // Releasing it counts against its own window, never the first.
        f.free(p);
        EXPECT_EQ(w->m_refs, 1);
    }
}

#ifndef _WIN32 // POSIX only: forks
TEST_F(Soundness, AClosingWriterKeepsTheLengthAReaderMaps) {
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

#ifndef _WIN32 // POSIX only: lowers an RLIMIT_*
TEST_F(Soundness, FileSizeLimitIsARefusalNotASignal) {
    const std::string file = path("fsize");
    const int result = inChild([&] {
        struct rlimit lim = {0x100000, 0x100000}; // 1 MiB
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return fail(1, "setrlimit");
        ACE_MemoryMappedFile f(wcstring(file.begin(), file.end()), 0x70000);
        f.Open(0, 2);
        f.alloc(16, 0, 0);
        auto r = raised([&] { f.alloc(16, 0x100000, 0); });
        if (!r || r->site != 844 || r->error != 22) return fail(2, "alloc past the limit");
        r = raised([&] { f.AllocateAndGrow(0xE0000, 0x70000); });
        if (!r || r->site != 264 || r->error != 22) return fail(3, "AllocateAndGrow");
        r = raised([&] { f.Allocate(0xE0000, 0x70000, false); });
        if (!r || r->site != 303 || r->error != 22) return fail(4, "Allocate");
        if (TA::handle(f) == ACE_INVALID_HANDLE) return fail(5, "the object was closed");
        if (f.alloc(16, 0x80000, 0) == nullptr) return fail(6, "a window below the limit");
        f.SetFileSize(0x200000);
        r = raised([&] { f.Close(0); });
        if (!r || r->site != 426 || r->error != 22) return fail(7, "Close lengthening");
        if (!f.isValid(f.alloc(16, 0, 0), 16)) return fail(8, "windows kept after the refusal");
        f.SetFileSize(0x1000);
        f.Close(0);
        struct stat st;
        if (::stat(file.c_str(), &st) != 0 || st.st_size != 0x1000) return fail(9, "length");
        return 0;
    });
    EXPECT_EQ(result, 0) << "100 + 25 would be SIGXFSZ";
}
#endif

#ifndef _WIN32 // POSIX only: counts descriptors in /proc/self/fd
TEST_F(Soundness, PseudoFilesAreRefused) {
    for (const char* name : {"/proc/self/mem", "/proc/self/status", "/sys/kernel/profiling"}) {
        for (int mode : {0, 2}) {
            const std::string n(name);
            ACE_MemoryMappedFile f(wcstring(n.begin(), n.end()), 0x70000);
            const int fds = open_fd_count();
            EXPECT_RAISES(f.Open(0, mode), 386, 24);
            EXPECT_EQ(open_fd_count(), fds) << name;
        }
    }
}
#endif

// Where the file system keeps no advisory locks, nothing tells that a peer maps the file, and
// the declared size is cut to as it always was.
TEST_F(Soundness, WithoutLocksADeclaredSizeStillCuts) {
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

// A mapping that fails after its range was reserved gives the reservation back: with no size
// declared the file keeps the length it had, not the failed window's end.
TEST_F(Soundness, AFailedMapGivesBackWhatItsReservationAdded) {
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
