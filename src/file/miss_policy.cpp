// The policy for a request that no mapped window holds: refuse it, or map it into an empty
// window, a recycled idle one or a new one at the tail of the chain.
#include <cstdint>

#include "ACE_MemoryMappedFile.h"
#include "file/core.h"
#include "error/raise.h"
#include "file/chain_index.h"
#include "file/geometry.h"
#include "file/window.h"
#include "mapping/region_map.h"
#include "platform/platform.h"

using MemoryWindow = ACE_MemoryMappedFile::MemoryWindow;
using zoq::file::Core;

void* Core::ServeMiss(MemoryWindow* empty, MemoryWindow* tail, std::int64_t offset,
                      std::int64_t size, int flag) {
    // Every refusal comes before a window is recycled or created: a refused request leaves the
    // idle windows, the file and the mappings as they were.
    const zoq::WindowSettings settings{m_cache.window_size, m_open.read_only != 0,
                                       m_open.file_size};
    const zoq::WindowPlan plan = zoq::plan_window(offset, size, flag != 0, settings);
    if (plan.refusal != nullptr) ZOQ_RAISE(*plan.refusal);
    if (m_open.read_only == 0 && LengthensPastLimit(plan.start + plan.length, m_open.file_size))
        ZOQ_RAISE(zoq::site::AllocPastLimit);
    const bool sparse = !m_cache.hit_since_miss;
    m_cache.hit_since_miss = false;
    // A request continues the window the last miss mapped when its window starts inside it or
    // where it ends (as a record that runs past its end does): the advice for the window
    // (AdviseNextWindow) follows from that, or from the host's access pattern. It is given
    // right before each mapping that uses it, so that a step that throws in between leaves
    // none behind for an unrelated mapping.
    const bool continues = plan.start >= m_cache.last_miss_start && offset <= m_cache.last_miss_end;
    m_cache.last_miss_start = plan.start;
    m_cache.last_miss_end = plan.start + plan.length;
    MemoryWindow* w = empty;
    if (w == nullptr) {
        // The limit is a recycling threshold, not a cap: while every window is in use the
        // chain grows past it rather than fail a request.
        if (m_cache.window_count >= m_cache.max_windows) w = OldestIdle();
        if (w != nullptr) {
            // The window released longest ago; it keeps its place in the chain.
            ++m_counts.recycles;
            // After a miss that no hit followed, the recycled window will likely serve one
            // touch before it is recycled again: mapped exactly, by the replacement or by the
            // mapping below. New windows stay, so they are always widened.
            if (sparse) m_open.mem_map->mapExactNext();
            AdviseNextWindow(continues);
            if (Replace(w, plan.start, plan.length) != nullptr)
                return Claim(w, offset - plan.start);
            try {
                EmptyWindow(w);
            } catch (...) {
                --m_counts.recycles; // still mapped and still marked idle: the oldest again
                throw;
            }
        } else {
            // Room in the index first: a failed allocation leaves the chain as it was.
            m_cache.chain.reserve(m_cache.chain.byPos.size() + 1);
            // Counted first, as the window takes its number from the count; a window or record
            // that can't be allocated counts nothing, so the limit is met as before.
            ++m_cache.window_count;
            try {
                tail->m_next = new MemoryWindow(m_self, 0, 0);
            } catch (...) {
                --m_cache.window_count;
                throw;
            }
            w = tail->m_next;
            m_cache.chain.append(w);
        }
    }
    // Recorded before the mapping: a failed one leaves the attempt's range with no address.
    SetWindowRegion(w, plan.start, plan.length, nullptr);
    AdviseNextWindow(continues);
    SetWindowRegion(w, plan.start, plan.length, CountAndMap(plan.start, plan.length, false));
    return Claim(w, offset - plan.start);
}

MemoryWindow* Core::OldestIdle() {
    // The front of the idle order, once the windows claimed since their release are dropped
    // from it: each is dropped once, and goes back at its next release.
    while (MemoryWindow* w = m_cache.idle_head) {
        if (w->m_queued != 0) return w;
        UnlinkIdle(w);
    }
    return nullptr;
}

void* Core::Replace(MemoryWindow* w, std::int64_t start, std::int64_t length) {
    // One call in place of an unmapping and a mapping: the new region is mapped over the old
    // one where the mapping object can, and the address range is never free in between.
    if (!FileOpen() || w->m_base == nullptr || !m_open.mem_map->extent(w->m_base, nullptr, nullptr))
        return nullptr;
    void* old = w->m_base;
    const std::int64_t oldSize = w->m_size;
    const bool wasCurrent = old == m_open.mem_map->addr();
    const zoq::Access access = m_open.read_only != 0 ? zoq::Access::Read : zoq::Access::ReadWrite;
    void* base = m_open.mem_map->remap(old, m_open.handle, static_cast<std::size_t>(length), access,
                                       start, m_open.file_size);
    const bool mapped = base != nullptr;
    const int lastError = mapped ? 0 : zoq::platform::last_error();
    if (!mapped && m_open.mem_map->extent(old, nullptr, nullptr)) {
        // The old region could not be unmapped: as a failed unmapping while recycling, the
        // window keeps its mapping and stays idle.
        --m_counts.recycles;
        ZOQ_RAISE(wasCurrent ? zoq::site::FreeCurrent : zoq::site::FreeEarlier);
    }
    CountReplacement(oldSize, length);
    // A failed mapping leaves the attempt's range with no address, as in the miss policy.
    SetWindowRegion(w, start, length, base);
    if (!mapped) FailMapping(start, length, lastError);
    ++m_counts.maps;
    CountGrowth(start + length);
    return base;
}
