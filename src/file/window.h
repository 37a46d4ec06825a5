// What a window record answers about itself, and the claim and release of one request: the
// inline leaves of the hit path, shared by the file object's walks and its hint.
#ifndef ZOQMAP_FILE_WINDOW_H
#define ZOQMAP_FILE_WINDOW_H

#include <cstdint>
#include <limits>

#include "ACE_MemoryMappedFile.h"
#include "file/core.h"

namespace zoq {

using Window = ACE_MemoryMappedFile::MemoryWindow;

// The bytes a request of `size` occupies: a zero-length one counts as one byte, so it is held
// by the window its first byte lies in, never by the one it would end.
inline std::int64_t request_span(std::int64_t size) noexcept {
    return size > 0 ? size : 1;
}

// Whether a request's end, offset + its span, is representable; both are known not negative.
inline bool request_end_fits(std::int64_t offset, std::int64_t size) noexcept {
    return offset <= std::numeric_limits<std::int64_t>::max() - request_span(size);
}

// The one containment test of a request, for the hint, the walk and the copies: whether the
// window's file range holds a request of size bytes at offset, for any offset and size at all,
// in unsigned arithmetic that can't overflow. A zero-length request needs its byte at offset
// inside; a negative offset or size fails it (read unsigned, either lies past any window, whose
// range lies in [0, INT64_MAX]), so the hint can try it before any check, and the walk's checks
// then refuse it.
inline bool holds_request(const Window& w, std::int64_t offset, std::int64_t size) noexcept {
    const std::uint64_t rel =
        static_cast<std::uint64_t>(offset) - static_cast<std::uint64_t>(w.m_offset);
    const auto length = static_cast<std::uint64_t>(w.m_size);
    return rel < length && static_cast<std::uint64_t>(size) <= length - rel;
}

// Whether ptr lies in a mapped window's mapping, [m_base, m_base + m_size) in unsigned address
// arithmetic: below the base the difference wraps past any size.
inline bool holds_mapped(const Window& w, const void* ptr) noexcept {
    const std::uintptr_t delta =
        reinterpret_cast<std::uintptr_t>(ptr) - reinterpret_cast<std::uintptr_t>(w.m_base);
    return delta < static_cast<std::uint64_t>(w.m_size);
}

// The same for any window: an empty one holds nothing, whatever its range says.
inline bool holds(const Window& w, const void* ptr) noexcept {
    return w.m_base != nullptr && holds_mapped(w, ptr);
}

// Whether [ptr, ptr + len) lies in the window's mapping.
inline bool holds(const Window& w, const void* ptr, std::uint32_t len) noexcept {
    return holds(w, ptr) &&
           reinterpret_cast<std::uintptr_t>(ptr) + len <=
               reinterpret_cast<std::uintptr_t>(w.m_base) + static_cast<std::uint64_t>(w.m_size);
}

// Releases one request served from w; true when that made it idle (its last user went). The
// flag is read apart from the count: one wide load over both right after the store of the
// count would stall the next claim.
inline bool release_one(Window& w) noexcept {
    const int refs = w.m_refs;
    if (refs > 1) {
        w.m_refs = refs - 1;
        return false;
    }
    if (refs < 0) return false; // not a count this library keeps
    w.m_refs = 0;
    if (w.m_queued != 0) return false;
    w.m_queued = 1;
    return true;
}

// An idle window stops being idle by its flag alone, so claim and release stay leaves.
inline void* file::Core::Claim(Window* w, std::int64_t rel) noexcept {
    w->m_queued = 0;
    ++w->m_refs;
    return static_cast<char*>(w->m_base) + rel;
}

// A window released again right after its own last release is at the back of the idle order
// already, and its number is the greatest of the order: the hit path's pair of one window
// moves nothing and numbers nothing.
inline void file::Core::Release(Window* w) noexcept {
    if (!zoq::release_one(*w) || w == m_cache.idle_tail) return;
    w->m_record->released = ++m_cache.releases;
    QueueIdle(w);
}

} // namespace zoq

#endif
