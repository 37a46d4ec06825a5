// Making what was written through the windows durable: the windows' pages, the file's data and,
// once, the directory entry of a file that Open created.
#include "ACE_MemoryMappedFile.h"
#include "file/core.h"
#include "error/raise.h"
#include "platform/platform.h"

using MemoryWindow = ACE_MemoryMappedFile::MemoryWindow;
using zoq::file::Core;

int Core::Flush(int async) {
    if (!FileOpen()) return 0;
    const bool wait = async == 0;
    // Where the file's sync writes back the windows' pages too, a window's own costs as much
    // as the file's (on ext4 each may send the disk a cache flush): none then.
    const bool views = !wait || !zoq::platform::file_sync_writes_back_views();
    for (MemoryWindow* w = m_cache.first; views && w != nullptr; w = w->m_next) {
        if (w->m_base == nullptr || m_open.read_only != 0) continue;
        if (zoq::platform::flush_view(w->m_base, static_cast<std::size_t>(w->m_size), !wait) != 0)
            ZOQ_RAISE(zoq::site::FlushWindows);
    }
    // Asynchronous: starts the write-back of everything dirty and waits for none of it.
    if (zoq::platform::flush_file(m_open.handle, !wait) != 0) ZOQ_RAISE(zoq::site::FlushData);
    if (!wait) return 0;
    if (m_open.created) {
        // A new file survives a power cut only once its directory entry is on disk too.
        const int rc = zoq::platform::sync_parent_directory(m_open.created_name);
        if (rc != 0)
            ZOQ_RAISE_ERROR_SAVED(zoq::site::FlushDirectory, zoq::site::FlushDirectory.error, rc);
        m_open.created = false;
    }
    return 0;
}

int ACE_MemoryMappedFile::Flush(int async) {
    return m_core->Flush(async);
}
