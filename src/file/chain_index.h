// The index kept beside the window chain: its windows by position, which of them are empty,
// and the mapped ones by the aligned start of their file range. It answers the walk's question
// (the first window in chain order that is empty or holds a request) by looking only at the
// windows that could hold it. Room is made before a window joins the chain, so that recording
// a change of a window's mapping never allocates.
#ifndef ZOQMAP_FILE_CHAIN_INDEX_H
#define ZOQMAP_FILE_CHAIN_INDEX_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ACE_MemoryMappedFile.h"

namespace zoq::file {

struct ChainIndex {
    using Window = ACE_MemoryMappedFile::MemoryWindow;

    std::vector<Window*> byPos;         // the chain in order; null where a window was deleted
    std::vector<std::uint64_t> empties; // a bit per position: the window there is empty
    int emptyCount = 0;
    std::vector<Window*> buckets; // heads of the lists of mapped windows, by hash of start
    // The same by hash of the 2 MiB granule the window's mapping starts in.
    std::vector<Window*> addressBuckets;
    static constexpr int kGranuleShift = 21;
    int shift = 64; // 64 - log2(buckets.size())
    // The longest window ever indexed, in units of WINDOW_ALIGN rounded up: a window that
    // holds a byte starts at most this many units before it.
    std::int64_t maxUnits = 1;

    // Room for n windows; may raise std::bad_alloc, changing nothing then.
    void reserve(std::size_t n);
    // Appends w at the end of the chain's positions; room was made.
    void append(Window* w) noexcept;
    // Records w's mapping as SetWindowRegion left it: by start when mapped, else empty.
    void place(Window* w) noexcept;
    void remove(Window* w) noexcept; // out of the buckets or the empty set
    void forget(Window* w) noexcept; // removed, and its position cleared
    void clear() noexcept;           // no chain: nothing indexed

    std::size_t bucketOf(std::int64_t unit) const noexcept {
        return static_cast<std::size_t>(
            (static_cast<std::uint64_t>(unit) * 0x9E3779B97F4A7C15ull) >> shift);
    }
    static std::int64_t granuleOf(const void* p) noexcept {
        return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(p) >> kGranuleShift);
    }
    // The first empty window before position `before`, or null.
    Window* firstEmptyBefore(int before) const noexcept;
};

} // namespace zoq::file

#endif
