// Which files the library may map, and which of them a full disk can fault on a rewrite: the
// Linux file-system types that store data, that are views of the system, or that copy on write.
#include <linux/fs.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <iterator>

#include "platform/platform.h"
#include "platform/linux/syscalls.h"

namespace zoq::platform {

namespace {

// The tables below are rows of file-system magic numbers, alike in shape by design; whether a
// type stands in one of them:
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

// File systems whose SEEK_HOLE finds the holes: the kernel's generic answer, elsewhere, is the
// end of the file for every offset in it. XFS counts unwritten extents as holes, which errs the
// safe way.
bool finds_holes(long type) {
    constexpr long kFinds[] = {
        0xef53,     // ext2, ext3, ext4
        0x58465342, // xfs
        kBtrfs,
        0x01021994, // tmpfs
        0xf2f52010, // f2fs
    };
    return listed(type, kFinds);
}

bool on_btrfs(Handle fd) {
    struct statfs fs;
    return zoq_sys.fstatfs(fd, &fs) == 0 && static_cast<long>(fs.f_type) == kBtrfs;
}

// Whether the kernel can map the file at all; only a refusal for want of a mapping method says
// no (ENODEV), a lack of memory or of mappings says nothing about the file. A failed unmapping
// would leave the page mapped, but the kernel fails to unmap a whole mapping only for bad
// arguments, and these are the ones it has just accepted.
bool kernel_maps(Handle fd) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* probe = zoq_sys.mmap(nullptr, page, PROT_READ, MAP_SHARED, fd, 0);
    if (probe == MAP_FAILED) return errno != ENODEV;
    zoq_sys.munmap(probe, page);
    return true;
}

} // namespace

// Pseudo files (procfs, sysfs and the like) claim to be regular, but writing zeros into them
// writes into the system. Besides the types known to be views of the system, the kernel is
// asked: a file whose file system can't map it is no data file either.
bool is_mappable_file(Handle fd) {
    struct stat st;
    if (zoq_sys.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    struct statfs fs;
    if (zoq_sys.fstatfs(fd, &fs) != 0) return false;
    const long type = static_cast<long>(fs.f_type);
    if (is_pseudo_file_system(type)) return false;
    return stores_data(type) || kernel_maps(fd);
}

// A file on a copy-on-write file system (btrfs, bcachefs, ZFS, nilfs2), unless btrfs says it is
// marked no-copy-on-write.
bool is_copy_on_write(Handle fd) {
    struct statfs fs;
    if (zoq_sys.fstatfs(fd, &fs) != 0) return true;
    const long type = static_cast<long>(fs.f_type);
    if (!is_copy_on_write_file_system(type)) return false;
    // Only btrfs is known to honour the mark by writing in place.
    int flags = 0;
    return type != kBtrfs || zoq_sys.ioctl_flags(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
           (flags & FS_NOCOW_FL) == 0;
}

bool reports_holes(Handle fd) {
    struct statfs fs;
    return zoq_sys.fstatfs(fd, &fs) == 0 && finds_holes(static_cast<long>(fs.f_type));
}

// btrfs takes the mark only while the file is empty.
void mark_no_copy_on_write(Handle fd) {
    int flags = 0;
    if (!on_btrfs(fd) || zoq_sys.ioctl_flags(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
        (flags & FS_NOCOW_FL) != 0)
        return;
    flags |= FS_NOCOW_FL;
    zoq_sys.ioctl_flags(fd, FS_IOC_SETFLAGS, &flags);
}

} // namespace zoq::platform
