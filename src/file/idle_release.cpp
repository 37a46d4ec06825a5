// Giving the idle windows' memory back while the object stays open: each is emptied in its
// place in the chain, as a window CloseMap took away, and mapped again by a request that needs
// it.
#include "ACE_MemoryMappedFile.h"
#include "file/core.h"

using MemoryWindow = ACE_MemoryMappedFile::MemoryWindow;
using zoq::file::Core;

int Core::ReleaseIdleWindows() {
    int released = 0;
    for (MemoryWindow* w = m_cache.first; w != nullptr; w = w->m_next) {
        if (w->m_base == nullptr || w->m_refs > 0) continue;
        EmptyWindow(w); // a failed unmapping raises and leaves this window as it was
        ++released;
    }
    return released;
}

int ACE_MemoryMappedFile::ReleaseIdleWindows() {
    return m_core->ReleaseIdleWindows();
}
