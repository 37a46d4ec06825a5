// The window record: its construction, its idle flag, the release of its mapping, the
// destruction of the chain, and the three walks over the chain.
#include <cstdint>

#include "ACE_MemoryMappedFile.h"
#include "error/raise.h"

using MemoryWindow = ACE_MemoryMappedFile::MemoryWindow;

namespace {
// Unsigned address arithmetic, as a window's range is [m_base, m_base + m_size). An empty
// window holds nothing, whatever its fields say.
bool holds(const MemoryWindow* w, const void* ptr) {
    const auto p = reinterpret_cast<std::uintptr_t>(ptr);
    const auto b = reinterpret_cast<std::uintptr_t>(w->m_base);
    return w->m_base != nullptr && b <= p && p - b < static_cast<std::uint64_t>(w->m_size);
}
} // namespace

MemoryWindow::MemoryWindow(ACE_MemoryMappedFile* owner, std::int64_t offset, std::int64_t size)
    : m_offset(offset), m_size(size), m_next(nullptr), m_owner(owner), m_base(nullptr), m_queued(0),
      m_refs(0), m_index(owner != nullptr ? owner->m_window_count : 0), m_released(0) {}

MemoryWindow::~MemoryWindow() {
    unqueue();
    try {
        reset();
    } catch (...) {
        // Only destroyChain deletes windows, and it resets them first; nothing is left here.
    }
}

void MemoryWindow::leaveIdleQueue() {
    // The record is the flag: its release number means nothing once the flag is down.
    m_queued = 0;
}

void MemoryWindow::reset() {
    if (m_owner != nullptr) m_owner->m_hint = nullptr;
    if (m_base != nullptr && m_owner != nullptr) m_owner->Free(m_base, m_size);
    m_offset = 0;
    m_size = 0;
    m_base = nullptr;
    m_queued = 0;
    m_refs = 0;
}

void MemoryWindow::destroyChain() {
    // Tail first without recursion: reverse the chain, destroy from the old tail, and if a
    // window can't be unmapped, turn what is left back so the chain reads as before, with the
    // failing window as its tail.
    MemoryWindow* reversed = nullptr;
    for (MemoryWindow* w = this; w != nullptr;) {
        MemoryWindow* next = w->m_next;
        w->m_next = reversed;
        reversed = w;
        w = next;
    }
    while (reversed != nullptr) {
        MemoryWindow* w = reversed;
        reversed = w->m_next;
        w->m_next = nullptr;
        try {
            w->unqueue();
            w->reset();
        } catch (...) {
            MemoryWindow* forward = w;
            while (reversed != nullptr) {
                MemoryWindow* prev = reversed->m_next;
                reversed->m_next = forward;
                forward = reversed;
                reversed = prev;
            }
            throw;
        }
        delete w;
    }
}

void* MemoryWindow::alloc(std::int64_t offset, std::int64_t size, int flag) {
    if (m_owner == nullptr) ZOQ_RAISE(zoq::site::WindowAllocNoOwner);
    // A request is held by the window its first byte lies in: a zero-length one counts as one
    // byte, so it is never served by the window it would end, one past the last byte.
    if (size < 0 || offset < 0) ZOQ_RAISE(zoq::site::AllocNegative);
    std::int64_t end;
    if (__builtin_add_overflow(offset, size > 0 ? size : 1, &end))
        ZOQ_RAISE(zoq::site::AllocOverflow);
    return walk(offset, size, end, flag);
}

void* MemoryWindow::walk(std::int64_t offset, std::int64_t size, std::int64_t end, int flag) {
    // The hit path is pointer arithmetic over the chain; a miss goes to the owner's policy. An
    // empty window met on the way takes the request, and the exact-length flag counts only
    // while the walk is still at the first window.
    for (MemoryWindow* w = this;; w = w->m_next) {
        if (w->m_base == nullptr)
            return m_owner->ServeMiss(w, nullptr, offset, size, w == this ? flag : 0);
        if (w->m_offset <= offset && end <= w->m_offset + w->m_size) {
            m_owner->m_hit_since_miss = true;
            if (this == m_owner->m_first_window) m_owner->SetHint(w);
            return w->claimAt(offset - w->m_offset);
        }
        if (w->m_next == nullptr) return m_owner->ServeMiss(nullptr, w, offset, size, 0);
    }
}

void MemoryWindow::free(void* ptr) {
    for (MemoryWindow* w = this; w != nullptr; w = w->m_next) {
        if (w->m_owner == nullptr) ZOQ_RAISE(zoq::site::WindowFreeNoOwner);
        if (!holds(w, ptr)) continue;
        w->release();
        return;
    }
}

bool MemoryWindow::isValid(void* ptr, std::uint32_t len) {
    for (MemoryWindow* w = this; w != nullptr; w = w->m_next) {
        if (w->m_owner == nullptr) ZOQ_RAISE(zoq::site::WindowIsValidNoOwner);
        if (holds(w, ptr) &&
            reinterpret_cast<std::uintptr_t>(ptr) + len <=
                reinterpret_cast<std::uintptr_t>(w->m_base) + static_cast<std::uint64_t>(w->m_size))
            return true;
    }
    return false;
}
