// Mapping one region of the data file with the byte accounting, and unmapping one.
#include <cinttypes>
#include <cstdint>
#include <limits>

#include "ACE_MemoryMappedFile.h"
#include "mapping/region_map.h"
#include "file/geometry.h"
#include "platform/platform.h"
#include "error/raise.h"

namespace {
// The mapping service takes lengths as signed 32-bit counts, and offset + size must not wrap.
bool region_fits(std::int64_t offset, std::int64_t size) {
    if (size < 1 || size > zoq::kMaxRegion) return false;
    return offset <= std::numeric_limits<std::int64_t>::max() - size;
}
} // namespace

bool ACE_MemoryMappedFile::GrowsPastLimit(std::int64_t end) {
    // Lengthening a file past RLIMIT_FSIZE raises SIGXFSZ, which kills the host by default.
    return m_read_only == 0 && end > m_file_size && end > zoq::platform::file_size_limit();
}

void* ACE_MemoryMappedFile::Allocate(std::int64_t offset, std::int64_t size, bool readOnly) {
    if (!region_fits(offset, size)) ZOQ_RAISE(zoq::site::AllocateBadRegion);
    if (!readOnly && GrowsPastLimit(offset + size)) ZOQ_RAISE(zoq::site::AllocatePastLimit);
    return MapCounted(offset, size, readOnly);
}

void* ACE_MemoryMappedFile::AllocateAndGrow(std::int64_t offset, std::int64_t size) {
    if (!region_fits(offset, size)) ZOQ_RAISE(zoq::site::GrowBadRegion);
    if (GrowsPastLimit(offset + size)) ZOQ_RAISE(zoq::site::GrowPastLimit);
    return MapGrowing(offset, size);
}

void* ACE_MemoryMappedFile::MapCounted(std::int64_t offset, std::int64_t size, bool readOnly) {
    // Counted first and never undone: the count is of requests, not of bytes known mapped.
    m_mapped_bytes += size;
    if (m_mapped_bytes > m_peak_bytes) m_peak_bytes = m_mapped_bytes;
    if (!readOnly) return MapGrowing(offset, size);
    if (m_file_size < offset + size) ZOQ_RAISE(zoq::site::ReadOnlyPastEnd);
    if (m_handle != ACE_INVALID_HANDLE &&
        m_mem_map->map(m_handle, static_cast<std::size_t>(size), zoq::Access::Read, nullptr, offset,
                       m_file_size) == 0 &&
        m_mem_map->addr() != nullptr) {
        ++m_maps;
        return m_mem_map->addr();
    }
    const int lastError = zoq::platform::last_error();
    // Without a file no call was made, and the last error is whatever an earlier one left.
    const int systemError = m_handle != ACE_INVALID_HANDLE ? lastError : 0;
    Close(0);
    ZOQ_RAISE_ERROR_SAVED(zoq::site::ReadOnlyMapFailed,
                          zoq::mapping_error(zoq::site::ReadOnlyMapFailed, lastError), systemError);
}

void* ACE_MemoryMappedFile::MapGrowing(std::int64_t offset, std::int64_t size) {
    if (m_handle != ACE_INVALID_HANDLE) {
        if (m_read_only != 0 && offset + size > m_file_size) {
            // A read-only file can't be lengthened: a mapping past its end would fault on the
            // first touch of the missing pages. The mapping object refuses that range itself.
            FailMapping(offset, size, zoq::platform::kInvalidArgument);
        } else {
            const zoq::Access access = m_read_only != 0 ? zoq::Access::Read : zoq::Access::ReadWrite;
            if (m_mem_map->map(m_handle, static_cast<std::size_t>(size), access, nullptr, offset,
                               m_file_size) == 0) {
                void* base = m_mem_map->addr();
                if (offset + size > m_file_size) {
                    m_grown_bytes += offset + size - m_file_size;
                    m_file_size = offset + size;
                }
                if (base != nullptr) {
                    ++m_maps;
                    return base;
                }
            }
        }
    }
    FailMapping(offset, size, zoq::platform::last_error());
}

void ACE_MemoryMappedFile::FailMapping(std::int64_t offset, std::int64_t size, int lastError) {
    const int error = zoq::mapping_error(zoq::site::MapFailed, lastError);
    // Without a file no call was made, and the last error is whatever an earlier one left.
    const int systemError = m_handle != ACE_INVALID_HANDLE ? lastError : 0;
    const int loaded = LoadFileInfo();
    zoq::platform::Name narrow;
    zoq::platform::narrow(m_path, narrow);
    char message[ZOQ_MESSAGE_MAX + 1];
    if (loaded != 0) {
        zoq_format(message,
                   "ERROR:ACE_MemoryMappedFile::AllocateAndGrow(LoadFileInfo() failed: map %s: "
                   "offset:%" PRId64 " size:%" PRId64 " error:%d)",
                   narrow, offset, size, lastError);
    } else {
        zoq_format(message,
                   "ERROR:ACE_MemoryMappedFile:: AllocateAndGrow(map %s:ptr:%s offset:%" PRId64
                   " size:%d - current file size:%" PRId64 " error:%d)",
                   narrow, zoq_format_ptr(nullptr).text, offset, static_cast<std::int32_t>(size),
                   m_file_size, lastError);
    }
    // Through the virtual Close, as a host that overrides it expects; the file is cut only to
    // a size the host declared.
    Close(0);
    ZOQ_RAISE_TEXT_SAVED(loaded != 0 ? zoq::site::MapFailedNoSize : zoq::site::MapFailed, error,
                         systemError, message);
}

std::uint32_t ACE_MemoryMappedFile::Free(void* ptr, std::int64_t size) {
    if (m_mem_map != nullptr) {
        if (ptr == m_mem_map->addr()) {
            // The current mapping goes with its recorded length, whatever size says.
            if (m_mem_map->unmap(-1) != 0) ZOQ_RAISE(zoq::site::FreeCurrent);
            ++m_unmaps;
        } else {
            if (size != -1 && (size < 1 || size > zoq::kMaxRegion))
                ZOQ_RAISE(zoq::site::FreeBadSize);
            m_mem_map->close_filemapping_handle();
            // A region that CloseMap took away is gone already: nothing to unmap or count.
            if (!m_mem_map->reserved(ptr)) {
                if (m_mem_map->unmap(ptr, size) != 0)
                    ZOQ_RAISE(zoq::site::FreeEarlier);
                ++m_unmaps;
            }
        }
    }
    m_mapped_bytes -= size;
    return 0;
}
