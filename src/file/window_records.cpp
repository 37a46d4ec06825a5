// The window records: making one, recording or emptying its mapping, and destroying the chain.
// Every change of a window's mapping passes through SetWindowRegion, the one place that keeps
// the hint's promise (see m_hint) by dropping it.
#include <cstdint>

#include "ACE_MemoryMappedFile.h"

using MemoryWindow = ACE_MemoryMappedFile::MemoryWindow;

MemoryWindow::MemoryWindow(ACE_MemoryMappedFile* owner, std::int64_t offset, std::int64_t size)
    : m_offset(offset), m_size(size), m_next(nullptr), m_owner(owner), m_base(nullptr), m_queued(0),
      m_refs(0), m_index(owner != nullptr ? owner->m_window_count : 0), m_released(0) {}

MemoryWindow::~MemoryWindow() {
    // The chain empties its windows before deleting them; whatever is still mapped here goes
    // the same way, and a failure to unmap it leaves the mapping behind.
    try {
        reset();
    } catch (...) {
    }
}

void MemoryWindow::unqueue() {
    // The idle record is the flag: its release number means nothing once the flag is down.
    m_queued = 0;
}

void MemoryWindow::reset() {
    if (m_owner != nullptr) {
        m_owner->EmptyWindow(this);
        return;
    }
    // A window of no file maps nothing through the library: only the record is cleared.
    m_offset = 0;
    m_size = 0;
    m_base = nullptr;
    m_queued = 0;
    m_refs = 0;
}

void MemoryWindow::destroyChain() {
    ACE_MemoryMappedFile::DestroyChain(this);
}

void ACE_MemoryMappedFile::SetWindowRegion(MemoryWindow* w, std::int64_t start, std::int64_t length,
                                           void* base) noexcept {
    m_hint = nullptr;
    w->m_offset = start;
    w->m_size = length;
    w->m_base = base;
    w->m_queued = 0;
    w->m_refs = 0;
}

void ACE_MemoryMappedFile::EmptyWindow(MemoryWindow* w) {
    // Unmapped first: when that fails, the window keeps its mapping and its place as it was.
    if (w->m_base != nullptr) Free(w->m_base, w->m_size);
    SetWindowRegion(w, 0, 0, nullptr);
}

void ACE_MemoryMappedFile::DestroyChain(MemoryWindow* from) {
    // Tail first without recursion: reverse the chain, destroy from the old tail, and if a
    // window can't be unmapped, turn what is left back so the chain reads as before, with the
    // failing window as its tail.
    MemoryWindow* reversed = nullptr;
    for (MemoryWindow* w = from; w != nullptr;) {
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
            // Out of the idle record first: a window whose unmapping fails stays in the chain,
            // mapped, but no longer offered for recycling.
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

int ACE_MemoryMappedFile::IdleCount() {
    int n = 0;
    for (MemoryWindow* w = m_first_window; w != nullptr; w = w->m_next)
        n += w->m_queued != 0 ? 1 : 0;
    return n;
}
