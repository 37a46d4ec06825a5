// The system calls the POSIX platform layer makes, in one replaceable table. Opening and
// closing the data file are not among them: ACE's ACE_Mem_Map does both inside the mapping
// object (open_dir, open_parent and close here are for directories: the one synced after a
// file was created, the one a name is checked and removed in; reopen and close for a forked
// child's own open of the file). Tests replace entries to produce failures that no real condition
// produces on demand; the one list below makes the table, its real entries and the tests' fault
// plan.
#ifndef ZOQMAP_PLATFORM_POSIX_SYSCALLS_H
#define ZOQMAP_PLATFORM_POSIX_SYSCALLS_H

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>

#include <cstddef>

#include <ace/config-lite.h>

struct fiemap;

// X(name, result, (parameters), the real call over those parameters)
#define ZOQ_POSIX_CALLS(X)                                                                         \
    X(fstat, int, (ACE_HANDLE fd, struct stat * st), ::fstat(fd, st))                              \
    X(stat, int, (const char* path, struct stat* st), ::stat(path, st))                            \
    X(fchmod, int, (ACE_HANDLE fd, mode_t mode), ::fchmod(fd, mode))                               \
    X(ftruncate, int, (ACE_HANDLE fd, off_t length), ACE_OS::ftruncate(fd, length))                \
    X(pwrite, ssize_t, (ACE_HANDLE fd, const void* buf, std::size_t n, off_t offset),              \
      ACE_OS::pwrite(fd, buf, n, offset))                                                          \
    /* The copy-out read (ReadAt); the copy-in write (WriteAt) goes through pwrite above. */       \
    X(pread, ssize_t, (ACE_HANDLE fd, void* buf, std::size_t n, off_t offset),                     \
      ACE_OS::pread(fd, buf, n, offset))                                                           \
    /* Returns an errno value, as posix_fallocate does. */                                         \
    X(fallocate, int, (ACE_HANDLE fd, off_t offset, off_t length),                                 \
      ::posix_fallocate(fd, offset, length))                                                       \
    /* Linux fallocate with its mode: -1 and errno on failure, EOPNOTSUPP where the file */        \
    /* system has none (no emulation behind it, unlike posix_fallocate). */                        \
    X(fallocate_mode, int, (ACE_HANDLE fd, int mode, off_t offset, off_t length),                  \
      ::fallocate(fd, mode, offset, length))                                                       \
    X(lseek, off_t, (ACE_HANDLE fd, off_t offset, int whence), ::lseek(fd, offset, whence))        \
    X(mmap, void*,                                                                                 \
      (void* addr, std::size_t len, int prot, int flags, ACE_HANDLE fd, off_t offset),             \
      ACE_OS::mmap(addr, len, prot, flags, fd, offset))                                            \
    X(munmap, int, (void* addr, std::size_t len), ACE_OS::munmap(addr, len))                       \
    X(madvise, int, (void* addr, std::size_t len, int advice), ::madvise(addr, len, advice))       \
    X(msync, int, (void* addr, std::size_t len, int flags), ::msync(addr, len, flags))             \
    X(fdatasync, int, (ACE_HANDLE fd), ::fdatasync(fd))                                            \
    X(sync_file_range, int, (ACE_HANDLE fd, off_t offset, off_t n, unsigned flags),                \
      ::sync_file_range(fd, offset, n, flags))                                                     \
    X(fstatfs, int, (ACE_HANDLE fd, struct statfs * st), ::fstatfs(fd, st))                        \
    X(fcntl_lock, int, (ACE_HANDLE fd, int cmd, struct flock* lock), ::fcntl(fd, cmd, lock))       \
    X(getrlimit, int, (int resource, struct rlimit* lim),                                          \
      ::getrlimit(static_cast<__rlimit_resource_t>(resource), lim))                                \
    /* Directories only: their entries are synced after a file was created in them. */             \
    X(open_dir, int, (const char* path), ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC))         \
    X(fsync, int, (int fd), ::fsync(fd))                                                           \
    X(close, int, (int fd), ::close(fd))                                                           \
    /* The name a symbolic link holds, unterminated: a dangling one is created through. */         \
    X(readlink, ssize_t, (const char* path, char* buf, std::size_t n), ::readlink(path, buf, n))   \
    /* The inode's attribute flags (FS_IOC_GETFLAGS, FS_IOC_SETFLAGS): the copy-on-write mark. */  \
    X(ioctl_flags, int, (ACE_HANDLE fd, unsigned long request, int* flags),                        \
      ::ioctl(fd, request, flags))                                                                 \
    /* Where the file has blocks, for the look before a writable map (FS_IOC_FIEMAP). */           \
    X(fiemap, int, (ACE_HANDLE fd, struct fiemap * map), ::ioctl(fd, FS_IOC_FIEMAP, map))          \
    /* What a create through a name would make, looked at before the open. */                      \
    X(lstat, int, (const char* path, struct stat* st), ::lstat(path, st))                          \
    /* A name is checked against the open file, and a file Open created exclusively and then */    \
    /* refused is removed, in the directory that holds it, opened once for both steps. */          \
    X(open_parent, int, (const char* path), ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC))        \
    X(fstatat, int, (int dir, const char* name, struct stat* st, int flags),                       \
      ::fstatat(dir, name, st, flags))                                                             \
    X(unlinkat, int, (int dir, const char* name, int flags), ::unlinkat(dir, name, flags))         \
    /* A forked child's own open of a file its parent opened: the path in /proc/self/fd, */        \
    /* the descriptor's flags (F_GETFL, F_GETFD) and the new open put under the old number. */     \
    X(reopen, int, (const char* path, int flags), ::open(path, flags))                             \
    X(fcntl_flags, int, (ACE_HANDLE fd, int cmd), ::fcntl(fd, cmd))                                \
    X(dup3, int, (int from, int to, int flags), ::dup3(from, to, flags))                           \
    /* Handlers run around fork() in this process: 0, or -1 and errno. */                          \
    X(atfork, int, (void (*prepare)(), void (*parent)(), void (*child)()),                         \
      zoq_posix_atfork(prepare, parent, child))

namespace zoq::posix {
struct Syscalls {
#define ZOQ_POSIX_CALL_ENTRY(name, result, params, call) result(*name) params;
    ZOQ_POSIX_CALLS(ZOQ_POSIX_CALL_ENTRY)
#undef ZOQ_POSIX_CALL_ENTRY
};
} // namespace zoq::posix

// The table in force; zoq_sys_restore() puts every entry back to the real call.
extern zoq::posix::Syscalls zoq_sys;
void zoq_sys_restore();

#endif
