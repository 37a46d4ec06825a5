// Copying between the host's memory and the file without mapping anything: from or into a
// window that is mapped already, else through the platform's reads and writes. Neither claims a
// window nor recycles one, so a host reading records at random pays a read per record instead
// of a mapping.
#include <cstdint>
#include <cstring>
#include <limits>

#include "ACE_MemoryMappedFile.h"
#include "error/raise.h"
#include "file/window.h"
#include "platform/platform.h"

using MemoryWindow = ACE_MemoryMappedFile::MemoryWindow;

namespace {
// Arguments no copy can serve: a negative range, an end past the largest offset, no buffer.
bool bad_copy(std::int64_t offset, const void* buffer, std::int64_t size) {
    if (offset < 0 || size < 0) return true;
    if (size > 0 && buffer == nullptr) return true;
    return offset > std::numeric_limits<std::int64_t>::max() - size;
}
} // namespace

MemoryWindow* ACE_MemoryMappedFile::WindowHolding(std::int64_t offset,
                                                  std::int64_t size) const noexcept {
    // Only inside the file as known: a window never reaches past it, and a range that does
    // is the file's to answer.
    if (offset > m_file_size - size) return nullptr;
    for (MemoryWindow* w = m_first_window; w != nullptr; w = w->m_next)
        if (w->m_base != nullptr && zoq::holds_request(*w, offset, size)) return w;
    return nullptr;
}

std::int64_t ACE_MemoryMappedFile::ReadAt(std::int64_t offset, void* buffer, std::int64_t size) {
    if (bad_copy(offset, buffer, size)) ZOQ_RAISE(zoq::site::ReadAtBadRequest);
    if (m_handle == ACE_INVALID_HANDLE) ZOQ_RAISE(zoq::site::ReadAtNoFile);
    if (size == 0) return 0;
    if (const MemoryWindow* w = WindowHolding(offset, size)) {
        std::memcpy(buffer, static_cast<const char*>(w->m_base) + (offset - w->m_offset),
                    static_cast<std::size_t>(size));
        return size;
    }
    const std::int64_t got = zoq::platform::read_at(m_handle, buffer, size, offset);
    if (got < 0) ZOQ_RAISE(zoq::site::ReadAtFailed);
    return got;
}

std::int64_t ACE_MemoryMappedFile::WriteAt(std::int64_t offset, const void* buffer,
                                           std::int64_t size) {
    if (bad_copy(offset, buffer, size)) ZOQ_RAISE(zoq::site::WriteAtBadRequest);
    if (m_handle == ACE_INVALID_HANDLE) ZOQ_RAISE(zoq::site::WriteAtNoFile);
    if (m_read_only != 0) ZOQ_RAISE(zoq::site::WriteAtReadOnly);
    if (size == 0) return 0;
    const std::int64_t end = offset + size;
    // A write that lengthens the file past the limit would end the host with SIGXFSZ.
    if (LengthensPastLimit(end, m_file_size)) ZOQ_RAISE(zoq::site::WriteAtPastLimit);
    // A window has its blocks already; but on a copy-on-write file even a rewrite through it
    // needs space, which only the write can refuse without a signal.
    if (!m_cow) {
        if (MemoryWindow* w = WindowHolding(offset, size)) {
            std::memcpy(static_cast<char*>(w->m_base) + (offset - w->m_offset), buffer,
                        static_cast<std::size_t>(size));
            return size;
        }
    }
    std::int64_t written = 0;
    const int rc = zoq::platform::write_at(m_handle, buffer, size, offset, &written);
    // What was written stays, and lengthened the file as far as it got.
    if (written > 0 && offset + written > m_file_size) m_file_size = offset + written;
    if (rc != 0) {
        const int lastError = zoq::platform::last_error();
        ZOQ_RAISE_ERROR_SAVED(zoq::site::WriteAtFailed,
                              zoq::mapping_error(zoq::site::WriteAtFailed, lastError), lastError);
    }
    return size;
}
