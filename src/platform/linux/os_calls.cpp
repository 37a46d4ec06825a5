// The Linux body of the table of primitives: views are mmap'd from the descriptor ACE_Mem_Map
// opened, holes are found with the extent map and SEEK_HOLE, allocation is fallocate, and a
// retired view's range is kept by an inaccessible anonymous mapping put over it. Each entry
// reaches the system through the system-call table, so tests can fail any one call of it.
#include "platform/os_calls.h"

#include <linux/fiemap.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/linux/syscalls.h"

namespace zoq::platform {
namespace {

const ViewTraits& linux_view_traits() {
    static const ViewTraits traits{
        .granularity = ::sysconf(_SC_PAGESIZE),
        .may_pass_end = true,
        .replaces_in_place = true,
        .unmaps_whole_view = false,
        .finds_holes = true,
        // A page written through a shared mapping is a dirty page of the file itself, and
        // fdatasync and msync(MS_SYNC) are both the file system's sync, over the whole file and
        // over a range: the file's sync writes back what each window's would.
        .file_sync_covers_views = true,
        .misaligned = EINVAL,
        .overflow = EOVERFLOW,
        .too_large = EFBIG,
    };
    return traits;
}

// New files get the usual permissions, less the umask.
constexpr mode_t kCreateMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

int open_flags(OpenHow how) {
    // Non-blocking so that a FIFO given as the path can't hang the open; it is refused after.
    constexpr int kAlways = O_CLOEXEC | O_NONBLOCK;
    switch (how) {
    case OpenHow::ReadOnly:
        return O_RDONLY | kAlways;
    case OpenHow::ReadWrite:
        return O_RDWR | kAlways;
    case OpenHow::CreateNew:
        return O_RDWR | O_CREAT | O_EXCL | kAlways;
    case OpenHow::CreateOrOpen:
        return O_RDWR | O_CREAT | kAlways;
    }
    return O_RDONLY | kAlways;
}

int linux_open_file(ACE_Mem_Map& file, const char* name, const std::wstring*, OpenHow how) {
    return file.open(name, open_flags(how), how == OpenHow::ReadOnly ? 0 : kCreateMode);
}

bool linux_file_end(Handle h, std::int64_t* end) {
    struct stat st;
    if (zoq_sys.fstat(h, &st) != 0) return false;
    *end = st.st_size;
    return true;
}

int linux_set_end(Handle h, std::int64_t length) {
    return zoq_sys.ftruncate(h, static_cast<off_t>(length));
}

std::int64_t linux_write_some(Handle h, const void* buffer, std::size_t n, std::int64_t offset) {
    for (;;) {
        const ssize_t put = zoq_sys.pwrite(h, buffer, n, static_cast<off_t>(offset));
        if (put >= 0 || errno != EINTR) return put;
    }
}

std::int64_t linux_read_some(Handle h, void* buffer, std::size_t n, std::int64_t offset) {
    for (;;) {
        const ssize_t got = zoq_sys.pread(h, buffer, n, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR) return got;
    }
}

Allocation linux_allocate(Handle h, std::int64_t from, std::int64_t to) {
    // posix_fallocate reports its error as the result, and emulates where the file system
    // has no call of its own.
    const int rc = zoq_sys.fallocate(h, from, to - from);
    if (rc == 0) return Allocation::Done;
    errno = rc;
    return Allocation::Failed;
}

Allocation linux_allocate_within(Handle h, std::int64_t from, std::int64_t to) {
    // Mode 0 allocates only what is not allocated yet and never changes a byte, so one call
    // over the whole range is safe even where another writer has data.
    if (zoq_sys.fallocate_mode(h, 0, from, to - from) == 0) return Allocation::Done;
    if (errno == ENOSPC) return Allocation::Full;
    return errno == EOPNOTSUPP ? Allocation::Unsupported : Allocation::Failed;
}

int linux_find_hole(Handle h, std::int64_t at, std::int64_t to, std::int64_t* hole,
                    std::int64_t* holeEnd) {
    const std::int64_t start = zoq_sys.lseek(h, at, SEEK_HOLE);
    if (start < 0) return errno == ENXIO ? 0 : -1; // the file ends before at: no hole
    if (start >= to) return 0;
    std::int64_t data = zoq_sys.lseek(h, start, SEEK_DATA);
    if (data < 0) {
        if (errno != ENXIO) return -1;
        data = to; // a hole up to the end of the file
    }
    *hole = start;
    *holeEnd = std::min(data, to);
    return 1;
}

bool linux_may_hold_hole(Handle h, std::int64_t from, std::int64_t to) {
    // Whatever can't be told counts as a hole: no answer (-1), the file shorter than the range
    // (ENXIO).
    return zoq_sys.lseek(h, from, SEEK_HOLE) < to;
}

enum class Blocks { Present, Missing, Unknown };

// Whether every byte of [from, to) has a block of its own, as the file's extent map says:
// allocated blocks count even when nothing was written to them yet (fallocate's, which a
// write fills without new space) or when their data is still on its way to the disk (delayed
// allocation reserved them); a hole, blocks shared with another file or inline data don't.
Blocks blocks_of(Handle handle, std::int64_t from, std::int64_t to) {
    constexpr unsigned kExtents = 8;
    // The header and its extents in one buffer, as the call takes them.
    alignas(struct fiemap) unsigned char
        buffer[sizeof(struct fiemap) + kExtents * sizeof(struct fiemap_extent)];
    constexpr std::uint32_t kNotOwn = FIEMAP_EXTENT_SHARED | FIEMAP_EXTENT_DATA_INLINE |
                                      FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_ENCODED;
    for (std::int64_t at = from; at < to;) {
        std::memset(buffer, 0, sizeof buffer);
        auto* map = reinterpret_cast<struct fiemap*>(buffer);
        map->fm_start = static_cast<std::uint64_t>(at);
        map->fm_length = static_cast<std::uint64_t>(to - at);
        map->fm_extent_count = kExtents;
        if (zoq_sys.fiemap(handle, map) != 0) return Blocks::Unknown;
        const std::uint32_t mapped = map->fm_mapped_extents;
        if (mapped == 0 || mapped > kExtents) return Blocks::Missing;
        for (std::uint32_t i = 0; i < mapped; ++i) {
            const struct fiemap_extent& e = map->fm_extents[i];
            const auto start = static_cast<std::int64_t>(e.fe_logical);
            if (start > at || (e.fe_flags & kNotOwn) != 0) return Blocks::Missing;
            at = std::max(at, start + static_cast<std::int64_t>(e.fe_length));
            if (at >= to) return Blocks::Present;
            if ((e.fe_flags & FIEMAP_EXTENT_LAST) != 0) return Blocks::Missing;
        }
        if (mapped < kExtents) return Blocks::Missing;
    }
    return Blocks::Present;
}

bool linux_all_blocks(Handle h, std::int64_t from, std::int64_t to) {
    switch (blocks_of(h, from, to)) {
    case Blocks::Present:
        return true;
    case Blocks::Missing:
        return false;
    case Blocks::Unknown:
        break;
    }
    // No extent map (tmpfs): the first hole at or past from, the end of the file counting as
    // one, where blocks allocated but never written count as a hole too; no answer (-1) is a
    // hole.
    return zoq_sys.lseek(h, from, SEEK_HOLE) >= to;
}

void* linux_map_view(Handle h, std::int64_t start, std::size_t length, bool writable, void* at,
                     bool over) {
    void* base = zoq_sys.mmap(at, length, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                              MAP_SHARED | (over ? MAP_FIXED : 0), h, static_cast<off_t>(start));
    return base == MAP_FAILED ? nullptr : base;
}

int linux_unmap_view(void* base, std::size_t length) {
    return zoq_sys.munmap(base, length);
}

bool linux_reserve_range(void* base, std::size_t length) {
    // One call: the range is never free in between, so nothing else can be mapped into it.
    // A failed MAP_FIXED may have unmapped part of the old range already.
    void* at = zoq_sys.mmap(base, length, PROT_NONE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
                            ACE_INVALID_HANDLE, 0);
    return at == base;
}

int linux_advise(void* base, std::size_t length, Advice advice) {
    switch (advice) {
    case Advice::None:
        return 0;
    case Advice::Normal:
        return zoq_sys.madvise(base, length, MADV_NORMAL);
    case Advice::Sequential:
        return zoq_sys.madvise(base, length, MADV_SEQUENTIAL);
    case Advice::Random:
        return zoq_sys.madvise(base, length, MADV_RANDOM);
    }
    return 0;
}

int linux_prefetch(void* base, std::size_t length) {
    return zoq_sys.madvise(base, length, MADV_WILLNEED);
}

int linux_populate_write(void* base, std::size_t length) {
    return zoq_sys.madvise(base, length, MADV_POPULATE_WRITE);
}

int linux_flush_view(void* base, std::size_t length, bool async) {
    return zoq_sys.msync(base, length, async ? MS_ASYNC : MS_SYNC);
}

int linux_flush_file(Handle h, bool async) {
    if (!async) return zoq_sys.fdatasync(h);
    // Starts the write-back of everything dirty and waits for none of it; a file that can't
    // be written back in pieces has nothing to start.
    if (zoq_sys.sync_file_range(h, 0, 0, SYNC_FILE_RANGE_WRITE) != 0 && errno != ESPIPE) return -1;
    return 0;
}

int linux_process_id() {
    // getpid never fails, so the system-call table has no entry for it.
    return static_cast<int>(::getpid());
}

// Where every lock of the library lies: the last byte a lock can name, which no file's data
// reaches. Another program's record locks on data (a database's, say) never meet it; a lock
// over the whole file, or from anywhere to the end (length 0), covers it. The shared and
// exclusive locks of the openers and the lock of a cut through any handle all lie on this one
// byte, so that each sees the others.
constexpr off_t kLockByte = std::numeric_limits<off_t>::max();

Lock set_lock(Handle fd, int cmd, short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = kLockByte;
    lock.l_len = 1;
    if (zoq_sys.fcntl_lock(fd, cmd, &lock) == 0) return Lock::Held;
    return errno == EAGAIN || errno == EACCES ? Lock::Busy : Lock::Failed;
}

// The openers' locks are open file description (OFD) locks: one per open, which a forked child
// shares until it opens the file anew.
Lock linux_lock(Handle fd, LockKind kind) {
    const short type = kind == LockKind::Shared      ? F_RDLCK
                       : kind == LockKind::Exclusive ? F_WRLCK
                                                     : F_UNLCK;
    return set_lock(fd, F_OFD_SETLK, type);
}

// A process-owned (classic POSIX) lock on the openers' lock byte: it conflicts with every open
// file description's lock there, this process's own included, since the two kinds have
// different owners. Releasing it touches no lock the host's process holds on data, which all
// lie below it.
Lock linux_cut_lock(Handle fd, bool take) {
    return set_lock(fd, F_SETLK, take ? F_WRLCK : F_UNLCK);
}

constexpr zoq::os::Calls kReal = {
    .view_traits = linux_view_traits,
    .open_file = linux_open_file,
    .file_end = linux_file_end,
    .set_end = linux_set_end,
    .write_some = linux_write_some,
    .read_some = linux_read_some,
    .allocate = linux_allocate,
    .allocate_within = linux_allocate_within,
    .find_hole = linux_find_hole,
    .may_hold_hole = linux_may_hold_hole,
    .all_blocks = linux_all_blocks,
    .map_view = linux_map_view,
    .unmap_view = linux_unmap_view,
    // Nothing to check first: munmap of a range that holds no view unmaps nothing.
    .unmap_foreign = linux_unmap_view,
    .reserve_range = linux_reserve_range,
    .release_range = linux_unmap_view,
    .advise = linux_advise,
    .prefetch = linux_prefetch,
    .populate_write = linux_populate_write,
    .flush_view = linux_flush_view,
    .flush_file = linux_flush_file,
    .lock = linux_lock,
    .cut_lock = linux_cut_lock,
    .process_id = linux_process_id,
};

} // namespace
} // namespace zoq::platform

zoq::os::Calls zoq_os = zoq::platform::kReal;

void zoq_os_restore() {
    zoq_os = zoq::platform::kReal;
}
