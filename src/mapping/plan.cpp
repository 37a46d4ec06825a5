// What the mapping object maps for a region and the blocks it reserves first: the widened
// extent, holes inside the file allocated (never overwriting data), the part past the end
// reserved by the growth strategy, and all of it given back when the map fails. Calls only the
// platform below it.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "mapping/region_map.h"

namespace zoq {

namespace {
// Source of the zeros that reserve new space; static so the map path allocates nothing.
constexpr std::size_t kZeroChunk = 1 << 20;
const char kZeros[kZeroChunk] = {};

// Writes zeros over [from, to). A range that reaches past the process's file-size limit is
// refused before anything is written: the kernel answers such a write, even inside the file,
// with SIGXFSZ.
int write_zeros(Handle handle, std::int64_t from, std::int64_t to) {
    if (from < to && to > platform::file_size_limit()) {
        platform::set_last_error(zoq_os.view_traits().too_large);
        return -1;
    }
    for (std::int64_t at = from; at < to;) {
        const std::int64_t chunk = std::min<std::int64_t>(to - at, kZeroChunk);
        std::int64_t written = 0;
        if (platform::write_at(handle, kZeros, chunk, at, &written) != 0) return -1;
        at += chunk;
    }
    return 0;
}
} // namespace

void RegionMap::giveBack(Handle handle, std::int64_t oldEnd) const {
    const int saved = platform::last_error();
    platform::cut_alone(handle, m_lock_held, handle, oldEnd);
    platform::set_last_error(saved);
}

void RegionMap::undoGrowth(Handle handle, const Plan& plan) {
    if (plan.oldEnd < 0) return;
    m_last_growth = 0;
    giveBack(handle, plan.oldEnd);
}

bool RegionMap::dense(Handle handle, std::int64_t from, std::int64_t to) {
    // Whether the file system's answers can be taken is asked once per open file, when a map
    // first needs it.
    if (!m_holes_asked) {
        m_holes_told = platform::reports_holes(handle);
        m_holes_asked = true;
    }
    return m_holes_told && zoq_os.all_blocks(handle, from, to);
}

int RegionMap::extend(Handle handle, std::int64_t oldEnd, std::int64_t from, std::int64_t to) {
    int rc = 0;
    switch (m_growth) {
    case Growth::Sparse:
    case Growth::Populate:
        rc = zoq_os.set_end(handle, to);
        break;
    case Growth::Fallocate:
        switch (zoq_os.allocate(handle, from, to)) {
        case platform::Allocation::Done:
            break;
        case platform::Allocation::Unsupported:
            // No such call (Wine): zeros reserve the space instead.
            rc = write_zeros(handle, from, to);
            break;
        case platform::Allocation::Full:
        case platform::Allocation::Failed:
            rc = -1;
            break;
        }
        break;
    case Growth::Reserve:
        rc = write_zeros(handle, from, to);
        break;
    }
    // Give back what was written: a failed reservation leaves the file as it was, unless
    // another opener may be using what it added.
    if (rc != 0) giveBack(handle, oldEnd);
    return rc;
}

bool RegionMap::hasHole(Handle handle, std::int64_t from, std::int64_t to) {
    const bool hole = zoq_os.may_hold_hole(handle, from, to);
    // The failure stays the full disk it was.
    platform::set_last_error(platform::kDiskFull);
    return hole;
}

int RegionMap::fillHoles(Handle handle, std::int64_t from, std::int64_t to) const {
    if (from >= to) return 0;
    // One allocation over the whole range, unless holes are to be probed for where the system
    // can find them.
    if (!m_probe_holes || !zoq_os.view_traits().finds_holes) {
        switch (zoq_os.allocate_within(handle, from, to)) {
        case platform::Allocation::Done:
            return 0;
        case platform::Allocation::Full:
            // A full XFS refuses even a range that has all its blocks: only a hole needs space.
            return hasHole(handle, from, to) ? -1 : 0;
        case platform::Allocation::Failed:
            return -1;
        case platform::Allocation::Unsupported:
            break;
        }
    }
    for (std::int64_t at = from; at < to;) {
        std::int64_t hole = 0;
        std::int64_t holeEnd = 0;
        const int found = zoq_os.find_hole(handle, at, to, &hole, &holeEnd);
        if (found <= 0) return found;
        auto done = platform::Allocation::Unsupported;
        if (m_probe_holes) done = zoq_os.allocate_within(handle, hole, holeEnd);
        if (done != platform::Allocation::Done) {
            if (m_probe_holes && done != platform::Allocation::Unsupported) return -1;
            // Zeros are safe only because the range was a hole a moment ago; a second writer
            // that fills it in between loses those bytes (see docs/reliability.md).
            if (write_zeros(handle, hole, holeEnd) != 0) return -1;
        }
        at = holeEnd;
    }
    return 0;
}

int RegionMap::prepare(Handle handle, std::size_t len, Access access, std::int64_t offset,
                       std::int64_t fileSize, bool exact, Plan* plan) {
    constexpr std::int64_t kMaxOff = std::numeric_limits<std::int64_t>::max();
    const platform::ViewTraits& os = zoq_os.view_traits();
    // What the system's map itself would refuse, refused before widening could hide it.
    if (len == 0 || offset < 0) {
        platform::set_last_error(platform::kInvalidArgument);
        return -1;
    }
    if (offset % os.granularity != 0) {
        platform::set_last_error(os.misaligned);
        return -1;
    }
    if (len > static_cast<std::size_t>(kMaxOff - offset)) {
        platform::set_last_error(os.overflow);
        return -1;
    }
    const std::int64_t end = offset + static_cast<std::int64_t>(len);
    std::int64_t fileEnd = fileSize;
    if (fileSize < 0 || end > fileSize) {
        // Another process may have grown the file: learn its real end before reserving, so
        // that no zeros land on bytes that may hold data.
        if (!zoq_os.file_end(handle, &fileEnd)) return -1;
    }
    const bool writable = access == Access::ReadWrite;
    if (!writable && end > fileEnd) {
        // A read-only view past the end would fault on its first touch (or, where a view is
        // of a section, can't be made).
        platform::set_last_error(platform::kInvalidArgument);
        return -1;
    }
    const std::int64_t span = exact ? os.granularity : kMapSpan;
    std::int64_t mapEnd = end > kMaxOff - span ? end : (end + span - 1) / span * span;
    // A read-only view ends at the file's end, and so does every view where none may pass it
    // (after growth, the region's own end).
    if (!writable || !os.may_pass_end) mapEnd = std::min(mapEnd, std::max(fileEnd, end));
    plan->start = offset - offset % span;
    plan->length = static_cast<std::size_t>(mapEnd - plan->start);
    plan->end = end;
    plan->oldEnd = -1;
    if (!writable) return 0;
    if (m_growth == Growth::Reserve || m_growth == Growth::Fallocate) {
        // A range that has all its blocks now needs no reservation: a recycle within the
        // dense part of the file is one look for a hole and the mapping.
        const std::int64_t inside = std::min(end, fileEnd);
        if (offset < inside && !dense(handle, offset, inside) &&
            fillHoles(handle, offset, inside) != 0)
            return -1;
    }
    if (end > fileEnd) {
        // The one rule for the gap between the old end and the region: it stays a hole where a
        // later writable map finds and fills it (only the region's own range is reserved, the
        // padding stays holes too); elsewhere it is reserved with the region, as no later look
        // would see it.
        const std::int64_t from = os.finds_holes ? std::max(fileEnd, offset) : fileEnd;
        if (extend(handle, fileEnd, from, end) != 0) return -1;
        plan->oldEnd = fileEnd;
        m_last_growth = end - fileEnd;
    }
    return 0;
}

} // namespace zoq
