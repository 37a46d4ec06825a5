// Who may shorten the data file, and what a cut leaves of an object's windows: no opener of the
// library cuts a file another opener holds (its own FileTruncate, Close, a failed growth's
// undo), a cut of the object's own file lets go of what lies past it, and a writable window
// over a range that lost its blocks to anyone's cut reserves again before it is mapped.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "fault_plan.h"
#include "fault_fixture.h"
#include "test_support.h"
#include "platform/linux/syscalls.h"

namespace {

constexpr std::int64_t kW = 0x70000;

class Cut : public FaultFixture {
protected:
    // Four windows of `fill` bytes written through f's windows and released: idle, mapped.
    static void writeWindows(ACE_MemoryMappedFile& f, char fill, int count = 4) {
        for (std::int64_t i = 0; i < count; ++i) {
            auto* p = static_cast<char*>(f.alloc(kW, i * kW, 0));
            std::memset(p, fill, kW);
            f.free(p);
        }
    }
    static ZOQ_Statistics stats(ACE_MemoryMappedFile& f) {
        ZOQ_Statistics s{};
        f.GetStatistics(&s);
        return s;
    }
    // Fills the file system under `dir` up to the last byte.
    static void fillDisk(const std::string& dir) {
        const std::string filler = dir + "/filler";
        const int fd = ::open(filler.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        static const char chunk[0x10000] = {};
        for (off_t at = 0; ::pwrite(fd, chunk, sizeof chunk, at) > 0; at += sizeof chunk) {
        }
        for (off_t at = ::lseek(fd, 0, SEEK_END); ::pwrite(fd, chunk, 512, at) > 0; at += 512) {
        }
        ::close(fd);
    }
};

} // namespace

// Every way the library can shorten a file refuses while another opener holds it, whoever asks
// and through whatever handle: the file, its bytes and the holder's windows stay as they were.
TEST_F(Cut, NoOpenerShortensAFileAnotherOpenerHolds) {
    enum class Who { OtherObjectOwnHandle, ClosedObjectPlainFd, ObjectOfAnotherFile, HolderItself };
    struct Case {
        const char* what;
        Who who;
        bool holderInChild; // the holder is an object of another process
    };
    const Case cases[] = {
        {"another object, through its own handle", Who::OtherObjectOwnHandle, false},
        {"an object with no file open, through a plain descriptor", Who::ClosedObjectPlainFd,
         false},
        {"an object holding another file, through a plain descriptor", Who::ObjectOfAnotherFile,
         false},
        {"the object that holds the file, while another process holds it too", Who::HolderItself,
         true},
        {"another object, while the holder is in another process", Who::OtherObjectOwnHandle, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = path("held");
        ::unlink(file.c_str());
        ACE_MemoryMappedFile a(wpath("held"), kW);
        a.Open(0, 2);
        writeWindows(a, 'a');
        ASSERT_EQ(stats(a).locked, 1);
        int ready[2];
        int done[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(done), 0);
        pid_t holder = -1;
        if (c.holderInChild) {
            std::fflush(nullptr);
            holder = ::fork();
            if (holder == 0) {
                ACE_MemoryMappedFile h(wpath("held"), kW);
                h.Open(0, 2);
                char byte = 'r';
                const bool told = ::write(ready[1], &byte, 1) == 1;
                const bool heard = ::read(done[0], &byte, 1) == 1;
                h.Close(0);
                ::_exit(told && heard ? 0 : 1);
            }
            char byte = 0;
            ASSERT_EQ(::read(ready[0], &byte, 1), 1);
            // a's own windows go, so that only the other process holds the file besides a.
        }
        ACE_MemoryMappedFile b(wpath(c.who == Who::ObjectOfAnotherFile ? "other" : "held"), kW);
        if (c.who == Who::OtherObjectOwnHandle || c.who == Who::ObjectOfAnotherFile) b.Open(0, 2);
        const int plain = ::open(file.c_str(), O_RDWR);
        ASSERT_GE(plain, 0);
        std::optional<Raised> r;
        switch (c.who) {
        case Who::OtherObjectOwnHandle:
            r = raised([&] { b.FileTruncate(TA::handle(b), 0); });
            break;
        case Who::ClosedObjectPlainFd:
        case Who::ObjectOfAnotherFile:
            r = raised([&] { b.FileTruncate(plain, 0); });
            break;
        case Who::HolderItself:
            a.SetFileSize(-1); // no window of a's own past the cut
            r = raised([&] { a.FileTruncate(plain, kW); });
            break;
        }
        ASSERT_TRUE(r) << "the cut was made";
        EXPECT_EQ(r->site, 427);
        EXPECT_EQ(r->error, 22);
        EXPECT_EQ(r->func, "ACE_MemoryMappedFile:: FileTruncate");
        EXPECT_EQ(fileLength(file), 4 * kW);
        EXPECT_EQ(readFile(file), std::string(4 * kW, 'a'));
        // A lengthening takes nothing from anyone: always made.
        EXPECT_EQ(b.FileTruncate(plain, 5 * kW), 0);
        EXPECT_EQ(fileLength(file), 5 * kW);
        ::close(plain);
        if (c.who != Who::HolderItself) {
            // The holder's windows are still the file's: a write through one reaches it.
            auto* p = static_cast<char*>(a.alloc(16, 3 * kW, 0));
            std::memcpy(p, "still the file's", 16);
            a.free(p);
        }
        if (c.holderInChild) {
            char byte = 'd';
            EXPECT_EQ(::write(done[1], &byte, 1), 1);
            int status = 0;
            ::waitpid(holder, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        for (int fd : {ready[0], ready[1], done[0], done[1]})
            ::close(fd);
        b.Close(0);
        // Alone again: the holder's own cut is made.
        a.SetFileSize(kW);
        EXPECT_EQ(a.Close(0), 0);
        EXPECT_EQ(fileLength(file), kW);
    }
}

// A cut through a handle of a file no object holds takes a lock of its own for the moment of
// the cut, on a byte no data reaches: the host's own record locks on the data (a database's,
// say) are still there afterwards, as another process sees them.
TEST_F(Cut, ACutLeavesTheHostsOwnRecordLocksOnTheData) {
    const std::string file = path("locked");
    writeFile(file, std::string(4 * kW, 'l'));
    const int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock mine = {};
    mine.l_type = F_RDLCK;
    mine.l_whence = SEEK_SET;
    mine.l_start = 0;
    mine.l_len = 100;
    ASSERT_EQ(::fcntl(fd, F_SETLK, &mine), 0);
    ACE_MemoryMappedFile f(wpath("unopened"), kW);
    ASSERT_EQ(f.FileTruncate(fd, kW), 0);
    EXPECT_EQ(fileLength(file), kW);
    // Another process asks whether it could write-lock the first byte: the host's lock is there.
    const std::string failed = in_child([&]() -> std::string {
        const int other = ::open(file.c_str(), O_RDWR);
        struct flock probe = {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = 0;
        probe.l_len = 1;
        CHILD_CHECK(::fcntl(other, F_GETLK, &probe) == 0, std::strerror(errno));
        CHILD_CHECK(probe.l_type == F_RDLCK, "the host's lock on the data is gone");
        return std::string();
    });
    EXPECT_EQ(failed, "");
    ::close(fd);
}

// The refused cut, on a full disk: object B's FileTruncate to 0 and back to four windows, then
// the disk fills, then A recycles a window over the start of the file and writes. Had the cut
// been made, the range would be holes and A's write a SIGBUS; the whole case runs in the
// tmpfs's child, so a signal fails the test.
TEST_F(Cut, APeersRefusedCutLeavesTheHoldersRecyclesWritable) {
    const std::string mnt = path("tmpfs");
    const TinyTmpfs disk(mnt, "8m");
    TINY_TMPFS_OR_SKIP(disk);
    const std::string failed = disk.run([&] {
        const std::string file = mnt + "/catalogue";
        const wcstring name(file.begin(), file.end());
        ACE_MemoryMappedFile a(name, kW);
        a.SetLCMWindowPageSize(4096, 1, 1);
        a.Open(0, 2);
        writeWindows(a, 'a');
        ACE_MemoryMappedFile b(name, kW);
        b.Open(0, 2);
        EXPECT_RAISES(b.FileTruncate(TA::handle(b), 0), 427, 22);
        EXPECT_EQ(b.FileTruncate(TA::handle(b), 4 * kW), 0);
        fillDisk(mnt);
        char* p = nullptr;
        const auto r = raised([&] { p = static_cast<char*>(a.alloc(16, 0, 0)); });
        ASSERT_FALSE(r) << r->site << "/" << r->error << ": " << r->func;
        std::memcpy(p, "rewritten in place", 18);
        a.free(p);
        EXPECT_EQ(readFile(file).substr(0, 18), "rewritten in place");
        EXPECT_EQ(readFile(file).substr(18, 0x100), std::string(0x100, 'a'));
    });
    EXPECT_EQ(failed, "");
}

// A cut of the object's own file, through any descriptor of it, lets go of the idle windows
// past it and moves the known size, so that nothing afterwards is served from past the cut;
// a window in use past it refuses the cut (its holder keeps its bytes). Windows before the cut
// stay mapped. Shrinking a file whose tail only idle windows map is how a host compacts it.
TEST_F(Cut, TheObjectsOwnCutLetsGoOfWhatLiesPastIt) {
    const std::string file = path("own");
    ACE_MemoryMappedFile f(wpath("own"), kW);
    f.SetLCMWindowPageSize(4096, 8, 1);
    f.Open(0, 2);
    writeWindows(f, 'o');
    const int other = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(other, 0);

    constexpr std::int64_t kCut = kW + 8192;
    using Window = ACE_MemoryMappedFile::MemoryWindow;
    // The mapped windows that reach past the cut, and those wholly before it.
    const auto mapped = [&](bool past) {
        std::vector<const Window*> out;
        for (const Window* w : TA::chain(f))
            if (w->m_base != nullptr && (w->m_offset + w->m_size > kCut) == past) out.push_back(w);
        return out;
    };
    const auto before = mapped(false);
    ASSERT_FALSE(mapped(true).empty());

    // In use past the cut: refused, nothing changed.
    void* held = f.alloc(16, 3 * kW, 0);
    EXPECT_RAISES(f.FileTruncate(other, kCut), 428, 22);
    EXPECT_EQ(fileLength(file), 4 * kW);
    EXPECT_FALSE(mapped(true).empty());
    f.free(held);

    // Idle past the cut: released, the cut made through the other descriptor.
    ASSERT_EQ(f.FileTruncate(other, kCut), 0);
    EXPECT_EQ(fileLength(file), kCut);
    EXPECT_EQ(stats(f).file_size, kCut);
    EXPECT_TRUE(mapped(true).empty());
    EXPECT_EQ(mapped(false), before) << "the windows before the cut stay";
    {
        // Its lock is shared again after its own cut: a peer's cut is refused.
        ACE_MemoryMappedFile peer(wpath("peer"), kW);
        EXPECT_RAISES(peer.FileTruncate(other, kW), 427, 22);
    }
    // Nothing past the cut is served from a stale window: reads end at the cut, a write there
    // lengthens the file again, a window there is mapped afresh.
    char buf[16] = {};
    EXPECT_EQ(f.ReadAt(2 * kW, buf, 16), 0);
    EXPECT_EQ(f.ReadAt(kCut - 8, buf, 16), 8);
    auto* p = static_cast<char*>(f.alloc(16, 2 * kW, 0));
    EXPECT_EQ(p[0], '\0');
    p[0] = 'n';
    f.free(p);
    EXPECT_EQ(static_cast<char*>(f.alloc(16, 0, 0))[0], 'o');
    f.SetFileSize(-1);
    f.Close(0);
    ::close(other);
    EXPECT_EQ(readFile(file)[2 * kW], 'n');
}

// Another program's cut that the library can't see coming (no lock: a plain ftruncate, or a
// punched hole) takes blocks under a range the file had whole at Open. A window recycled over
// that range on a full disk must reserve again and fail with error 8 at 261, never be mapped
// bare and end the host with SIGBUS on its first write.
TEST_F(Cut, AForeignCutUnderARangeTheFileHadWholeIsReservedAgain) {
    const std::string mnt = path("tmpfs");
    const TinyTmpfs disk(mnt, "8m");
    TINY_TMPFS_OR_SKIP(disk);
    enum class Loss { TruncatedAndLengthened, Punched };
    for (const Loss loss : {Loss::TruncatedAndLengthened, Loss::Punched}) {
        SCOPED_TRACE(loss == Loss::Punched ? "a punched hole" : "cut and lengthened again");
        const std::string failed = disk.run([&] {
            const std::string file = mnt + "/catalogue";
            {
                const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
                const std::string bytes(4 * kW, 'w');
                ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), 4 * kW);
                ::close(fd);
            }
            ACE_MemoryMappedFile f(wcstring(file.begin(), file.end()), kW);
            f.SetLCMWindowPageSize(4096, 1, 1);
            f.Open(0, 2);
            f.free(f.alloc(16, 0, 0)); // one idle window, over [0, one window)
            const int other = ::open(file.c_str(), O_RDWR);
            if (loss == Loss::Punched) {
                ASSERT_EQ(
                    ::fallocate(other, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 2 * kW, kW), 0);
            } else {
                ASSERT_EQ(::ftruncate(other, kW), 0);
                ASSERT_EQ(::ftruncate(other, 4 * kW), 0);
            }
            ::close(other);
            fillDisk(mnt);
            char* p = nullptr;
            const auto r = raised([&] { p = static_cast<char*>(f.alloc(16, 2 * kW, 0)); });
            if (!r) std::memset(p, 'x', 16); // SIGBUS here if the range had no blocks
            ASSERT_TRUE(r) << "a window over the lost range was served on the full disk";
            EXPECT_EQ(r->site, 261);
            EXPECT_EQ(r->error, 8) << r->func;
            EXPECT_EQ(readFile(file).substr(0, 0x100), std::string(0x100, 'w'));
        });
        EXPECT_EQ(failed, "");
    }
}

namespace {
// Runs once, from inside the growing writer's second write of zeros: the other writer's turn.
std::function<void()> s_between;
} // namespace

// Two writers on one full disk: B grows the file by a window larger than the free space; while
// its zeros are on their way, A (which grows nothing) maps a window inside the range B has
// lengthened so far and writes it. B fails with error 8 at 261, and its undo must not cut
// what A wrote: A holds the file. A counts no growth of its own.
TEST_F(Cut, AFailedGrowthNeverCutsWhatAnotherWriterIsUsing) {
    const std::string mnt = path("tmpfs");
    const TinyTmpfs disk(mnt, "8m");
    TINY_TMPFS_OR_SKIP(disk);
    const std::string failed = disk.run([&] {
        const std::string file = mnt + "/catalogue";
        const wcstring name(file.begin(), file.end());
        ACE_MemoryMappedFile a(name, kW);
        a.Open(0, 2);
        ACE_MemoryMappedFile b(name, kW);
        b.SetLCMWindowPageSize(4096, 3, 20); // 20 units: 8.75 MiB, more than the disk
        b.Open(0, 2);
        s_between = [&] {
            auto* p = static_cast<char*>(a.alloc(kW, 0, 0));
            std::memset(p, 'a', kW);
            a.free(p);
        };
        zoq_sys.pwrite = [](ACE_HANDLE fd, const void* buf, std::size_t n, off_t at) -> ssize_t {
            static int calls = 0;
            if (++calls == 2 && s_between) std::exchange(s_between, nullptr)();
            return ::pwrite(fd, buf, n, at);
        };
        const auto r = raised([&] { b.alloc(16, 0, 0); });
        zoq_sys_restore();
        ASSERT_TRUE(r) << "the growth fitted the disk";
        EXPECT_EQ(r->site, 261);
        EXPECT_EQ(r->error, 8);
        EXPECT_GE(fileLength(file), kW) << "the undo cut A's window";
        EXPECT_EQ(readFile(file).substr(0, kW), std::string(kW, 'a'));
        char buf[4] = {};
        EXPECT_EQ(a.ReadAt(kW - 4, buf, 4), 4);
        EXPECT_EQ(std::string(buf, 4), "aaaa");
        auto* p = static_cast<char*>(a.alloc(16, 0x100, 0));
        EXPECT_EQ(p[0], 'a');
        a.free(p);
        EXPECT_EQ(stats(a).grown_bytes, 0) << "A lengthened nothing";
        a.SetFileSize(kW);
        a.Close(0);
        EXPECT_EQ(fileLength(file), kW);
    });
    EXPECT_EQ(failed, "");
}
