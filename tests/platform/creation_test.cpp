// Creating the data file where others can write too: a writable Open is refused wherever one
// open(O_CREAT) of the same name by the same process would be, so the kernel's protections of
// shared directories (fs.protected_regular, fs.protected_symlinks) apply to it, and it removes
// a refused name only while that name is still the file it created itself, exclusively.
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "fault_plan.h"
#include "fault_fixture.h"
#include "test_support.h"
#include "platform/linux/syscalls.h"

namespace {

wcstring wide(const std::string& s) {
    return wcstring(s.begin(), s.end());
}

// A line of the test's output, written at once: a child forked later must not write it again.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The second user: nobody, which owns no file the tests touch.
constexpr uid_t kOther = 65534;

// A setting under /proc/sys/fs for one test, put back however the test ends.
class FsSetting {
public:
    FsSetting(const char* name, const char* value) : m_file(std::string("/proc/sys/fs/") + name) {
        m_old = read();
        if (m_old.empty()) return;
        m_set = put(value) && read() == value;
    }
    ~FsSetting() {
        if (!m_old.empty()) put(m_old);
    }
    FsSetting(const FsSetting&) = delete;
    FsSetting& operator=(const FsSetting&) = delete;
    bool set() const { return m_set; }
    const std::string& file() const { return m_file; }

private:
    std::string read() const {
        std::ifstream in(m_file);
        std::string value;
        in >> value;
        return value;
    }
    bool put(const std::string& value) const {
        std::ofstream out(m_file);
        out << value << '\n';
        out.flush();
        return static_cast<bool>(out);
    }
    std::string m_file;
    std::string m_old;
    bool m_set = false;
};

// Runs body as the second user in a forked child: "" or what failed.
template <class Body> std::string as_other(Body body) {
    return in_child([&]() -> std::string {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
            ::setresuid(kOther, kOther, kOther) != 0)
            return std::string("becoming uid 65534: ") + std::strerror(errno);
        return body();
    });
}

// Replaces the name with a symbolic link to target in one step, as the caller.
bool flip_link(const std::string& name, const std::string& target) {
    const std::string tmp = name + ".next";
    ::unlink(tmp.c_str());
    return ::symlink(target.c_str(), tmp.c_str()) == 0 && ::rename(tmp.c_str(), name.c_str()) == 0;
}

struct Identity {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    bool operator==(const Identity&) const = default;
};

Identity identity(const std::string& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return {};
    return {true, st.st_dev, st.st_ino, st.st_mode, st.st_uid};
}

std::string describe(const Identity& id) {
    if (!id.present) return "nothing";
    return "inode " + std::to_string(id.ino) + " mode " + std::to_string(id.mode) + " uid " +
           std::to_string(id.uid);
}

void PrintTo(const Identity& id, std::ostream* os) {
    *os << describe(id);
}

// A directory shared with the second user, world-writable and sticky like /tmp, and one only
// root may write to, where the files another user's links aim at live.
class SharedDirectory : public FaultFixture {
protected:
    void SetUp() override {
        FaultFixture::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "skipped: needs root (a second user, fs settings)";
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        shared = path("shared");
        ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        own = path("own");
        ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
    }
    std::string shared;
    std::string own;
};

class Creation : public FaultFixture {};

// Whether a writable Open refuses the name; the file object is closed again either way.
bool open_refused(const std::string& name) {
    ACE_MemoryMappedFile f(wide(name), 0x70000);
    const auto r = raised([&] { f.Open(0, 2); });
    if (r) {
        EXPECT_EQ(r->site, 386) << name;
        EXPECT_EQ(r->error, 24) << name;
    }
    return r.has_value();
}

// Whether one open(O_CREAT) of the name, as the library's would be, is refused.
bool kernel_refuses(const std::string& name) {
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return true;
    ::close(fd);
    return false;
}

// With the kernel's protections on, a writable Open is refused exactly where one
// open(O_CREAT) is: another user's file in the shared directory is left as it was (before,
// the library's first open had no O_CREAT, so the check never applied and root wrote its
// catalogue into that file).
TEST_F(SharedDirectory, AWritableOpenIsRefusedWhereOpenWithCreateIs) {
    const FsSetting regular("protected_regular", "1");
    const FsSetting symlinks("protected_symlinks", "1");
    if (!regular.set() || !symlinks.set())
        GTEST_SKIP() << "skipped: can't set " << regular.file() << " and " << symlinks.file();
    enum Made { kFile, kLink, kDanglingLink };
    struct Case {
        const char* name;
        Made made;
        bool fileByOther;   // the file (for a link, its target) is the second user's
        bool linkByOther;   // the link is the second user's
        const char* where;  // the name's directory: "shared" or "own"
        const char* target; // a link's target, relative to the test directory
        bool refused;
    };
    const Case cases[] = {
        {"another user's file in the shared directory", kFile, true, false, "shared", "", true},
        {"root's own file in the shared directory", kFile, false, false, "shared", "", false},
        {"another user's file in a directory that isn't sticky", kFile, true, false, "own", "",
         false},
        {"root's link to another user's file in the shared directory", kLink, true, false, "own",
         "shared/target", true},
        {"another user's dangling link in the shared directory", kDanglingLink, false, true,
         "shared", "own/target", true},
        {"root's dangling link in the shared directory", kDanglingLink, false, false, "shared",
         "own/target", false},
    };
    // Not sticky, and the second user's: it may make files there.
    ASSERT_EQ(::chown(own.c_str(), kOther, kOther), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = path(c.where) + "/catalogue";
        const std::string target = c.made == kFile ? name : path(c.target);
        const auto as = [](bool other, auto step) {
            if (!other) return step();
            return as_other(step);
        };
        const auto make = [&] {
            ::unlink(name.c_str());
            ::unlink(target.c_str());
            if (c.made != kDanglingLink) {
                ASSERT_EQ(as(c.fileByOther,
                             [&] {
                                 std::ofstream(target) << "not yours";
                                 return ::access(target.c_str(), F_OK) == 0 ? std::string()
                                                                            : "writing " + target;
                             }),
                          "");
            }
            if (c.made != kFile) {
                ASSERT_EQ(as(c.linkByOther,
                             [&] {
                                 return ::symlink(target.c_str(), name.c_str()) == 0
                                            ? std::string()
                                            : "linking " + name;
                             }),
                          "");
            }
        };
        make();
        const Identity before = identity(target);
        const bool refused = open_refused(name);
        EXPECT_EQ(refused, c.refused);
        if (refused) {
            EXPECT_EQ(identity(target), before) << describe(identity(target));
            if (c.made != kDanglingLink) {
                EXPECT_EQ(readFile(target), "not yours");
            }
        }
        // The kernel's own verdict, on the same setting made afresh.
        make();
        EXPECT_EQ(kernel_refuses(name), c.refused) << "the setting does not act as assumed";
        ::unlink(name.c_str());
        ::unlink(target.c_str());
    }
}

// What another user's link is flipped to while Open works; before, a refused file reached
// through the flipped link was removed, though Open had not created it.
const char* s_link = nullptr;   // the link the second user flips
const char* s_flipTo = nullptr; // where to, or null to make s_make instead
const char* s_make = nullptr;   // a file made at the link's target by root, in between
int s_kind = 0;                 // S_IFIFO or S_IFCHR for s_make and the victim
int s_readlinks = 0;

bool make_node(const std::string& p, int kind) {
    return ::mknod(p.c_str(), static_cast<mode_t>(kind) | 0666,
                   kind == S_IFCHR ? ::makedev(1, 3) : 0) == 0;
}

ssize_t flipping_readlink(const char* p, char* buf, std::size_t n) {
    if (s_readlinks++ == 0) {
        // Between the failed exclusive create and whatever comes next.
        if (s_flipTo != nullptr) {
            const std::string failed = as_other([] {
                return flip_link(s_link, s_flipTo) ? std::string() : std::string("flipping");
            });
            if (!failed.empty()) ADD_FAILURE() << failed;
        } else {
            if (!make_node(s_make, s_kind)) ADD_FAILURE() << "making " << s_make;
        }
    }
    return ::readlink(p, buf, n);
}

TEST_F(SharedDirectory, ALinkFlippedDuringOpenNeverCostsTheFileItLeadsTo) {
    struct Case {
        const char* name;
        int kind;            // the victim's
        bool flip;           // the link is flipped from dangling to the victim; else the victim is
                             // made at the dangling link's target
        const char* protect; // fs.protected_symlinks
    };
    const Case cases[] = {
        {"flipped to a FIFO", S_IFIFO, true, "0"},
        {"flipped to a character device", S_IFCHR, true, "0"},
        {"a FIFO made at the target", S_IFIFO, false, "0"},
        {"a character device made at the target", S_IFCHR, false, "0"},
        {"flipped to a FIFO, links protected", S_IFIFO, true, "1"},
        {"a FIFO made at the target, links protected", S_IFIFO, false, "1"},
    };
    const std::string link = shared + "/catalogue";
    const std::string victim = own + "/victim";
    const std::string missing = own + "/missing";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FsSetting symlinks("protected_symlinks", c.protect);
        if (!symlinks.set()) GTEST_SKIP() << "skipped: can't set " << symlinks.file();
        ::unlink(victim.c_str());
        ::unlink(missing.c_str());
        ::unlink(link.c_str());
        if (c.flip && !make_node(victim, c.kind)) {
            say(std::string("skipped row: ") + c.name + " (mknod: " + std::strerror(errno) + ")");
            continue;
        }
        // The victim's name when it is made in between: the dangling link's target.
        const std::string& target = c.flip ? missing : victim;
        ASSERT_EQ(as_other([&] {
                      return flip_link(link, target) ? std::string() : std::string("linking");
                  }),
                  "");
        const Identity before = identity(victim);
        s_link = link.c_str();
        s_flipTo = c.flip ? victim.c_str() : nullptr;
        s_make = victim.c_str();
        s_kind = c.kind;
        s_readlinks = 0;
        zoq_sys.readlink = flipping_readlink;
        const bool refused = open_refused(link);
        zoq_sys_restore();
        EXPECT_TRUE(refused);
        const Identity after = identity(victim);
        if (c.flip) {
            EXPECT_EQ(after, before) << describe(after);
        } else if (s_readlinks > 0) {
            EXPECT_TRUE(after.present && (after.mode & S_IFMT) == static_cast<mode_t>(c.kind))
                << "the file made in between was removed or replaced: " << describe(after);
        }
        EXPECT_EQ(::access(missing.c_str(), F_OK), -1) << "something was created";
    }
}

// The race without stopping Open: the second user flips its link between a dangling one and
// one to root's FIFO as fast as it can, while root opens the name again and again. Before, the
// FIFO was removed within a few opens, and a regular file of root's took its name.
TEST_F(SharedDirectory, OpensAgainstALinkFlippedInALoopLeaveItsFileAlone) {
    const FsSetting symlinks("protected_symlinks", "0");
    if (!symlinks.set()) GTEST_SKIP() << "skipped: can't set " << symlinks.file();
    const std::string link = shared + "/catalogue";
    const std::string victim = own + "/victim";
    const std::string dangling = own + "/dangling";
    ASSERT_EQ(::mkfifo(victim.c_str(), 0600), 0);
    const Identity before = identity(victim);
    ASSERT_EQ(as_other([&] {
                  return flip_link(link, dangling) ? std::string() : std::string("linking");
              }),
              "");
    // Shared with the child: whether to go on, and how often it flipped.
    auto* shared_state = static_cast<std::atomic<long>*>(
        ::mmap(nullptr, 2 * sizeof(std::atomic<long>), PROT_READ | PROT_WRITE,
               MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared_state, MAP_FAILED);
    std::atomic<long>& stop = shared_state[0];
    std::atomic<long>& flips = shared_state[1];
    stop = 0;
    flips = 0;
    std::fflush(nullptr);
    const pid_t flipper = ::fork();
    ASSERT_GE(flipper, 0);
    if (flipper == 0) {
        ::alarm(60); // bounded even if the parent never says stop
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
            ::setresuid(kOther, kOther, kOther) != 0)
            ::_exit(2);
        for (long i = 0; i < 50000000 && stop.load() == 0; ++i) {
            if (!flip_link(link, i % 2 == 0 ? victim : dangling)) ::_exit(3);
            flips.fetch_add(1);
        }
        ::_exit(0);
    }
    int refusals = 0;
    int opens = 0;
    for (int i = 0; i < 1000 && identity(victim) == before; ++i) {
        if (open_refused(link)) {
            ++refusals;
        } else {
            ++opens;
        }
        ::unlink(dangling.c_str()); // a catalogue created through the dangling link
    }
    stop = 1;
    int status = 0;
    ASSERT_EQ(::waitpid(flipper, &status, 0), flipper);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "flipper status " << status;
    EXPECT_GT(flips.load(), 0);
    const Identity after = identity(victim);
    EXPECT_EQ(after, before) << "after " << refusals << " refusals and " << opens
                             << " opens: " << describe(after);
    say("opens " + std::to_string(opens) + ", refusals " + std::to_string(refusals) + ", flips " +
        std::to_string(flips.load()));
    ::munmap(shared_state, 2 * sizeof(std::atomic<long>));
}

// A file system that stores no data, as far as the file's checks can tell: Open creates the
// name, then refuses it. Between the check that the name is still the created file and its
// removal, a directory on the path is flipped to another one that has a file of that name.
bool s_probed = false;
bool s_flipDirectory = false;
const char* s_dirLink = nullptr;
const char* s_otherDir = nullptr;

int unknown_fstatfs(ACE_HANDLE fd, struct statfs* st) {
    const int rc = ::fstatfs(fd, st);
    st->f_type = 0x2a2a2a2a;
    return rc;
}

void* unmappable_mmap(void* addr, std::size_t len, int prot, int flags, ACE_HANDLE fd, off_t off) {
    if (!s_probed) {
        s_probed = true;
        errno = ENODEV;
        return MAP_FAILED;
    }
    return ::mmap(addr, len, prot, flags, fd, off);
}

int flipping_fstat(ACE_HANDLE fd, struct stat* st) {
    if (s_probed && s_flipDirectory) {
        s_flipDirectory = false;
        if (!flip_link(s_dirLink, s_otherDir)) ADD_FAILURE() << "flipping the directory";
    }
    return ::fstat(fd, st);
}

TEST_F(Creation, ARefusedNameIsRemovedOnlyWhileItIsTheFileCreated) {
    struct Case {
        const char* name;
        bool flip;
    };
    const Case cases[] = {
        {"nothing changes", false},
        {"a directory on the path flipped before the removal", true},
    };
    const std::string mine = path("mine");
    const std::string other = path("other");
    const std::string via = path("via");
    ASSERT_EQ(::mkdir(mine.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((mine + "/catalogue").c_str());
        writeFile(other + "/catalogue", "someone else's");
        const Identity theirs = identity(other + "/catalogue");
        ASSERT_TRUE(flip_link(via, mine));
        s_probed = false;
        s_flipDirectory = c.flip;
        s_dirLink = via.c_str();
        s_otherDir = other.c_str();
        zoq_sys.fstatfs = unknown_fstatfs;
        zoq_sys.mmap = unmappable_mmap;
        zoq_sys.fstat = flipping_fstat;
        EXPECT_TRUE(open_refused(via + "/catalogue"));
        zoq_sys_restore();
        EXPECT_TRUE(s_probed);
        EXPECT_EQ(identity(other + "/catalogue"), theirs) << "a file Open did not create went";
        EXPECT_EQ(readFile(other + "/catalogue"), "someone else's");
        EXPECT_NE(::access((mine + "/catalogue").c_str(), F_OK), 0)
            << "the file Open created and refused was left";
    }
}

// The name taken by someone else between the failed exclusive create and the open: what is
// there is opened as it is, created by nobody, so no directory is synced for it and, when it is
// refused, it stays.
const char* s_name = nullptr;
bool s_fifo = false;

ssize_t replacing_readlink(const char* p, char* buf, std::size_t n) {
    const ssize_t got = ::readlink(p, buf, n);
    if (s_readlinks++ == 0) {
        const std::string tmp = std::string(s_name) + ".new";
        if (s_fifo) {
            if (::mkfifo(tmp.c_str(), 0644) != 0) ADD_FAILURE() << "mkfifo";
        } else {
            std::ofstream(tmp) << "theirs";
        }
        if (::rename(tmp.c_str(), s_name) != 0) ADD_FAILURE() << "rename";
    }
    return got;
}

TEST_F(Creation, ANameTakenBetweenTheExclusiveCreateAndTheOpenIsNotCreatedHere) {
    struct Case {
        const char* name;
        bool link; // the name was a dangling link, else a file
        bool fifo; // what takes the name
    };
    const Case cases[] = {
        {"a dangling link replaced by a file", true, false},
        {"a dangling link replaced by a FIFO", true, true},
        {"a file replaced by another", false, false},
    };
    const std::string name = path("catalogue");
    const std::string target = path("target");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(name.c_str());
        ::unlink(target.c_str());
        if (c.link) {
            ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0);
        } else {
            writeFile(name, "before");
        }
        s_name = name.c_str();
        s_fifo = c.fifo;
        s_readlinks = 0;
        zoq_sys.readlink = replacing_readlink;
        ACE_MemoryMappedFile f(wide(name), 0x70000);
        const auto r = raised([&] { f.Open(0, 2); });
        zoq_sys_restore();
        const Identity there = identity(name);
        EXPECT_TRUE(there.present) << "the name was removed";
        EXPECT_NE(::access(target.c_str(), F_OK), 0) << "the old link's target was created";
        if (c.fifo) {
            EXPECT_TRUE(r.has_value());
            EXPECT_TRUE(S_ISFIFO(there.mode));
            continue;
        }
        ASSERT_FALSE(r.has_value()) << r->site << "/" << r->error;
        if (c.link) {
            EXPECT_EQ(s_readlinks > 0, true) << "the name was never looked at in between";
        }
        std::int64_t size = -1;
        f.GetFileInfo(&size, nullptr);
        EXPECT_EQ(size, 6) << "not the file that took the name";
        {
            FaultPlan plan;
            EXPECT_EQ(f.Flush(0), 0);
            EXPECT_EQ(plan.calls(FaultPlan::open_dir), 0) << "a directory was synced for it";
        }
        f.Close(0);
        EXPECT_EQ(readFile(name), s_readlinks > 0 ? "theirs" : "before");
    }
}

} // namespace
