// What the file object holds and has done, read for hosts that tune the window size and limit.
#include "ACE_MemoryMappedFile.h"
#include "mapping/region_map.h"

using MemoryWindow = ACE_MemoryMappedFile::MemoryWindow;

int ACE_MemoryMappedFile::GetStatistics(ZOQ_Statistics* out) {
    if (out == nullptr) return m_handle != ACE_INVALID_HANDLE ? 1 : 0;
    ZOQ_Statistics s{};
    for (MemoryWindow* w = m_first_window; w != nullptr; w = w->m_next) {
        ++s.windows;
        if (w->m_base != nullptr && w->m_refs > 0) ++s.windows_in_use;
    }
    s.windows_idle = IdleCount();
    s.window_limit = m_max_windows;
    s.maps = m_maps;
    s.recycles = m_recycles;
    s.unmaps = m_unmaps;
    // The mapping object's count of what is mapped, not the request accounting of m_mapped_bytes.
    s.mapped_bytes = m_mem_map != nullptr ? m_mem_map->liveBytes() : 0;
    s.peak_bytes = m_mem_map != nullptr ? m_mem_map->peakBytes() : m_closed_peak;
    s.grown_bytes = m_grown_bytes;
    s.file_size = m_file_size;
    s.data_size = m_data_size;
    s.data_size_declared = m_size_declared ? 1 : 0;
    s.open = m_handle != ACE_INVALID_HANDLE ? 1 : 0;
    s.locked = s.open != 0 && m_locked ? 1 : 0;
    s.size_kept = m_size_kept ? 1 : 0;
    s.copy_on_write = s.open != 0 && m_cow ? 1 : 0;
    *out = s;
    return s.open;
}
