// The window records: making one, recording or emptying its mapping, and destroying the chain.
// Every change of a window's mapping passes through SetWindowRegion, the one place that keeps
// the hint's promise (see m_cache.hint) by dropping it.
#include <bit>
#include <cstdint>

#include "ACE_MemoryMappedFile.h"
#include "file/chain_index.h"
#include "file/core.h"

using MemoryWindow = ACE_MemoryMappedFile::MemoryWindow;
using zoq::file::ChainIndex;
using zoq::file::Core;

namespace {
// Storage whose destructor leaves the window alone: destroying it at exit would write its
// fields under a thread still calling a file object.
union NoHint {
    MemoryWindow window;
    NoHint() : window(nullptr, 0, 0) {}
    ~NoHint() {}
};
NoHint g_no_hint_storage;
} // namespace

// Bound at compile time: usable before the storage's constructor has run.
constinit MemoryWindow& zoq::file::g_no_hint = g_no_hint_storage.window;

namespace {
zoq::file::WindowRecord& rec(const MemoryWindow* w) noexcept {
    return Core::record(w);
}
} // namespace

MemoryWindow::MemoryWindow(ACE_MemoryMappedFile* owner, std::int64_t offset, std::int64_t size)
    : m_offset(offset), m_size(size), m_next(nullptr), m_owner(owner), m_base(nullptr), m_queued(0),
      m_refs(0), m_index(owner != nullptr ? owner->m_core->m_cache.window_count : 0),
      m_record(new zoq::file::WindowRecord) {}

MemoryWindow::~MemoryWindow() {
    // The chain empties its windows before deleting them; whatever is still mapped here goes
    // the same way, and a failure to unmap it leaves the mapping behind.
    try {
        reset();
    } catch (...) {
    }
    if (m_owner != nullptr) m_owner->m_core->ForgetWindow(this);
    delete m_record;
}

void MemoryWindow::unqueue() {
    // The idle record is the flag: its release number means nothing once the flag is down.
    m_queued = 0;
}

void MemoryWindow::reset() {
    if (m_owner != nullptr) {
        m_owner->m_core->EmptyWindow(this);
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
    Core::DestroyChain(this);
}

void Core::SetWindowRegion(MemoryWindow* w, std::int64_t start, std::int64_t length,
                           void* base) noexcept {
    m_cache.hint = &zoq::file::g_no_hint;
    if (w->m_record->pos >= 0) m_cache.chain.remove(w);
    w->m_offset = start;
    w->m_size = length;
    w->m_base = base;
    w->m_queued = 0;
    w->m_refs = 0;
    if (w->m_record->pos >= 0) m_cache.chain.place(w);
}

void Core::ForgetWindow(MemoryWindow* w) noexcept {
    if (m_cache.hint == w) m_cache.hint = &zoq::file::g_no_hint;
    UnlinkIdle(w);
    if (w->m_record->pos >= 0) m_cache.chain.forget(w);
}

void Core::QueueIdle(MemoryWindow* w) noexcept {
    if (w->m_record->listed) UnlinkIdle(w);
    w->m_record->idle_prev = m_cache.idle_tail;
    w->m_record->idle_next = nullptr;
    if (m_cache.idle_tail != nullptr) {
        m_cache.idle_tail->m_record->idle_next = w;
    } else {
        m_cache.idle_head = w;
    }
    m_cache.idle_tail = w;
    w->m_record->listed = true;
}

void Core::UnlinkIdle(MemoryWindow* w) noexcept {
    if (!w->m_record->listed) return;
    if (w->m_record->idle_prev != nullptr) {
        w->m_record->idle_prev->m_record->idle_next = w->m_record->idle_next;
    } else {
        m_cache.idle_head = w->m_record->idle_next;
    }
    if (w->m_record->idle_next != nullptr) {
        w->m_record->idle_next->m_record->idle_prev = w->m_record->idle_prev;
    } else {
        m_cache.idle_tail = w->m_record->idle_prev;
    }
    w->m_record->idle_prev = w->m_record->idle_next = nullptr;
    w->m_record->listed = false;
}

void ChainIndex::reserve(std::size_t n) {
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
        if (w != nullptr && rec(w).indexed) {
            rec(w).indexed = false;
            place(w);
        }
}

void ChainIndex::append(Window* w) noexcept {
    rec(w).pos = static_cast<int>(byPos.size());
    byPos.push_back(w);
    place(w);
}

void ChainIndex::place(Window* w) noexcept {
    if (w->m_base == nullptr) {
        empties[static_cast<std::size_t>(rec(w).pos) / 64] |= 1ull << (rec(w).pos % 64);
        ++emptyCount;
        rec(w).indexed = false;
        return;
    }
    const std::int64_t units = (w->m_size + WINDOW_ALIGN - 1) / WINDOW_ALIGN;
    if (units > maxUnits) maxUnits = units;
    Window*& head = buckets[bucketOf(w->m_offset / WINDOW_ALIGN)];
    rec(w).bucket_prev = nullptr;
    rec(w).bucket_next = head;
    if (head != nullptr) rec(head).bucket_prev = w;
    head = w;
    Window*& byAddress = addressBuckets[bucketOf(granuleOf(w->m_base))];
    rec(w).abucket_prev = nullptr;
    rec(w).abucket_next = byAddress;
    if (byAddress != nullptr) rec(byAddress).abucket_prev = w;
    byAddress = w;
    rec(w).indexed = true;
}

void ChainIndex::remove(Window* w) noexcept {
    if (!rec(w).indexed) {
        std::uint64_t& word = empties[static_cast<std::size_t>(rec(w).pos) / 64];
        const std::uint64_t bit = 1ull << (rec(w).pos % 64);
        if ((word & bit) != 0) --emptyCount;
        word &= ~bit;
        return;
    }
    if (rec(w).bucket_prev != nullptr) {
        rec(rec(w).bucket_prev).bucket_next = rec(w).bucket_next;
    } else {
        buckets[bucketOf(w->m_offset / WINDOW_ALIGN)] = rec(w).bucket_next;
    }
    if (rec(w).bucket_next != nullptr) rec(rec(w).bucket_next).bucket_prev = rec(w).bucket_prev;
    rec(w).bucket_next = rec(w).bucket_prev = nullptr;
    if (rec(w).abucket_prev != nullptr) {
        rec(rec(w).abucket_prev).abucket_next = rec(w).abucket_next;
    } else {
        addressBuckets[bucketOf(granuleOf(w->m_base))] = rec(w).abucket_next;
    }
    if (rec(w).abucket_next != nullptr) rec(rec(w).abucket_next).abucket_prev = rec(w).abucket_prev;
    rec(w).abucket_next = rec(w).abucket_prev = nullptr;
    rec(w).indexed = false;
}

void ChainIndex::forget(Window* w) noexcept {
    remove(w);
    byPos[static_cast<std::size_t>(rec(w).pos)] = nullptr;
    rec(w).pos = -1;
}

void ChainIndex::clear() noexcept {
    for (Window* w : byPos)
        if (w != nullptr) {
            remove(w);
            rec(w).pos = -1;
        }
    byPos.clear();
    emptyCount = 0;
    maxUnits = 1;
}

MemoryWindow* ChainIndex::firstEmptyBefore(int before) const noexcept {
    if (emptyCount == 0) return nullptr;
    const std::size_t words = (static_cast<std::size_t>(before) + 63) / 64;
    for (std::size_t i = 0; i < words && i < empties.size(); ++i) {
        if (empties[i] == 0) continue;
        const std::size_t pos = i * 64 + static_cast<std::size_t>(std::countr_zero(empties[i]));
        return pos < static_cast<std::size_t>(before) ? byPos[pos] : nullptr;
    }
    return nullptr;
}

void Core::EmptyWindow(MemoryWindow* w) {
    // Unmapped first: when that fails, the window keeps its mapping and its place as it was.
    if (w->m_base != nullptr) Free(w->m_base, w->m_size);
    SetWindowRegion(w, 0, 0, nullptr);
}

void Core::DestroyChain(MemoryWindow* from) {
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

int Core::IdleCount() {
    int n = 0;
    for (MemoryWindow* w = m_cache.first; w != nullptr; w = w->m_next)
        n += w->m_queued != 0 ? 1 : 0;
    return n;
}
