// Giving the idle windows' memory back while the object stays open: each is emptied in its
// place in the chain, as a window CloseMap took away, and mapped again by a request that needs
// it.
#include "ACE_MemoryMappedFile.h"

int ACE_MemoryMappedFile::ReleaseIdleWindows() {
    int released = 0;
    for (MemoryWindow* w = m_first_window; w != nullptr; w = w->m_next) {
        if (w->m_base == nullptr || w->m_refs > 0) continue;
        EmptyWindow(w); // a failed unmapping raises and leaves this window as it was
        ++released;
    }
    return released;
}
