// Copying between the host's memory and the file without mapping anything: always through the
// platform's reads and writes, never from or into a window. Neither claims a window nor
// recycles one, so a host reading records at random pays a read per record instead of a
// mapping.
//
// Not through a window even where one holds the range: another program may cut the file under
// it at any moment, and no check before the copy can rule that out without a race, so a copy
// from the window could end the host with SIGBUS. The file answers a cut with a short read.
// The page cache is the windows' own, so the copies and the windows see the same bytes.
#include <cstdint>
#include <limits>

#include "ACE_MemoryMappedFile.h"
#include "file/core.h"
#include "error/raise.h"
#include "platform/platform.h"

using MemoryWindow = ACE_MemoryMappedFile::MemoryWindow;
using zoq::file::Core;

namespace {
// Arguments no copy can serve: a negative range, an end past the largest offset, no buffer.
bool bad_copy(std::int64_t offset, const void* buffer, std::int64_t size) {
    if (offset < 0 || size < 0) return true;
    if (size > 0 && buffer == nullptr) return true;
    return offset > std::numeric_limits<std::int64_t>::max() - size;
}
} // namespace

std::int64_t Core::ReadAt(std::int64_t offset, void* buffer, std::int64_t size) {
    if (bad_copy(offset, buffer, size)) ZOQ_RAISE(zoq::site::ReadAtBadRequest);
    if (!FileOpen()) ZOQ_RAISE(zoq::site::ReadAtNoFile);
    if (size == 0) return 0;
    const std::int64_t got = zoq::platform::read_at(m_open.handle, buffer, size, offset);
    if (got < 0) ZOQ_RAISE(zoq::site::ReadAtFailed);
    return got;
}

std::int64_t Core::WriteAt(std::int64_t offset, const void* buffer, std::int64_t size) {
    if (bad_copy(offset, buffer, size)) ZOQ_RAISE(zoq::site::WriteAtBadRequest);
    if (!FileOpen()) ZOQ_RAISE(zoq::site::WriteAtNoFile);
    if (m_open.read_only != 0) ZOQ_RAISE(zoq::site::WriteAtReadOnly);
    if (size == 0) return 0;
    // The kernel ends the host with SIGXFSZ for a write that reaches past the process's limit
    // wherever it starts, inside the file too (below the limit after a short write up to it):
    // checked on every write, against the limit as it is now.
    if (offset + size > zoq::platform::file_size_limit()) ZOQ_RAISE(zoq::site::WriteAtPastLimit);
    std::int64_t written = 0;
    const int rc = zoq::platform::write_at(m_open.handle, buffer, size, offset, &written);
    // What was written stays, and lengthened the file as far as it got.
    if (written > 0 && offset + written > m_open.file_size) m_open.file_size = offset + written;
    if (rc != 0) {
        const int lastError = zoq::platform::last_error();
        ZOQ_RAISE_ERROR_SAVED(zoq::site::WriteAtFailed,
                              zoq::mapping_error(zoq::site::WriteAtFailed, lastError), lastError);
    }
    return size;
}

std::int64_t ACE_MemoryMappedFile::ReadAt(std::int64_t offset, void* buffer, std::int64_t size) {
    return m_core->ReadAt(offset, buffer, size);
}

std::int64_t ACE_MemoryMappedFile::WriteAt(std::int64_t offset, const void* buffer,
                                           std::int64_t size) {
    return m_core->WriteAt(offset, buffer, size);
}
