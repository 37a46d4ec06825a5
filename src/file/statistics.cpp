// What the file object holds and has done, read for hosts that tune the window size and limit.
#include "ACE_MemoryMappedFile.h"
#include "file/core.h"
#include "mapping/region_map.h"

using MemoryWindow = ACE_MemoryMappedFile::MemoryWindow;
using zoq::file::Core;

int Core::GetStatistics(ZOQ_Statistics* out) {
    if (out == nullptr) return FileOpen() ? 1 : 0;
    ZOQ_Statistics s{};
    for (MemoryWindow* w = m_cache.first; w != nullptr; w = w->m_next) {
        ++s.windows;
        if (w->m_base != nullptr && w->m_refs > 0) ++s.windows_in_use;
    }
    s.windows_idle = IdleCount();
    s.window_limit = m_cache.max_windows;
    s.maps = m_counts.maps;
    s.recycles = m_counts.recycles;
    s.unmaps = m_counts.unmaps;
    // The mapping object's count of what is mapped, not the request accounting of
    // m_counts.mapped_bytes.
    s.mapped_bytes = m_open.mem_map != nullptr ? m_open.mem_map->liveBytes() : 0;
    s.peak_bytes = m_open.mem_map != nullptr ? m_open.mem_map->peakBytes() : m_counts.closed_peak;
    s.grown_bytes = m_counts.grown_bytes;
    s.file_size = m_open.file_size;
    s.data_size = m_open.data_size;
    s.data_size_declared = m_open.size_declared ? 1 : 0;
    s.open = FileOpen() ? 1 : 0;
    s.locked = s.open != 0 && m_open.locked ? 1 : 0;
    s.size_kept = m_open.size_kept ? 1 : 0;
    s.copy_on_write = s.open != 0 && m_open.cow ? 1 : 0;
    *out = s;
    return s.open;
}

int ACE_MemoryMappedFile::GetStatistics(ZOQ_Statistics* out) {
    return m_core->GetStatistics(out);
}
