// White-box access to the file object for the library's own tests and fuzzers.
#ifndef ZOQMAP_TEST_ACCESS_H
#define ZOQMAP_TEST_ACCESS_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include <ace/config-lite.h>

#include "ACE_MemoryMappedFile.h"

struct ACE_MemoryMappedFile::Inspector {
    using F = ACE_MemoryMappedFile;
    static std::int64_t& mapped(F& f) { return f.m_mapped_bytes; }
    static std::int64_t& peak(F& f) { return f.m_peak_bytes; }
    static std::int64_t& fileSize(F& f) { return f.m_file_size; }
    static std::int64_t dataSize(F& f) { return f.m_data_size; }
    static F::MemoryWindow* first(F& f) { return f.m_first_window; }
    // The idle record as the library keeps it, read without changing it: the windows marked
    // idle, oldest release first.
    static int idleCount(F& f) { return f.IdleCount(); }
    static int windowCount(F& f) { return f.m_window_count; }
    static zoq::RegionMap* memMap(F& f) { return f.m_mem_map; }
    static ACE_HANDLE handle(F& f) { return f.m_handle; }
    static bool& copyOnWrite(F& f) { return f.m_cow; }
    static bool closed(F& f) { return f.m_closed; }
    static std::vector<F::MemoryWindow*> chain(F& f) {
        std::vector<F::MemoryWindow*> out;
        for (auto* w = f.m_first_window; w != nullptr; w = w->m_next)
            out.push_back(w);
        return out;
    }
    static std::vector<F::MemoryWindow*> idleOrder(F& f) {
        std::vector<F::MemoryWindow*> out;
        for (auto* w = f.m_first_window; w != nullptr; w = w->m_next)
            if (w->m_queued != 0) out.push_back(w);
        std::stable_sort(out.begin(), out.end(),
                         [](auto* a, auto* b) { return a->m_released < b->m_released; });
        return out;
    }
    static std::uint64_t& releases(F& f) { return f.m_releases; }
    static std::uint64_t released(const F::MemoryWindow* w) { return w->m_released; }
};
using ZoqTestAccess = ACE_MemoryMappedFile::Inspector;
using TA = ZoqTestAccess;

#endif
