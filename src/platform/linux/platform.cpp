// The platform on POSIX systems (Linux): failures are errno values, names are the locale's
// multibyte form, locks are open-file-description locks on one byte past any data, durability is
// msync and fdatasync.
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "platform/linux/syscalls.h"
#include "platform/os_calls.h"

namespace zoq::platform {

namespace {} // namespace

const int kInvalidArgument = EINVAL;
const int kOutOfMemory = ENOMEM;
const int kDiskFull = ENOSPC;
const int kIoError = EIO;

int last_error() {
    return errno;
}

void set_last_error(int code) {
    errno = code;
}

Failure failure_of(int code) {
    switch (code) {
    case ENOSPC:
        return Failure::DiskFull;
    case ENOENT:
        return Failure::NoSuchFile;
    case EEXIST:
        return Failure::Exists;
    default:
        return Failure::Other;
    }
}

bool reaches_the_file(const Name&, bool converted, const std::wstring&) {
    // The system's calls take the narrow form itself: a name reaches its file when it converts.
    return converted;
}

bool earlier_form_taken(const std::wstring&) {
    // The system has always been given the narrow form; there is no other.
    return false;
}

bool stat_name(const char* path, const std::wstring&, std::int64_t* size, std::int64_t* atime) {
    struct stat st;
    if (zoq_sys.stat(path, &st) != 0) return false;
    *size = st.st_size;
    *atime = st.st_atime;
    return true;
}

bool link_end(const char* path, Name& end) {
    Name name;
    const std::size_t n = std::strlen(path);
    if (n >= sizeof name) return false;
    std::memcpy(name, path, n + 1);
    // The kernel follows at most 40 links in one lookup.
    for (int hop = 0; hop <= 40; ++hop) {
        Name target;
        const ssize_t got = zoq_sys.readlink(name, target, sizeof target);
        if (got < 0) {
            // Missing, or no link: the chain ends at this name.
            if (hop == 0 || (errno != ENOENT && errno != EINVAL)) return false;
            std::memcpy(end, name, sizeof name);
            return true;
        }
        const auto length = static_cast<std::size_t>(got);
        if (length >= sizeof target) return false; // possibly cut short
        target[length] = '\0';
        const char* slash = std::strrchr(name, '/');
        if (target[0] == '/' || slash == nullptr) {
            std::memcpy(name, target, length + 1);
            continue;
        }
        // Relative: read against the directory that holds the link.
        const auto dir = static_cast<std::size_t>(slash - name) + 1;
        if (dir + length >= sizeof name) return false;
        std::memcpy(name + dir, target, length + 1);
    }
    return false;
}

Creation creation_through(const char* path, Name& end) {
    struct stat st;
    if (link_end(path, end)) {
        if (zoq_sys.lstat(end, &st) != 0 && errno == ENOENT) return Creation::ThroughLink;
        return Creation::Opens;
    }
    // Missing by now, or no link: the open decides. A link whose end can't be read is one
    // only when following it finds nothing.
    if (zoq_sys.lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return Creation::Opens;
    return zoq_sys.stat(path, &st) == 0 ? Creation::Opens : Creation::Unknown;
}

namespace {

// Runs step(directory, last component) while the last component of path, not followed, is
// the file open as fd, with the directory that holds it opened once: whatever happens to the
// names on the way there in between, step acts on the entry that was checked. False when it
// is not that file, or can't be told.
template <class Step> bool at_open_file(const char* path, Handle fd, Step step) {
    Name dir = ".";
    const char* base = path;
    if (const char* slash = std::strrchr(path, '/')) {
        const auto n = static_cast<std::size_t>(slash == path ? 1 : slash - path);
        if (n >= sizeof dir) return false;
        std::memcpy(dir, path, n);
        dir[n] = '\0';
        base = slash + 1;
    }
    const int at = zoq_sys.open_parent(dir);
    if (at < 0) return false;
    struct stat named;
    struct stat opened;
    const bool same = zoq_sys.fstatat(at, base, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                      zoq_sys.fstat(fd, &opened) == 0 && named.st_dev == opened.st_dev &&
                      named.st_ino == opened.st_ino;
    if (same) step(at, base);
    zoq_sys.close(at);
    return same;
}

} // namespace

bool names_open_file(const char* path, Handle fd) {
    return at_open_file(path, fd, [](int, const char*) {});
}

void remove_created(const char* path, Handle fd) {
    at_open_file(path, fd, [](int at, const char* base) { zoq_sys.unlinkat(at, base, 0); });
}

int sync_parent_directory(const char* path) {
    Name dir = ".";
    const char* slash = std::strrchr(path, '/');
    if (slash != nullptr) {
        const auto n = static_cast<std::size_t>(slash == path ? 1 : slash - path);
        if (n >= sizeof dir) return ENAMETOOLONG;
        std::memcpy(dir, path, n);
        dir[n] = '\0';
    }
    const int fd = zoq_sys.open_dir(dir);
    if (fd < 0) return errno;
    const int rc = zoq_sys.fsync(fd) == 0 ? 0 : errno;
    zoq_sys.close(fd);
    return rc;
}

std::int64_t file_write_time(Handle fd) {
    struct stat st;
    if (zoq_sys.fstat(fd, &st) != 0) return 0;
    struct tm fields;
    if (::gmtime_r(&st.st_mtime, &fields) == nullptr) return 0;
    fields.tm_isdst = -1;
    const std::time_t local = std::mktime(&fields);
    return local == static_cast<std::time_t>(-1) ? 0 : static_cast<std::int64_t>(local);
}

void make_owner_rw(Handle fd) {
    struct stat st;
    if (zoq_sys.fstat(fd, &st) != 0) return;
    const mode_t mode = st.st_mode & 07777;
    if ((mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR))
        zoq_sys.fchmod(fd, mode | S_IRUSR | S_IWUSR);
}

std::int64_t file_size_limit() {
    struct rlimit lim;
    if (zoq_sys.getrlimit(RLIMIT_FSIZE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY ||
        lim.rlim_cur > static_cast<rlim_t>(INT64_MAX))
        return INT64_MAX;
    return static_cast<std::int64_t>(lim.rlim_cur);
}

bool same_file(Handle a, Handle b) {
    struct stat sa;
    struct stat sb;
    if (zoq_sys.fstat(a, &sa) != 0 || zoq_sys.fstat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool own_open_after_fork(Handle fd) {
    // The child of a threaded process may call only async-signal-safe functions: no allocation,
    // no formatting; the path is written out by hand.
    const int status = zoq_sys.fcntl_flags(fd, F_GETFL);
    const int fdFlags = zoq_sys.fcntl_flags(fd, F_GETFD);
    if (status < 0 || fdFlags < 0 || fd < 0) return false;
    char path[32] = "/proc/self/fd/";
    std::size_t at = std::strlen(path);
    char digits[12];
    std::size_t n = 0;
    for (unsigned v = static_cast<unsigned>(fd); n == 0 || v != 0; v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
    while (n != 0)
        path[at++] = digits[--n];
    path[at] = '\0';
    // The same access as the parent's open, never more; the kernel checks the file's
    // permissions as they are now.
    const int fresh =
        zoq_sys.reopen(path, (status & O_ACCMODE) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fresh < 0) return false;
    struct stat was;
    struct stat now;
    // The same file, not whatever the name came to hold, and locked before it replaces the
    // parent's open: a failure anywhere leaves the descriptor as it was.
    const bool same = zoq_sys.fstat(fd, &was) == 0 && zoq_sys.fstat(fresh, &now) == 0 &&
                      was.st_dev == now.st_dev && was.st_ino == now.st_ino;
    const bool owned = same && zoq_os.lock(fresh, LockKind::Shared) == Lock::Held &&
                       zoq_sys.dup3(fresh, fd, (fdFlags & FD_CLOEXEC) != 0 ? O_CLOEXEC : 0) == fd;
    // The lock belongs to the open, which the old number now names too.
    zoq_sys.close(fresh);
    return owned;
}

int at_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
    return zoq_sys.atfork(prepare, parent, child);
}

} // namespace zoq::platform
