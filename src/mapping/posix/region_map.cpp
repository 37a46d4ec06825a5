// The mapping object on POSIX systems: regions are mmap'd from the descriptor ACE_Mem_Map opened,
// growth is reserved with pwrite or fallocate before a region can be touched, holes are found
// with SEEK_HOLE, and a retired region's range stays reserved by an inaccessible mapping.
#include "mapping/region_map.h"

#include <linux/fiemap.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "platform/posix/syscalls.h"

namespace zoq {

namespace {
// Source of the zeros that reserve new space; static so the map path allocates nothing.
constexpr std::size_t kZeroChunk = 1 << 20;
const char kZeros[kZeroChunk] = {};

std::int64_t page_size() {
    static const std::int64_t page = ::sysconf(_SC_PAGESIZE);
    return page;
}

int advice_of(Advice advice) {
    switch (advice) {
    case Advice::Sequential:
        return MADV_SEQUENTIAL;
    case Advice::Random:
        return MADV_RANDOM;
    case Advice::None:
    case Advice::Normal:
        break;
    }
    return MADV_NORMAL;
}

int protection(Access access) {
    return access == Access::ReadWrite ? PROT_READ | PROT_WRITE : PROT_READ;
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

// Writes zeros over [from, to); a write that makes no progress is a full disk. A range that
// reaches past the process's file-size limit is refused (EFBIG) before anything is written:
// the kernel answers such a write, even inside the file, with SIGXFSZ.
int write_zeros(Handle handle, std::int64_t from, std::int64_t to) {
    if (from < to && to > platform::file_size_limit()) {
        errno = EFBIG;
        return -1;
    }
    for (std::int64_t at = from; at < to;) {
        const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(to - at, kZeroChunk));
        const ssize_t n = zoq_sys.pwrite(handle, kZeros, chunk, at);
        if (n < 0) return -1;
        if (n == 0) {
            errno = ENOSPC;
            return -1;
        }
        at += n;
    }
    return 0;
}

// Keeps errno across a clean-up step whose own failure is not the one to report.
template <class Step> void preserving_errno(Step step) {
    const int saved = errno;
    step();
    errno = saved;
}
} // namespace

int RegionMap::open(const char* name, OpenHow how) {
    m_exact_next = false;
    m_advice_next = Advice::None;
    m_holes_asked = false;
    return m_file.open(name, open_flags(how), how == OpenHow::ReadOnly ? 0 : kCreateMode);
}

namespace {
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
} // namespace

bool RegionMap::dense(Handle handle, std::int64_t from, std::int64_t to) {
    // Whether the file system's answers can be taken is asked once per open file, when a map
    // first needs it.
    if (!m_holes_asked) {
        m_holes_told = platform::reports_holes(handle);
        m_holes_asked = true;
    }
    if (!m_holes_told) return false;
    switch (blocks_of(handle, from, to)) {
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
    return zoq_sys.lseek(handle, from, SEEK_HOLE) >= to;
}

int RegionMap::extend(Handle handle, std::int64_t oldEnd, std::int64_t from, std::int64_t to) {
    int rc = 0;
    switch (m_growth) {
    case Growth::Sparse:
    case Growth::Populate:
        rc = zoq_sys.ftruncate(handle, to);
        break;
    case Growth::Fallocate:
        rc = zoq_sys.fallocate(handle, from, to - from);
        if (rc != 0) {
            errno = rc;
            rc = -1;
        }
        break;
    case Growth::Reserve:
        rc = write_zeros(handle, from, to);
        break;
    }
    // Give back what was written: a failed reservation leaves the file as it was, unless
    // another opener may be using what it added.
    if (rc != 0) giveBack(handle, oldEnd);
    return rc;
}

bool RegionMap::hasHole(Handle handle, std::int64_t from, std::int64_t to) {
    const std::int64_t hole = zoq_sys.lseek(handle, from, SEEK_HOLE);
    // Whatever can't be told counts as a hole: no answer (-1), the file shorter than the range
    // (ENXIO). The failure stays the full disk it was.
    errno = ENOSPC;
    return hole < to;
}

int RegionMap::fillHoles(Handle handle, std::int64_t from, std::int64_t to) const {
    if (from >= to) return 0;
    // Mode 0 allocates only what is not allocated yet and never changes a byte, so one call over
    // the whole range is safe even where another writer has data.
    if (!m_probe_holes) {
        if (zoq_sys.fallocate_mode(handle, 0, from, to - from) == 0) return 0;
        // A full XFS refuses even a range that has all its blocks: only a hole needs space.
        if (errno == ENOSPC) return hasHole(handle, from, to) ? -1 : 0;
        if (errno != EOPNOTSUPP) return -1;
    }
    for (std::int64_t at = from; at < to;) {
        const std::int64_t hole = zoq_sys.lseek(handle, at, SEEK_HOLE);
        if (hole < 0) return errno == ENXIO ? 0 : -1; // the file ends before at: nothing to fill
        if (hole >= to) return 0;
        std::int64_t data = zoq_sys.lseek(handle, hole, SEEK_DATA);
        if (data < 0) {
            if (errno != ENXIO) return -1;
            data = to; // a hole up to the end of the file
        }
        const std::int64_t holeEnd = std::min(data, to);
        int rc = -1;
        if (m_probe_holes) rc = zoq_sys.fallocate_mode(handle, 0, hole, holeEnd - hole);
        if (rc != 0 && (!m_probe_holes || errno == EOPNOTSUPP)) {
            // Zeros are safe only because the range was a hole a moment ago; a second writer
            // that fills it in between loses those bytes (see the README).
            rc = write_zeros(handle, hole, holeEnd);
        }
        if (rc != 0) return -1;
        at = holeEnd;
    }
    return 0;
}

int RegionMap::prepare(Handle handle, std::size_t len, Access access, std::int64_t offset,
                       std::int64_t fileSize, bool exact, Plan* plan) {
    constexpr std::int64_t kMaxOff = std::numeric_limits<std::int64_t>::max();
    // What mmap itself would refuse, refused before widening could hide it.
    if (len == 0 || offset < 0 || offset % page_size() != 0) {
        errno = EINVAL;
        return -1;
    }
    if (len > static_cast<std::size_t>(kMaxOff - offset)) {
        errno = EOVERFLOW;
        return -1;
    }
    const std::int64_t end = offset + static_cast<std::int64_t>(len);
    std::int64_t fileEnd = fileSize;
    if (fileSize < 0 || end > fileSize) {
        // Another process may have grown the file: learn its real end before reserving, so
        // that no zeros land on bytes that may hold data.
        struct stat st;
        if (zoq_sys.fstat(handle, &st) != 0) return -1;
        fileEnd = st.st_size;
    }
    const bool writable = access == Access::ReadWrite;
    const std::int64_t span = exact ? page_size() : kMapSpan;
    std::int64_t mapEnd = end > kMaxOff - span ? end : (end + span - 1) / span * span;
    if (!writable) {
        // A read-only mapping past the end would fault on its first touch.
        if (end > fileEnd) {
            errno = EINVAL;
            return -1;
        }
        mapEnd = std::min(mapEnd, fileEnd);
    }
    plan->start = offset - offset % span;
    plan->length = static_cast<std::size_t>(mapEnd - plan->start);
    plan->end = end;
    plan->oldEnd = -1;
    if (!writable) return 0;
    if (m_growth == Growth::Reserve || m_growth == Growth::Fallocate) {
        // A range that has all its blocks now needs no reservation: a recycle within the
        // dense part of the file is one look for a hole and the mapping.
        const std::int64_t inside = std::min(end, fileEnd);
        if (offset < inside && !dense(handle, offset, inside) &&
            fillHoles(handle, offset, inside) != 0)
            return -1;
    }
    if (end > fileEnd) {
        // Only the region's own range is reserved; a gap below it and the padding stay holes.
        if (extend(handle, fileEnd, std::max(fileEnd, offset), end) != 0) return -1;
        plan->oldEnd = fileEnd;
        m_last_growth = end - fileEnd;
    }
    return 0;
}

void RegionMap::undoGrowth(Handle handle, const Plan& plan) {
    if (plan.oldEnd < 0) return;
    m_last_growth = 0;
    giveBack(handle, plan.oldEnd);
}

void* RegionMap::place(const Plan& plan, void* at, Access access, bool fixed, Handle handle,
                       std::int64_t offset) {
    void* base = zoq_sys.mmap(at, plan.length, protection(access),
                              MAP_SHARED | (fixed ? MAP_FIXED : 0), handle, plan.start);
    if (base == MAP_FAILED) {
        undoGrowth(handle, plan);
        return nullptr;
    }
    // Advice only: where it is refused, the region reads around its faults as any other. A
    // new mapping has the normal advice already.
    if (m_advice != Advice::None && m_advice != Advice::Normal)
        zoq_sys.madvise(base, plan.length, advice_of(m_advice));
    if (m_growth == Growth::Populate && plan.oldEnd >= 0) {
        // Only the new part of the region: the padding past the file's end has no pages.
        const std::int64_t from = std::max(plan.oldEnd, offset);
        const auto skip = static_cast<std::size_t>((from - plan.start) & ~(page_size() - 1));
        const auto upTo = static_cast<std::size_t>(plan.end - plan.start);
        if (zoq_sys.madvise(static_cast<char*>(base) + skip, upTo - skip, MADV_POPULATE_WRITE) !=
            0) {
            preserving_errno([&] { zoq_sys.munmap(base, plan.length); });
            undoGrowth(handle, plan);
            return nullptr;
        }
    }
    return base;
}

void* RegionMap::replace(Region* old, const Region& was, Handle handle, std::size_t len,
                         Access access, std::int64_t offset, std::int64_t fileSize, bool exact) {
    // On any failure from here on the old region goes: the caller has already let go of it.
    const auto dropOld = [&] {
        preserving_errno([&] {
            if (zoq_sys.munmap(was.base, was.length) == 0) forget(find(was.addr));
        });
    };
    Plan plan;
    if (prepare(handle, len, access, offset, fileSize, exact, &plan) != 0) {
        dropOld();
        return nullptr;
    }
    const std::int64_t delta = offset - plan.start;
    if (plan.length == was.length) {
        void* base = place(plan, was.base, access, true, handle, offset);
        if (base == nullptr) {
            dropOld();
            return nullptr;
        }
        leave(old->addr);
        old->base = static_cast<char*>(base);
        old->addr = old->base + delta;
        enter(static_cast<std::size_t>(old - m_regions.data()));
        countLive(old->size, len);
        old->size = len;
        becomeCurrent(old->addr, len);
        return m_base;
    }
    if (zoq_sys.munmap(was.base, was.length) != 0) {
        undoGrowth(handle, plan);
        return nullptr;
    }
    forget(old); // frees the slot the new region takes: no allocation
    void* base = place(plan, nullptr, access, false, handle, offset);
    if (base == nullptr) return nullptr;
    record(base, delta, plan.length, len);
    return m_base;
}

bool RegionMap::advise(const void* addr, Advice advice) {
    const Region* r = find(addr);
    if (r == nullptr || advice == Advice::None) return r != nullptr;
    return zoq_sys.madvise(r->base, r->length, advice_of(advice)) == 0;
}

int RegionMap::unmap(std::int64_t len) {
    close_filemapping_handle();
    if (m_base == nullptr) return 0;
    int rc;
    if (Region* r = find(m_base)) {
        rc = zoq_sys.munmap(r->base, r->length);
        if (rc == 0) forget(r);
    } else {
        rc = zoq_sys.munmap(m_base, len < 0 ? m_length : static_cast<std::size_t>(len));
    }
    // Forgotten even when the unmapping failed: the region is no longer the current one.
    m_base = nullptr;
    return rc;
}

int RegionMap::unmapExtent(char* base, std::size_t length) {
    return zoq_sys.munmap(base, length);
}

int RegionMap::unmapUnrecorded(void* addr, std::size_t length) {
    if (touchesReservation(addr, length)) {
        errno = EINVAL;
        return -1;
    }
    return zoq_sys.munmap(addr, length);
}

int RegionMap::retire(Region* r) {
    // One call: the range is never free in between, so nothing else can be mapped into it.
    void* at = zoq_sys.mmap(r->base, r->length, PROT_NONE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
                            ACE_INVALID_HANDLE, 0);
    // A failed MAP_FIXED may have unmapped part of the old range already; unmapping the rest
    // loses nothing, as the pages of a shared mapping are the file's.
    if (at != r->base) return unmap(-1);
    m_reserved.push_back(Span{r->base, r->length});
    forget(r);
    m_base = nullptr;
    return 0;
}

void RegionMap::releaseReservations() {
    preserving_errno([&] {
        std::erase_if(m_reserved,
                      [](const Span& s) { return zoq_sys.munmap(s.base, s.length) == 0; });
    });
}

int RegionMap::close() {
    const int unmapped = unmap(-1);
    releaseReservations();
    m_holes_asked = false;
    const int closed = m_file.close();
    return unmapped != 0 ? unmapped : closed;
}

} // namespace zoq
