// A region asked for: by the host directly (Allocate, AllocateAndGrow) or by the miss policy,
// with the request accounting, and the failed mapping that closes the object and raises.
#include <cstdint>
#include <limits>

#include "ACE_MemoryMappedFile.h"
#include "file/core.h"
#include "error/raise.h"
#include "file/geometry.h"
#include "mapping/region_map.h"
#include "platform/platform.h"

using MemoryWindow = ACE_MemoryMappedFile::MemoryWindow;
using zoq::file::Core;

namespace {
// The mapping service takes lengths as signed 32-bit counts, and offset + size must not wrap.
bool region_fits(std::int64_t offset, std::int64_t size) {
    if (size < 1 || size > zoq::kMaxRegion) return false;
    return offset <= std::numeric_limits<std::int64_t>::max() - size;
}
} // namespace

void* Core::Allocate(std::int64_t offset, std::int64_t size, bool readOnly) {
    if (!region_fits(offset, size)) ZOQ_RAISE(zoq::site::AllocateBadRegion);
    if (!readOnly && m_open.read_only == 0 && LengthensPastLimit(offset + size, m_open.file_size))
        ZOQ_RAISE(zoq::site::AllocatePastLimit);
    return CountAndMap(offset, size, readOnly);
}

void* Core::AllocateAndGrow(std::int64_t offset, std::int64_t size) {
    if (!region_fits(offset, size)) ZOQ_RAISE(zoq::site::GrowBadRegion);
    if (m_open.read_only == 0 && LengthensPastLimit(offset + size, m_open.file_size))
        ZOQ_RAISE(zoq::site::GrowPastLimit);
    int lastError = 0;
    if (void* base = MapRegion(offset, size, &lastError)) return base;
    FailMapping(offset, size, lastError);
}

void* Core::CountAndMap(std::int64_t offset, std::int64_t size, bool readOnly) {
    // Counted first and never undone: the count is of requests, not of bytes known mapped.
    m_counts.mapped_bytes += size;
    if (m_counts.mapped_bytes > m_counts.peak_bytes) m_counts.peak_bytes = m_counts.mapped_bytes;
    int lastError = 0;
    if (!readOnly) {
        if (void* base = MapRegion(offset, size, &lastError)) return base;
        FailMapping(offset, size, lastError);
    }
    if (m_open.file_size < offset + size) ZOQ_RAISE(zoq::site::ReadOnlyPastEnd);
    if (FileOpen() &&
        m_open.mem_map->map(m_open.handle, static_cast<std::size_t>(size), zoq::Access::Read,
                            nullptr, offset, m_open.file_size) == 0 &&
        m_open.mem_map->addr() != nullptr) {
        ++m_counts.maps;
        return m_open.mem_map->addr();
    }
    lastError = zoq::platform::last_error();
    // Without a file no call was made, and the last error is whatever an earlier one left.
    const int systemError = FileOpen() ? lastError : 0;
    m_self->Close(0);
    ZOQ_RAISE_ERROR_SAVED(zoq::site::ReadOnlyMapFailed,
                          zoq::mapping_error(zoq::site::ReadOnlyMapFailed, lastError), systemError);
}

void Core::FailMapping(std::int64_t offset, std::int64_t size, int lastError) {
    const int error = zoq::mapping_error(zoq::site::MapFailed, lastError);
    // Without a file no call was made, and the last error is whatever an earlier one left.
    const int systemError = FileOpen() ? lastError : 0;
    const int loaded = LoadFileInfo();
    zoq::platform::Name narrow;
    NarrowPath(narrow);
    // Composed before Close, which may change the size the message reports.
    char message[ZOQ_MESSAGE_MAX + 1];
    const zoq::Site& entry = loaded != 0 ? zoq::site::MapFailedNoSize : zoq::site::MapFailed;
    if (loaded != 0) {
        zoq_format(message, &entry, narrow, offset, size, lastError);
    } else {
        zoq_format(message, &entry, narrow, zoq_format_ptr(nullptr).text, offset,
                   static_cast<std::int32_t>(size), m_open.file_size, lastError);
    }
    // Through the virtual Close, as a host that overrides it expects; the file is cut only to
    // a size the host declared.
    m_self->Close(0);
    ZOQ_RAISE_TEXT_SAVED(entry, error, systemError, message);
}

void* ACE_MemoryMappedFile::Allocate(std::int64_t offset, std::int64_t size, bool readOnly) {
    return m_core->Allocate(offset, size, readOnly);
}

void* ACE_MemoryMappedFile::AllocateAndGrow(std::int64_t offset, std::int64_t size) {
    return m_core->AllocateAndGrow(offset, size);
}
