// The file's length as a host that shares the file sees it: a cut through the object's own
// descriptor or another of the same file leaves no window past it, on real file systems; the
// length read afresh after another writer moved it; idle windows given back while the object
// stays open.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "loop_fs.h"
#include "fault_fixture.h"
#include "test_support.h"
#include "platform/linux/syscalls.h"

namespace {

constexpr std::int64_t kW = 0x70000;

ZOQ_Statistics stats(ACE_MemoryMappedFile& f) {
    ZOQ_Statistics s{};
    f.GetStatistics(&s);
    return s;
}

wcstring wide(const std::string& s) {
    return wcstring(s.begin(), s.end());
}

class FileLength : public FaultFixture {
protected:
    // Windows 0 .. count-1, one unit each, written with `fill` through alloc and released:
    // mapped, idle. (A request ending on a unit boundary would take a window one unit longer.)
    static void writeWindows(ACE_MemoryMappedFile& f, char fill, int count) {
        for (std::int64_t i = 0; i < count; ++i) {
            auto* p = static_cast<char*>(f.alloc(kW - 1, i * kW, 0));
            std::memset(p, fill, kW - 1);
            f.free(p);
        }
    }
    // A database's shrink, as its engine makes it: the page at one window's offset read and freed
    // (its window idle), the file cut to two pages, then that offset read and written again. The
    // cut goes through another descriptor of the file or through the object's own; either way the
    // read finds the end (0 bytes), the write lengthens the file again, and a pointer there is
    // mapped afresh; run in a child, where a SIGBUS from a stale window fails the case.
    static std::string shrinkThenTouchPastTheCut(const std::string& dir) {
        for (const bool own : {false, true}) {
            const std::string file = dir + (own ? "/own.db" : "/other.db");
            ACE_MemoryMappedFile f(wide(file), kW);
            f.Open(0, 2);
            {
                const std::string page(4 * kW, 'p');
                CHILD_CHECK(f.WriteAt(0, page.data(), 4 * kW) == 4 * kW, "the pages");
            }
            char* p = static_cast<char*>(f.alloc(4096, kW, 0));
            CHILD_CHECK(p != nullptr && p[0] == 'p', "the page before the cut");
            f.free(p);
            int rc = -1;
            if (own) {
                rc = f.TruncateFile(8192);
            } else {
                const int other = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
                CHILD_CHECK(other >= 0, std::strerror(errno));
                rc = f.FileTruncate(other, 8192);
                ::close(other);
            }
            CHILD_CHECK(rc == 0, "the cut");
            CHILD_CHECK(fileLength(file) == 8192, std::to_string(fileLength(file)));
            CHILD_CHECK(stats(f).file_size == 8192, "the known size did not move");
            char buf[4096];
            CHILD_CHECK(f.ReadAt(kW, buf, 4096) == 0, "a read past the cut found bytes");
            std::memset(buf, 'n', sizeof buf);
            CHILD_CHECK(f.WriteAt(kW, buf, 4096) == 4096, "the write past the cut");
            CHILD_CHECK(fileLength(file) == kW + 4096, std::to_string(fileLength(file)));
            // Past the write's end: a stale window would hand out a page past the end of the
            // file, whose touch is a SIGBUS; a fresh one lengthens the file first.
            p = static_cast<char*>(f.alloc(16, kW + 8192, 0));
            CHILD_CHECK(p[0] == '\0', "a window past the cut is not the file's");
            CHILD_CHECK(p[-8192] == 'n' && p[-8192 + 4095] == 'n', "the write past the cut");
            f.free(p);
            f.SetFileSize(-1);
            CHILD_CHECK(f.Close(0) == 0, "Close");
        }
        return "";
    }
};

} // namespace

TEST_F(FileLength, AShrinkLeavesNothingServedFromPastTheCutOnTmpfsAndExt4) {
    int ran = 0;
    {
        const std::string mnt = path("tmpfs");
        const TinyTmpfs disk(mnt, "8m");
        if (disk.available()) {
            SCOPED_TRACE("tmpfs");
            EXPECT_EQ(disk.run([&] { EXPECT_EQ(shrinkThenTouchPastTheCut(mnt), ""); }), "");
            ++ran;
        }
    }
    {
        LoopFs disk(path("ext4.img"), path("ext4"), "ext4", off_t{32} << 20);
        if (disk.mounted()) {
            SCOPED_TRACE("ext4");
            EXPECT_EQ(in_child([&] { return shrinkThenTouchPastTheCut(path("ext4")); }), "");
            ++ran;
        }
    }
    if (ran == 0) GTEST_SKIP() << "neither a tmpfs nor an ext4 disk could be mounted";
}

// TruncateFile is FileTruncate through the object's own descriptor, with its refusals, and
// refuses where that descriptor can't cut: no file open, a read-only open. Nothing changes on a
// refusal.
TEST_F(FileLength, TruncateFileRefusesWhatFileTruncateRefusesAndMore) {
    enum class Setup { NotOpen, ReadOnly, InUsePastCut, PeerHolds, Negative };
    struct Case {
        const char* what;
        Setup setup;
        std::int64_t size;
        int site;
        int error;
    };
    const Case cases[] = {
        {"no file open", Setup::NotOpen, kW, 881, 6},
        {"opened read-only", Setup::ReadOnly, kW, 882, 22},
        {"a window in use past the cut", Setup::InUsePastCut, kW, 428, 22},
        {"another opener holds the file", Setup::PeerHolds, kW, 427, 22},
        {"a negative length", Setup::Negative, -1, 423, 42},
    };
    const std::string file = path("t");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(file, std::string(4 * kW, 't'));
        ACE_MemoryMappedFile f(wpath("t"), kW);
        ACE_MemoryMappedFile peer(wpath("t"), kW);
        void* held = nullptr;
        if (c.setup != Setup::NotOpen) f.Open(0, c.setup == Setup::ReadOnly ? 0 : 2);
        if (c.setup == Setup::InUsePastCut) held = f.alloc(16, 3 * kW, 0);
        if (c.setup == Setup::PeerHolds) peer.Open(0, 0);
        EXPECT_RAISES(f.TruncateFile(c.size), c.site, c.error);
        EXPECT_EQ(fileLength(file), 4 * kW);
        if (c.setup != Setup::NotOpen) {
            EXPECT_EQ(stats(f).file_size, 4 * kW);
        }
        if (held != nullptr) f.free(held);
        f.Close(0);
        peer.Close(0);
    }
}

// A shortening through the object's own descriptor: the idle windows past the cut go, those
// before stay, the known size moves; a lengthening is made too. No descriptor is opened or
// closed for it, so the host's own POSIX locks on the file survive it (closing any descriptor
// of the file would drop them), as another process sees.
TEST_F(FileLength, TruncateFileCutsThroughTheOwnDescriptorAndKeepsTheHostsLocks) {
    const std::string file = path("db");
    ACE_MemoryMappedFile f(wpath("db"), kW);
    f.SetLCMWindowPageSize(4096, 8, 1);
    f.Open(0, 2);
    writeWindows(f, 'd', 4);
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x40000000;
    lock.l_len = 0x200;
    ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
    const auto openedBefore = [] {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
            n += e.exists() ? 1 : 0;
        return n;
    };
    const int fds = openedBefore();

    ASSERT_EQ(f.TruncateFile(kW + 8192), 0);
    EXPECT_EQ(fileLength(file), kW + 8192);
    EXPECT_EQ(stats(f).file_size, kW + 8192);
    EXPECT_EQ(stats(f).windows_idle, 1) << "only the window wholly before the cut stays";
    EXPECT_EQ(openedBefore(), fds);
    EXPECT_EQ(static_cast<char*>(f.alloc(16, 0, 0))[0], 'd');
    ASSERT_EQ(f.TruncateFile(3 * kW), 0) << "a lengthening";
    EXPECT_EQ(fileLength(file), 3 * kW);
    EXPECT_EQ(stats(f).file_size, 3 * kW);

    // The host's lock is still there, as another process asks.
    const std::string failed = in_child([&]() -> std::string {
        const int probe = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        struct flock q = lock;
        CHILD_CHECK(::fcntl(probe, F_GETLK, &q) == 0, std::strerror(errno));
        CHILD_CHECK(q.l_type == F_WRLCK, "the host's lock is gone");
        return "";
    });
    EXPECT_EQ(failed, "");
    ::close(fd);
    f.SetFileSize(-1);
    f.Close(0);
}

// Another writer grows the file: the known size stays until ReadFileSize, which reads the real
// one and raises the known size, so a read-only object's request past the old end is served.
// Another writer cuts it: ReadFileSize lowers the known size and lets go of the idle windows
// past the new end, keeping those in use and those before it.
TEST_F(FileLength, ReadFileSizeFollowsAnotherWritersGrowthAndCut) {
    const std::string file = path("shared");
    writeFile(file, std::string(kW, 's'));
    ACE_MemoryMappedFile reader(wpath("shared"), 0);
    reader.Open(0, 0);
    ACE_MemoryMappedFile writer(wpath("shared"), kW);
    writer.Open(0, 2);
    {
        const std::string more(19 * kW, 'm');
        ASSERT_EQ(writer.WriteAt(kW, more.data(), 19 * kW), 19 * kW);
    }
    std::int64_t known = 0;
    reader.GetFileInfo(&known, nullptr);
    EXPECT_EQ(known, kW) << "the known size moves only by the object's own doing";
    EXPECT_RAISES(reader.alloc(16, 5 * kW, 0), 840, 25);
    EXPECT_EQ(reader.ReadFileSize(), 20 * kW);
    reader.GetFileInfo(&known, nullptr);
    EXPECT_EQ(known, 20 * kW);
    const auto* p = static_cast<const char*>(reader.alloc(16, 5 * kW, 0));
    EXPECT_EQ(p[0], 'm');
    reader.free(const_cast<char*>(p));

    // The cut: a plain ftruncate, which no lock announces. Windows of five units each: one in
    // use before the cut and reaching past it, one in use past it, one idle past it.
    void* before = reader.alloc(16, 0, 0);
    reader.free(reader.alloc(16, 12 * kW, 0));
    void* pastInUse = reader.alloc(16, 5 * kW, 0);
    ASSERT_EQ(stats(reader).windows_idle, 1);
    const int other = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::ftruncate(other, 4 * kW), 0);
    ::close(other);
    EXPECT_EQ(reader.ReadFileSize(), 4 * kW);
    EXPECT_EQ(stats(reader).file_size, 4 * kW);
    EXPECT_EQ(stats(reader).windows_idle, 0) << "the idle window past the cut stayed";
    EXPECT_EQ(stats(reader).windows_in_use, 2);
    EXPECT_TRUE(reader.isValid(before, 16));
    EXPECT_RAISES(reader.alloc(16, 13 * kW, 0), 840, 25); // not served from past the cut
    reader.free(pastInUse);
    reader.free(before);
    writer.Close(0);
    reader.Close(0);
}

TEST_F(FileLength, ReadFileSizeRefusesWithoutAFileOrALength) {
    ACE_MemoryMappedFile f(wpath("n"), kW);
    EXPECT_RAISES(f.ReadFileSize(), 883, 6);
    f.Open(0, 2);
    std::string bytes(kW, 'x');
    f.WriteAt(0, bytes.data(), kW);
    f.free(f.alloc(16, 0, 0));
    zoq_sys.fstat = [](ACE_HANDLE, struct stat*) {
        errno = EIO;
        return -1;
    };
    const auto r = raised([&] { f.ReadFileSize(); });
    zoq_sys_restore();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->site, 884);
    EXPECT_EQ(r->error, 26);
    EXPECT_EQ(ZOQ_ErrorHandler::ZOQ_GetErrorSystemError(), EIO);
    EXPECT_EQ(stats(f).file_size, kW);
    EXPECT_EQ(stats(f).windows_idle, 1);
    EXPECT_EQ(f.ReadFileSize(), kW);
    f.Close(0);
}

// Idle windows given back: unmapped, the object open and every request served again from the
// file, the window in use untouched; with nothing idle, or nothing open, nothing happens.
TEST_F(FileLength, ReleaseIdleWindowsGivesTheMemoryBackAndKeepsServing) {
    const std::string file = path("idle");
    ACE_MemoryMappedFile f(wpath("idle"), kW);
    EXPECT_EQ(f.ReleaseIdleWindows(), 0) << "no file open";
    f.SetLCMWindowPageSize(4096, 8, 1);
    f.Open(0, 2);
    writeWindows(f, 'i', 4);
    auto* held = static_cast<char*>(f.alloc(16, kW, 0));
    const ZOQ_Statistics before = stats(f);
    ASSERT_EQ(before.windows_idle, 3);
    const std::uintptr_t mappedBefore = mapped_bytes_of(file);
    EXPECT_EQ(f.ReleaseIdleWindows(), 3);
    const ZOQ_Statistics after = stats(f);
    EXPECT_EQ(after.windows_idle, 0);
    EXPECT_EQ(after.windows_in_use, 1);
    EXPECT_EQ(after.unmaps, before.unmaps + 3);
    EXPECT_EQ(after.mapped_bytes, kW);
    // The system's own view: windows are mapped padded to whole folios, so only less.
    EXPECT_LT(mapped_bytes_of(file), mappedBefore);
    EXPECT_GE(mapped_bytes_of(file), static_cast<std::uintptr_t>(kW)) << "the window in use";
    EXPECT_EQ(f.ReleaseIdleWindows(), 0) << "nothing idle";
    held[0] = 'h';
    for (std::int64_t i = 0; i < 4; ++i) {
        auto* p = static_cast<char*>(f.alloc(16, i * kW, 0));
        EXPECT_EQ(p[0], i == 1 ? 'h' : 'i') << "window " << i;
        f.free(p);
    }
    f.free(held);
    f.SetFileSize(-1);
    EXPECT_EQ(f.ReleaseIdleWindows(), 0) << "the windows are gone for good";
    f.Close(0);
    EXPECT_EQ(f.ReleaseIdleWindows(), 0);
}

// An unmapping that fails raises as Free does; the windows already released stay released and
// the one that failed keeps its mapping, so a second call after the fault finishes the job.
TEST_F(FileLength, AFailedReleaseRaisesAndLeavesTheWindowMapped) {
    ACE_MemoryMappedFile f(wpath("fail"), kW);
    f.SetLCMWindowPageSize(4096, 8, 1);
    f.Open(0, 2);
    writeWindows(f, 'f', 2);
    zoq_sys.munmap = [](void*, std::size_t) {
        errno = EINVAL;
        return -1;
    };
    const auto r = raised([&] { f.ReleaseIdleWindows(); });
    zoq_sys_restore();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, 23) << r->func;
    EXPECT_EQ(stats(f).windows_idle, 2);
    EXPECT_EQ(f.ReleaseIdleWindows(), 2);
    EXPECT_EQ(stats(f).windows_idle, 0);
    f.Close(0);
}
