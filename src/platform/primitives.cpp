// The calls of platform.h that every system shares, written once over the table of primitives:
// the file's size and length, the flushes, the process's identity, and the copy calls, where one
// call moves at most kCopyChunk (Linux moves at most 0x7ffff000 bytes per call, a Windows call
// at most 4 GiB) and a write that makes no progress is a full disk.
#include <algorithm>
#include <cstdint>

#include "platform/os_calls.h"
#include "platform/platform.h"

namespace zoq::platform {

namespace {
constexpr std::int64_t kCopyChunk = std::int64_t{1} << 30;
} // namespace

std::int64_t read_at(Handle h, void* buffer, std::int64_t n, std::int64_t offset) {
    auto* out = static_cast<char*>(buffer);
    std::int64_t done = 0;
    while (done < n) {
        const auto chunk = static_cast<std::size_t>(std::min(n - done, kCopyChunk));
        const std::int64_t got = zoq_os.read_some(h, out + done, chunk, offset + done);
        if (got < 0) return -1;
        done += got;
        // A regular file reads short only where it ends: no second call to hear so.
        if (static_cast<std::size_t>(got) < chunk) break;
    }
    return done;
}

int write_at(Handle h, const void* buffer, std::int64_t n, std::int64_t offset,
             std::int64_t* written) {
    const auto* in = static_cast<const char*>(buffer);
    std::int64_t done = 0;
    int rc = 0;
    while (done < n) {
        const auto chunk = static_cast<std::size_t>(std::min(n - done, kCopyChunk));
        const std::int64_t put = zoq_os.write_some(h, in + done, chunk, offset + done);
        if (put <= 0) {
            if (put == 0) set_last_error(kDiskFull);
            rc = -1;
            break;
        }
        done += put;
    }
    *written = done;
    return rc;
}

int flush_view(void* addr, std::size_t length, bool async) {
    return zoq_os.flush_view(addr, length, async);
}

bool file_sync_writes_back_views() noexcept {
    return zoq_os.view_traits().file_sync_covers_views;
}

std::uint32_t file_size(Handle h, std::uint32_t* high, int* error) {
    std::int64_t size = 0;
    if (!zoq_os.file_end(h, &size)) {
        const int code = last_error();
        *error = code != 0 ? code : kIoError;
        return 0xFFFFFFFFu;
    }
    *error = 0;
    const auto bits = static_cast<std::uint64_t>(size);
    *high = static_cast<std::uint32_t>(bits >> 32);
    return static_cast<std::uint32_t>(bits);
}

int flush_file(Handle h, bool async) {
    return zoq_os.flush_file(h, async);
}

int process_id() {
    return zoq_os.process_id();
}

bool current_size(Handle h, std::int64_t* size) {
    return zoq_os.file_end(h, size);
}

int set_size(Handle h, std::int64_t length) {
    return zoq_os.set_end(h, length);
}

} // namespace zoq::platform
