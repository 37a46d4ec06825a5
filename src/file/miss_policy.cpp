// The allocator interface of the file object and the policy for a request that no mapped
// window holds: refuse it, or map it into an empty window, a recycled idle one or a new one.
#include <cstdint>
#include <limits>

#include "ACE_MemoryMappedFile.h"
#include "mapping/region_map.h"
#include "file/geometry.h"
#include "platform/platform.h"
#include "error/raise.h"

void* ACE_MemoryMappedFile::alloc(std::int64_t size, std::int64_t offset, int flag) {
    // The hint first. It is the walk's answer whenever it holds the request (see m_hint), and
    // it is set only while the chain exists, to a mapped window whose range lies in [0,
    // INT64_MAX]: a request it holds would pass every check below.
    if (MemoryWindow* h = m_hint; h != nullptr && (size | offset) >= 0) {
        const std::int64_t rel = offset - h->m_offset;
        if (rel >= 0 && (size > 0 ? size : 1) <= h->m_size - rel) return h->claimAt(rel);
    }
    if (m_first_window == nullptr) ZOQ_RAISE(zoq::site::AllocReleased);
    if (size < 0 || offset < 0) ZOQ_RAISE(zoq::site::AllocNegative);
    // A zero-length request counts as one byte, so its end must be representable too.
    const std::int64_t span = size > 0 ? size : 1;
    if (offset > std::numeric_limits<std::int64_t>::max() - span)
        ZOQ_RAISE(zoq::site::AllocOverflow);
    // Checked above already: straight to the walk.
    return m_first_window->walk(offset, size, offset + span, flag);
}

void ACE_MemoryMappedFile::free(void* ptr) {
    // Live windows' address ranges never overlap: the hinted window, always mapped, is the only
    // one that can hold ptr when it does. Below its base the difference wraps past any size.
    if (MemoryWindow* h = m_hint; h != nullptr) {
        const std::uintptr_t delta =
            reinterpret_cast<std::uintptr_t>(ptr) - reinterpret_cast<std::uintptr_t>(h->m_base);
        if (delta < static_cast<std::uint64_t>(h->m_size)) {
            h->release();
            return;
        }
    }
    if (m_first_window == nullptr) return;
    m_first_window->free(ptr);
}

void ACE_MemoryMappedFile::SetHint(MemoryWindow* w) noexcept {
    if (w == m_hint) return;
    for (MemoryWindow* e = m_first_window; e != w; e = e->m_next) {
        if (e->m_base == nullptr ||
            (e->m_offset < w->m_offset + w->m_size && w->m_offset < e->m_offset + e->m_size)) {
            m_hint = nullptr;
            return;
        }
    }
    m_hint = w;
}

std::int64_t ACE_MemoryMappedFile::getSize() {
    return m_data_size;
}

bool ACE_MemoryMappedFile::isValid(void* ptr, std::uint32_t len) {
    if (m_first_window == nullptr) ZOQ_RAISE(zoq::site::IsValidReleased);
    return m_first_window->isValid(ptr, len);
}

void* ACE_MemoryMappedFile::ServeMiss(MemoryWindow* empty, MemoryWindow* tail, std::int64_t offset,
                                      std::int64_t size, int flag) {
    // Every refusal comes before a window is recycled or created: a refused request leaves the
    // idle windows, the file and the mappings as they were. The limit is read only here, on
    // the way to a mapping.
    const zoq::WindowSettings settings{m_window_size, m_read_only != 0, m_file_size,
                                       m_read_only != 0 ? m_file_size
                                                        : zoq::platform::file_size_limit()};
    const zoq::WindowPlan plan = zoq::plan_window(offset, size, flag != 0, settings);
    if (plan.refusal != nullptr) ZOQ_RAISE(*plan.refusal);
    m_hint = nullptr; // a window's mapping changes below
    const bool sparse = !m_hit_since_miss;
    m_hit_since_miss = false;
    MemoryWindow* w = empty;
    if (w == nullptr) {
        // The limit is a recycling threshold, not a cap: while every window is in use the
        // chain grows past it rather than fail a request.
        if (m_window_count >= m_max_windows) w = TakeOldestIdle();
        if (w != nullptr) {
            // The window released longest ago; it keeps its place in the chain.
            ++m_recycles;
            // After a miss that no hit followed, the recycled window will likely serve one
            // touch before it is recycled again: mapped exactly, by the replacement or by the
            // mapping below. New windows stay, so they are always widened.
            if (sparse) m_mem_map->mapExactNext();
            if (Replace(w, plan.start, plan.length) != nullptr)
                return w->claimAt(offset - plan.start);
            try {
                w->reset();
            } catch (...) {
                --m_recycles; // still mapped and still marked idle: the oldest again
                throw;
            }
        } else {
            ++m_window_count;
            tail->m_next = new MemoryWindow(this, 0, 0);
            w = tail->m_next;
        }
    }
    // Recorded before the mapping: a failed one leaves the attempt's range with no address.
    w->m_offset = plan.start;
    w->m_size = plan.length;
    w->m_base = MapCounted(plan.start, plan.length, false);
    return w->claimAt(offset - plan.start);
}

void ACE_MemoryMappedFile::EmptyWindowAt(void* base) noexcept {
    m_hint = nullptr;
    for (MemoryWindow* w = m_first_window; w != nullptr; w = w->m_next) {
        if (w->m_base != base) continue;
        // Its region is gone: nothing may be served from it until it is mapped afresh.
        w->unqueue();
        w->m_base = nullptr;
        w->m_offset = 0;
        w->m_size = 0;
        w->m_refs = 0;
        return;
    }
}

ACE_MemoryMappedFile::MemoryWindow* ACE_MemoryMappedFile::TakeOldestIdle() {
    // Read on a miss only, which has walked the chain already.
    MemoryWindow* oldest = nullptr;
    for (MemoryWindow* w = m_first_window; w != nullptr; w = w->m_next)
        if (w->m_queued != 0 && (oldest == nullptr || w->m_released < oldest->m_released))
            oldest = w;
    return oldest;
}

int ACE_MemoryMappedFile::IdleCount() {
    int n = 0;
    for (MemoryWindow* w = m_first_window; w != nullptr; w = w->m_next)
        n += w->m_queued != 0 ? 1 : 0;
    return n;
}

void ACE_MemoryMappedFile::CountReplacement(std::int64_t oldSize, std::int64_t length) {
    // As an unmapping of the old region followed by a counted mapping of the new one.
    m_mapped_bytes -= oldSize;
    ++m_unmaps;
    m_mapped_bytes += length;
    if (m_mapped_bytes > m_peak_bytes) m_peak_bytes = m_mapped_bytes;
}

void* ACE_MemoryMappedFile::Replace(MemoryWindow* w, std::int64_t start, std::int64_t length) {
    // One call in place of an unmapping and a mapping: the new region is mapped over the old
    // one where the mapping object can, and the address range is never free in between.
    if (m_handle == ACE_INVALID_HANDLE || w->m_base == nullptr ||
        !m_mem_map->extent(w->m_base, nullptr, nullptr))
        return nullptr;
    void* old = w->m_base;
    const std::int64_t oldSize = w->m_size;
    const bool wasCurrent = old == m_mem_map->addr();
    const zoq::Access access = m_read_only != 0 ? zoq::Access::Read : zoq::Access::ReadWrite;
    void* base = m_mem_map->remap(old, m_handle, static_cast<std::size_t>(length), access, start,
                                  m_file_size);
    const bool mapped = base != nullptr;
    const int lastError = mapped ? 0 : zoq::platform::last_error();
    if (!mapped && m_mem_map->extent(old, nullptr, nullptr)) {
        // The old region could not be unmapped: as a failed unmapping while recycling, the
        // window keeps its mapping and stays idle.
        --m_recycles;
        ZOQ_RAISE(wasCurrent ? zoq::site::FreeCurrent : zoq::site::FreeEarlier);
    }
    CountReplacement(oldSize, length);
    // A failed mapping leaves the attempt's range with no address, as in the miss policy.
    w->m_offset = start;
    w->m_size = length;
    w->m_base = mapped ? base : nullptr;
    w->m_queued = 0;
    w->m_refs = 0;
    if (!mapped) FailMapping(start, length, lastError);
    ++m_maps;
    if (start + length > m_file_size) {
        m_grown_bytes += start + length - m_file_size;
        m_file_size = start + length;
    }
    return base;
}
