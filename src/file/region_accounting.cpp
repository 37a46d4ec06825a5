// Mapping and unmapping one region through the mapping object, with what that does to the
// object's counts and to the file's known size. Failures are the caller's to report.
#include <cstdint>

#include "ACE_MemoryMappedFile.h"
#include "error/raise.h"
#include "file/geometry.h"
#include "mapping/region_map.h"
#include "platform/platform.h"

void* ACE_MemoryMappedFile::MapRegion(std::int64_t offset, std::int64_t size, int* lastError) {
    if (m_handle == ACE_INVALID_HANDLE) {
        // No call is made, and the last error is whatever an earlier one left.
        *lastError = zoq::platform::last_error();
        return nullptr;
    }
    if (m_read_only != 0 && offset + size > m_file_size) {
        // A read-only file can't be lengthened: a mapping past its end would fault on the
        // first touch of the missing pages.
        *lastError = zoq::platform::kInvalidArgument;
        return nullptr;
    }
    const zoq::Access access = m_read_only != 0 ? zoq::Access::Read : zoq::Access::ReadWrite;
    if (m_mem_map->map(m_handle, static_cast<std::size_t>(size), access, nullptr, offset,
                       m_file_size) == 0) {
        CountGrowth(offset + size);
        if (void* base = m_mem_map->addr(); base != nullptr) {
            ++m_maps;
            return base;
        }
    }
    *lastError = zoq::platform::last_error();
    return nullptr;
}

void ACE_MemoryMappedFile::CountGrowth(std::int64_t end) noexcept {
    // What this object's mapping lengthened the file by; another writer may have grown the
    // file past the size known here already, which raises the known size all the same.
    m_grown_bytes += m_mem_map->lastGrowth();
    if (end > m_file_size) m_file_size = end;
}

void ACE_MemoryMappedFile::CountReplacement(std::int64_t oldSize, std::int64_t length) {
    // As an unmapping of the old region followed by a counted mapping of the new one.
    m_mapped_bytes -= oldSize;
    ++m_unmaps;
    m_mapped_bytes += length;
    if (m_mapped_bytes > m_peak_bytes) m_peak_bytes = m_mapped_bytes;
}

bool ACE_MemoryMappedFile::LengthensPastLimit(std::int64_t end, std::int64_t size) {
    // Lengthening a file past the process's limit ends the host (SIGXFSZ); the limit is read
    // only for a change that lengthens.
    return end > size && end > zoq::platform::file_size_limit();
}

std::uint32_t ACE_MemoryMappedFile::Free(void* ptr, std::int64_t size) {
    if (m_mem_map != nullptr) {
        if (ptr != nullptr && ptr == m_mem_map->addr()) {
            // The current mapping goes with its recorded length, whatever size says.
            if (m_mem_map->unmap(-1) != 0) ZOQ_RAISE(zoq::site::FreeCurrent);
            ++m_unmaps;
        } else {
            if (size != -1 && (size < 1 || size > zoq::kMaxRegion))
                ZOQ_RAISE(zoq::site::FreeBadSize);
            m_mem_map->close_filemapping_handle();
            // A region that CloseMap took away is gone already: nothing to unmap or count.
            if (!m_mem_map->reserved(ptr)) {
                if (m_mem_map->unmap(ptr, size) != 0) ZOQ_RAISE(zoq::site::FreeEarlier);
                ++m_unmaps;
            }
        }
    }
    m_mapped_bytes -= size;
    return 0;
}
