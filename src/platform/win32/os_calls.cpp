// The Windows body of the table of primitives. Each view is a view of a section made for it
// alone and closed at once (the view keeps it alive), so any number stay mapped together, which
// one ACE_Mem_Map can't do: its second map() drops the first view. A section can't run past the
// file without lengthening it, and no view can replace another in one call without placeholders
// (VirtualAlloc2, MapViewOfFile3), which not every system that runs this has; the traits say so.
#include "platform/os_calls.h"

#include <windows.h>
#include <winioctl.h>

#include <cstdint>
#include <limits>

#include "platform/win32/body.h"

namespace zoq::platform {
namespace {

using win32::failed;

const ViewTraits& win32_view_traits() {
    // Views start at multiples of the allocation granularity (64 KiB), not of the page size.
    static const ViewTraits traits = [] {
        SYSTEM_INFO info;
        ::GetSystemInfo(&info);
        return ViewTraits{
            .granularity = static_cast<std::int64_t>(info.dwAllocationGranularity),
            .may_pass_end = false,
            .replaces_in_place = false,
            .unmaps_whole_view = true,
            // A file system under Wine leaves a skipped gap sparse without the file's sparse
            // mark, so no later look finds the hole, and a view over it could fault on a full
            // disk.
            .finds_holes = false,
            // FlushFileBuffers writes back the file's buffers, not a view's dirty pages.
            .file_sync_covers_views = false,
            .misaligned = ERROR_MAPPED_ALIGNMENT,
            .overflow = ERROR_ARITHMETIC_OVERFLOW,
            .too_large = ERROR_FILE_TOO_LARGE,
        };
    }();
    return traits;
}

// ACE passes the permissions to CreateFile as the share mode: other opens of the file may
// read and write it, as on POSIX; nobody may delete or rename it while it is open.
constexpr mode_t kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;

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

int win32_open_file(ACE_Mem_Map& file, const char* name, const std::wstring* wide, OpenHow how) {
    // ACE (built with wide names) opens with CreateFileW: by the host's own wide name when the
    // owner gave it, which reaches the file whatever the locale; the narrow name is then the
    // text of messages only. Without one, the narrow name read back through the OEM code page.
    if (wide != nullptr) return file.open(wide->c_str(), open_flags(how), kShareReadWrite);
    wchar_t back[kNameMax];
    if (!win32::widen_oem(name, back)) {
        set_last_error(ERROR_INVALID_NAME);
        return -1;
    }
    return file.open(back, open_flags(how), kShareReadWrite);
}

bool win32_file_end(Handle h, std::int64_t* end) {
    LARGE_INTEGER n;
    if (!::GetFileSizeEx(h, &n)) return failed() == 0;
    *end = n.QuadPart;
    return true;
}

int win32_set_end(Handle h, std::int64_t length) {
    LARGE_INTEGER to;
    to.QuadPart = length;
    // The file position is nobody else's: ACE_Mem_Map maps by offset and never reads.
    if (!::SetFilePointerEx(h, to, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) return failed();
    return 0;
}

OVERLAPPED at_offset(std::int64_t offset) {
    OVERLAPPED where = {};
    where.Offset = static_cast<DWORD>(offset);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return where;
}

std::int64_t win32_write_some(Handle h, const void* buffer, std::size_t n, std::int64_t offset) {
    OVERLAPPED where = at_offset(offset);
    DWORD put = 0;
    if (!::WriteFile(h, buffer, static_cast<DWORD>(n), &put, &where)) return failed();
    return put;
}

std::int64_t win32_read_some(Handle h, void* buffer, std::size_t n, std::int64_t offset) {
    OVERLAPPED where = at_offset(offset);
    DWORD got = 0;
    if (!::ReadFile(h, buffer, static_cast<DWORD>(n), &got, &where)) {
        // Reading at or past the end is the end, not a failure.
        if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
        return failed();
    }
    return got;
}

Allocation win32_allocate(Handle h, std::int64_t, std::int64_t to) {
    // Clusters for the new length, then the length itself. Where the system has no such call
    // (Wine: ERROR_CALL_NOT_IMPLEMENTED), nothing changed.
    FILE_ALLOCATION_INFO alloc;
    alloc.AllocationSize.QuadPart = to;
    if (::SetFileInformationByHandle(h, FileAllocationInfo, &alloc, sizeof alloc))
        return win32_set_end(h, to) == 0 ? Allocation::Done : Allocation::Failed;
    if (::GetLastError() == ERROR_CALL_NOT_IMPLEMENTED) return Allocation::Unsupported;
    failed();
    return Allocation::Failed;
}

bool win32_may_hold_hole(Handle h, std::int64_t, std::int64_t) {
    // Only a sparse file has holes inside it on Windows.
    FILE_BASIC_INFO info;
    return !::GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info) ||
           (info.FileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0;
}

Allocation win32_allocate_within(Handle h, std::int64_t from, std::int64_t to) {
    if (!win32_may_hold_hole(h, from, to)) return Allocation::Done;
    // A sparse file is made an ordinary one: every hole gets its clusters, no byte changes.
    // Once the disk is full that fails, before any view is touched.
    FILE_SET_SPARSE_BUFFER off = {};
    off.SetSparse = FALSE;
    DWORD returned = 0;
    if (::DeviceIoControl(h, FSCTL_SET_SPARSE, &off, sizeof off, nullptr, 0, &returned, nullptr))
        return Allocation::Done;
    failed();
    return Allocation::Failed;
}

int win32_find_hole(Handle, std::int64_t, std::int64_t, std::int64_t*, std::int64_t*) {
    // Not reached: allocate_within never answers Unsupported here.
    return 0;
}

bool win32_all_blocks(Handle, std::int64_t, std::int64_t) {
    // Not asked here: Wine reports no allocated ranges at all, and the record of dense ranges
    // is only a shortcut, so every writable map reserves as before.
    return false;
}

void* win32_map_view(Handle h, std::int64_t start, std::size_t length, bool writable, void* at,
                     bool) {
    // A section as long as the file (size 0: the file's current length), closed as soon as the
    // view holds it.
    const HANDLE section =
        ::CreateFileMappingW(h, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY, 0, 0, nullptr);
    if (section == nullptr) {
        failed();
        return nullptr;
    }
    const DWORD view = writable ? FILE_MAP_WRITE : FILE_MAP_READ;
    const auto high = static_cast<DWORD>(static_cast<std::uint64_t>(start) >> 32);
    const auto low = static_cast<DWORD>(start);
    void* base = ::MapViewOfFileEx(section, view, high, low, length, at);
    // The address is a hint: where it is taken, the system chooses.
    if (base == nullptr && at != nullptr)
        base = ::MapViewOfFileEx(section, view, high, low, length, nullptr);
    if (base == nullptr) failed();
    const int saved = last_error();
    ::CloseHandle(section);
    set_last_error(saved);
    return base;
}

int win32_unmap_view(void* base, std::size_t) {
    // A view is unmapped whole by its base address; the length has no say.
    return ::UnmapViewOfFile(base) ? 0 : failed();
}

int win32_unmap_foreign(void* addr, std::size_t) {
    // An address inside a view of the host's that is not its base may not take that view
    // away; munmap refuses an unaligned address too. An address that is in no view at all
    // unmaps nothing, as munmap of an unmapped range.
    MEMORY_BASIC_INFORMATION info;
    if (::VirtualQuery(addr, &info, sizeof info) != sizeof info) return failed();
    if (info.State == MEM_FREE) return 0;
    if (info.Type != MEM_MAPPED || info.AllocationBase != addr) {
        set_last_error(kInvalidArgument);
        return -1;
    }
    return win32_unmap_view(addr, 0);
}

bool win32_reserve_range(void* base, std::size_t length) {
    // Where the view was: another thread could take the range in between, and then the
    // reservation is simply not made.
    return ::VirtualAlloc(base, length, MEM_RESERVE, PAGE_NOACCESS) == base;
}

int win32_release_range(void* base, std::size_t) {
    return ::VirtualFree(base, 0, MEM_RELEASE) ? 0 : failed();
}

int win32_advise(void*, std::size_t, Advice) {
    // No such advice for a view here.
    return 0;
}

// PrefetchVirtualMemory came with Windows 8; resolved once, absent is no prefetch.
using Prefetch = BOOL(WINAPI*)(HANDLE, ULONG_PTR, PWIN32_MEMORY_RANGE_ENTRY, ULONG);
Prefetch prefetch_call() {
    static const Prefetch call = [] {
        const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
        return kernel == nullptr ? nullptr
                                 : reinterpret_cast<Prefetch>(reinterpret_cast<void (*)()>(
                                       ::GetProcAddress(kernel, "PrefetchVirtualMemory")));
    }();
    return call;
}

int win32_prefetch(void* base, std::size_t length) {
    const Prefetch call = prefetch_call();
    if (call == nullptr) return 0;
    WIN32_MEMORY_RANGE_ENTRY range;
    range.VirtualAddress = base;
    range.NumberOfBytes = length;
    return call(::GetCurrentProcess(), 1, &range, 0) ? 0 : failed();
}

int win32_populate_write(void*, std::size_t) {
    // Windows has no way to populate a view's pages for writing.
    return 0;
}

int win32_flush_view(void* base, std::size_t length, bool) {
    // FlushViewOfFile starts the write-back of the view's dirty pages and does not wait for the
    // disk either way; flush_file waits for the file's data.
    return ::FlushViewOfFile(base, length) ? 0 : failed();
}

int win32_flush_file(Handle h, bool async) {
    // There is nothing to start without waiting: the views' pages are on their way already.
    if (async) return 0;
    return ::FlushFileBuffers(h) ? 0 : failed();
}

int win32_process_id() {
    return static_cast<int>(::GetCurrentProcessId());
}

// Where the advisory locks live: one byte that no file of ours reaches, so that a lock never
// stands in the way of a read or write of data (Windows enforces byte-range locks on ReadFile
// and WriteFile, also against the holder's own other calls).
constexpr DWORD kLockOffsetLow = 0xFFFFFFFEu;
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFFu;

bool take(Handle h, DWORD flags) {
    OVERLAPPED at = {};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    return ::LockFileEx(h, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

bool drop(Handle h) {
    OVERLAPPED at = {};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    return ::UnlockFileEx(h, 0, 1, 0, &at) != 0;
}

// A handle holds one lock, whose kind a new request replaces, as an open file description's
// lock does on POSIX. Windows instead stacks a handle's locks, and its own shared lock stands
// in the way of its exclusive one, so the old lock is let go first; when the new one is
// refused, the shared lock the handle held is taken again.
Lock win32_lock(Handle h, LockKind kind) {
    if (kind == LockKind::None) {
        drop(h);
        return Lock::Held;
    }
    const DWORD flags = kind == LockKind::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
    const bool held = drop(h);
    if (take(h, flags)) return Lock::Held;
    const bool busy = ::GetLastError() == ERROR_LOCK_VIOLATION;
    if (held) take(h, 0);
    return busy ? Lock::Busy : Lock::Failed;
}

Lock win32_cut_lock(Handle h, bool want) {
    if (!want) {
        drop(h);
        return Lock::Held;
    }
    // An exclusive lock on the lock byte, asked for without letting go of anything first: a
    // shared lock that h itself holds stands in its way too, as every other handle's does.
    if (take(h, LOCKFILE_EXCLUSIVE_LOCK)) return Lock::Held;
    return ::GetLastError() == ERROR_LOCK_VIOLATION ? Lock::Busy : Lock::Failed;
}

constexpr zoq::os::Calls kReal = {
    .view_traits = win32_view_traits,
    .open_file = win32_open_file,
    .file_end = win32_file_end,
    .set_end = win32_set_end,
    .write_some = win32_write_some,
    .read_some = win32_read_some,
    .allocate = win32_allocate,
    .allocate_within = win32_allocate_within,
    .find_hole = win32_find_hole,
    .may_hold_hole = win32_may_hold_hole,
    .all_blocks = win32_all_blocks,
    .map_view = win32_map_view,
    .unmap_view = win32_unmap_view,
    .unmap_foreign = win32_unmap_foreign,
    .reserve_range = win32_reserve_range,
    .release_range = win32_release_range,
    .advise = win32_advise,
    .prefetch = win32_prefetch,
    .populate_write = win32_populate_write,
    .flush_view = win32_flush_view,
    .flush_file = win32_flush_file,
    .lock = win32_lock,
    .cut_lock = win32_cut_lock,
    .process_id = win32_process_id,
};

} // namespace
} // namespace zoq::platform

zoq::os::Calls zoq_os = zoq::platform::kReal;

void zoq_os_restore() {
    zoq_os = zoq::platform::kReal;
}
