// The window geometry: where a window for a request starts, how long it is, or why it can't be.
#include "file/geometry.h"

#include "ACE_MemoryMappedFile.h"

namespace zoq {

WindowPlan plan_window(std::int64_t offset, std::int64_t size, bool exact,
                       const WindowSettings& s) noexcept {
    const auto refuse = [](const Site& why) { return WindowPlan{0, 0, &why}; };
    const std::int64_t ws = s.windowSize;
    if (ws <= 0) return refuse(site::AllocNoWindowSize);
    const std::int64_t start = offset - offset % WINDOW_ALIGN;
    const std::int64_t delta = offset - start;
    exact = exact && !s.readOnly;
    // An exact window for nothing would end before the byte the pointer points at.
    if (exact && size == 0) return refuse(site::AllocEmptyExact);
    if (delta + size > kMaxRegion) return refuse(site::AllocWindowTooLong);
    // One unit more than the request needs when it ends on a unit boundary: the window always
    // reaches at least one byte past the request, and holds the byte of a zero-length one.
    std::int64_t length = exact ? delta + size : ws * ((delta + size + ws) / ws);
    if (length > kMaxRegion) return refuse(site::AllocWindowTooLong);
    if (s.readOnly) {
        if (offset >= s.fileSize) return refuse(site::AllocReadOnlyPastEnd);
        if (start + length > s.fileSize) length = s.fileSize - start;
    }
    if (start > std::numeric_limits<std::int64_t>::max() - length)
        return refuse(site::AllocWindowOverflow);
    return WindowPlan{start, length, nullptr};
}

} // namespace zoq
