// The system calls the library makes itself, in one replaceable table. Opening and closing the
// data file are not among them: ACE's ACE_Mem_Map does both inside the mapping object (open_dir
// and close here are for the directory that is synced after a file was created). Tests replace
// entries to produce failures that no real condition produces on demand.
#ifndef ZOQMAP_PLATFORM_H
#define ZOQMAP_PLATFORM_H

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <ace/config-lite.h>

struct zoq_syscalls {
    int (*fstat)(ACE_HANDLE fd, struct stat* st);
    int (*stat)(const char* path, struct stat* st);
    int (*fchmod)(ACE_HANDLE fd, mode_t mode);
    int (*ftruncate)(ACE_HANDLE fd, off_t length);
    ssize_t (*pwrite)(ACE_HANDLE fd, const void* buf, std::size_t n, off_t offset);
    int (*fallocate)(ACE_HANDLE fd, off_t offset, off_t length); // returns an errno value
    // Linux fallocate with its mode: -1 and errno on failure, EOPNOTSUPP where the file
    // system has none (no emulation behind it, unlike posix_fallocate).
    int (*fallocate_mode)(ACE_HANDLE fd, int mode, off_t offset, off_t length);
    off_t (*lseek)(ACE_HANDLE fd, off_t offset, int whence); // SEEK_HOLE and SEEK_DATA too
    void* (*mmap)(void* addr, std::size_t len, int prot, int flags, ACE_HANDLE fd, off_t offset);
    int (*munmap)(void* addr, std::size_t len);
    int (*madvise)(void* addr, std::size_t len, int advice);
    int (*msync)(void* addr, std::size_t len, int flags);
    int (*fdatasync)(ACE_HANDLE fd);
    int (*sync_file_range)(ACE_HANDLE fd, off_t offset, off_t n, unsigned flags);
    int (*fstatfs)(ACE_HANDLE fd, struct statfs* st);
    int (*fcntl_lock)(ACE_HANDLE fd, int cmd, struct flock* lock);
    int (*getrlimit)(int resource, struct rlimit* lim);
    // Directories only: their entries are synced after a file was created in them.
    int (*open_dir)(const char* path);
    int (*fsync)(int fd);
    int (*close)(int fd);
    // The name a symbolic link holds, unterminated: a dangling one is created through.
    ssize_t (*readlink)(const char* path, char* buf, std::size_t n);
    // The inode's attribute flags (FS_IOC_GETFLAGS, FS_IOC_SETFLAGS): the no-copy-on-write mark.
    int (*ioctl_flags)(ACE_HANDLE fd, unsigned long request, int* flags);
    // A file that Open created and then refused is removed again.
    int (*lstat)(const char* path, struct stat* st);
    int (*unlink)(const char* path);
    // Handlers run around fork() in this process (pthread_atfork): 0, or -1 and errno.
    int (*atfork)(void (*prepare)(), void (*parent)(), void (*child)());
};

// The table in force; zoq_sys_restore() puts every entry back to the real call.
extern zoq_syscalls zoq_sys;
void zoq_sys_restore();

// Narrow bound for file names, terminator included.
inline constexpr std::size_t ZOQ_NARROW_MAX = 260;

// The wide name in the current locale's multibyte form. False when it can't be converted or
// doesn't fit with its terminator; buf then holds a terminated, possibly empty, prefix.
bool zoq_narrow(const std::wstring& wide, char (&buf)[ZOQ_NARROW_MAX]);

// The last error of a failed call. On this platform errno is the only source.
int zoq_last_error();

// Size by handle, split as high and low 32 bits. Failure: low 0xFFFFFFFF and *error non-zero;
// on success *error is 0, so a size whose low part is 0xFFFFFFFF is still a size.
std::uint32_t zoq_file_size(ACE_HANDLE fd, std::uint32_t* high, int* error);

// The last-write time as UTC calendar fields read back as local time (daylight saving left to
// the run-time); 0 when the time can't be read or converted.
std::int64_t zoq_file_write_time(ACE_HANDLE fd);

// Size and last-access time by name; false when the file can't be examined.
bool zoq_stat_name(const char* path, std::int64_t* size, std::int64_t* atime);

// Adds the owner's read and write bits, keeping every other mode bit. Result ignored by design.
void zoq_make_owner_rw(ACE_HANDLE fd);

// A regular file on a file system that stores data: pseudo files (procfs, sysfs and the like)
// claim to be regular, but writing zeros into them writes into the system. Besides the types
// known to be views of the system, the kernel is asked: a file whose file system can't map it
// (a one-page shared read-only mapping refused with ENODEV) is no data file either.
bool zoq_is_mappable_file(ACE_HANDLE fd);

// Removes the file at path if it is still the one open as fd (not a link to it, not a file put
// there since); for a file just created and then refused. Result ignored by design.
void zoq_remove_created(const char* path, ACE_HANDLE fd);

// Whether writing over the file's bytes needs new space, so that a full disk can fault a write
// through a mapping: a file on a copy-on-write file system (btrfs, bcachefs, ZFS, nilfs2), unless
// btrfs says it is marked no-copy-on-write. A file that can't be examined counts as one.
bool zoq_is_copy_on_write(ACE_HANDLE fd);
// Marks the file no-copy-on-write where the file system has the mark (btrfs), which it takes
// only while the file is empty; elsewhere, or when refused, nothing changes.
void zoq_mark_no_copy_on_write(ACE_HANDLE fd);

// The process's file-size limit (RLIMIT_FSIZE); the largest offset when there is none.
std::int64_t zoq_file_size_limit();

// Advisory whole-file locks held by the open file description, never waiting: every open holds
// a shared one, and shortening the file needs an exclusive one. 0 when granted, else an errno.
int zoq_lock_shared(ACE_HANDLE fd);
int zoq_lock_exclusive(ACE_HANDLE fd);
// Takes the shared lock, retrying briefly while someone shortens the file; gives up (and the
// file stays unlocked) rather than wait without bound. 0 when the lock is held, else the errno
// of the last try.
int zoq_lock_shared_briefly(ACE_HANDLE fd);
// Lets go of the description's lock; 0 or an errno.
int zoq_unlock(ACE_HANDLE fd);

// The calling process. getpid never fails, so it has no entry in the table.
int zoq_process_id();

// Where the chain of symbolic links that starts at path ends: the name open(O_CREAT) through
// path creates, each relative link read against the directory that holds it. False when path
// is no link, when a link can't be read or the chain is longer than the kernel follows, or
// when a name does not fit.
bool zoq_link_end(const char* path, char (&end)[ZOQ_NARROW_MAX]);

// Syncs the directory that holds path; 0 or an errno.
int zoq_sync_parent_directory(const char* path);

#endif
