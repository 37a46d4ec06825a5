// The allocator interface and the walks over the window chain: the hint, the hit test, the
// claim and release of a window, and the hand-over of a miss to the miss policy. The window's
// own alloc, free and isValid walk from that window with the same code.
#include <algorithm>
#include <cstdint>

#include "ACE_MemoryMappedFile.h"
#include "error/raise.h"
#include "file/chain_index.h"
#include "file/core.h"
#include "file/window.h"

using MemoryWindow = ACE_MemoryMappedFile::MemoryWindow;
using zoq::file::ChainIndex;
using zoq::file::Core;

namespace {
// The refusals of a request every walk from any window makes before it starts.
void check_request(std::int64_t offset, std::int64_t size) {
    if (size < 0 || offset < 0) ZOQ_RAISE(zoq::site::AllocNegative);
    if (!zoq::request_end_fits(offset, size)) ZOQ_RAISE(zoq::site::AllocOverflow);
}
} // namespace

void* ACE_MemoryMappedFile::alloc(std::int64_t size, std::int64_t offset, int flag) {
    // The hint first. It is the walk's answer whenever it holds the request (see
    // Core::WindowCache::hint), and it is set only while the chain exists, to a mapped window
    // whose range lies in [0, INT64_MAX]: a request it holds would pass every check of the walk.
    // Otherwise it is g_no_hint, which holds nothing. Everything else goes out of line, so that
    // the hit needs no stack frame.
    Core& core = *m_core;
    if (MemoryWindow* h = core.m_cache.hint; zoq::holds_request(*h, offset, size))
        return Core::Claim(h, offset - h->m_offset);
    return core.AllocMiss(size, offset, flag);
}

void* Core::AllocMiss(std::int64_t size, std::int64_t offset, int flag) {
    if (m_cache.first == nullptr) ZOQ_RAISE(zoq::site::AllocReleased);
    check_request(offset, size);
    return WalkAlloc(m_cache.first, offset, size, flag);
}

void ACE_MemoryMappedFile::free(void* ptr) {
    // Live windows' address ranges never overlap: the hinted window, always mapped, is the only
    // one that can hold ptr when it does (g_no_hint holds no address).
    Core& core = *m_core;
    if (MemoryWindow* h = core.m_cache.hint; zoq::holds_mapped(*h, ptr)) {
        core.Release(h);
        return;
    }
    core.FreeMiss(ptr);
}

void Core::FreeMiss(void* ptr) {
    if (m_cache.first == nullptr) return;
    WalkFree(m_cache.first, ptr);
}

bool ACE_MemoryMappedFile::isValid(void* ptr, std::uint32_t len) {
    return m_core->IsValid(ptr, len);
}

bool Core::IsValid(void* ptr, std::uint32_t len) {
    if (m_cache.first == nullptr) ZOQ_RAISE(zoq::site::IsValidReleased);
    return WalkIsValid(m_cache.first, ptr, len);
}

MemoryWindow* Core::HolderOf(const void* ptr) const noexcept {
    // A mapping holding ptr starts at most the longest window's length before it.
    const ChainIndex& ix = m_cache.chain;
    const auto at = reinterpret_cast<std::uintptr_t>(ptr);
    const auto longest = static_cast<std::uintptr_t>(ix.maxUnits * WINDOW_ALIGN);
    const auto hi = static_cast<std::int64_t>(at >> ChainIndex::kGranuleShift);
    const auto lo = static_cast<std::int64_t>((at >= longest ? at - longest + 1 : 0) >>
                                              ChainIndex::kGranuleShift);
    if (hi - lo >= static_cast<std::int64_t>(ix.byPos.size())) return nullptr;
    for (std::int64_t g = hi; g >= lo; --g)
        for (MemoryWindow* w = ix.addressBuckets[ix.bucketOf(g)]; w != nullptr;
             w = w->m_record->abucket_next)
            if (zoq::holds_mapped(*w, ptr)) return w;
    return nullptr;
}

std::int64_t ACE_MemoryMappedFile::getSize() {
    return m_core->m_open.data_size;
}

MemoryWindow* Core::FirstFor(std::int64_t offset, std::int64_t size, bool* linear) const noexcept {
    // Only a window starting at most maxUnits units before the request's last byte, and not
    // after its first, can hold it. When those units outnumber the windows, the walk is faster.
    const ChainIndex& ix = m_cache.chain;
    const std::int64_t hi = offset / WINDOW_ALIGN;
    const std::int64_t last = (offset + zoq::request_span(size) - 1) / WINDOW_ALIGN;
    const std::int64_t lo = std::max<std::int64_t>(0, last - ix.maxUnits + 1);
    if (hi - lo >= static_cast<std::int64_t>(ix.byPos.size()) || ix.byPos.back() == nullptr) {
        *linear = true;
        return nullptr;
    }
    MemoryWindow* best = nullptr;
    for (std::int64_t u = hi; u >= lo; --u)
        for (MemoryWindow* w = ix.buckets[ix.bucketOf(u)]; w != nullptr;
             w = w->m_record->bucket_next)
            if (w->m_offset == u * WINDOW_ALIGN && zoq::holds_request(*w, offset, size) &&
                (best == nullptr || w->m_record->pos < best->m_record->pos))
                best = w;
    const int before = best != nullptr ? best->m_record->pos : static_cast<int>(ix.byPos.size());
    if (MemoryWindow* e = ix.firstEmptyBefore(before)) return e;
    return best != nullptr ? best : ix.byPos.back();
}

void* Core::WalkAlloc(MemoryWindow* from, std::int64_t offset, std::int64_t size, int flag) {
    // The hit path is arithmetic over the chain; a miss goes to the miss policy. An empty
    // window met on the way takes the request, and the exact-length flag counts only while the
    // walk is still at its first window. From the first window, the index says where the walk
    // would stop (an empty window, one that holds the request, or the tail), and the walk
    // starts there.
    MemoryWindow* w = from;
    if (from == m_cache.first) {
        bool linear = false;
        if (MemoryWindow* found = FirstFor(offset, size, &linear); !linear) w = found;
    }
    for (;; w = w->m_next) {
        if (w->m_base == nullptr) return ServeMiss(w, nullptr, offset, size, w == from ? flag : 0);
        if (zoq::holds_request(*w, offset, size)) {
            m_cache.hit_since_miss = true;
            if (from == m_cache.first) SetHint(w);
            return Claim(w, offset - w->m_offset);
        }
        if (w->m_next == nullptr) return ServeMiss(nullptr, w, offset, size, 0);
    }
}

void Core::WalkFree(MemoryWindow* from, void* ptr) {
    // Live windows' ranges never overlap: the one the index finds is the one the walk would.
    // Where none holds ptr, the walk runs, as it refuses a chain it can't walk.
    if (from == m_cache.first) {
        if (MemoryWindow* w = HolderOf(ptr);
            w != nullptr && w->m_owner != nullptr && from->m_owner != nullptr) {
            Release(w);
            return;
        }
    }
    for (MemoryWindow* w = from; w != nullptr; w = w->m_next) {
        if (w->m_owner == nullptr) ZOQ_RAISE(zoq::site::WindowFreeNoOwner);
        if (!zoq::holds(*w, ptr)) continue;
        Release(w);
        return;
    }
}

bool Core::WalkIsValid(MemoryWindow* from, void* ptr, std::uint32_t len) {
    // Only the window whose mapping holds ptr can hold the range.
    if (from == m_cache.first) {
        if (const MemoryWindow* w = HolderOf(ptr);
            w != nullptr && w->m_owner != nullptr && from->m_owner != nullptr)
            return zoq::holds(*w, ptr, len);
    }
    for (MemoryWindow* w = from; w != nullptr; w = w->m_next) {
        if (w->m_owner == nullptr) ZOQ_RAISE(zoq::site::WindowIsValidNoOwner);
        if (zoq::holds(*w, ptr, len)) return true;
    }
    return false;
}

void Core::SetHint(MemoryWindow* w) noexcept {
    if (w == m_cache.hint) return;
    // The same promise read from the index: no empty window before w, and no earlier window
    // starting where one could overlap w's range does.
    const ChainIndex& ix = m_cache.chain;
    const std::int64_t lo = std::max<std::int64_t>(0, w->m_offset / WINDOW_ALIGN - ix.maxUnits + 1);
    const std::int64_t hi = (w->m_offset + w->m_size - 1) / WINDOW_ALIGN;
    if (w->m_record->pos >= 0 && hi - lo < static_cast<std::int64_t>(ix.byPos.size())) {
        m_cache.hint = &zoq::file::g_no_hint;
        if (ix.firstEmptyBefore(w->m_record->pos) != nullptr) return;
        for (std::int64_t u = lo; u <= hi; ++u)
            for (const MemoryWindow* e = ix.buckets[ix.bucketOf(u)]; e != nullptr;
                 e = e->m_record->bucket_next)
                if (e->m_record->pos < w->m_record->pos && e->m_offset == u * WINDOW_ALIGN &&
                    e->m_offset < w->m_offset + w->m_size && w->m_offset < e->m_offset + e->m_size)
                    return;
        m_cache.hint = w;
        return;
    }
    for (MemoryWindow* e = m_cache.first; e != w; e = e->m_next) {
        if (e->m_base == nullptr ||
            (e->m_offset < w->m_offset + w->m_size && w->m_offset < e->m_offset + e->m_size)) {
            m_cache.hint = &zoq::file::g_no_hint;
            return;
        }
    }
    m_cache.hint = w;
}

void* MemoryWindow::alloc(std::int64_t offset, std::int64_t size, int flag) {
    if (m_owner == nullptr) ZOQ_RAISE(zoq::site::WindowAllocNoOwner);
    check_request(offset, size);
    return m_owner->m_core->WalkAlloc(this, offset, size, flag);
}

void MemoryWindow::free(void* ptr) {
    if (m_owner == nullptr) ZOQ_RAISE(zoq::site::WindowFreeNoOwner);
    m_owner->m_core->WalkFree(this, ptr);
}

bool MemoryWindow::isValid(void* ptr, std::uint32_t len) {
    if (m_owner == nullptr) ZOQ_RAISE(zoq::site::WindowIsValidNoOwner);
    return m_owner->m_core->WalkIsValid(this, ptr, len);
}
