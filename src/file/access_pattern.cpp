// The host's access pattern: the advice each window gets when it is mapped, in place of the
// miss policy's own guess.
#include "ACE_MemoryMappedFile.h"
#include "error/raise.h"
#include "mapping/region_map.h"

namespace {
zoq::Advice advice_for(ACE_MemoryMappedFile::AccessPattern pattern) {
    using Pattern = ACE_MemoryMappedFile::AccessPattern;
    switch (pattern) {
    case Pattern::Normal:
        return zoq::Advice::Normal;
    case Pattern::Sequential:
        return zoq::Advice::Sequential;
    case Pattern::Random:
        return zoq::Advice::Random;
    case Pattern::Automatic:
        break;
    }
    return zoq::Advice::None;
}
} // namespace

void ACE_MemoryMappedFile::SetAccessPattern(AccessPattern pattern) {
    // A C host or a cast can pass any number: only the four are taken.
    if (pattern != AccessPattern::Automatic && pattern != AccessPattern::Normal &&
        pattern != AccessPattern::Sequential && pattern != AccessPattern::Random)
        ZOQ_RAISE(zoq::site::AccessPatternBad);
    m_pattern = pattern;
    const zoq::Advice advice = advice_for(pattern);
    if (advice == zoq::Advice::None || m_mem_map == nullptr) return;
    // The windows mapped already read as the host now says, in use or idle; advice only, so
    // a refusal leaves a window as it was.
    for (MemoryWindow* w = m_first_window; w != nullptr; w = w->m_next)
        if (w->m_base != nullptr) m_mem_map->advise(w->m_base, advice);
}

ACE_MemoryMappedFile::AccessPattern ACE_MemoryMappedFile::GetAccessPattern() {
    return m_pattern;
}

void ACE_MemoryMappedFile::AdviseNextWindow(bool continues) {
    if (m_pattern == AccessPattern::Automatic) {
        // A read-only window for a request that doesn't continue the window the last miss
        // mapped is for a random read, hits in it or not: from a cold cache, the read-around of
        // its faults would bring in far more of the file than the reads use. One that
        // continues it is part of a pass in order, which the kernel's read-ahead serves. A
        // writable window's recycle stays one look and one mapping.
        if (m_read_only != 0 && !continues) m_mem_map->adviseRandomNext();
        return;
    }
    const zoq::Advice advice = advice_for(m_pattern);
    if (advice != zoq::Advice::Normal) m_mem_map->adviseNext(advice);
}
