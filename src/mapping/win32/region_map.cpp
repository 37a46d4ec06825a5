// The mapping object on Windows. Each region is a view of a section made for it alone and
// closed at once (the view keeps it alive), so any number stay mapped together, which one
// ACE_Mem_Map can't do: its second map() drops the first view. A section can't run past the
// file without lengthening it, so a view ends at the file's end at most, and a writable region
// past the end first gets real zeros written there, so that a full disk fails the map, never a
// later touch of the view.
#include "mapping/region_map.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

namespace zoq {

namespace {
// Source of the zeros that reserve new space; static so the map path allocates nothing.
constexpr std::size_t kZeroChunk = 1 << 20;
const char kZeros[kZeroChunk] = {};
// ACE passes the permissions to CreateFile as the share mode: other opens of the file may
// read and write it, as on POSIX; nobody may delete or rename it while it is open.
constexpr mode_t kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Views start at multiples of the allocation granularity (64 KiB), not of the page size.
std::int64_t granularity() {
    static const std::int64_t unit = [] {
        SYSTEM_INFO info;
        ::GetSystemInfo(&info);
        return static_cast<std::int64_t>(info.dwAllocationGranularity);
    }();
    return unit;
}

int open_flags(OpenHow how) {
    // ACE opens without inheritance (no security attributes given). A FIFO can't be named by
    // a path on Windows, so nothing needs a non-blocking open.
    switch (how) {
    case OpenHow::ReadOnly:
        return O_RDONLY;
    case OpenHow::ReadWrite:
        return O_RDWR;
    case OpenHow::CreateNew:
        return O_RDWR | O_CREAT | O_EXCL;
    case OpenHow::CreateOrOpen:
        return O_RDWR | O_CREAT;
    }
    return O_RDONLY;
}

// A failed system call: -1, with errno and the system's code both its code, as ACE leaves them
// after its own failed calls, so that no errno of an earlier failure stands in for it.
int failed() {
    platform::set_last_error(static_cast<int>(::GetLastError()));
    return -1;
}

// Writes zeros over [from, to); a write that makes no progress is a full disk.
int write_zeros(Handle handle, std::int64_t from, std::int64_t to) {
    for (std::int64_t at = from; at < to;) {
        const auto chunk = static_cast<DWORD>(std::min<std::int64_t>(to - at, kZeroChunk));
        OVERLAPPED where = {};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD n = 0;
        if (!::WriteFile(handle, kZeros, chunk, &n, &where)) return failed();
        if (n == 0) {
            platform::set_last_error(ERROR_DISK_FULL);
            return -1;
        }
        at += n;
    }
    return 0;
}

// Keeps the last error across a clean-up step whose own failure is not the one to report.
template <class Step> void preserving_error(Step step) {
    const int saved = platform::last_error();
    step();
    platform::set_last_error(saved);
}

bool unmap_view(void* base) {
    if (::UnmapViewOfFile(base)) return true;
    failed();
    return false;
}
} // namespace

int RegionMap::open(const char* name, OpenHow how) {
    m_exact_next = false;
    m_advice_next = Advice::None; // no advice for a view here: it is only cleared
    // ACE (built with wide names) opens with CreateFileW: by the host's own wide name when the
    // owner gave it, which reaches the file whatever the locale; the narrow name is then the
    // text of messages only. Without one, the narrow name read back through the OEM code page.
    if (m_wide_name != nullptr)
        return m_file.open(m_wide_name->c_str(), open_flags(how), kShareReadWrite);
    wchar_t wide[platform::kNameMax];
    const int n = ::MultiByteToWideChar(CP_OEMCP, 0, name, -1, nullptr, 0);
    if (n <= 0 || static_cast<std::size_t>(n) > platform::kNameMax ||
        ::MultiByteToWideChar(CP_OEMCP, 0, name, -1, wide, n) != n) {
        platform::set_last_error(ERROR_INVALID_NAME);
        return -1;
    }
    return m_file.open(wide, open_flags(how), kShareReadWrite);
}

int RegionMap::extend(Handle handle, std::int64_t oldEnd, std::int64_t from, std::int64_t to) {
    int rc = 0;
    switch (m_growth) {
    case Growth::Sparse:
    case Growth::Populate:
        // Windows has no way to populate a view's pages for writing; both are the plain
        // lengthening, kept for measurements.
        rc = platform::set_size(handle, to);
        break;
    case Growth::Fallocate: {
        // Clusters for the new length, then the length itself. Where the system has no such
        // call (Wine: ERROR_CALL_NOT_IMPLEMENTED), zeros reserve the space instead.
        FILE_ALLOCATION_INFO alloc;
        alloc.AllocationSize.QuadPart = to;
        if (::SetFileInformationByHandle(handle, FileAllocationInfo, &alloc, sizeof alloc))
            rc = platform::set_size(handle, to);
        else if (::GetLastError() == ERROR_CALL_NOT_IMPLEMENTED)
            rc = write_zeros(handle, from, to);
        else
            rc = failed();
        break;
    }
    case Growth::Reserve:
        rc = write_zeros(handle, from, to);
        break;
    }
    // Give back what was written: a failed reservation leaves the file as it was, unless
    // another opener may be using what it added.
    if (rc != 0) giveBack(handle, oldEnd);
    return rc;
}

bool RegionMap::hasHole(Handle handle, std::int64_t, std::int64_t) {
    // Only a sparse file has holes inside it on Windows.
    FILE_BASIC_INFO info;
    const bool sparse =
        !::GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info) ||
        (info.FileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0;
    platform::set_last_error(ERROR_DISK_FULL);
    return sparse;
}

int RegionMap::fillHoles(Handle handle, std::int64_t from, std::int64_t to) const {
    if (from >= to || !hasHole(handle, from, to)) return 0;
    // A sparse file is made an ordinary one: every hole gets its clusters, no byte changes.
    // Once the disk is full that fails, before any view is touched.
    FILE_SET_SPARSE_BUFFER off = {};
    off.SetSparse = FALSE;
    DWORD returned = 0;
    if (::DeviceIoControl(handle, FSCTL_SET_SPARSE, &off, sizeof off, nullptr, 0, &returned,
                          nullptr))
        return 0;
    return failed();
}

int RegionMap::prepare(Handle handle, std::size_t len, Access access, std::int64_t offset,
                       std::int64_t fileSize, bool exact, Plan* plan) {
    constexpr std::int64_t kMaxOff = std::numeric_limits<std::int64_t>::max();
    if (len == 0 || offset < 0) {
        platform::set_last_error(platform::kInvalidArgument);
        return -1;
    }
    // What MapViewOfFile itself would refuse, refused before widening could hide it.
    if (offset % granularity() != 0) {
        platform::set_last_error(ERROR_MAPPED_ALIGNMENT);
        return -1;
    }
    if (len > static_cast<std::size_t>(kMaxOff - offset)) {
        platform::set_last_error(ERROR_ARITHMETIC_OVERFLOW);
        return -1;
    }
    const std::int64_t end = offset + static_cast<std::int64_t>(len);
    std::int64_t fileEnd = fileSize;
    if (fileSize < 0 || end > fileSize) {
        // Another process may have grown the file: learn its real end before reserving, so
        // that no zeros land on bytes that may hold data.
        if (!platform::current_size(handle, &fileEnd)) return -1;
    }
    const bool writable = access == Access::ReadWrite;
    if (!writable && end > fileEnd) {
        // A read-only view can't reach past the end of the file's section.
        platform::set_last_error(platform::kInvalidArgument);
        return -1;
    }
    const std::int64_t span = exact ? granularity() : kMapSpan;
    const std::int64_t mapEnd = end > kMaxOff - span ? end : (end + span - 1) / span * span;
    plan->start = offset - offset % span;
    // The view ends at the file's end at most (after growth, the region's own end): a longer
    // writable section would lengthen the file, a longer read-only one is refused.
    plan->length = static_cast<std::size_t>(std::min(mapEnd, std::max(fileEnd, end)) - plan->start);
    plan->end = end;
    plan->oldEnd = -1;
    if (!writable) return 0;
    if (m_growth == Growth::Reserve || m_growth == Growth::Fallocate) {
        if (fillHoles(handle, offset, std::min(end, fileEnd)) != 0) return -1;
    }
    if (end > fileEnd) {
        // From the old end, gap included: a file system under Wine would leave a skipped gap
        // sparse, and a later view over it could fault on a full disk.
        if (extend(handle, fileEnd, fileEnd, end) != 0) return -1;
        plan->oldEnd = fileEnd;
        m_last_growth = end - fileEnd;
    }
    return 0;
}

void RegionMap::undoGrowth(Handle handle, const Plan& plan) {
    if (plan.oldEnd < 0) return;
    m_last_growth = 0;
    giveBack(handle, plan.oldEnd);
}

void* RegionMap::place(const Plan& plan, void* at, Access access, bool, Handle handle,
                       std::int64_t) {
    const bool writable = access == Access::ReadWrite;
    // A section as long as the file (size 0: the file's current length), closed as soon as the
    // view holds it.
    const HANDLE section = ::CreateFileMappingW(
        handle, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY, 0, 0, nullptr);
    if (section == nullptr) {
        failed();
        undoGrowth(handle, plan);
        return nullptr;
    }
    const DWORD view = writable ? FILE_MAP_WRITE : FILE_MAP_READ;
    const auto high = static_cast<DWORD>(static_cast<std::uint64_t>(plan.start) >> 32);
    const auto low = static_cast<DWORD>(plan.start);
    void* base = ::MapViewOfFileEx(section, view, high, low, plan.length, at);
    // The address is a hint: where it is taken, the system chooses.
    if (base == nullptr && at != nullptr)
        base = ::MapViewOfFileEx(section, view, high, low, plan.length, nullptr);
    if (base == nullptr) failed();
    preserving_error([&] { ::CloseHandle(section); });
    if (base == nullptr) {
        undoGrowth(handle, plan);
        return nullptr;
    }
    return base;
}

void* RegionMap::replace(Region* old, const Region& was, Handle handle, std::size_t len,
                         Access access, std::int64_t offset, std::int64_t fileSize, bool exact) {
    Plan plan;
    if (prepare(handle, len, access, offset, fileSize, exact, &plan) != 0) {
        // The old region goes all the same: the caller has already let go of it.
        preserving_error([&] {
            if (unmap_view(was.base)) forget(find(was.addr));
        });
        return nullptr;
    }
    // No view can replace another in one call without placeholders (VirtualAlloc2,
    // MapViewOfFile3), which not every system that runs this has: the old view goes first,
    // and the new one is asked for at its address, which is usually still free.
    if (!unmap_view(was.base)) {
        undoGrowth(handle, plan);
        return nullptr;
    }
    forget(old); // frees the slot the new region takes: no allocation
    const std::int64_t delta = offset - plan.start;
    void* at = plan.length == was.length ? was.base : nullptr;
    void* base = place(plan, at, access, false, handle, offset);
    if (base == nullptr) return nullptr;
    record(base, delta, plan.length, len);
    return m_base;
}

bool RegionMap::advise(const void* addr, Advice) {
    // Windows takes no advice for a view: the region is only looked up.
    return find(addr) != nullptr;
}

int RegionMap::unmap(std::int64_t) {
    close_filemapping_handle();
    if (m_base == nullptr) return 0;
    int rc;
    if (Region* r = find(m_base)) {
        rc = unmap_view(r->base) ? 0 : -1;
        if (rc == 0) forget(r);
    } else {
        // A view is unmapped whole by its base address; the length has no say.
        rc = unmap_view(m_base) ? 0 : -1;
    }
    // Forgotten even when the unmapping failed: the region is no longer the current one.
    m_base = nullptr;
    return rc;
}

int RegionMap::unmapExtent(char* base, std::size_t) {
    // A view is unmapped whole by its base address; the length has no say.
    return unmap_view(base) ? 0 : -1;
}

int RegionMap::unmapUnrecorded(void* addr, std::size_t length) {
    // Windows unmaps the whole view that holds any address given: an address inside a live
    // region would take that region away behind its record.
    const auto inside = [addr](const Region& live) {
        return addr >= live.base && addr < live.base + live.length;
    };
    if (touchesReservation(addr, length) ||
        std::any_of(m_regions.begin(), m_regions.end(), inside)) {
        platform::set_last_error(platform::kInvalidArgument);
        return -1;
    }
    // Nor may an address inside a view of the host's that is not its base take that view
    // away; munmap refuses an unaligned address too. An address that is in no view at all
    // unmaps nothing, as munmap of an unmapped range.
    MEMORY_BASIC_INFORMATION info;
    if (::VirtualQuery(addr, &info, sizeof info) != sizeof info) return failed();
    if (info.State == MEM_FREE) return 0;
    if (info.Type != MEM_MAPPED || info.AllocationBase != addr) {
        platform::set_last_error(platform::kInvalidArgument);
        return -1;
    }
    return unmap_view(addr) ? 0 : -1;
}

int RegionMap::retire(Region* r) {
    // Without placeholders the view goes first and the range is reserved right after; another
    // thread could take the range in between, and then the reservation is simply not made.
    const Span span{r->base, r->length};
    if (!unmap_view(span.base)) return -1;
    forget(r);
    m_base = nullptr;
    if (::VirtualAlloc(span.base, span.length, MEM_RESERVE, PAGE_NOACCESS) == span.base)
        m_reserved.push_back(span);
    return 0;
}

void RegionMap::releaseReservations() {
    preserving_error([&] {
        std::erase_if(m_reserved,
                      [](const Span& s) { return ::VirtualFree(s.base, 0, MEM_RELEASE) != 0; });
    });
}

int RegionMap::close() {
    const int unmapped = unmap(-1);
    releaseReservations();
    const int closed = m_file.close();
    return unmapped != 0 ? unmapped : closed;
}

} // namespace zoq
