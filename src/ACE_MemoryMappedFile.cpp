/*
 * Maps a file piecewise into memory through a chain of windows and hands out ranges from them.
 * Host calls to alloc, free and isValid go to the first window of the chain; Allocate and Free
 * below map and unmap regions through the one RegionMap, which also holds the descriptor. Open
 * comes before any mapping and works once per object, since closing drops the RegionMap for good.
 * Closing releases the windows, then cuts the file to the declared data size, then closes the
 * descriptor. Failures are raised with a site and an error number, and a failed mapping closes the
 * file first.
 */
#include "ACE_MemoryMappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <limits>

#include "zoq_platform.h"
#include "zoq_raise.h"
#include "zoq_region_map.h"

namespace {

constexpr int kReadOnlyWindowSize = 0x230000;
constexpr int kReadOnlyWindowLimit = 6;
// New files get the usual permissions, less the umask.
constexpr mode_t kCreateMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
// Non-blocking so that a FIFO given as the path can't hang the open; it is refused after.
constexpr int kOpenFlags = O_CLOEXEC | O_NONBLOCK;

// A full disk is the one mapping failure with a number of its own.
int mapping_error(int lastError) {
    return lastError == ENOSPC ? 8 : 22;
}

// Lengths reach the mapping service as signed 32-bit counts, and offset + size must not wrap.
bool region_fits(std::int64_t offset, std::int64_t size) {
    // Zero is refused as well as negative sizes. The next line subtracts instead of adding, so the
    // test can't overflow itself: with size 10, the highest offset accepted is the 64-bit maximum
    // less 10.
    if (size < 1 || size > std::numeric_limits<std::int32_t>::max()) return false;
    return offset <= std::numeric_limits<std::int64_t>::max() - size;
}

} // namespace

ZOQ_Malloc_Null::~ZOQ_Malloc_Null() = default;

// The window limit starts at 3 and the window size at the caller's value; opening read only
// replaces both, and SetLCMWindowPageSize can change them at any time.
ACE_MemoryMappedFile::ACE_MemoryMappedFile(const wcstring& path, std::uint32_t windowSize)
    : m_file_size(0), m_data_size(0), m_peak_bytes(0), m_mapped_bytes(0), m_file_time(0),
      m_mem_map(nullptr), m_path(path), m_first_window(nullptr), m_handle(ACE_INVALID_HANDLE),
      m_window_size(static_cast<int>(windowSize)), m_window_count(1), m_max_windows(3),
      m_read_only(0), m_closed(false), m_size_declared(false) {
    m_mem_map = new zoq::RegionMap(ACE_MEM_MAP_RESERVE);
    try {
        m_first_window = new MemoryWindow(this, 0, 0);
    } catch (...) {
        // The destructor doesn't run for an object whose constructor throws, so the mapping object
        // has to be released here.
        delete m_mem_map;
        throw;
    }
}

ACE_MemoryMappedFile::~ACE_MemoryMappedFile() {
    try {
        // If a file was open, this leaves the chain and the mapping object null, and the steps
        // below then find nothing to do.
        ACE_MemoryMappedFile::Close(0);
    } catch (...) {
        // A destructor must not throw; release what is left without the failed step.
        ReleaseAfterFailedClose();
        return;
    }
    // No file was open: the chain and the idle mapping object are still ours.
    try {
        CloseWindows();
    } catch (...) {
        ReleaseAfterFailedClose();
        return;
    }
    delete m_mem_map;
    m_mem_map = nullptr;
}

void ACE_MemoryMappedFile::ReleaseAfterFailedClose() noexcept {
    // Windows whose region can't be unmapped are let go of with their mapping in place.
    MemoryWindow* w = m_first_window;
    m_first_window = nullptr;
    while (w != nullptr) {
        // Read before m_next is cleared and the window deleted; afterwards the rest of the chain
        // could no longer be reached.
        MemoryWindow* next = w->m_next;
        w->unqueue();
        w->m_base = nullptr;
        w->m_next = nullptr;
        delete w;
        w = next;
    }
    if (m_mem_map != nullptr) {
        m_mem_map->close();
        delete m_mem_map;
        m_mem_map = nullptr;
    }
    m_handle = ACE_INVALID_HANDLE;
}

// Bit 2 or bit 8 in mode opens for reading and writing and creates the file; exactly 0 opens read
// only. Any other value, such as 1 or 4, leaves flags at -1, so nothing is opened and 24 is
// raised. Mode 3 contains bit 2 and therefore opens read-write.
int ACE_MemoryMappedFile::Open(std::uint32_t, int mode) {
    char narrow[ZOQ_NARROW_MAX];
    const bool named = zoq_narrow(m_path, narrow);
    const auto noFileOpened = [&] {
        ZOQ_RAISE_FMT(386, 24,
                      "ERROR:ACE_MemoryMappedFile:: Open(%s: - current file size:%" PRId64 ")",
                      narrow, m_file_size);
    };
    // Already open, or closed for good: a second descriptor would leak.
    if (m_handle != ACE_INVALID_HANDLE || m_mem_map == nullptr) noFileOpened();
    m_read_only = 0;
    int flags = -1;
    if ((mode & 2) != 0 || (mode & 8) != 0) {
        flags = O_RDWR | O_CREAT;
    } else if (mode == 0) {
        flags = O_RDONLY;
        m_read_only = 1;
        m_max_windows = kReadOnlyWindowLimit;
    }
    if (named && flags != -1) {
        m_mem_map->open(narrow, flags | kOpenFlags, kCreateMode);
        const ACE_HANDLE opened = m_mem_map->handle();
        if (opened != ACE_INVALID_HANDLE && !zoq_is_regular_file(opened)) {
            // Only regular files can be mapped and cut; anything else is not opened.
            m_mem_map->close();
        }
    }
    m_handle = m_mem_map->handle();
    // An unusable path, an unknown mode, a failed open and a file that is not regular all end here
    // without a descriptor, and share one raise.
    if (m_handle == ACE_INVALID_HANDLE) noFileOpened();
    zoq_make_owner_rw(m_handle);
    const int loaded = LoadFileInfo();
    if (loaded != 0) {
        ZOQ_RAISE_FMT(399, loaded, "ACE_MemoryMappedFile::LoadFileInfo(%s) : GetLastError() = %d",
                      narrow, zoq_last_error());
    }
    // Set only once the file is open and its size known; it overrides a size given to the
    // constructor or set earlier through SetLCMWindowPageSize.
    if (m_read_only != 0) m_window_size = kReadOnlyWindowSize;
    return 0;
}

int ACE_MemoryMappedFile::LoadFileInfo() {
    if (m_handle == ACE_INVALID_HANDLE) return 0;
    std::uint32_t high = 0;
    int error = 0;
    const std::uint32_t low = zoq_file_size(m_handle, &high, &error);
    // 0xFFFFFFFF can also be the honest low half of a size, as in 0x1FFFFFFFF, so it means failure
    // only together with an error. The error goes back into errno for the raise that the caller
    // makes.
    if (low == 0xFFFFFFFFu && error != 0) {
        errno = error;
        return 26;
    }
    m_file_time = zoq_file_write_time(m_handle);
    m_file_size = static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
    return 0;
}

// Returns 1 with the values held for the open file, whose size grows with the mappings, or 0 with
// those looked up by name. A failed lookup gives 0 for both values. Either pointer may be null,
// but not both.
int ACE_MemoryMappedFile::GetFileInfo(std::int64_t* size, std::int64_t* time) {
    if (size == nullptr && time == nullptr) ZOQ_RAISE("ACE_MemoryMappedFile:: GetFileInfo", 176, 6);
    if (m_handle != ACE_INVALID_HANDLE) {
        if (size != nullptr) *size = m_file_size;
        if (time != nullptr) *time = m_file_time;
        return 1;
    }
    std::int64_t statSize = 0;
    std::int64_t statTime = 0;
    char narrow[ZOQ_NARROW_MAX];
    if (!zoq_narrow(m_path, narrow) || !zoq_stat_name(narrow, &statSize, &statTime)) {
        statSize = 0;
        statTime = 0;
    }
    if (size != nullptr) *size = statSize;
    if (time != nullptr) *time = statTime;
    return 0;
}

wcstring ACE_MemoryMappedFile::GetFileName() {
    return m_path;
}

// The value stored here is what Close later cuts the file to. With -1 the windows are released
// first and the file's present size is taken; alloc then raises 6, because the chain isn't
// rebuilt.
void ACE_MemoryMappedFile::SetFileSize(std::int64_t size) {
    m_size_declared = true;
    if (size != -1) {
        m_data_size = size;
        return;
    }
    CloseWindows();
    GetFileInfo(&m_data_size, nullptr);
}

void ACE_MemoryMappedFile::SetLCMWindowPageSize(std::int64_t pageSize, int windowLimit,
                                                int multiplier) {
    // A window size the cache can't use is not stored; the previous settings stay.
    if (pageSize < 1 || multiplier < 1) return;
    std::int64_t a = pageSize > WINDOW_ALIGN ? pageSize : WINDOW_ALIGN;
    std::int64_t b = pageSize > WINDOW_ALIGN ? WINDOW_ALIGN : pageSize;
    // Euclid's algorithm: a ends as the greatest common divisor, so units * WINDOW_ALIGN is the
    // least common multiple of page size and alignment. If the alignment were 4096 and the page
    // 6144, a would end at 2048, units at 3 and the multiple at 12288, two whole pages.
    while (b != 0) {
        const std::int64_t r = a % b;
        a = b;
        b = r;
    }
    const std::int64_t units = pageSize / a;
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    // The first test keeps the product in the second from overflowing; the second keeps the final
    // window size within an int.
    if (units > kMax / WINDOW_ALIGN || units * WINDOW_ALIGN > kMax / multiplier) return;
    m_max_windows = windowLimit;
    m_window_size = static_cast<int>(units * multiplier * WINDOW_ALIGN);
}

int ACE_MemoryMappedFile::GetWindowSize() {
    return m_window_size;
}
int ACE_MemoryMappedFile::MaxWindows() {
    return m_max_windows;
}
int ACE_MemoryMappedFile::IsReadOnly() {
    return m_read_only;
}

// Bad arguments raise, but a failing ftruncate is only reported through the return value.
int ACE_MemoryMappedFile::FileTruncate(ACE_HANDLE handle, std::int64_t size) {
    if (size < 0) ZOQ_RAISE("ACE_MemoryMappedFile:: FileTruncate", 423, 42);
    if (handle == ACE_INVALID_HANDLE) ZOQ_RAISE("ACE_MemoryMappedFile:: FileTruncate", 425, 43);
    m_read_only = 0;
    return zoq_sys.ftruncate(handle, static_cast<off_t>(size));
}

int ACE_MemoryMappedFile::CloseMap() {
    if (m_mem_map != nullptr) m_mem_map->unmap(-1);
    return 0;
}

void ACE_MemoryMappedFile::CloseWindows() {
    if (m_first_window == nullptr) return;
    m_first_window->destroyChain();
    m_first_window = nullptr;
}

int ACE_MemoryMappedFile::Close(int abandon) {
    if (m_handle == ACE_INVALID_HANDLE) return 0;
    CloseFile(abandon, true);
    return 0;
}

void ACE_MemoryMappedFile::CloseFile(int abandon, bool truncate) {
    // Windows go first: a live mapping past the new end would fault once the file is cut.
    CloseWindows();
    if (truncate) {
        FileTruncate(m_handle, m_data_size);
    } else {
        // FileTruncate clears this flag on the other path, so IsReadOnly answers 0 after either
        // kind of close.
        m_read_only = 0;
    }
    if (abandon == 0) {
        m_mem_map->close();
        delete m_mem_map;
    }
    // A null mapping object is what makes a later Open refuse. With a nonzero abandon it is let go
    // of without being closed or deleted.
    m_mem_map = nullptr;
    m_handle = ACE_INVALID_HANDLE;
    m_closed = true;
}

void* ACE_MemoryMappedFile::Allocate(std::int64_t offset, std::int64_t size, bool readOnly) {
    if (!region_fits(offset, size)) ZOQ_RAISE("ACE_MemoryMappedFile:: Allocate", 302, 22);
    m_mapped_bytes += size;
    if (m_mapped_bytes > m_peak_bytes) m_peak_bytes = m_mapped_bytes;
    if (!readOnly) return AllocateAndGrow(offset, size);
    // A read-only request can't extend the file: with 1000 bytes, offset 900 and size 200 end at
    // 1100 and raise 25.
    if (m_file_size < offset + size) ZOQ_RAISE("ACE_MemoryMappedFile:: Allocate", 300, 25);
    if (m_handle != ACE_INVALID_HANDLE &&
        m_mem_map->map(m_handle, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, nullptr,
                       static_cast<off_t>(offset), static_cast<off_t>(m_file_size)) == 0 &&
        m_mem_map->addr() != nullptr) {
        return m_mem_map->addr();
    }
    // Taken before the close below, whose own system calls could overwrite it.
    const int lastError = zoq_last_error();
    CloseAfterFailedMapping();
    ZOQ_RAISE("ACE_MemoryMappedFile:: Allocate", 310, mapping_error(lastError));
}

void* ACE_MemoryMappedFile::AllocateAndGrow(std::int64_t offset, std::int64_t size) {
    if (!region_fits(offset, size)) ZOQ_RAISE("ACE_MemoryMappedFile:: AllocateAndGrow", 263, 22);
    if (m_handle != ACE_INVALID_HANDLE) {
        const int prot = m_read_only != 0 ? PROT_READ : PROT_READ | PROT_WRITE;
        if (m_mem_map->map(m_handle, static_cast<std::size_t>(size), prot, MAP_SHARED, nullptr,
                           static_cast<off_t>(offset), static_cast<off_t>(m_file_size)) == 0) {
            void* base = m_mem_map->addr();
            // The known size follows the furthest end mapped: a file of 4096 bytes mapped at
            // offset 4096 for 8192 bytes now counts 12288. It never shrinks here.
            if (offset + size > m_file_size) m_file_size = offset + size;
            if (base != nullptr) return base;
        }
    }
    FailMapping(offset, size, zoq_last_error());
}

// Must always leave by throwing, as AllocateAndGrow has no return after calling it. lastError
// comes in as a parameter because LoadFileInfo, run here to report the current size, may change
// errno.
void ACE_MemoryMappedFile::FailMapping(std::int64_t offset, std::int64_t size, int lastError) {
    const int error = mapping_error(lastError);
    const int loaded = LoadFileInfo();
    char narrow[ZOQ_NARROW_MAX];
    zoq_narrow(m_path, narrow);
    char message[ZOQ_MESSAGE_MAX + 1];
    if (loaded != 0) {
        zoq_format(message,
                   "ERROR:ACE_MemoryMappedFile::AllocateAndGrow(LoadFileInfo() failed: map %s: "
                   "offset:%" PRId64 " size:%" PRId64 " error:%d)",
                   narrow, offset, size, lastError);
    } else {
        zoq_format(message,
                   "ERROR:ACE_MemoryMappedFile:: AllocateAndGrow(map %s:ptr:%s offset:%" PRId64
                   " size:%d - current file size:%" PRId64 " error:%d)",
                   narrow, zoq_format_ptr(nullptr).text, offset, static_cast<std::int32_t>(size),
                   m_file_size, lastError);
    }
    CloseAfterFailedMapping();
    ZOQ_RAISE(message, 261, error);
}

// Afterwards the window chain is gone too, so code that reached the mapping from a window must not
// touch that window once the raise passes through it.
void ACE_MemoryMappedFile::CloseAfterFailedMapping() {
    if (m_handle == ACE_INVALID_HANDLE) return;
    // The file is cut only to a size the host declared: one failed mapping must not throw
    // away everything written so far.
    if (m_size_declared) {
        Close(0);
    } else {
        CloseFile(0, false);
    }
}

std::uint32_t ACE_MemoryMappedFile::Free(void* ptr, std::int64_t size) {
    if (m_mem_map != nullptr) {
        // The mapping object knows the address and length of its latest mapping only; an older
        // region has to be unmapped by the pointer and size given.
        if (ptr == m_mem_map->addr()) {
            // The current mapping goes with its recorded length, whatever size says.
            if (m_mem_map->unmap(-1) != 0) ZOQ_RAISE("MemoryMappedFile:: Free", 326, 23);
        } else {
            if (size != -1 && (size < 1 || size > std::numeric_limits<std::int32_t>::max()))
                ZOQ_RAISE("MemoryMappedFile:: Free", 330, 23);
            m_mem_map->close_filemapping_handle();
            if (m_mem_map->unmap(ptr, static_cast<ssize_t>(size)) != 0)
                ZOQ_RAISE("MemoryMappedFile:: Free", 329, 23);
        }
    }
    m_mapped_bytes -= size;
    return 0;
}

std::int64_t ACE_MemoryMappedFile::getSize() {
    return m_data_size;
}

void* ACE_MemoryMappedFile::alloc(std::int64_t size, std::int64_t offset, int flag) {
    if (m_first_window == nullptr) ZOQ_RAISE("ACE_MemoryMappedFile::alloc", 835, 6);
    if (size < 0 || offset < 0) ZOQ_RAISE("ACE_MemoryMappedFile::alloc", 837, 41);
    if (offset > std::numeric_limits<std::int64_t>::max() - size)
        ZOQ_RAISE("ACE_MemoryMappedFile::alloc", 841, 41);
    // The window takes offset before size, the reverse of this method's order; both are 64-bit
    // integers, so the compiler won't notice a swap. A size of 0 is passed on.
    return m_first_window->alloc(offset, size, flag);
}

void ACE_MemoryMappedFile::free(void* ptr) {
    // Once the windows are released this does nothing, unlike alloc and isValid, which raise 6; a
    // host may therefore free its ranges after Close.
    if (m_first_window != nullptr) m_first_window->free(ptr);
}

bool ACE_MemoryMappedFile::isValid(void* ptr, std::uint32_t len) {
    if (m_first_window == nullptr) ZOQ_RAISE("ACE_MemoryMappedFile::isValid", 857, 6);
    return m_first_window->isValid(ptr, len);
}
