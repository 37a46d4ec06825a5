// Test helpers that need POSIX and Linux: descriptors and mappings read from /proc, a check
// run in a forked child, a tmpfs mounted in a namespace of its own. test_support.h includes
// this header where they exist.
#ifndef ZOQMAP_TEST_SUPPORT_POSIX_H
#define ZOQMAP_TEST_SUPPORT_POSIX_H

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

inline int open_fd_count() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr)
            ++n;
        ::closedir(d);
    }
    return n;
}

// Lines of /proc/self/maps that map the given file.
inline std::vector<std::string> maps_of(const std::string& file) {
    std::vector<std::string> out;
    std::ifstream in("/proc/self/maps");
    for (std::string line; std::getline(in, line);)
        if (line.size() >= file.size() &&
            line.compare(line.size() - file.size(), file.size(), file) == 0)
            out.push_back(line);
    return out;
}

// The [start, end) address range of the one mapping of `file` that contains `p`; {0, 0} if
// none does.
inline std::pair<std::uintptr_t, std::uintptr_t> mapping_around(const std::string& file,
                                                                const void* p) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    for (const std::string& line : maps_of(file)) {
        std::uintptr_t lo = 0, hi = 0;
        std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &lo, &hi);
        if (lo <= at && at < hi) return {lo, hi};
    }
    return {0, 0};
}

// Bytes of `file` mapped into this process. Neighbouring mappings of neighbouring file ranges
// may show as one line of /proc/self/maps; their bytes still add up.
inline std::uintptr_t mapped_bytes_of(const std::string& file) {
    std::uintptr_t total = 0;
    for (const std::string& line : maps_of(file)) {
        std::uintptr_t lo = 0, hi = 0;
        std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &lo, &hi);
        total += hi - lo;
    }
    return total;
}

// Runs body in a forked child, so that a crash, a lowered limit or a kill can't take the test
// run with it. body returns "" when every check passed, else what failed; the text reaches the
// parent through a pipe. The result is "" or that text, with how the child ended if it did not
// exit with 0.
template <class Body> std::string in_child(Body body) {
    int fds[2];
    if (::pipe(fds) != 0) return std::string("pipe: ") + std::strerror(errno);
    std::fflush(nullptr); // else output buffered before the fork may come out twice
    const pid_t pid = ::fork();
    if (pid < 0) return std::string("fork: ") + std::strerror(errno);
    if (pid == 0) {
        ::close(fds[0]);
        const std::string failed = body();
        for (std::size_t at = 0; at < failed.size();) {
            const ssize_t n = ::write(fds[1], failed.data() + at, failed.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::_exit(failed.empty() ? 0 : 1);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
        out += (out.empty() ? "" : "; ") + std::string("child ended by signal ") +
               std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0 && out.empty()) {
        out = "child exited with status " + std::to_string(WEXITSTATUS(status));
    }
    return out;
}

// In a body for in_child: returns the failed condition's text followed by detail (a string).
#define CHILD_CHECK(cond, detail)                                                                  \
    do {                                                                                           \
        if (!(cond)) return std::string("check failed: " #cond "; ") + (detail);                   \
    } while (0)

// For a forked child that reports by its exit status: says on stderr which check failed and
// returns code, to exit with.
inline int fail(int code, const char* why) {
    std::fprintf(stderr, "child check %d failed: %s\n", code, why);
    return code;
}

// A tmpfs of the given size ("4m") at `at`, to run out of space for real. It is mounted only in
// a forked child that enters a mount namespace of its own, and first a user namespace where the
// process may not mount (any user, where the kernel allows unprivileged user namespaces). So no
// root is needed, the mount goes with the child however it ends, and the test process, whose
// other tests follow, never enters a namespace. The constructor tries it once in a child;
// where the kernel refuses a step, why() names the step and its errno.
class TinyTmpfs {
public:
    TinyTmpfs(std::string at, const char* size)
        : m_at(std::move(at)), m_options(std::string("size=") + size) {
        ::mkdir(m_at.c_str(), 0755);
        m_why = in_child([this] { return enter(); });
    }
    TinyTmpfs(const TinyTmpfs&) = delete;
    TinyTmpfs& operator=(const TinyTmpfs&) = delete;
    bool available() const { return m_why.empty(); }
    // Else the probe's child failed some other way (it died, say): no reason to skip.
    bool refused() const { return m_why.rfind(kRefused, 0) == 0; }
    const std::string& why() const { return m_why; }

    // Runs body, a function of gtest checks (ASSERT_* return from it), in a child with the
    // tmpfs mounted. The result is "" or each check that failed, with how the child ended.
    template <class Body> std::string run(Body body) const {
        return in_child([&]() -> std::string {
            const std::string unmounted = enter();
            if (!unmounted.empty()) return "the tmpfs mounted once, then not: " + unmounted;
            ::testing::TestPartResultArray parts;
            {
                const ::testing::ScopedFakeTestPartResultReporter reporter(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &parts);
                body();
            }
            std::fflush(stdout); // the child ends with _exit
            std::string failed;
            for (int i = 0; i < parts.size(); ++i) {
                const ::testing::TestPartResult& part = parts.GetTestPartResult(i);
                if (part.passed()) continue; // a skip in the child is no pass either
                failed += std::string(failed.empty() ? "" : "\n") +
                          (part.file_name() != nullptr ? part.file_name() : "?") + ":" +
                          std::to_string(part.line_number()) + ": " + part.message();
            }
            return failed;
        });
    }

private:
    // In the child: the namespaces, a private /, the tmpfs. "" or the step refused and why.
    std::string enter() const {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWNS) != 0) {
            // No right to mount: the owner of a new user namespace has it over the mount
            // namespace made with it. Map this user and group to root there.
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                return refusal("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
            if (!put("/proc/self/setgroups", "deny")) return refusal("writing setgroups");
            if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1"))
                return refusal("writing uid_map");
            if (!put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
                return refusal("writing gid_map");
        }
        // A mount under a shared / would show in the namespace this one was copied from. The
        // kernel ignores source and type here; named, they keep valgrind from reading null.
        if (::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
            return refusal("making / private");
        if (::mount("zoqmap", m_at.c_str(), "tmpfs", 0, m_options.c_str()) != 0)
            return refusal("mounting a tmpfs");
        return "";
    }
    static bool put(const char* file, const std::string& text) {
        const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool whole =
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return whole;
    }
    static std::string refusal(const char* step) {
        return std::string(kRefused) + step + ": " + std::strerror(errno);
    }
    static constexpr const char* kRefused = "the kernel refused a tmpfs for this test: ";

    std::string m_at;
    std::string m_options;
    std::string m_why;
};

// Skips the test with the kernel's reason where the kernel refuses the tmpfs; fails where
// the probe failed otherwise, or where ZOQMAP_TMPFS_REQUIRED is set: a run that knows the
// kernel allows it wants no quiet skip.
#define TINY_TMPFS_OR_SKIP(disk)                                                                   \
    do {                                                                                           \
        if ((disk).available()) break;                                                             \
        if (!(disk).refused()) FAIL() << "the tmpfs probe failed: " << (disk).why();               \
        if (std::getenv("ZOQMAP_TMPFS_REQUIRED") != nullptr)                                       \
            FAIL() << (disk).why() << " (ZOQMAP_TMPFS_REQUIRED is set)";                           \
        GTEST_SKIP() << (disk).why();                                                              \
    } while (0)

#endif
