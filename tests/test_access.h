// White-box access to the file object for the library's own tests and fuzzers.
#ifndef ZOQMAP_TEST_ACCESS_H
#define ZOQMAP_TEST_ACCESS_H

#include <cstdint>
#include <vector>

#include "ACE_MemoryMappedFile.h"

struct ZoqTestAccess {
    using F = ACE_MemoryMappedFile;
    static std::int64_t& mapped(F& f) { return f.m_mapped_bytes; }
    static std::int64_t& peak(F& f) { return f.m_peak_bytes; }
    static std::int64_t& fileSize(F& f) { return f.m_file_size; }
    static std::int64_t dataSize(F& f) { return f.m_data_size; }
    static F::MemoryWindow* first(F& f) { return f.m_first_window; }
    // The idle record as the library keeps it, read without changing it: the queue, then
    // the window released last.
    static int idleCount(F& f) { return f.IdleCount(); }
    static int windowCount(F& f) { return f.m_window_count; }
    static zoq::RegionMap* memMap(F& f) { return f.m_mem_map; }
    static ACE_HANDLE handle(F& f) { return f.m_handle; }
    static bool closed(F& f) { return f.m_closed; }
    static std::vector<F::MemoryWindow*> chain(F& f) {
        std::vector<F::MemoryWindow*> out;
        for (auto* w = f.m_first_window; w != nullptr; w = w->m_next)
            out.push_back(w);
        return out;
    }
    static std::vector<F::MemoryWindow*> idleOrder(F& f) {
        std::vector<F::MemoryWindow*> out;
        ACE_ZOQ_Queue& q = f.m_idle_windows;
        q.begin();
        for (int i = 0; i < q.size(); ++i)
            out.push_back(static_cast<F::MemoryWindow*>(q.next()));
        if (f.m_last_idle != nullptr) out.push_back(f.m_last_idle);
        return out;
    }
};
using TA = ZoqTestAccess;

#endif
