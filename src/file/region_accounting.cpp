// Mapping and unmapping one region through the mapping object, with what that does to the
// object's counts and to the file's known size. Failures are the caller's to report.
#include <cstdint>

#include "ACE_MemoryMappedFile.h"
#include "file/core.h"
#include "error/raise.h"
#include "file/geometry.h"
#include "mapping/region_map.h"
#include "platform/platform.h"

using MemoryWindow = ACE_MemoryMappedFile::MemoryWindow;
using zoq::file::Core;

void* Core::MapRegion(std::int64_t offset, std::int64_t size, int* lastError) {
    if (!FileOpen()) {
        // No call is made, and the last error is whatever an earlier one left.
        *lastError = zoq::platform::last_error();
        return nullptr;
    }
    if (m_open.read_only != 0 && offset + size > m_open.file_size) {
        // A read-only file can't be lengthened: a mapping past its end would fault on the
        // first touch of the missing pages.
        *lastError = zoq::platform::kInvalidArgument;
        return nullptr;
    }
    const zoq::Access access = m_open.read_only != 0 ? zoq::Access::Read : zoq::Access::ReadWrite;
    if (m_open.mem_map->map(m_open.handle, static_cast<std::size_t>(size), access, nullptr, offset,
                            m_open.file_size) == 0) {
        CountGrowth(offset + size);
        if (void* base = m_open.mem_map->addr(); base != nullptr) {
            ++m_counts.maps;
            return base;
        }
    }
    *lastError = zoq::platform::last_error();
    return nullptr;
}

void Core::CountGrowth(std::int64_t end) noexcept {
    // What this object's mapping lengthened the file by; another writer may have grown the
    // file past the size known here already, which raises the known size all the same.
    m_counts.grown_bytes += m_open.mem_map->lastGrowth();
    if (end > m_open.file_size) m_open.file_size = end;
}

void Core::CountReplacement(std::int64_t oldSize, std::int64_t length) {
    // As an unmapping of the old region followed by a counted mapping of the new one.
    m_counts.mapped_bytes -= oldSize;
    ++m_counts.unmaps;
    m_counts.mapped_bytes += length;
    if (m_counts.mapped_bytes > m_counts.peak_bytes) m_counts.peak_bytes = m_counts.mapped_bytes;
}

bool Core::LengthensPastLimit(std::int64_t end, std::int64_t size) {
    // Lengthening a file past the process's limit ends the host (SIGXFSZ); the limit is read
    // only for a change that lengthens.
    return end > size && end > zoq::platform::file_size_limit();
}

std::uint32_t Core::Free(void* ptr, std::int64_t size) {
    if (m_open.mem_map != nullptr) {
        if (ptr != nullptr && ptr == m_open.mem_map->addr()) {
            // The current mapping goes with its recorded length, whatever size says.
            if (m_open.mem_map->unmap(-1) != 0) ZOQ_RAISE(zoq::site::FreeCurrent);
            ++m_counts.unmaps;
        } else {
            if (size != -1 && (size < 1 || size > zoq::kMaxRegion))
                ZOQ_RAISE(zoq::site::FreeBadSize);
            m_open.mem_map->close_filemapping_handle();
            // A region that CloseMap took away is gone already: nothing to unmap or count.
            if (!m_open.mem_map->reserved(ptr)) {
                if (m_open.mem_map->unmap(ptr, size) != 0) ZOQ_RAISE(zoq::site::FreeEarlier);
                ++m_counts.unmaps;
            }
        }
    }
    m_counts.mapped_bytes -= size;
    return 0;
}

std::uint32_t ACE_MemoryMappedFile::Free(void* ptr, std::int64_t size) {
    return m_core->Free(ptr, size);
}
