// The C interface's calls on a file object: each checks what the C++ call can't be given
// (null outputs, values outside the C++ parameter's type), then calls it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>

#include "c_api/calls.h"
#include "file/geometry.h"

using zoq::capi::need;
using zoq::capi::on_file;
using zoq::capi::refuse;

// Both bounds of the range check are tested before SetLCMWindowPageSize runs, so a refused call
// never reaches the file object.
extern "C" int zoqmap_file_set_window(zoqmap_file* handle, int64_t page_size, int32_t window_limit,
                                      int32_t multiplier) {
    constexpr const char* function = "zoqmap_file_set_window";
    return on_file(function, handle, [&](ACE_MemoryMappedFile& file) {
        // The C++ call keeps the old window size for settings it can't use, without a word;
        // here they are refused, and nothing is stored.
        bool usable = page_size >= 1 && multiplier >= 1 && window_limit >= 0;
        // The range tests come first because the arithmetic below relies on them: a multiplier of
        // 0 would divide by zero.
        if (usable) {
            // units times WINDOW_ALIGN is the least common multiple of the page size and the
            // alignment. Were the alignment 65536, a page size of 12288 would have a gcd of 4096
            // and 3 units, which makes 196608 bytes.
            const std::int64_t units = page_size / std::gcd(page_size, WINDOW_ALIGN);
            // The first comparison keeps the product in the second from overflowing, so their
            // order matters. The limit is divided by multiplier, instead of the product being
            // multiplied by it, for the same reason.
            usable = units <= zoq::kMaxRegion / WINDOW_ALIGN &&
                     units * WINDOW_ALIGN <= zoq::kMaxRegion / multiplier;
        }
        if (!usable) refuse(zoq::site::CWindowSettings, function);
        file.SetLCMWindowPageSize(page_size, window_limit, multiplier);
        return 0;
    });
}

// Each output is optional, and a null one is skipped. A refused handle leaves them all untouched.
extern "C" int zoqmap_file_window(zoqmap_file* handle, int32_t* window_size, int32_t* window_limit,
                                  int32_t* read_only) {
    return on_file("zoqmap_file_window", handle, [&](ACE_MemoryMappedFile& file) {
        if (window_size != nullptr) *window_size = file.GetWindowSize();
        if (window_limit != nullptr) *window_limit = file.MaxWindows();
        if (read_only != nullptr) *read_only = file.IsReadOnly();
        return 0;
    });
}

extern "C" int zoqmap_file_set_access_pattern(zoqmap_file* handle, int32_t pattern) {
    // Any number reaches the C++ call, which refuses what is not a pattern.
    return on_file("zoqmap_file_set_access_pattern", handle, [&](ACE_MemoryMappedFile& file) {
        file.SetAccessPattern(static_cast<ACE_MemoryMappedFile::AccessPattern>(pattern));
        return 0;
    });
}

extern "C" int zoqmap_file_access_pattern(zoqmap_file* handle, int32_t* out) {
    constexpr const char* function = "zoqmap_file_access_pattern";
    return on_file(function, handle, [&](ACE_MemoryMappedFile& file) {
        // The handle is looked up before this check, so a dead handle together with a null out
        // reports the handle.
        need(out, function);
        *out = static_cast<int32_t>(file.GetAccessPattern());
        return 0;
    });
}

extern "C" int zoqmap_file_open(zoqmap_file* handle, int32_t mode) {
    // Open's own return value becomes the result of the call, so it has to keep to the rule of
    // guarded: 0, or a raise.
    return on_file("zoqmap_file_open", handle,
                   [&](ACE_MemoryMappedFile& file) { return file.Open(0, mode); });
}

// The handle is only looked up, not released: it stays live after a close and still has to be
// destroyed.
extern "C" int zoqmap_file_close(zoqmap_file* handle, int32_t abandon) {
    return on_file("zoqmap_file_close", handle,
                   [&](ACE_MemoryMappedFile& file) { return file.Close(abandon); });
}

extern "C" int zoqmap_file_close_map(zoqmap_file* handle) {
    return on_file("zoqmap_file_close_map", handle,
                   [&](ACE_MemoryMappedFile& file) { return file.CloseMap(); });
}

extern "C" int zoqmap_file_alloc(zoqmap_file* handle, int64_t size, int64_t offset, int32_t flag,
                                 void** out) {
    constexpr const char* function = "zoqmap_file_alloc";
    // Cleared before the handle is looked up, so after any failure the host reads null and not an
    // old address.
    if (out != nullptr) *out = nullptr;
    return on_file(function, handle, [&](ACE_MemoryMappedFile& file) {
        // Checked before alloc runs, since a region could not be handed back through a null out.
        // The check sits inside the body because refuse throws, and only there does guarded catch
        // it.
        need(out, function);
        *out = file.alloc(size, offset, flag);
        return 0;
    });
}

extern "C" int zoqmap_file_free(zoqmap_file* handle, void* ptr) {
    return on_file("zoqmap_file_free", handle, [&](ACE_MemoryMappedFile& file) {
        // ptr goes on unchecked, null included; what to do with it is left to free.
        file.free(ptr);
        return 0;
    });
}

extern "C" int zoqmap_file_is_valid(zoqmap_file* handle, const void* ptr, int64_t length,
                                    int32_t* out) {
    constexpr const char* function = "zoqmap_file_is_valid";
    if (out != nullptr) *out = 0;
    return on_file(function, handle, [&](ACE_MemoryMappedFile& file) {
        need(out, function);
        // This has to precede the cast to 32 bits, which would turn 4294967296 into 0 and -1 into
        // 4294967295.
        if (length < 0 || length > INT64_C(0xFFFFFFFF)) refuse(zoq::site::CValidLength, function);
        *out = file.isValid(const_cast<void*>(ptr), static_cast<std::uint32_t>(length)) ? 1 : 0;
        return 0;
    });
}

// Unlike the alloc call, this one does not clear out first: on failure the host's variable keeps
// its earlier value.
extern "C" int zoqmap_file_get_size(zoqmap_file* handle, int64_t* out) {
    constexpr const char* function = "zoqmap_file_get_size";
    return on_file(function, handle, [&](ACE_MemoryMappedFile& file) {
        need(out, function);
        *out = file.getSize();
        return 0;
    });
}

// -1 is let through to SetFileSize along with 0 and the positive sizes; -2 is the first value
// refused.
extern "C" int zoqmap_file_set_data_size(zoqmap_file* handle, int64_t size) {
    constexpr const char* function = "zoqmap_file_set_data_size";
    return on_file(function, handle, [&](ACE_MemoryMappedFile& file) {
        // The C++ call takes any size and Close refuses a negative one later (423); here it is
        // refused at once.
        if (size < -1) refuse(zoq::site::CDataSize, function);
        file.SetFileSize(size);
        return 0;
    });
}

extern "C" int zoqmap_file_info(zoqmap_file* handle, int64_t* size, int64_t* time,
                                int32_t* is_open) {
    return on_file("zoqmap_file_info", handle, [&](ACE_MemoryMappedFile& file) {
        // The result is kept as a state and not returned, because on_file would hand a nonzero
        // value to the host as an error number.
        const int open = file.GetFileInfo(size, time);
        if (is_open != nullptr) *is_open = open;
        return 0;
    });
}

extern "C" int zoqmap_file_read_at(zoqmap_file* handle, int64_t offset, void* buffer, int64_t size,
                                   int64_t* copied) {
    if (copied != nullptr) *copied = 0;
    return on_file("zoqmap_file_read_at", handle, [&](ACE_MemoryMappedFile& file) {
        // The count goes into a local, so the read takes place even when the host passes no
        // copied. The call returns 0 whatever the count is; a count below size shows only in
        // copied.
        const std::int64_t n = file.ReadAt(offset, buffer, size);
        if (copied != nullptr) *copied = n;
        return 0;
    });
}

extern "C" int zoqmap_file_write_at(zoqmap_file* handle, int64_t offset, const void* buffer,
                                    int64_t size, int64_t* written) {
    if (written != nullptr) *written = 0;
    return on_file("zoqmap_file_write_at", handle, [&](ACE_MemoryMappedFile& file) {
        // If WriteAt raises, the store below is skipped and written keeps the 0 set at the start,
        // which is then no count from WriteAt.
        const std::int64_t n = file.WriteAt(offset, buffer, size);
        if (written != nullptr) *written = n;
        return 0;
    });
}

extern "C" int zoqmap_file_flush(zoqmap_file* handle, int32_t async) {
    return on_file("zoqmap_file_flush", handle,
                   [&](ACE_MemoryMappedFile& file) { return file.Flush(async); });
}

extern "C" int zoqmap_file_statistics(zoqmap_file* handle, zoqmap_statistics* out) {
    constexpr const char* function = "zoqmap_file_statistics";
    return on_file(function, handle, [&](ACE_MemoryMappedFile& file) {
        need(out, function);
        // The host fills in size before the call. It must reach at least to the end of windows; a
        // struct shorter than the full one is accepted from there on.
        if (out->size < offsetof(zoqmap_statistics, windows) + sizeof out->windows)
            refuse(zoq::site::CSizeField, function);
        ZOQ_Statistics s{};
        file.GetStatistics(&s);
        zoqmap_statistics full;
        // Clears the padding as well as the fields, since the copy below is made byte by byte.
        std::memset(&full, 0, sizeof full);
        // The host's own size is put back, so the copy does not change that field.
        full.size = out->size;
        full.windows = s.windows;
        full.windows_in_use = s.windows_in_use;
        full.windows_idle = s.windows_idle;
        full.window_limit = s.window_limit;
        full.data_size_declared = s.data_size_declared;
        full.maps = s.maps;
        full.recycles = s.recycles;
        full.unmaps = s.unmaps;
        full.mapped_bytes = s.mapped_bytes;
        full.peak_bytes = s.peak_bytes;
        full.grown_bytes = s.grown_bytes;
        full.file_size = s.file_size;
        full.data_size = s.data_size;
        full.open = s.open;
        full.locked = s.locked;
        full.size_kept = s.size_kept;
        full.copy_on_write = s.copy_on_write;
        // Copies the shorter of the two sizes: a shorter host struct gets only the leading fields,
        // and bytes past the end of full in a longer one stay as they were. This works only while
        // existing fields keep their places and new ones go at the end.
        std::memcpy(out, &full, out->size < sizeof full ? out->size : sizeof full);
        return 0;
    });
}
