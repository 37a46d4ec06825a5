// The window records: making one, recording or emptying its mapping, and destroying the chain.
// Every change of a window's mapping passes through SetWindowRegion, the one place that keeps
// the hint's promise (see m_hint) by dropping it.
#include <bit>
#include <cstdint>

#include "ACE_MemoryMappedFile.h"
#include "file/chain_index.h"

using MemoryWindow = ACE_MemoryMappedFile::MemoryWindow;

MemoryWindow::MemoryWindow(ACE_MemoryMappedFile* owner, std::int64_t offset, std::int64_t size)
    : m_offset(offset), m_size(size), m_next(nullptr), m_owner(owner), m_base(nullptr), m_queued(0),
      m_refs(0), m_index(owner != nullptr ? owner->m_window_count : 0), m_released(0),
      m_idle_prev(nullptr), m_idle_next(nullptr), m_listed(false), m_indexed(false), m_pos(-1),
      m_bucket_next(nullptr), m_bucket_prev(nullptr), m_abucket_next(nullptr),
      m_abucket_prev(nullptr) {}

MemoryWindow::~MemoryWindow() {
    // The chain empties its windows before deleting them; whatever is still mapped here goes
    // the same way, and a failure to unmap it leaves the mapping behind.
    try {
        reset();
    } catch (...) {
    }
    if (m_owner != nullptr) m_owner->ForgetWindow(this);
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
    if (w->m_pos >= 0) m_chain->remove(w);
    w->m_offset = start;
    w->m_size = length;
    w->m_base = base;
    w->m_queued = 0;
    w->m_refs = 0;
    if (w->m_pos >= 0) m_chain->place(w);
}

void ACE_MemoryMappedFile::ForgetWindow(MemoryWindow* w) noexcept {
    if (m_hint == w) m_hint = nullptr;
    UnlinkIdle(w);
    if (w->m_pos >= 0) m_chain->forget(w);
}

void ACE_MemoryMappedFile::QueueIdle(MemoryWindow* w) noexcept {
    if (w->m_listed) UnlinkIdle(w);
    w->m_idle_prev = m_idle_tail;
    w->m_idle_next = nullptr;
    if (m_idle_tail != nullptr) {
        m_idle_tail->m_idle_next = w;
    } else {
        m_idle_head = w;
    }
    m_idle_tail = w;
    w->m_listed = true;
}

void ACE_MemoryMappedFile::UnlinkIdle(MemoryWindow* w) noexcept {
    if (!w->m_listed) return;
    if (w->m_idle_prev != nullptr) {
        w->m_idle_prev->m_idle_next = w->m_idle_next;
    } else {
        m_idle_head = w->m_idle_next;
    }
    if (w->m_idle_next != nullptr) {
        w->m_idle_next->m_idle_prev = w->m_idle_prev;
    } else {
        m_idle_tail = w->m_idle_prev;
    }
    w->m_idle_prev = w->m_idle_next = nullptr;
    w->m_listed = false;
}

void ACE_MemoryMappedFile::ChainIndex::reserve(std::size_t n) {
    if (n <= byPos.capacity() && buckets.size() >= 2 * n) return;
    const std::size_t room = std::max<std::size_t>(n, 2 * byPos.capacity());
    std::vector<Window*> grown(std::bit_ceil(2 * room), nullptr);
    std::vector<Window*> grownAddresses(grown.size(), nullptr);
    std::vector<std::uint64_t> bits(empties);
    bits.resize((room + 63) / 64, 0);
    byPos.reserve(room); // the last allocation: nothing below can fail
    empties.swap(bits);
    buckets.swap(grown);
    addressBuckets.swap(grownAddresses);
    shift = 64 - std::countr_zero(buckets.size());
    for (Window* w : byPos)
        if (w != nullptr && w->m_indexed) {
            w->m_indexed = false;
            place(w);
        }
}

void ACE_MemoryMappedFile::ChainIndex::append(Window* w) noexcept {
    w->m_pos = static_cast<int>(byPos.size());
    byPos.push_back(w);
    place(w);
}

void ACE_MemoryMappedFile::ChainIndex::place(Window* w) noexcept {
    if (w->m_base == nullptr) {
        empties[static_cast<std::size_t>(w->m_pos) / 64] |= 1ull << (w->m_pos % 64);
        ++emptyCount;
        w->m_indexed = false;
        return;
    }
    const std::int64_t units = (w->m_size + WINDOW_ALIGN - 1) / WINDOW_ALIGN;
    if (units > maxUnits) maxUnits = units;
    Window*& head = buckets[bucketOf(w->m_offset / WINDOW_ALIGN)];
    w->m_bucket_prev = nullptr;
    w->m_bucket_next = head;
    if (head != nullptr) head->m_bucket_prev = w;
    head = w;
    Window*& byAddress = addressBuckets[bucketOf(granuleOf(w->m_base))];
    w->m_abucket_prev = nullptr;
    w->m_abucket_next = byAddress;
    if (byAddress != nullptr) byAddress->m_abucket_prev = w;
    byAddress = w;
    w->m_indexed = true;
}

void ACE_MemoryMappedFile::ChainIndex::remove(Window* w) noexcept {
    if (!w->m_indexed) {
        std::uint64_t& word = empties[static_cast<std::size_t>(w->m_pos) / 64];
        const std::uint64_t bit = 1ull << (w->m_pos % 64);
        if ((word & bit) != 0) --emptyCount;
        word &= ~bit;
        return;
    }
    if (w->m_bucket_prev != nullptr) {
        w->m_bucket_prev->m_bucket_next = w->m_bucket_next;
    } else {
        buckets[bucketOf(w->m_offset / WINDOW_ALIGN)] = w->m_bucket_next;
    }
    if (w->m_bucket_next != nullptr) w->m_bucket_next->m_bucket_prev = w->m_bucket_prev;
    w->m_bucket_next = w->m_bucket_prev = nullptr;
    if (w->m_abucket_prev != nullptr) {
        w->m_abucket_prev->m_abucket_next = w->m_abucket_next;
    } else {
        addressBuckets[bucketOf(granuleOf(w->m_base))] = w->m_abucket_next;
    }
    if (w->m_abucket_next != nullptr) w->m_abucket_next->m_abucket_prev = w->m_abucket_prev;
    w->m_abucket_next = w->m_abucket_prev = nullptr;
    w->m_indexed = false;
}

void ACE_MemoryMappedFile::ChainIndex::forget(Window* w) noexcept {
    remove(w);
    byPos[static_cast<std::size_t>(w->m_pos)] = nullptr;
    w->m_pos = -1;
}

void ACE_MemoryMappedFile::ChainIndex::clear() noexcept {
    for (Window* w : byPos)
        if (w != nullptr) {
            remove(w);
            w->m_pos = -1;
        }
    byPos.clear();
    emptyCount = 0;
    maxUnits = 1;
}

ACE_MemoryMappedFile::MemoryWindow*
ACE_MemoryMappedFile::ChainIndex::firstEmptyBefore(int before) const noexcept {
    if (emptyCount == 0) return nullptr;
    const std::size_t words = (static_cast<std::size_t>(before) + 63) / 64;
    for (std::size_t i = 0; i < words && i < empties.size(); ++i) {
        if (empties[i] == 0) continue;
        const std::size_t pos = i * 64 + static_cast<std::size_t>(std::countr_zero(empties[i]));
        return pos < static_cast<std::size_t>(before) ? byPos[pos] : nullptr;
    }
    return nullptr;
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
