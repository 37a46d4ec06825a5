// The mapping object's records and views, the same on every system: which regions are live and
// where, the current one, the bytes they hold, the reserved ranges, and each region mapped,
// recycled, unmapped or retired through the table of primitives, from a plan that plan.cpp
// makes.
#include "mapping/region_map.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

namespace zoq {

RegionMap::RegionMap(Growth growth)
    : m_growth(growth), m_base(nullptr), m_length(0), m_probe_holes(false), m_exact_next(false),
      m_advice_next(Advice::None), m_advice(Advice::None), m_lock_held(false), m_holes_asked(false),
      m_holes_told(false), m_last_growth(0), m_live_bytes(0), m_peak_bytes(0) {
    m_regions.reserve(kInitialRegions);
    buildSlots(m_slots, m_regions.capacity());
}

RegionMap::~RegionMap() {
    close();
}

RegionMap::Region* RegionMap::find(const void* addr) {
    return const_cast<Region*>(std::as_const(*this).find(addr));
}

namespace {
// Keeps the last error across a clean-up step whose own failure is not the one to report.
template <class Step> void preserving_error(Step step) {
    const int saved = platform::last_error();
    step();
    platform::set_last_error(saved);
}

std::size_t hash_address(const void* addr, std::size_t mask) {
    return static_cast<std::size_t>(
               (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(addr)) >> 12) *
                   0x9E3779B97F4A7C15ull >>
               32) &
           mask;
}
} // namespace

std::size_t RegionMap::slotOf(const void* addr) const {
    // The slot holding addr, or the free one where the probe for it ends.
    const std::size_t mask = m_slots.size() - 1;
    std::size_t i = hash_address(addr, mask);
    while (m_slots[i] != 0 && m_regions[m_slots[i] - 1].addr != addr)
        i = (i + 1) & mask;
    return i;
}

void RegionMap::enter(std::size_t index) {
    m_slots[slotOf(m_regions[index].addr)] = static_cast<std::uint32_t>(index + 1);
}

void RegionMap::leave(const void* addr) {
    // Linear probing's deletion: later entries of the same run move back over the gap.
    const std::size_t mask = m_slots.size() - 1;
    std::size_t gap = slotOf(addr);
    if (m_slots[gap] == 0) return;
    m_slots[gap] = 0;
    for (std::size_t i = (gap + 1) & mask; m_slots[i] != 0; i = (i + 1) & mask) {
        const std::size_t home = hash_address(m_regions[m_slots[i] - 1].addr, mask);
        // Moves back when its home is not in (gap, i], cyclically.
        if (((i - home) & mask) >= ((i - gap) & mask)) {
            m_slots[gap] = m_slots[i];
            m_slots[i] = 0;
            gap = i;
        }
    }
}

void RegionMap::buildSlots(std::vector<std::uint32_t>& slots, std::size_t capacity) const {
    std::size_t n = 16;
    while (n < 2 * capacity)
        n *= 2;
    slots.assign(n, 0);
}

const RegionMap::Region* RegionMap::find(const void* addr) const {
    const std::uint32_t e = m_slots[slotOf(addr)];
    return e == 0 ? nullptr : &m_regions[e - 1];
}

void RegionMap::forget(Region* r) {
    countLive(r->size, 0);
    const auto index = static_cast<std::size_t>(r - m_regions.data());
    leave(r->addr);
    if (index + 1 != m_regions.size()) {
        // The last region takes the freed place.
        leave(m_regions.back().addr);
        *r = m_regions.back();
        m_regions.pop_back();
        enter(index);
        return;
    }
    m_regions.pop_back();
}

void RegionMap::countLive(std::size_t gone, std::size_t added) {
    m_live_bytes = m_live_bytes - gone + added;
    m_peak_bytes = std::max(m_peak_bytes, m_live_bytes);
}

void RegionMap::becomeCurrent(char* addr, std::size_t len) {
    m_base = addr;
    m_length = len;
}

bool RegionMap::extent(const void* addr, void** base, std::size_t* length) const {
    const Region* r = find(addr);
    if (r == nullptr) return false;
    if (base != nullptr) *base = r->base;
    if (length != nullptr) *length = r->length;
    return true;
}

int RegionMap::map(Handle handle, std::size_t len, Access access, void* addr, std::int64_t offset,
                   std::int64_t fileSize) {
    m_base = nullptr;
    m_last_growth = 0;
    const bool exact = std::exchange(m_exact_next, false);
    m_advice = std::exchange(m_advice_next, Advice::None);
    Plan plan;
    if (!roomForOneMore() || prepare(handle, len, access, offset, fileSize, exact, &plan) != 0)
        return -1;
    const std::int64_t delta = offset - plan.start;
    void* at = addr == nullptr ? nullptr : static_cast<char*>(addr) - delta;
    void* base = place(plan, at, access, false, handle, offset);
    if (base == nullptr) return -1;
    record(base, delta, plan.length, len);
    return 0;
}

bool RegionMap::reserved(const void* p) const {
    return touchesReservation(p, 1);
}

bool RegionMap::touchesReservation(const void* p, std::size_t len) const {
    const auto from = reinterpret_cast<std::uintptr_t>(p);
    constexpr std::uintptr_t kTop = std::numeric_limits<std::uintptr_t>::max();
    // The end saturates at the top of the address space, since a wrapped sum would look like a low
    // address and miss the overlap.
    const std::uintptr_t to = len > kTop - from ? kTop : from + len;
    for (const Span& s : m_reserved) {
        const auto base = reinterpret_cast<std::uintptr_t>(s.base);
        // Both ranges are half-open, so ones that merely touch don't overlap.
        if (from < base + s.length && base < to) return true;
    }
    return false;
}

void RegionMap::record(void* base, std::int64_t delta, std::size_t extent, std::size_t len) {
    // The slot is there already (roomForOneMore, or the one a replaced region freed).
    char* first = static_cast<char*>(base) + delta;
    m_regions.push_back(Region{first, static_cast<char*>(base), extent, len});
    enter(m_regions.size() - 1);
    countLive(0, len);
    becomeCurrent(first, len);
}

int RegionMap::unmap(void* addr, std::int64_t len) {
    close_filemapping_handle();
    Region* r = find(addr);
    if (r == nullptr)
        return unmapUnrecorded(addr, len < 0 ? m_length : static_cast<std::size_t>(len));
    const int rc = zoq_os.unmap_view(r->base, r->length);
    if (rc == 0) {
        forget(r);
        // Its address may be reused at once: it must never be unmapped again as the current one.
        if (addr == m_base) m_base = nullptr;
    }
    return rc;
}

int RegionMap::retireCurrent() {
    close_filemapping_handle();
    Region* r = m_base == nullptr ? nullptr : find(m_base);
    if (r == nullptr) return unmap(-1);
    try {
        // Room is made while the region is still mapped, so that storing the reservation
        // afterwards needs no allocation.
        if (m_reserved.size() == m_reserved.capacity())
            m_reserved.reserve(std::max(kInitialRegions, 2 * m_reserved.capacity()));
    } catch (const std::bad_alloc&) {
        return unmap(-1);
    }
    return retire(r);
}

bool RegionMap::roomForOneMore() {
    if (m_regions.size() < m_regions.capacity()) return true;
    try {
        // The table first: a failure leaves both as they were.
        const std::size_t capacity = std::max(kInitialRegions, 2 * m_regions.capacity());
        std::vector<std::uint32_t> slots;
        buildSlots(slots, capacity);
        m_regions.reserve(capacity);
        m_slots.swap(slots);
    } catch (const std::bad_alloc&) {
        platform::set_last_error(platform::kOutOfMemory);
        return false;
    }
    for (std::size_t i = 0; i < m_regions.size(); ++i)
        enter(i);
    return true;
}

void* RegionMap::remap(void* oldAddr, Handle handle, std::size_t len, Access access,
                       std::int64_t offset, std::int64_t fileSize) {
    if (oldAddr == nullptr)
        return map(handle, len, access, nullptr, offset, fileSize) == 0 ? m_base : nullptr;
    const bool exact = std::exchange(m_exact_next, false);
    m_advice = std::exchange(m_advice_next, Advice::None);
    m_last_growth = 0;
    Region* old = find(oldAddr);
    if (old == nullptr) {
        platform::set_last_error(platform::kInvalidArgument);
        return nullptr;
    }
    // The old region is no longer the current one, whatever happens to it below.
    const Region was = *old;
    if (m_base == was.addr) m_base = nullptr;
    // On any failure from here on the old region goes: the caller has already let go of it.
    const auto dropOld = [&] {
        preserving_error([&] {
            if (zoq_os.unmap_view(was.base, was.length) == 0) forget(find(was.addr));
        });
    };
    Plan plan;
    if (prepare(handle, len, access, offset, fileSize, exact, &plan) != 0) {
        dropOld();
        return nullptr;
    }
    const std::int64_t delta = offset - plan.start;
    const bool sameLength = plan.length == was.length;
    if (sameLength && zoq_os.view_traits().replaces_in_place) {
        void* base = place(plan, was.base, access, true, handle, offset);
        if (base == nullptr) {
            dropOld();
            return nullptr;
        }
        leave(old->addr);
        old->base = static_cast<char*>(base);
        old->addr = old->base + delta;
        enter(static_cast<std::size_t>(old - m_regions.data()));
        countLive(old->size, len);
        old->size = len;
        becomeCurrent(old->addr, len);
        return m_base;
    }
    // The old view goes first; a new one of the same length is asked for at its address, which
    // is usually still free.
    if (zoq_os.unmap_view(was.base, was.length) != 0) {
        undoGrowth(handle, plan);
        return nullptr;
    }
    forget(old); // frees the slot the new region takes: no allocation
    void* base = place(plan, sameLength ? was.base : nullptr, access, false, handle, offset);
    if (base == nullptr) return nullptr;
    record(base, delta, plan.length, len);
    return m_base;
}

bool RegionMap::advise(const void* addr, Advice advice) {
    const Region* r = find(addr);
    if (r == nullptr || advice == Advice::None) return r != nullptr;
    return zoq_os.advise(r->base, r->length, advice) == 0;
}

int RegionMap::open(const char* name, OpenHow how) {
    m_exact_next = false;
    m_advice_next = Advice::None;
    m_holes_asked = false;
    return zoq_os.open_file(m_file, name, m_wide_name, how);
}

void* RegionMap::place(const Plan& plan, void* at, Access access, bool fixed, Handle handle,
                       std::int64_t offset) {
    void* base =
        zoq_os.map_view(handle, plan.start, plan.length, access == Access::ReadWrite, at, fixed);
    if (base == nullptr) {
        undoGrowth(handle, plan);
        return nullptr;
    }
    // Advice only: where it is refused, the region reads around its faults as any other.
    // A new mapping has the normal advice already.
    if (m_advice != Advice::None && m_advice != Advice::Normal)
        zoq_os.advise(base, plan.length, m_advice);
    if (m_growth == Growth::Populate && plan.oldEnd >= 0) {
        // Only the new part of the region: the padding past the file's end has no pages.
        const std::int64_t from = std::max(plan.oldEnd, offset);
        const std::int64_t unit = zoq_os.view_traits().granularity;
        const auto skip = static_cast<std::size_t>((from - plan.start) & ~(unit - 1));
        const auto upTo = static_cast<std::size_t>(plan.end - plan.start);
        if (zoq_os.populate_write(static_cast<char*>(base) + skip, upTo - skip) != 0) {
            preserving_error([&] { zoq_os.unmap_view(base, plan.length); });
            undoGrowth(handle, plan);
            return nullptr;
        }
    }
    return base;
}

int RegionMap::unmap(std::int64_t len) {
    close_filemapping_handle();
    if (m_base == nullptr) return 0;
    int rc;
    if (Region* r = find(m_base)) {
        rc = zoq_os.unmap_view(r->base, r->length);
        if (rc == 0) forget(r);
    } else {
        rc = zoq_os.unmap_view(m_base, len < 0 ? m_length : static_cast<std::size_t>(len));
    }
    // Forgotten even when the unmapping failed: the region is no longer the current one.
    m_base = nullptr;
    return rc;
}

int RegionMap::unmapUnrecorded(void* addr, std::size_t length) {
    // Where unmapping takes the whole view that holds an address, an address inside a live
    // region would take that region away behind its record.
    const auto inside = [addr](const Region& live) {
        return addr >= live.base && addr < live.base + live.length;
    };
    if (touchesReservation(addr, length) ||
        (zoq_os.view_traits().unmaps_whole_view &&
         std::any_of(m_regions.begin(), m_regions.end(), inside))) {
        platform::set_last_error(platform::kInvalidArgument);
        return -1;
    }
    return zoq_os.unmap_foreign(addr, length);
}

int RegionMap::retire(Region* r) {
    const Span span{r->base, r->length};
    if (zoq_os.view_traits().replaces_in_place) {
        // One call: the range is never free in between, so nothing else can be mapped into it.
        // A failed one may have unmapped part of the old range already; unmapping the rest
        // loses nothing, as the pages of a shared mapping are the file's.
        if (!zoq_os.reserve_range(span.base, span.length)) return unmap(-1);
        m_reserved.push_back(span);
        forget(r);
        m_base = nullptr;
        return 0;
    }
    // The view goes first and the range is reserved right after; another thread could take
    // the range in between, and then the reservation is simply not made.
    if (zoq_os.unmap_view(span.base, span.length) != 0) return -1;
    forget(r);
    m_base = nullptr;
    if (zoq_os.reserve_range(span.base, span.length)) m_reserved.push_back(span);
    return 0;
}

void RegionMap::releaseReservations() {
    preserving_error([&] {
        std::erase_if(m_reserved,
                      [](const Span& s) { return zoq_os.release_range(s.base, s.length) == 0; });
    });
}

int RegionMap::close() {
    const int unmapped = unmap(-1);
    releaseReservations();
    m_holes_asked = false;
    const int closed = m_file.close();
    return unmapped != 0 ? unmapped : closed;
}

} // namespace zoq
