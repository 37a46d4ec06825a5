// The window record and the walks of the window cache over the chain.
#include <cstdint>
#include <limits>

#include "ACE_MemoryMappedFile.h"
#include "zoq_raise.h"

using MemoryWindow = ACE_MemoryMappedFile::MemoryWindow;

namespace {
constexpr std::int64_t kMaxWindow = std::numeric_limits<std::int32_t>::max();

char* at(void* base, std::int64_t delta) {
    return static_cast<char*>(base) + delta;
}

// Unsigned address arithmetic, as a window's range is [m_base, m_base + m_size).
bool holds(const MemoryWindow* w, const void* ptr) {
    const auto p = reinterpret_cast<std::uintptr_t>(ptr);
    const auto b = reinterpret_cast<std::uintptr_t>(w->m_base);
    return w->m_base != nullptr && b <= p && p - b < static_cast<std::uint64_t>(w->m_size);
}
} // namespace

MemoryWindow::MemoryWindow(ACE_MemoryMappedFile* owner, std::int64_t offset, std::int64_t size)
    : m_offset(offset), m_size(size), m_next(nullptr), m_owner(owner), m_base(nullptr), m_queued(0),
      m_refs(0), m_index(owner->m_window_count) {}

MemoryWindow::~MemoryWindow() {
    unqueue();
    try {
        reset();
    } catch (...) {
        // Only destroyChain deletes windows, and it resets them first; nothing is left here.
    }
}

void MemoryWindow::leaveIdleQueue() {
    m_owner->m_idle_windows.remove(this);
    m_queued = 0;
}

void MemoryWindow::reset() {
    if (m_base != nullptr) m_owner->Free(m_base, m_size);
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

void* MemoryWindow::map(std::int64_t offset, std::int64_t size, int flag) {
    ACE_MemoryMappedFile* owner = m_owner;
    owner->CheckMappable(offset, size, flag);
    const std::int64_t start = offset - offset % WINDOW_ALIGN;
    const std::int64_t delta = offset - start;
    const std::int64_t ws = owner->m_window_size;
    std::int64_t length =
        (owner->m_read_only == 0 && flag != 0) ? delta + size : ws * ((delta + size + ws) / ws);
    if (owner->m_read_only != 0 && start + length > owner->m_file_size)
        length = owner->m_file_size - start;
    m_size = length;
    m_offset = start;
    m_base = owner->Allocate(start, length, false);
    claim();
    return at(m_base, delta);
}

void* MemoryWindow::alloc(std::int64_t offset, std::int64_t size, int flag) {
    // The hit path is pointer arithmetic over the chain; leaving it means a mapping. An empty
    // window met on the way takes the request, and the exact-length flag counts only while the
    // walk is still at the first window.
    for (MemoryWindow* w = this;; w = w->m_next) {
        if (w->m_base == nullptr) return w->map(offset, size, w == this ? flag : 0);
        if (w->m_offset <= offset && offset + size <= w->m_offset + w->m_size) {
            w->claim();
            return at(w->m_base, offset - w->m_offset);
        }
        if (w->m_next == nullptr) return w->growChain(offset, size);
    }
}

void* MemoryWindow::growChain(std::int64_t offset, std::int64_t size) {
    ACE_MemoryMappedFile* owner = m_owner;
    // Refused before a window is recycled or created.
    owner->CheckMappable(offset, size, 0);
    MemoryWindow* w;
    if (owner->m_window_count >= owner->m_max_windows && owner->m_idle_windows.size() > 0) {
        // The window released longest ago; it keeps its place in the chain.
        w = static_cast<MemoryWindow*>(owner->m_idle_windows.pop());
        w->reset();
    } else {
        ++owner->m_window_count;
        m_next = new MemoryWindow(owner, 0, 0);
        w = m_next;
    }
    return w->map(offset, size, 0);
}

void MemoryWindow::free(void* ptr) {
    for (MemoryWindow* w = this; w != nullptr; w = w->m_next) {
        if (w->m_owner == nullptr) ZOQ_RAISE("ACE_MemoryMappedFile::MemoryWindow::free", 757, 6);
        if (!holds(w, ptr)) continue;
        if (w->m_refs > 0) --w->m_refs;
        if (w->m_refs == 0 && w->m_queued == 0) {
            w->m_owner->m_idle_windows.push(w);
            w->m_queued = 1;
        }
        return;
    }
}

bool MemoryWindow::isValid(void* ptr, std::uint32_t len) {
    for (MemoryWindow* w = this; w != nullptr; w = w->m_next) {
        if (w->m_owner == nullptr) ZOQ_RAISE("ACE_MemoryMappedFile::MemoryWindow::isValid", 742, 6);
        if (holds(w, ptr) &&
            reinterpret_cast<std::uintptr_t>(ptr) + len <=
                reinterpret_cast<std::uintptr_t>(w->m_base) + static_cast<std::uint64_t>(w->m_size))
            return true;
    }
    return false;
}

void ACE_MemoryMappedFile::CheckMappable(std::int64_t offset, std::int64_t size, int flag) {
    if (m_window_size <= 0) ZOQ_RAISE("ACE_MemoryMappedFile::alloc", 838, 41);
    const std::int64_t delta = offset % WINDOW_ALIGN;
    if (delta + size > kMaxWindow) ZOQ_RAISE("ACE_MemoryMappedFile::alloc", 839, 41);
    if (m_read_only == 0 && flag != 0) return;
    const std::int64_t ws = m_window_size;
    if (ws * ((delta + size + ws) / ws) > kMaxWindow)
        ZOQ_RAISE("ACE_MemoryMappedFile::alloc", 839, 41);
    if (m_read_only != 0 && offset >= m_file_size)
        ZOQ_RAISE("ACE_MemoryMappedFile::alloc", 840, 25);
}
