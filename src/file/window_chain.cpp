// The allocator interface and the walks over the window chain: the hint, the hit test, the
// claim and release of a window, and the hand-over of a miss to the miss policy. The window's
// own alloc, free and isValid walk from that window with the same code.
#include <cstdint>

#include "ACE_MemoryMappedFile.h"
#include "error/raise.h"
#include "file/window.h"

using MemoryWindow = ACE_MemoryMappedFile::MemoryWindow;

void* ACE_MemoryMappedFile::alloc(std::int64_t size, std::int64_t offset, int flag) {
    // The hint first. It is the walk's answer whenever it holds the request (see m_hint), and
    // it is set only while the chain exists, to a mapped window whose range lies in [0,
    // INT64_MAX]: a request it holds would pass every check of the walk. Everything else goes
    // out of line, so that the hit needs no stack frame.
    if (MemoryWindow* h = m_hint; h != nullptr && zoq::holds_request(*h, offset, size))
        return Claim(h, offset - h->m_offset);
    return AllocMiss(size, offset, flag);
}

void* ACE_MemoryMappedFile::AllocMiss(std::int64_t size, std::int64_t offset, int flag) {
    if (m_first_window == nullptr) ZOQ_RAISE(zoq::site::AllocReleased);
    if (size < 0 || offset < 0) ZOQ_RAISE(zoq::site::AllocNegative);
    if (!zoq::request_end_fits(offset, size)) ZOQ_RAISE(zoq::site::AllocOverflow);
    return WalkAlloc(m_first_window, offset, size, flag);
}

void ACE_MemoryMappedFile::free(void* ptr) {
    // Live windows' address ranges never overlap: the hinted window, always mapped, is the only
    // one that can hold ptr when it does.
    if (MemoryWindow* h = m_hint; h != nullptr && zoq::holds_mapped(*h, ptr)) {
        Release(h);
        return;
    }
    if (m_first_window == nullptr) return;
    WalkFree(m_first_window, ptr);
}

bool ACE_MemoryMappedFile::isValid(void* ptr, std::uint32_t len) {
    if (m_first_window == nullptr) ZOQ_RAISE(zoq::site::IsValidReleased);
    return WalkIsValid(m_first_window, ptr, len);
}

std::int64_t ACE_MemoryMappedFile::getSize() {
    return m_data_size;
}

void* ACE_MemoryMappedFile::WalkAlloc(MemoryWindow* from, std::int64_t offset, std::int64_t size,
                                      int flag) {
    // The hit path is arithmetic over the chain; a miss goes to the miss policy. An empty
    // window met on the way takes the request, and the exact-length flag counts only while the
    // walk is still at its first window.
    for (MemoryWindow* w = from;; w = w->m_next) {
        if (w->m_base == nullptr) return ServeMiss(w, nullptr, offset, size, w == from ? flag : 0);
        if (zoq::holds_request(*w, offset, size)) {
            m_hit_since_miss = true;
            if (from == m_first_window) SetHint(w);
            return Claim(w, offset - w->m_offset);
        }
        if (w->m_next == nullptr) return ServeMiss(nullptr, w, offset, size, 0);
    }
}

void ACE_MemoryMappedFile::WalkFree(MemoryWindow* from, void* ptr) {
    for (MemoryWindow* w = from; w != nullptr; w = w->m_next) {
        if (w->m_owner == nullptr) ZOQ_RAISE(zoq::site::WindowFreeNoOwner);
        if (!zoq::holds(*w, ptr)) continue;
        Release(w);
        return;
    }
}

bool ACE_MemoryMappedFile::WalkIsValid(MemoryWindow* from, void* ptr, std::uint32_t len) {
    for (MemoryWindow* w = from; w != nullptr; w = w->m_next) {
        if (w->m_owner == nullptr) ZOQ_RAISE(zoq::site::WindowIsValidNoOwner);
        if (zoq::holds(*w, ptr, len)) return true;
    }
    return false;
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

void* MemoryWindow::alloc(std::int64_t offset, std::int64_t size, int flag) {
    if (m_owner == nullptr) ZOQ_RAISE(zoq::site::WindowAllocNoOwner);
    if (size < 0 || offset < 0) ZOQ_RAISE(zoq::site::AllocNegative);
    if (!zoq::request_end_fits(offset, size)) ZOQ_RAISE(zoq::site::AllocOverflow);
    return m_owner->WalkAlloc(this, offset, size, flag);
}

void MemoryWindow::free(void* ptr) {
    if (m_owner == nullptr) ZOQ_RAISE(zoq::site::WindowFreeNoOwner);
    m_owner->WalkFree(this, ptr);
}

bool MemoryWindow::isValid(void* ptr, std::uint32_t len) {
    if (m_owner == nullptr) ZOQ_RAISE(zoq::site::WindowIsValidNoOwner);
    return m_owner->WalkIsValid(this, ptr, len);
}
