// Where a window for a request starts and how long it is, or why there can be none. One pure
// function, so the refusals and the mapping of a window can't disagree.
#ifndef ZOQMAP_GEOMETRY_H
#define ZOQMAP_GEOMETRY_H

#include <cstdint>
#include <limits>

#include "error/sites.h"

namespace zoq {

// Lengths reach the mapping service as signed 32-bit counts.
inline constexpr std::int64_t kMaxRegion = std::numeric_limits<std::int32_t>::max();

struct WindowSettings {
    std::int64_t windowSize; // the unit of window lengths
    bool readOnly;           // windows are cut at the end of the file
    std::int64_t fileSize;   // as known
};

struct WindowPlan {
    std::int64_t start;  // a multiple of WINDOW_ALIGN
    std::int64_t length; // 1 .. kMaxRegion
    const Site* refusal; // set when no window can be mapped; start and length then mean nothing
};

// `exact` asks for a window that ends with the request (writable files only). A zero-length
// request counts as one byte: the window must hold the byte at offset.
WindowPlan plan_window(std::int64_t offset, std::int64_t size, bool exact,
                       const WindowSettings& settings) noexcept;

} // namespace zoq

#endif
