/*
 * Maps regions of an open file, first lengthening the file, in the way m_flag selects, when a
 * writable region runs past its end. map() measures the file, calls extend() if needed and then
 * maps; a failure along the way cuts the file back and keeps the first errno. Only the newest
 * region is recorded in m_base and m_length, so callers must keep the addresses of earlier ones
 * and unmap them by address.
 */
#include "zoq_region_map.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "zoq_platform.h"

namespace zoq {

namespace {
// Source of the zeros that reserve new space; static so the map path allocates nothing.
constexpr std::size_t kZeroChunk = 1 << 20;
const char kZeros[kZeroChunk] = {};
} // namespace

RegionMap::RegionMap(ACE_Mem_Map_Flag flag) : m_flag(flag), m_base(MAP_FAILED), m_length(0) {}

RegionMap::~RegionMap() {
    close();
}

int RegionMap::open(const char* name, int flags, mode_t perms) {
    return m_file.open(name, flags, perms);
}

int RegionMap::extend(ACE_HANDLE handle, off_t oldEnd, off_t from, off_t to) {
    int rc = 0;
    switch (m_flag) {
    case ACE_MEM_MAP_SPARSE:
    case ACE_MEM_MAP_POPULATE:
        rc = zoq_sys.ftruncate(handle, to);
        break;
    case ACE_MEM_MAP_FALLOCATE:
        rc = zoq_sys.fallocate(handle, from, to - from);
        // This entry returns its error number, so it is moved to errno to match the other cases.
        if (rc != 0) {
            errno = rc;
            rc = -1;
        }
        break;
    case ACE_MEM_MAP_RESERVE:
        for (off_t at = from; at < to && rc == 0;) {
            const auto chunk = static_cast<std::size_t>(std::min<off_t>(to - at, kZeroChunk));
            const ssize_t n = zoq_sys.pwrite(handle, kZeros, chunk, at);
            if (n < 0) {
                rc = -1;
            } else if (n == 0) {
                // A write of no bytes would repeat this loop forever; it is reported as a full
                // disk.
                errno = ENOSPC;
                rc = -1;
            } else {
                at += n;
            }
        }
        break;
    }
    if (rc != 0) {
        // Give back what was written: a failed reservation leaves the file as it was.
        const int saved = errno;
        zoq_sys.ftruncate(handle, oldEnd);
        errno = saved;
    }
    return rc;
}

int RegionMap::map(ACE_HANDLE handle, std::size_t len, int prot, int share, void* addr,
                   off_t offset) {
    // Stays -1 unless the file is lengthened, which tells the failure paths below whether there is
    // an old length to restore.
    off_t oldEnd = -1;
    if ((prot & PROT_WRITE) != 0) {
        struct stat st;
        if (zoq_sys.fstat(handle, &st) != 0) {
            m_base = MAP_FAILED;
            return -1;
        }
        const off_t end = offset + static_cast<off_t>(len);
        if (end > st.st_size) {
            // Only the part the mapping covers is reserved; a gap below it stays a hole.
            oldEnd = st.st_size;
            if (extend(handle, oldEnd, std::max(oldEnd, offset), end) != 0) {
                m_base = MAP_FAILED;
                return -1;
            }
        }
    }
    void* base = zoq_sys.mmap(addr, len, prot, share, handle, offset);
    if (base == MAP_FAILED) {
        if (oldEnd >= 0) {
            const int saved = errno;
            zoq_sys.ftruncate(handle, oldEnd);
            errno = saved;
        }
        m_base = MAP_FAILED;
        return -1;
    }
    if (m_flag == ACE_MEM_MAP_POPULATE && oldEnd >= 0) {
        const off_t from = std::max(oldEnd, offset);
        // madvise needs a page-aligned start, so this rounds down to the page holding the old end.
        // With offset 0, len 0x3000 and an old end of 0x1800, skip is 0x1000 and 0x2000 bytes are
        // populated.
        const std::size_t skip = static_cast<std::size_t>(from - offset) & ~std::size_t{4095};
        if (zoq_sys.madvise(static_cast<char*>(base) + skip, len - skip, MADV_POPULATE_WRITE) !=
            0) {
            const int saved = errno;
            zoq_sys.munmap(base, len);
            zoq_sys.ftruncate(handle, oldEnd);
            errno = saved;
            m_base = MAP_FAILED;
            return -1;
        }
    }
    m_base = base;
    m_length = len;
    return 0;
}

int RegionMap::unmap(ssize_t len) {
    close_filemapping_handle();
    if (m_base == MAP_FAILED) return 0;
    const int rc = zoq_sys.munmap(m_base, len < 0 ? m_length : static_cast<std::size_t>(len));
    // Forgotten even when the unmapping failed: the region is no longer the current one.
    m_base = MAP_FAILED;
    return rc;
}

int RegionMap::unmap(void* addr, ssize_t len) {
    close_filemapping_handle();
    return zoq_sys.munmap(addr, len < 0 ? m_length : static_cast<std::size_t>(len));
}

int RegionMap::close() {
    // The file is closed even when unmapping fails, and the unmapping's result is the one reported
    // first.
    const int unmapped = unmap(-1);
    const int closed = m_file.close();
    return unmapped != 0 ? unmapped : closed;
}

} // namespace zoq
