// White-box access to the file object for the library's own tests and fuzzers: its core.
#ifndef ZOQMAP_TEST_ACCESS_H
#define ZOQMAP_TEST_ACCESS_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include <ace/config-lite.h>

#include "ACE_MemoryMappedFile.h"
#include "file/core.h"

// Reads and changes the private state of a mapped file from a test. Accessors reach the live state
// through core(), while released() reads one window's record. Those returning a non-const
// reference let a test overwrite the field itself; the others hand back a value or a pointer.
// chain() and idleOrder() both walk the windows from first() along m_next.
struct ZoqTestAccess {
    using F = ACE_MemoryMappedFile;
    using Core = zoq::file::Core;
    static Core& core(F& f) { return Core::of(f); }
    static std::int64_t& mapped(F& f) { return core(f).m_counts.mapped_bytes; }
    static std::int64_t& peak(F& f) { return core(f).m_counts.peak_bytes; }
    static std::int64_t& fileSize(F& f) { return core(f).m_open.file_size; }
    static std::int64_t dataSize(F& f) { return core(f).m_open.data_size; }
    static F::MemoryWindow* first(F& f) { return core(f).m_cache.first; }
    // The idle record as the library keeps it, read without changing it: the windows marked
    // idle, oldest release first.
    static int idleCount(F& f) { return core(f).IdleCount(); }
    static int windowCount(F& f) { return core(f).m_cache.window_count; }
    static zoq::RegionMap* memMap(F& f) { return core(f).m_open.mem_map; }
    static ACE_HANDLE handle(F& f) { return core(f).m_open.handle; }
    static bool& copyOnWrite(F& f) { return core(f).m_open.cow; }
    static bool closed(F& f) { return core(f).m_open.closed; }
    // The result is a snapshot in link order, empty when first() is null; later changes to the
    // list don't show in it.
    static std::vector<F::MemoryWindow*> chain(F& f) {
        std::vector<F::MemoryWindow*> out;
        for (auto* w = first(f); w != nullptr; w = w->m_next)
            out.push_back(w);
        return out;
    }
    static std::vector<F::MemoryWindow*> idleOrder(F& f) {
        std::vector<F::MemoryWindow*> out;
        for (auto* w = first(f); w != nullptr; w = w->m_next)
            if (w->m_queued != 0) out.push_back(w);
        // Link order need not be release order, hence the sort: windows A, B, C released at 7, 3,
        // 5 come out B, C, A. Equal values keep their link order.
        std::stable_sort(out.begin(), out.end(),
                         [](auto* a, auto* b) { return released(a) < released(b); });
        return out;
    }
    static std::uint64_t& releases(F& f) { return core(f).m_cache.releases; }
    static std::uint64_t released(const F::MemoryWindow* w) { return Core::record(w).released; }
};
using TA = ZoqTestAccess;

#endif
