// The file's length for a host: a truncation through the object's own descriptor, and the
// length as the system knows it now, which another writer may have moved.
#include <cstdint>

#include "ACE_MemoryMappedFile.h"
#include "file/core.h"
#include "error/raise.h"
#include "platform/platform.h"

using MemoryWindow = ACE_MemoryMappedFile::MemoryWindow;
using zoq::file::Core;

int Core::TruncateFile(std::int64_t size) {
    if (!FileOpen()) ZOQ_RAISE(zoq::site::TruncateFileNoFile);
    // The descriptor of a read-only open can't change the length: refused before anything,
    // rather than let the system's refusal come after the idle windows were let go.
    if (m_open.read_only != 0) ZOQ_RAISE(zoq::site::TruncateFileReadOnly);
    return FileTruncate(m_open.handle, size);
}

std::int64_t Core::ReadFileSize() {
    if (!FileOpen()) ZOQ_RAISE(zoq::site::ReadFileSizeNoFile);
    std::int64_t now = 0;
    if (!zoq::platform::current_size(m_open.handle, &now)) ZOQ_RAISE(zoq::site::ReadFileSizeFailed);
    if (now < m_open.file_size) {
        // Cut by someone else: an idle window past the end would serve a pointer whose first
        // touch there faults. One in use is the host's; its pointers fault past the end anyway.
        ReleaseIdleWindowsPast(now);
    }
    m_open.file_size = now;
    return now;
}

int ACE_MemoryMappedFile::TruncateFile(std::int64_t size) {
    return m_core->TruncateFile(size);
}

std::int64_t ACE_MemoryMappedFile::ReadFileSize() {
    return m_core->ReadFileSize();
}
