#include "platform/platform.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iterator>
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
ssize_t real_readlink(const char* path, char* buf, std::size_t n) {
    return ::readlink(path, buf, n);
}
int real_ioctl_flags(ACE_HANDLE fd, unsigned long request, int* flags) {
    return ::ioctl(fd, request, flags);
}
int real_lstat(const char* path, struct stat* st) {
    return ::lstat(path, st);
}
int real_unlink(const char* path) {
    return ::unlink(path);
}
int real_atfork(void (*prepare)(), void (*parent)(), void (*child)()) {
    // Registered from this library's code, so unloading the library unregisters them.
    const int rc = ::pthread_atfork(prepare, parent, child);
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
    .readlink = real_readlink,
    .ioctl_flags = real_ioctl_flags,
    .lstat = real_lstat,
    .unlink = real_unlink,
    .atfork = real_atfork,
};

// Whether a file system type stands in one of the tables below.
template <std::size_t N> bool listed(long type, const long (&types)[N]) {
    return std::find(std::begin(types), std::end(types), type) != std::end(types);
}

// File systems whose "regular files" are views of the system rather than stored data.
bool is_pseudo_file_system(long type) {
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
    return listed(type, kPseudo);
}

constexpr long kBtrfs = 0x9123683e;

// File systems known to store what is written. They are never refused, whatever a probe would
// answer: a FUSE file system that serves no shared mappings still holds the host's data, and a
// window there fails as a mapping would.
bool stores_data(long type) {
    constexpr long kStores[] = {
        0xef53,     // ext2, ext3, ext4
        0x58465342, // xfs
        kBtrfs,
        0x01021994, // tmpfs
        0x858458f6, // ramfs
        0x794c7630, // overlay
        0x65735546, // fuse
        0x6969,     // nfs
        0xfe534d42, // smb2
        0xff534d42, // cifs
        0xf2f52010, // f2fs
    };
    return listed(type, kStores);
}

// File systems that write every change to new blocks, so that rewriting a byte needs space.
bool is_copy_on_write_file_system(long type) {
    constexpr long kCopyOnWrite[] = {
        kBtrfs,
        0xca451a4e, // bcachefs
        0x2fc12fc1, // zfs
        0x3434,     // nilfs2
    };
    return listed(type, kCopyOnWrite);
}

bool on_btrfs(ACE_HANDLE fd) {
    struct statfs fs;
    return zoq_sys.fstatfs(fd, &fs) == 0 && static_cast<long>(fs.f_type) == kBtrfs;
}

// Whether the kernel can map the file at all; only a refusal for want of a mapping method says
// no (ENODEV), a lack of memory or of mappings says nothing about the file. A failed unmapping
// would leave the page mapped, but the kernel fails to unmap a whole mapping only for bad
// arguments, and these are the ones it has just accepted.
bool kernel_maps(ACE_HANDLE fd) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* probe = zoq_sys.mmap(nullptr, page, PROT_READ, MAP_SHARED, fd, 0);
    if (probe == MAP_FAILED) return errno != ENODEV;
    zoq_sys.munmap(probe, page);
    return true;
}

int set_lock(ACE_HANDLE fd, short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET; // whole file: start 0, length 0
    return zoq_sys.fcntl_lock(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
}

} // namespace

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
    if (n == static_cast<std::size_t>(-1)) {
        buf[0] = '\0';
        return false;
    }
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

std::int64_t zoq_file_write_time(ACE_HANDLE fd) {
    struct stat st;
    if (zoq_sys.fstat(fd, &st) != 0) return 0;
    struct tm fields;
    if (::gmtime_r(&st.st_mtime, &fields) == nullptr) return 0;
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

void zoq_make_owner_rw(ACE_HANDLE fd) {
    struct stat st;
    if (zoq_sys.fstat(fd, &st) != 0) return;
    const mode_t mode = st.st_mode & 07777;
    if ((mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR))
        zoq_sys.fchmod(fd, mode | S_IRUSR | S_IWUSR);
}

bool zoq_is_mappable_file(ACE_HANDLE fd) {
    struct stat st;
    if (zoq_sys.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    struct statfs fs;
    if (zoq_sys.fstatfs(fd, &fs) != 0) return false;
    const long type = static_cast<long>(fs.f_type);
    if (is_pseudo_file_system(type)) return false;
    return stores_data(type) || kernel_maps(fd);
}

void zoq_remove_created(const char* path, ACE_HANDLE fd) {
    struct stat named;
    struct stat opened;
    if (zoq_sys.lstat(path, &named) != 0 || zoq_sys.fstat(fd, &opened) != 0) return;
    if (named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) zoq_sys.unlink(path);
}

bool zoq_is_copy_on_write(ACE_HANDLE fd) {
    struct statfs fs;
    if (zoq_sys.fstatfs(fd, &fs) != 0) return true;
    const long type = static_cast<long>(fs.f_type);
    if (!is_copy_on_write_file_system(type)) return false;
    // Only btrfs is known to honour the mark by writing in place.
    int flags = 0;
    return type != kBtrfs || zoq_sys.ioctl_flags(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
           (flags & FS_NOCOW_FL) == 0;
}

void zoq_mark_no_copy_on_write(ACE_HANDLE fd) {
    int flags = 0;
    if (!on_btrfs(fd) || zoq_sys.ioctl_flags(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
        (flags & FS_NOCOW_FL) != 0)
        return;
    flags |= FS_NOCOW_FL;
    zoq_sys.ioctl_flags(fd, FS_IOC_SETFLAGS, &flags);
}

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

int zoq_lock_shared_briefly(ACE_HANDLE fd) {
    // An exclusive holder only shortens the file and lets go: wait for it, but for at most
    // about a second.
    int rc = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        rc = zoq_lock_shared(fd);
        if (rc != EAGAIN && rc != EACCES) return rc;
        const struct timespec pause = {0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
    return rc;
}

int zoq_unlock(ACE_HANDLE fd) {
    return set_lock(fd, F_UNLCK);
}

int zoq_process_id() {
    return static_cast<int>(::getpid());
}

bool zoq_link_end(const char* path, char (&end)[ZOQ_NARROW_MAX]) {
    char name[ZOQ_NARROW_MAX];
    const std::size_t n = std::strlen(path);
    if (n >= sizeof name) return false;
    std::memcpy(name, path, n + 1);
    // The kernel follows at most 40 links in one lookup.
    for (int hop = 0; hop <= 40; ++hop) {
        char target[ZOQ_NARROW_MAX];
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
    const int rc = zoq_sys.fsync(fd) == 0 ? 0 : errno;
    zoq_sys.close(fd);
    return rc;
}
