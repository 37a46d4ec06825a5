// What the kind of file system changes: a copy-on-write btrfs, where a rewrite needs new
// space; a full XFS, which refuses to reserve what is already allocated; and file systems
// that store no data at all, whose files must not be opened.
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "fault_plan.h"
#include "loop_fs.h"
#include "fault_fixture.h"
#include "test_support.h"
#include "platform/linux/syscalls.h"

namespace {

constexpr std::int64_t kWindow = 0x70000;
constexpr long kBtrfsMagic = 0x9123683e;

wcstring wide(const std::string& s) {
    return wcstring(s.begin(), s.end());
}

// The byte a pass writes at offset at: every pass and offset its own.
unsigned char pattern(std::int64_t at, int pass) {
    return static_cast<unsigned char>((at / 4096 * 7 + at % 13 + pass) % 251);
}

// Writes pass's pattern over [0, bytes) through windows; false with a message when a request
// raised.
bool write_through_windows(ACE_MemoryMappedFile& f, std::int64_t bytes, int pass,
                           std::string* failed) {
    for (std::int64_t at = 0; at < bytes; at += kWindow) {
        const auto r = raised([&] {
            const std::int64_t n = std::min(kWindow, bytes - at);
            auto* p = static_cast<unsigned char*>(f.alloc(n, at, 0));
            for (std::int64_t j = 0; j < n; ++j)
                p[j] = pattern(at + j, pass);
            f.free(p);
        });
        if (r) {
            *failed = "at " + std::to_string(at) + ": raised " + std::to_string(r->site) + "/" +
                      std::to_string(r->error) + " " + r->func;
            return false;
        }
    }
    return true;
}

// Where the content of file differs from pass's pattern over its whole length; "" when not.
std::string differs(const std::string& file, std::int64_t bytes, int pass) {
    std::ifstream in(file, std::ios::binary);
    const std::string content(std::istreambuf_iterator<char>(in), {});
    if (static_cast<std::int64_t>(content.size()) != bytes)
        return "length " + std::to_string(content.size()) + ", not " + std::to_string(bytes);
    for (std::int64_t j = 0; j < bytes; ++j)
        if (static_cast<unsigned char>(content[j]) != pattern(j, pass))
            return "byte " + std::to_string(j) + " differs";
    return "";
}

// A line of the test's output, written at once: a child forked later must not inherit it
// unwritten and write it again.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The inode's flags by FS_IOC_GETFLAGS; -1 when they can't be read.
int inode_flags(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = -1;
    if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
    if (fd >= 0) ::close(fd);
    return flags;
}

// Fills the disk that holds file with it, down to its last free block: written in smaller
// pieces each round, and again after closing, which gives back space reserved past the end.
void fill_disk(const std::string& file) {
    const std::string block(1 << 20, 'f');
    for (int round = 0; round < 3; ++round) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        for (std::size_t piece : {std::size_t{1} << 20, std::size_t{65536}, std::size_t{4096}}) {
            while (::write(fd, block.data(), piece) > 0) {
            }
        }
        ::fsync(fd);
        ::close(fd);
    }
}

int copy_on_write(ACE_MemoryMappedFile& f) {
    ZOQ_Statistics s{};
    f.GetStatistics(&s);
    return s.copy_on_write;
}

// A disk of the given type through a loop device, mounted at dir/mnt for one test.
class LoopDisk : public TempDir {
protected:
    void mountDisk(const std::string& type, off_t bytes) {
        mnt = path("mnt");
        disk.emplace(path(type + ".img"), mnt, type, bytes);
        if (!disk->mounted()) GTEST_SKIP() << "skipped: no " << type << " disk: " << disk->why();
    }
    void TearDown() override {
        disk.reset(); // unmounted before the directory that holds the image goes
        TempDir::TearDown();
    }
    std::string on(const std::string& name) const { return mnt + "/" + name; }
    std::optional<LoopFs> disk;
    std::string mnt;
};

class Btrfs : public LoopDisk {
protected:
    void SetUp() override {
        LoopDisk::SetUp();
        mountDisk("btrfs", off_t{128} << 20);
    }
};

// A disk of each kind filled by growth through windows: the growth that finds it full fails
// with error 8 at 261, never with SIGBUS, and a catalogue written and flushed before is
// rewritten whole on the full disk. On btrfs that holds only because the file the library
// creates is written in place: a copy-on-write file needs new space for the rewrite, and for
// a write through a window whose range zeros reserved, and dies with SIGBUS.
struct DiskKind {
    const char* type;
    off_t bytes;
};
void PrintTo(const DiskKind& kind, std::ostream* os) {
    *os << kind.type << ", " << (kind.bytes >> 20) << " MiB";
}

class FullDisk : public LoopDisk, public ::testing::WithParamInterface<DiskKind> {
protected:
    void SetUp() override {
        LoopDisk::SetUp();
        mountDisk(GetParam().type, GetParam().bytes);
    }
};

TEST_P(FullDisk, GrowthFailsWithErrorEightAndACatalogueIsRewrittenInPlace) {
    const std::string catalogue = on("catalogue");
    const std::string filler = on("filler");
    constexpr std::int64_t kCatalogue = 10 * kWindow; // no window passes its end
    const std::string failed = in_child([&]() -> std::string {
        std::string why;
        {
            ACE_MemoryMappedFile f(wide(catalogue), kWindow);
            f.Open(0, 2);
            CHILD_CHECK(write_through_windows(f, kCatalogue, 1, &why), why);
            f.SetFileSize(kCatalogue);
            f.Flush(0);
        }
        std::int64_t written = 0;
        {
            ACE_MemoryMappedFile f(wide(filler), kWindow);
            f.Open(0, 2);
            std::optional<Raised> full;
            for (int i = 0; i < 4096 && !full; ++i) {
                full = raised([&] {
                    auto* p = static_cast<unsigned char*>(f.alloc(kWindow, written, 0));
                    std::memset(p, 'f', kWindow);
                    f.free(p);
                    written += kWindow;
                });
            }
            CHILD_CHECK(full.has_value(), "the disk never filled up");
            CHILD_CHECK(full->site == 261 && full->error == 8,
                        std::to_string(full->site) + "/" + std::to_string(full->error));
            CHILD_CHECK(full->func.find("error:28)") != std::string::npos, full->func);
        }
        CHILD_CHECK(written > 0, "nothing written before the disk was full");
        CHILD_CHECK(fileLength(filler) == written, "the filler is not what was written");
        say(std::string(GetParam().type) + ": full after " + std::to_string(written) +
            " bytes of growth");
        {
            ACE_MemoryMappedFile f(wide(catalogue), kWindow);
            f.Open(0, 2);
            CHILD_CHECK(write_through_windows(f, kCatalogue, 2, &why), "rewrite " + why);
            const auto r = raised([&] { f.Flush(0); });
            CHILD_CHECK(!r, "Flush on the full disk raised " + std::to_string(r->site));
        }
        return differs(catalogue, kCatalogue, 2);
    });
    EXPECT_EQ(failed, "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, FullDisk,
                         ::testing::Values(DiskKind{"ext2", off_t{32} << 20},
                                           DiskKind{"ext4", off_t{32} << 20},
                                           DiskKind{"xfs", off_t{320} << 20},
                                           DiskKind{"btrfs", off_t{128} << 20}),
                         [](const auto& info) { return std::string(info.param.type); });

// The look before a writable map, on real file systems with a full disk. A range whose blocks
// the library allocated but nothing wrote yet (the fallocate of an earlier window) has its
// blocks: a recycle over it is served and written without new space. A range another program
// punched out of a written file, or cut and lengthened again, has none: the recycle reserves,
// and the full disk makes that error 8 at 261, never a SIGBUS. In a child, so that a signal
// fails the test instead of ending it.
class FullDiskLook : public LoopDisk, public ::testing::WithParamInterface<DiskKind> {
protected:
    void SetUp() override {
        LoopDisk::SetUp();
        mountDisk(GetParam().type, GetParam().bytes);
    }
};

TEST_P(FullDiskLook, ARecycleIsReservedExactlyWhereTheFileHasNoBlocks) {
    enum class Range { AllocatedUnwritten, Punched, CutAndLengthened };
    struct Case {
        const char* what;
        Range range;
        int site; // 0: served and written
    };
    const Case cases[] = {
        {"allocated by an earlier window, never written", Range::AllocatedUnwritten, 0},
        {"written, then punched by another program", Range::Punched, 261},
        {"written, then cut and lengthened by another program", Range::CutAndLengthened, 261},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = on("catalogue");
        const std::string filler = on("filler");
        ::unlink(file.c_str());
        ::unlink(filler.c_str());
        const std::string failed = in_child([&]() -> std::string {
            const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            CHILD_CHECK(fd >= 0, std::strerror(errno));
            if (c.range == Range::AllocatedUnwritten) {
                CHILD_CHECK(::ftruncate(fd, 3 * kWindow) == 0, std::strerror(errno));
            } else {
                const std::string bytes(3 * kWindow, 'w');
                CHILD_CHECK(::pwrite(fd, bytes.data(), bytes.size(), 0) == 3 * kWindow, "write");
                CHILD_CHECK(::fsync(fd) == 0, std::strerror(errno));
            }
            ACE_MemoryMappedFile f(wide(file), kWindow);
            f.SetLCMWindowPageSize(4096, 1, 1);
            f.Open(0, 2);
            // Two windows in turn, the second recycling the first: both ranges allocated.
            f.free(f.alloc(16, 0, 0));
            f.free(f.alloc(16, kWindow, 0));
            if (c.range == Range::Punched) {
                CHILD_CHECK(
                    ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, kWindow) == 0,
                    std::strerror(errno));
            } else if (c.range == Range::CutAndLengthened) {
                CHILD_CHECK(::ftruncate(fd, 0) == 0 && ::ftruncate(fd, 3 * kWindow) == 0,
                            std::strerror(errno));
            }
            ::close(fd);
            fill_disk(filler);
            std::optional<Raised> r;
            char* p = nullptr;
            r = raised([&] { p = static_cast<char*>(f.alloc(kWindow, 0, 0)); });
            if (!r) std::memset(p, 'n', kWindow); // SIGBUS here if the range had no blocks
            if (c.site == 0) {
                CHILD_CHECK(!r, std::to_string(r->site) + "/" + std::to_string(r->error) + ": " +
                                    r->func);
                f.free(p);
                f.SetFileSize(3 * kWindow);
                f.Close(0);
                std::ifstream in(file, std::ios::binary);
                const std::string back(std::istreambuf_iterator<char>(in), {});
                CHILD_CHECK(back.substr(0, kWindow) == std::string(kWindow, 'n'), "not written");
            } else {
                CHILD_CHECK(r.has_value(), "a window over the lost range was served");
                CHILD_CHECK(r->site == c.site && r->error == 8,
                            std::to_string(r->site) + "/" + std::to_string(r->error));
            }
            return std::string();
        });
        EXPECT_EQ(failed, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FullDiskLook,
                         ::testing::Values(DiskKind{"ext4", off_t{32} << 20},
                                           DiskKind{"xfs", off_t{320} << 20},
                                           DiskKind{"btrfs", off_t{128} << 20}),
                         [](const auto& info) { return std::string(info.param.type); });

// Files the library did not create keep their mark, whatever it is, and the statistics say
// which of them a full disk can fault: those still copy-on-write.
TEST_F(Btrfs, CopyOnWriteIsReportedForAFileNotMarked) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        int copyOnWrite;
    };
    const std::string content(0x10000, 'c');
    const Case cases[] = {
        {"created by the library",
         [](const std::string& p) {
             ACE_MemoryMappedFile f(wide(p), kWindow);
             f.Open(0, 2);
         },
         0},
        {"written by another program", [&](const std::string& p) { writeFile(p, content); }, 1},
        {"marked no-copy-on-write by another program while empty",
         [&](const std::string& p) {
             const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
             int flags = 0;
             ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
             flags |= FS_NOCOW_FL;
             ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
             ::close(fd);
             std::ofstream(p, std::ios::binary | std::ios::app) << content;
         },
         0},
    };
    int row = 0;
    for (const Case& c : cases) {
        const std::string file = on("file" + std::to_string(row++));
        c.make(file);
        const int before = inode_flags(file);
        // Reported copy-on-write exactly when not marked.
        EXPECT_EQ(before != -1 && (before & FS_NOCOW_FL) != 0, c.copyOnWrite == 0) << c.name;
        for (int mode : {0, 2}) {
            ACE_MemoryMappedFile f(wide(file), kWindow);
            f.Open(0, mode);
            EXPECT_EQ(copy_on_write(f), c.copyOnWrite) << c.name << ", mode " << mode;
            f.Close(0);
            EXPECT_EQ(inode_flags(file), before) << c.name << ": Open changed an existing mark";
        }
    }
}

class Xfs : public LoopDisk {
protected:
    void SetUp() override {
        LoopDisk::SetUp();
        mountDisk("xfs", off_t{320} << 20);
    }
};

// A full XFS refuses fallocate over a range that has every block; a window there needs no
// space and is served. A range with a hole still fails as a full disk.
TEST_F(Xfs, AFullDiskServesRangesWithoutHolesAndRefusesHoles) {
    const std::string whole = on("whole");
    const std::string holed = on("holed");
    constexpr std::int64_t kBytes = 10 * kWindow;
    {
        ACE_MemoryMappedFile f(wide(whole), kWindow);
        f.Open(0, 2);
        std::string why;
        ASSERT_TRUE(write_through_windows(f, kBytes, 1, &why)) << why;
        f.SetFileSize(kBytes);
        f.Flush(0);
    }
    {
        // Data at both ends, a hole of 1 MiB between.
        const int fd = ::open(holed.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        const std::string block(1 << 20, 'h');
        ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 0), 1 << 20);
        ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 3 << 20), 1 << 20);
        ::fsync(fd);
        ::close(fd);
    }
    fill_disk(on("filler"));
    {
        // The disk is full: even an allocated range of another file can't be reserved.
        const int w = ::open(whole.c_str(), O_RDWR | O_CLOEXEC);
        const int rc = ::fallocate(w, 0, 0, kBytes);
        const int error = errno;
        ::close(w);
        if (rc == 0) {
            say("this XFS reserves allocated ranges on a full disk");
        } else {
            EXPECT_EQ(error, ENOSPC);
        }
    }
    const std::string failed = in_child([&]() -> std::string {
        std::string why;
        ACE_MemoryMappedFile f(wide(whole), kWindow);
        f.Open(0, 2);
        CHILD_CHECK(write_through_windows(f, kBytes, 2, &why), why);
        CHILD_CHECK(!raised([&] { f.Flush(0); }), "Flush raised");
        return differs(whole, kBytes, 2);
    });
    EXPECT_EQ(failed, "");
    const std::string hole = in_child([&]() -> std::string {
        ACE_MemoryMappedFile f(wide(holed), kWindow);
        f.Open(0, 2);
        const auto r = raised([&] { static_cast<char*>(f.alloc(16, 2 << 20, 0))[0] = 'x'; });
        CHILD_CHECK(r.has_value(), "a window over a hole was served on the full disk");
        CHILD_CHECK(r->site == 261 && r->error == 8,
                    std::to_string(r->site) + "/" + std::to_string(r->error));
        return "";
    });
    EXPECT_EQ(hole, "");
}

class FileSystems : public FaultFixture {};

// The type fstatfs reports is replaced by s_type; the rest is the real file system's.
long s_type = 0;
int typed_fstatfs(ACE_HANDLE fd, struct statfs* st) {
    const int rc = ::fstatfs(fd, st);
    st->f_type = static_cast<decltype(st->f_type)>(s_type);
    return rc;
}

// The inode flags as a file system would keep them: s_get or s_set failing refuses that call.
int s_flags = 0;
bool s_get_fails = false;
bool s_set_fails = false;
int s_sets = 0;
int fake_ioctl_flags(ACE_HANDLE, unsigned long request, int* flags) {
    if (request == FS_IOC_GETFLAGS) {
        if (s_get_fails) return errno = ENOTTY, -1;
        *flags = s_flags;
        return 0;
    }
    ++s_sets;
    if (s_set_fails) return errno = EPERM, -1;
    s_flags = *flags;
    return 0;
}

// Which files count as copy-on-write, and which the library marks: only a file it created, on
// btrfs, the one file system whose mark it trusts.
TEST_F(FileSystems, CopyOnWriteIsWhatTheFileSystemAndTheMarkSay) {
    struct Case {
        const char* name;
        long type;
        bool exists;
        int flags;
        bool getFails, setFails;
        int copyOnWrite;
        int sets;
    };
    constexpr long kExt4 = 0xef53, kBcachefs = 0xca451a4e, kZfs = 0x2fc12fc1;
    const Case cases[] = {
        {"btrfs, created", kBtrfsMagic, false, 0, false, false, 0, 1},
        {"btrfs, created, the mark refused", kBtrfsMagic, false, 0, false, true, 1, 1},
        {"btrfs, created, flags unreadable", kBtrfsMagic, false, 0, true, false, 1, 0},
        {"btrfs, existing", kBtrfsMagic, true, 0, false, false, 1, 0},
        {"btrfs, existing, marked", kBtrfsMagic, true, FS_NOCOW_FL, false, false, 0, 0},
        {"btrfs, created, other flags kept", kBtrfsMagic, false, FS_NOATIME_FL, false, false, 0, 1},
        {"bcachefs, created, a mark it would take", kBcachefs, false, FS_NOCOW_FL, false, false, 1,
         0},
        {"zfs, created", kZfs, false, 0, false, false, 1, 0},
        {"ext4, created", kExt4, false, 0, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        const std::string file = path("cow");
        ::unlink(file.c_str());
        if (c.exists) writeFile(file, "existing");
        s_type = c.type;
        s_flags = c.flags;
        s_get_fails = c.getFails;
        s_set_fails = c.setFails;
        s_sets = 0;
        zoq_sys.fstatfs = typed_fstatfs;
        zoq_sys.ioctl_flags = fake_ioctl_flags;
        ACE_MemoryMappedFile f(wpath("cow"), kWindow);
        f.Open(0, 2);
        EXPECT_EQ(copy_on_write(f), c.copyOnWrite) << c.name;
        EXPECT_EQ(s_sets, c.sets) << c.name;
        if (c.sets > 0 && !c.setFails) {
            EXPECT_EQ(s_flags, c.flags | FS_NOCOW_FL) << c.name;
        }
        f.Close(0);
        zoq_sys_restore();
    }
}

// On ENOSPC from the reservation the range is looked at again: without a hole (up to the end of
// the file) nothing needed space and the window is served; a hole, or no answer, is a full
// disk. A range without holes is never reserved at all: the look before the reservation finds
// none.
TEST_F(FileSystems, AReservationRefusedForLackOfSpaceFailsOnlyOverAHole) {
    enum class Seek { Real, Fails, HoleFilledAfterTheFirstLook };
    struct Case {
        const char* name;
        bool hole;
        bool extentMap; // false: the file system has none, SEEK_HOLE is the look
        Seek seek;
        int reservations;
        int site; // 0: served
    };
    const Case cases[] = {
        {"every block there, the range ending with the file", false, false, Seek::Real, 0, 0},
        {"the same, told by the extent map", false, true, Seek::Real, 0, 0},
        {"a hole that another writer fills after the first look", false, false,
         Seek::HoleFilledAfterTheFirstLook, 1, 0},
        {"a hole in the range", true, false, Seek::Real, 1, 261},
        {"a hole in the range, told by the extent map", true, true, Seek::Real, 1, 261},
        {"the holes can't be looked for", false, false, Seek::Fails, 1, 261},
    };
    static int s_looks;
    for (const Case& c : cases) {
        const std::string file = path("space");
        ::unlink(file.c_str());
        s_looks = 0;
        if (!c.extentMap) {
            zoq_sys.fiemap = [](ACE_HANDLE, struct fiemap*) { return errno = EOPNOTSUPP, -1; };
        }
        if (c.seek == Seek::Fails) {
            zoq_sys.lseek = [](ACE_HANDLE, off_t, int) -> off_t { return errno = EIO, -1; };
        } else if (c.seek == Seek::HoleFilledAfterTheFirstLook) {
            zoq_sys.lseek = [](ACE_HANDLE fd, off_t at, int whence) -> off_t {
                return ++s_looks == 1 && whence == SEEK_HOLE ? at : ::lseek(fd, at, whence);
            };
        }
        ACE_MemoryMappedFile f(wpath("space"), kWindow);
        f.Open(0, 2);
        writeFile(file, std::string(c.hole ? 0x1000 : kWindow, 's'));
        if (c.hole) {
            ASSERT_EQ(::truncate(file.c_str(), kWindow), 0);
        }
        FaultPlan plan;
        plan.failAt(1, ENOSPC, FaultPlan::kPersistent, FaultPlan::fallocate_mode);
        const auto r = raised([&] { f.alloc(16, 0, 0); });
        EXPECT_EQ(plan.failuresOf(FaultPlan::fallocate_mode), c.reservations) << c.name;
        if (c.site == 0) {
            EXPECT_FALSE(r) << c.name << ": raised " << r->site << "/" << r->error;
        } else {
            ASSERT_TRUE(r) << c.name;
            EXPECT_EQ(r->site, c.site) << c.name;
            EXPECT_EQ(r->error, 8) << c.name << ": " << r->func;
        }
        zoq_sys_restore();
    }
}

// Files that call themselves regular on file systems that store nothing: refused like a
// directory, for reading and for writing, with nothing left open, mapped or created. A row
// whose file system is not on this machine is skipped and said so.
TEST_F(FileSystems, PseudoFilesTheKernelCantMapAreRefused) {
    const std::string mq = path("mqueue");
    ::mkdir(mq.c_str(), 0755);
    const bool mqMounted = ::geteuid() == 0 && ::mount("zoqmap", mq.c_str(), "mqueue", 0, "") == 0;
    const std::string queue = (mqMounted ? mq : std::string("/dev/mqueue")) + "/zoqmap-queue";
    std::ofstream(queue) << "";
    struct Case {
        const char* name;
        std::string file;
    };
    const Case cases[] = {
        {"a namespace (nsfs)", "/proc/self/ns/net"},
        {"a message queue (mqueue)", queue},
        {"binfmt_misc's status", "/proc/sys/fs/binfmt_misc/status"},
        {"a cgroup's processes", "/sys/fs/cgroup/unified/cgroup.procs"},
    };
    int tried = 0;
    for (const Case& c : cases) {
        struct stat st;
        if (::stat(c.file.c_str(), &st) != 0) {
            say(std::string("skipped row: ") + c.name + " (" + c.file + " absent)");
            continue;
        }
        ++tried;
        for (int mode : {0, 2}) {
            ACE_MemoryMappedFile f(wide(c.file), kWindow);
            const int fds = open_fd_count();
            EXPECT_RAISES(f.Open(0, mode), 386, 24);
            EXPECT_EQ(open_fd_count(), fds) << c.name;
            EXPECT_TRUE(maps_of(c.file).empty()) << c.name;
            EXPECT_EQ(::stat(c.file.c_str(), &st), 0) << c.name << ": refused and removed";
        }
    }
    // A new name on such a file system: Open creates a queue there, then refuses it and takes
    // it away again.
    const std::string fresh = queue + "-new";
    if (::access((mqMounted ? mq : std::string("/dev/mqueue")).c_str(), W_OK) == 0) {
        ++tried;
        ACE_MemoryMappedFile f(wide(fresh), kWindow);
        EXPECT_RAISES(f.Open(0, 2), 386, 24);
        EXPECT_NE(::access(fresh.c_str(), F_OK), 0) << "the refused queue was left behind";
        // Open again on the same object once someone else made that queue: it was not created
        // by this Open, so it stays, whatever the earlier attempt created and removed.
        std::ofstream(fresh) << "";
        EXPECT_RAISES(f.Open(0, 2), 386, 24);
        EXPECT_EQ(::access(fresh.c_str(), F_OK), 0) << "a queue Open did not create was removed";
        ::unlink(fresh.c_str());
        // The same through a dangling link: the queue made through it is refused, but stays
        // with the link, since someone else may have made it, or flipped the link, in between.
        const std::string link = path("to-queue");
        ASSERT_EQ(::symlink(fresh.c_str(), link.c_str()), 0);
        ACE_MemoryMappedFile g(wide(link), kWindow);
        EXPECT_RAISES(g.Open(0, 2), 386, 24);
        EXPECT_EQ(::access(fresh.c_str(), F_OK), 0) << "a queue not made exclusively was removed";
        struct stat st;
        EXPECT_EQ(::lstat(link.c_str(), &st), 0) << "the link itself was removed";
    }
    ::unlink(queue.c_str());
    ::unlink(fresh.c_str());
    if (mqMounted) ::umount2(mq.c_str(), MNT_DETACH);
    if (tried == 0) GTEST_SKIP() << "skipped: none of the pseudo file systems is here";
}

// A file system the library doesn't know is asked: only a kernel that has no way to map the
// file refuses it. A file Open created for it is removed again, but never a file that was
// there before, nor one that took the name in between. A file system known to store data is
// never refused.
TEST_F(FileSystems, AnUnknownFileSystemIsRefusedOnlyWhenTheKernelCantMapIt) {
    struct Case {
        const char* name;
        long type;
        int probeError; // the probe's mmap fails with this; 0: it doesn't fail
        bool exists;    // the file is there before Open
        bool replaced;  // the name holds another file by the time of the refusal
        bool refused;
        bool remains; // the file is there afterwards
    };
    constexpr long kUnknown = 0x2a2a2a2a, kFuse = 0x65735546;
    const Case cases[] = {
        {"unknown, mappable", kUnknown, 0, false, false, false, true},
        {"unknown, no mapping method", kUnknown, ENODEV, false, false, true, false},
        {"unknown, no mapping method, the file there before", kUnknown, ENODEV, true, false, true,
         true},
        {"unknown, no mapping method, the name taken over", kUnknown, ENODEV, false, true, true,
         true},
        {"unknown, out of memory", kUnknown, ENOMEM, false, false, false, true},
        {"unknown, out of mappings", kUnknown, EAGAIN, false, false, false, true},
        {"fuse without shared mappings", kFuse, ENODEV, false, false, false, true},
    };
    for (const Case& c : cases) {
        const std::string file = path("probe");
        ::unlink(file.c_str());
        if (c.exists) writeFile(file, "there before");
        s_type = c.type;
        zoq_sys.fstatfs = typed_fstatfs;
        if (c.replaced) {
            zoq_sys.fstatat = [](int at, const char* p, struct stat* st, int flags) {
                const int rc = ::fstatat(at, p, st, flags);
                ++st->st_ino;
                return rc;
            };
        }
        ACE_MemoryMappedFile f(wpath("probe"), kWindow);
        {
            FaultPlan plan;
            if (c.probeError != 0) plan.failAt(1, c.probeError, FaultPlan::kOnce, FaultPlan::mmap);
            const auto r = raised([&] { f.Open(0, 2); });
            EXPECT_EQ(r.has_value(), c.refused) << c.name;
            if (r) {
                EXPECT_EQ(r->site, 386) << c.name;
            }
            EXPECT_EQ(plan.calls(FaultPlan::mmap), c.type == kFuse ? 0 : 1) << c.name;
        }
        zoq_sys_restore();
        EXPECT_TRUE(maps_of(file).empty()) << c.name << ": the probe stayed mapped";
        EXPECT_EQ(::access(file.c_str(), F_OK) == 0, c.remains) << c.name;
        if (!c.refused) {
            char* p = static_cast<char*>(f.alloc(16, 0, 0));
            std::memcpy(p, "stored", 6);
        }
    }
}

// A type on the list of views of the system is refused as it is, before any probe: the few
// files there that the kernel can map are views of the system all the same. Here the kernel
// could map every one of them (they are files of the test directory under another type).
TEST_F(FileSystems, AListedPseudoTypeIsRefusedEvenWhereTheKernelCouldMapIt) {
    struct Case {
        const char* name;
        long type;
    };
    const Case cases[] = {
        {"procfs", 0x9fa0},      {"sysfs", 0x62656572},      {"debugfs", 0x64626720},
        {"tracefs", 0x74726163}, {"securityfs", 0x73636673}, {"cgroup", 0x27e0eb},
        {"cgroup2", 0x63677270}, {"bpf", 0xcafe4a11},        {"configfs", 0x62656570},
        {"pstore", 0x6165676c},  {"efivarfs", 0xde5e81e4},   {"binfmt_misc", 0x42494e4d},
        {"devpts", 0x1cd1},
    };
    const std::string file = path("view");
    for (const Case& c : cases) {
        writeFile(file, "a view of the system");
        s_type = c.type;
        zoq_sys.fstatfs = typed_fstatfs;
        for (int mode : {0, 2}) {
            ACE_MemoryMappedFile f(wpath("view"), kWindow);
            const int fds = open_fd_count();
            FaultPlan plan;
            EXPECT_RAISES(f.Open(0, mode), 386, 24);
            EXPECT_EQ(plan.calls(FaultPlan::mmap), 0) << c.name << ": probed";
            EXPECT_EQ(open_fd_count(), fds) << c.name;
            EXPECT_EQ(readFile(file), "a view of the system") << c.name;
        }
        zoq_sys_restore();
    }
}

// A file system that can't be asked its type (fstatfs fails): Open refuses a file it can't
// tell is stored data, and an open file it can't tell is written in place counts as
// copy-on-write, the side that warns.
TEST_F(FileSystems, AFileSystemThatCantBeAskedIsRefusedOrCountedCopyOnWrite) {
    struct Case {
        const char* name;
        int failFrom; // the first fstatfs that fails, from then on
        bool exists;
        bool refused;
        int copyOnWrite;
    };
    const Case cases[] = {
        {"the first question, an existing file", 1, true, true, 0},
        {"the first question, a new file", 1, false, true, 0},
        {"the question of copy-on-write, an existing file", 2, true, false, 1},
        {"the questions after the first, a new file", 2, false, false, 1},
    };
    const std::string file = path("unasked");
    for (const Case& c : cases) {
        ::unlink(file.c_str());
        if (c.exists) writeFile(file, "there before");
        for (int mode : {0, 2}) {
            if (mode == 0 && !c.exists) continue; // read-only opens no missing file
            SCOPED_TRACE(std::string(c.name) + ", mode " + std::to_string(mode));
            ACE_MemoryMappedFile f(wpath("unasked"), kWindow);
            const int fds = open_fd_count();
            {
                FaultPlan plan;
                plan.failAt(c.failFrom, EIO, FaultPlan::kPersistent, FaultPlan::fstatfs);
                const auto r = raised([&] { f.Open(0, mode); });
                EXPECT_GE(plan.failuresOf(FaultPlan::fstatfs), 1);
                ASSERT_EQ(r.has_value(), c.refused);
                if (r) {
                    EXPECT_EQ(r->site, 386);
                    EXPECT_EQ(r->error, 24);
                }
            }
            if (c.refused) {
                EXPECT_EQ(open_fd_count(), fds) << "a descriptor was left";
                EXPECT_EQ(::access(file.c_str(), F_OK) == 0, c.exists);
            } else {
                EXPECT_EQ(copy_on_write(f), c.copyOnWrite);
                f.Close(0);
            }
        }
    }
}

TEST_F(FileSystems, FileSystemsThatStoreDataAreOpenedAndWritten) {
    // Mounted here, in the test's own process, as root only: the file object must see them.
    const std::string tmpfs = path("tmpfs");
    ::mkdir(tmpfs.c_str(), 0755);
    const bool tmpMounted =
        ::geteuid() == 0 && ::mount("zoqmap", tmpfs.c_str(), "tmpfs", 0, "size=4m") == 0;
    const std::string ramfs = path("ramfs");
    ::mkdir(ramfs.c_str(), 0755);
    const bool ramMounted =
        ::geteuid() == 0 && ::mount("zoqmap", ramfs.c_str(), "ramfs", 0, "") == 0;
    struct Case {
        const char* name;
        std::string dir;
        bool present;
    };
    const Case cases[] = {
        {"the test directory", dir, true},
        {"tmpfs", tmpfs, tmpMounted},
        {"ramfs", ramfs, ramMounted},
        {"/dev/shm", "/dev/shm", ::access("/dev/shm", W_OK) == 0},
    };
    for (const Case& c : cases) {
        if (!c.present) {
            say(std::string("skipped row: ") + c.name + " (not mounted)");
            continue;
        }
        const std::string file = c.dir + "/zoqmap-stored";
        {
            ACE_MemoryMappedFile f(wide(file), kWindow);
            ASSERT_FALSE(raised([&] { f.Open(0, 2); })) << c.name;
            std::string why;
            EXPECT_TRUE(write_through_windows(f, 0x10000, 3, &why)) << c.name << ": " << why;
            f.SetFileSize(0x10000);
        }
        EXPECT_EQ(differs(file, 0x10000, 3), "") << c.name;
        ::unlink(file.c_str());
    }
    if (ramMounted) ::umount2(ramfs.c_str(), MNT_DETACH);
    if (tmpMounted) ::umount2(tmpfs.c_str(), MNT_DETACH);
}

// Where a file system has no fallocate, holes in a window's range are filled with zeros, and
// the kernel ends a process with SIGXFSZ for a write that reaches past RLIMIT_FSIZE even inside
// the file. A window over a hole past the limit (or across it) is therefore a refused mapping,
// 261/22 with EFBIG, and nothing is written; one over a hole below it is filled and served. A
// sparse 4 MiB file, the limit at 1 MiB, each case in a child.
struct ZeroFillCase {
    const char* what;
    std::int64_t offset;
    bool served;
};
constexpr std::int64_t kFillLimit = 0x100000;
const ZeroFillCase kZeroFillCases[] = {
    {"a hole below the limit", 0, true},
    {"a hole past the limit", 2 * kFillLimit, false},
    {"a hole across the limit", 0xE0000, false},
};

void zero_fill_past_the_limit(const std::string& file, bool injectNoFallocate) {
    for (const ZeroFillCase& c : kZeroFillCases) {
        SCOPED_TRACE(c.what);
        ::unlink(file.c_str());
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_TRUE(fd >= 0 && ::ftruncate(fd, 4 * kFillLimit) == 0) << std::strerror(errno);
        ::close(fd);
        const std::string failed = in_child([&]() -> std::string {
            const struct rlimit lim = {kFillLimit, kFillLimit};
            CHILD_CHECK(::setrlimit(RLIMIT_FSIZE, &lim) == 0, std::strerror(errno));
            std::optional<FaultPlan> plan;
            if (injectNoFallocate) {
                plan.emplace();
                plan->failAt(1, EOPNOTSUPP, FaultPlan::kPersistent, FaultPlan::fallocate_mode);
            }
            ACE_MemoryMappedFile f(wide(file), kWindow);
            f.Open(0, 2);
            char* p = nullptr;
            const auto r = raised([&] { p = static_cast<char*>(f.alloc(16, c.offset, 0)); });
            if (c.served) {
                CHILD_CHECK(!r, "refused at " + std::to_string(r->site));
                std::memcpy(p, "filled", 6);
            } else {
                CHILD_CHECK(r, "served");
                CHILD_CHECK(r->site == 261 && r->error == 22,
                            std::to_string(r->site) + "/" + std::to_string(r->error));
                const int system = ZOQ_ErrorHandler::ZOQ_GetErrorSystemError();
                CHILD_CHECK(system == EFBIG, std::to_string(system));
            }
            if (injectNoFallocate)
                CHILD_CHECK(plan->calls(FaultPlan::fallocate_mode) > 0, "no fallocate tried");
            return "";
        });
        EXPECT_EQ(failed, "") << "signal 25 would be SIGXFSZ";
        struct stat st;
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 4 * kFillLimit) << "the length changed";
        if (c.served) {
            EXPECT_GT(st.st_blocks, 0) << "the hole was not filled";
            std::ifstream in(file, std::ios::binary);
            std::string head(6, '\0');
            in.read(head.data(), 6);
            EXPECT_EQ(head, "filled");
        } else {
            EXPECT_EQ(st.st_blocks, 0) << "zeros were written";
        }
    }
}

// ext2 has no fallocate: the zeros are real.
class Ext2 : public LoopDisk {
protected:
    void SetUp() override {
        LoopDisk::SetUp();
        mountDisk("ext2", off_t{32} << 20);
    }
};

TEST_F(Ext2, AZeroFillPastTheFileSizeLimitIsARefusedMapping) {
    zero_fill_past_the_limit(on("sparse"), false);
}

// The same anywhere, fallocate refused by injection.
TEST_F(FileSystems, AZeroFillPastTheFileSizeLimitIsARefusedMapping) {
    zero_fill_past_the_limit(path("sparse"), true);
}

} // namespace

#ifndef _WIN32 // POSIX only: counts descriptors in /proc/self/fd
TEST_F(FileSystems, PseudoFilesAreRefused) {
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
