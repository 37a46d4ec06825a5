/*
 * Forwards file, memory and process calls to the system through the table zoq_sys, and builds
 * helpers for names, sizes, times, modes, locks and directory syncing on top of it. Helpers that
 * touch a file go through zoq_sys, so replacing an entry changes what they see until
 * zoq_sys_restore() copies the constant table back. Nothing here throws: failure shows as a false,
 * a zero or an error number, or is passed over where the step is only an attempt.
 */
#include "zoq_platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <cstring>

#include <ace/OS_NS_sys_mman.h>
#include <ace/OS_NS_unistd.h>

namespace {

int real_fstat(ACE_HANDLE fd, struct stat* st) {
    return ::fstat(fd, st);
}
int real_stat(const char* path, struct stat* st) {
    return ::stat(path, st);
}
int real_fchmod(ACE_HANDLE fd, mode_t mode) {
    return ::fchmod(fd, mode);
}
int real_ftruncate(ACE_HANDLE fd, off_t length) {
    return ACE_OS::ftruncate(fd, length);
}
ssize_t real_pwrite(ACE_HANDLE fd, const void* buf, std::size_t n, off_t offset) {
    return ACE_OS::pwrite(fd, buf, n, offset);
}
// posix_fallocate returns the error number itself and does not set errno, so a caller must not
// test this entry for -1.
int real_fallocate(ACE_HANDLE fd, off_t offset, off_t length) {
    return ::posix_fallocate(fd, offset, length);
}
int real_fallocate_mode(ACE_HANDLE fd, int mode, off_t offset, off_t length) {
    return ::fallocate(fd, mode, offset, length);
}
off_t real_lseek(ACE_HANDLE fd, off_t offset, int whence) {
    return ::lseek(fd, offset, whence);
}
void* real_mmap(void* addr, std::size_t len, int prot, int flags, ACE_HANDLE fd, off_t offset) {
    return ACE_OS::mmap(addr, len, prot, flags, fd, offset);
}
int real_munmap(void* addr, std::size_t len) {
    return ACE_OS::munmap(addr, len);
}
int real_madvise(void* addr, std::size_t len, int advice) {
    return ::madvise(addr, len, advice);
}
int real_msync(void* addr, std::size_t len, int flags) {
    return ::msync(addr, len, flags);
}
int real_fdatasync(ACE_HANDLE fd) {
    return ::fdatasync(fd);
}
int real_sync_file_range(ACE_HANDLE fd, off_t offset, off_t n, unsigned flags) {
    return ::sync_file_range(fd, offset, n, flags);
}
int real_fstatfs(ACE_HANDLE fd, struct statfs* st) {
    return ::fstatfs(fd, st);
}
int real_fcntl_lock(ACE_HANDLE fd, int cmd, struct flock* lock) {
    return ::fcntl(fd, cmd, lock);
}
int real_getrlimit(int resource, struct rlimit* lim) {
    return ::getrlimit(static_cast<__rlimit_resource_t>(resource), lim);
}
int real_open_dir(const char* path) {
    return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}
int real_fsync(int fd) {
    return ::fsync(fd);
}
int real_close(int fd) {
    return ::close(fd);
}
int real_atfork(void (*prepare)(), void (*parent)(), void (*child)()) {
    // Registered from this library's code, so unloading the library unregisters them.
    const int rc = ::pthread_atfork(prepare, parent, child);
    // pthread_atfork returns its error number; moving it to errno gives callers the usual 0 or -1.
    if (rc == 0) return 0;
    errno = rc;
    return -1;
}

constexpr zoq_syscalls kReal = {
    .fstat = real_fstat,
    .stat = real_stat,
    .fchmod = real_fchmod,
    .ftruncate = real_ftruncate,
    .pwrite = real_pwrite,
    .fallocate = real_fallocate,
    .fallocate_mode = real_fallocate_mode,
    .lseek = real_lseek,
    .mmap = real_mmap,
    .munmap = real_munmap,
    .madvise = real_madvise,
    .msync = real_msync,
    .fdatasync = real_fdatasync,
    .sync_file_range = real_sync_file_range,
    .fstatfs = real_fstatfs,
    .fcntl_lock = real_fcntl_lock,
    .getrlimit = real_getrlimit,
    .open_dir = real_open_dir,
    .fsync = real_fsync,
    .close = real_close,
    .atfork = real_atfork,
};

// File systems whose "regular files" are views of the system rather than stored data.
bool is_pseudo_file_system(long type) {
    // Values such as 0xcafe4a11 exceed a signed 32-bit number, so this list needs a 64-bit long.
    constexpr long kPseudo[] = {
        0x9fa0,     // procfs
        0x62656572, // sysfs
        0x64626720, // debugfs
        0x74726163, // tracefs
        0x73636673, // securityfs
        0x27e0eb,   // cgroup
        0x63677270, // cgroup2
        0xcafe4a11, // bpf
        0x62656570, // configfs
        0x6165676c, // pstore
        0xde5e81e4, // efivarfs
        0x42494e4d, // binfmt_misc
        0x1cd1,     // devpts
    };
    for (long t : kPseudo)
        if (t == type) return true;
    return false;
}

// Takes a lock that belongs to the open file description, not the process, so two separate opens
// conflict even within one process. It never waits: a conflict comes back at once as an error
// number. The zeroed struct matters, because the F_OFD commands demand l_pid 0.
int set_lock(ACE_HANDLE fd, short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET; // whole file: start 0, length 0
    return zoq_sys.fcntl_lock(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
}

} // namespace

// Constant-initialised, so the entries are in place before any static constructor runs.
zoq_syscalls zoq_sys = kReal;

void zoq_sys_restore() {
    zoq_sys = kReal;
}

bool zoq_narrow(const std::wstring& wide, char (&buf)[ZOQ_NARROW_MAX]) {
    // An embedded null would silently shorten the name to a different file.
    if (wide.find(L'\0') != std::wstring::npos) {
        buf[0] = '\0';
        return false;
    }
    // Measured first: converting straight into the buffer stops, without a terminator, before
    // a character that would straddle its end, and reports a length that looks like a fit.
    const std::size_t n = std::wcstombs(nullptr, wide.c_str(), 0);
    // The current locale has no encoding for some character of the name.
    if (n == static_cast<std::size_t>(-1)) {
        buf[0] = '\0';
        return false;
    }
    // n leaves out the terminator, so a name of exactly sizeof buf bytes is already too long.
    if (n >= sizeof buf) {
        // No room for the terminator: keep a terminated prefix for messages only.
        buf[std::wcstombs(buf, wide.c_str(), sizeof buf - 1)] = '\0';
        return false;
    }
    std::wcstombs(buf, wide.c_str(), sizeof buf);
    return true;
}

int zoq_last_error() {
    return errno;
}

// Splits the size into two halves: 5 GiB, 0x140000000, gives *high 1 and returns 0x40000000. The
// failure value is also a possible low half, as for 0x1FFFFFFFF, so only *error tells them apart;
// it is never 0 on failure, and *high is then left untouched.
std::uint32_t zoq_file_size(ACE_HANDLE fd, std::uint32_t* high, int* error) {
    struct stat st;
    if (zoq_sys.fstat(fd, &st) != 0) {
        *error = errno != 0 ? errno : EIO;
        return 0xFFFFFFFFu;
    }
    *error = 0;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    *high = static_cast<std::uint32_t>(size >> 32);
    return static_cast<std::uint32_t>(size);
}

// Returns the modification time shifted by the local zone: the UTC fields are read back as if they
// were local time. One hour ahead of UTC, 7200 becomes 02:00, which as local time is 3600. Failure
// gives 0.
std::int64_t zoq_file_write_time(ACE_HANDLE fd) {
    struct stat st;
    if (zoq_sys.fstat(fd, &st) != 0) return 0;
    struct tm fields;
    if (::gmtime_r(&st.st_mtime, &fields) == nullptr) return 0;
    // gmtime_r leaves 0 here; -1 makes mktime work out daylight saving for that date.
    fields.tm_isdst = -1;
    const std::time_t local = std::mktime(&fields);
    return local == static_cast<std::time_t>(-1) ? 0 : static_cast<std::int64_t>(local);
}

bool zoq_stat_name(const char* path, std::int64_t* size, std::int64_t* atime) {
    struct stat st;
    if (zoq_sys.stat(path, &st) != 0) return false;
    *size = st.st_size;
    *atime = st.st_atime;
    return true;
}

// Adds only the missing owner bits and keeps the rest, so 0444 becomes 0644. Failure is not
// reported.
void zoq_make_owner_rw(ACE_HANDLE fd) {
    struct stat st;
    if (zoq_sys.fstat(fd, &st) != 0) return;
    const mode_t mode = st.st_mode & 07777;
    if ((mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR))
        zoq_sys.fchmod(fd, mode | S_IRUSR | S_IWUSR);
}

// The S_ISREG test alone would let procfs entries through, hence the second look at the file
// system. Failing to find out counts as no.
bool zoq_is_mappable_file(ACE_HANDLE fd) {
    struct stat st;
    if (zoq_sys.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    struct statfs fs;
    if (zoq_sys.fstatfs(fd, &fs) != 0) return false;
    return !is_pseudo_file_system(static_cast<long>(fs.f_type));
}

// Reads the soft limit; no limit, or one that cannot be read, becomes INT64_MAX so callers can
// compare without a special case.
std::int64_t zoq_file_size_limit() {
    struct rlimit lim;
    if (zoq_sys.getrlimit(RLIMIT_FSIZE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY ||
        lim.rlim_cur > static_cast<rlim_t>(INT64_MAX))
        return INT64_MAX;
    return static_cast<std::int64_t>(lim.rlim_cur);
}

int zoq_lock_shared(ACE_HANDLE fd) {
    return set_lock(fd, F_RDLCK);
}

int zoq_lock_exclusive(ACE_HANDLE fd) {
    return set_lock(fd, F_WRLCK);
}

void zoq_lock_shared_briefly(ACE_HANDLE fd) {
    // An exclusive holder only shortens the file and lets go: wait for it, but for at most
    // about a second.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int rc = zoq_lock_shared(fd);
        // These two codes mean that another holder is in the way; success or any other error ends
        // the wait at once.
        if (rc != EAGAIN && rc != EACCES) return;
        const struct timespec pause = {0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
}

// Syncs the directory that holds path, so that a new or changed entry in it reaches the disk.
// "/data/a" gives "/data", "/a" keeps the slash and gives "/", and a bare "a" gives ".".
int zoq_sync_parent_directory(const char* path) {
    char dir[ZOQ_NARROW_MAX] = ".";
    const char* slash = std::strrchr(path, '/');
    if (slash != nullptr) {
        const auto n = static_cast<std::size_t>(slash == path ? 1 : slash - path);
        if (n >= sizeof dir) return ENAMETOOLONG;
        std::memcpy(dir, path, n);
        dir[n] = '\0';
    }
    const int fd = zoq_sys.open_dir(dir);
    if (fd < 0) return errno;
    // errno is read before close() can overwrite it.
    const int rc = zoq_sys.fsync(fd) == 0 ? 0 : errno;
    zoq_sys.close(fd);
    return rc;
}
