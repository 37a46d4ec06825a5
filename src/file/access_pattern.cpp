// The host's access pattern: the advice each window gets when it is mapped, in place of the
// miss policy's own guess.
#include "ACE_MemoryMappedFile.h"
#include "error/raise.h"
#include "file/core.h"
#include "mapping/region_map.h"

using MemoryWindow = ACE_MemoryMappedFile::MemoryWindow;
using Pattern = ACE_MemoryMappedFile::AccessPattern;
using zoq::file::Core;

namespace {
zoq::Advice advice_for(Pattern pattern) {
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

void Core::SetAccessPattern(Pattern pattern) {
    // A C host or a cast can pass any number: only the four are taken.
    if (pattern != Pattern::Automatic && pattern != Pattern::Normal &&
        pattern != Pattern::Sequential && pattern != Pattern::Random)
        ZOQ_RAISE(zoq::site::AccessPatternBad);
    m_cache.pattern = pattern;
    const zoq::Advice advice = advice_for(pattern);
    if (advice == zoq::Advice::None || m_open.mem_map == nullptr) return;
    // The windows mapped already read as the host now says, in use or idle; advice only, so
    // a refusal leaves a window as it was.
    for (MemoryWindow* w = m_cache.first; w != nullptr; w = w->m_next)
        if (w->m_base != nullptr) m_open.mem_map->advise(w->m_base, advice);
}

void Core::AdviseNextWindow(bool continues) {
    if (m_cache.pattern == Pattern::Automatic) {
        // A read-only window for a request that doesn't continue the window the last miss
        // mapped is for a random read, hits in it or not: from a cold cache, the read-around of
        // its faults would bring in far more of the file than the reads use. One that
        // continues it is part of a pass in order, which the kernel's read-ahead serves. A
        // writable window's recycle stays one look and one mapping.
        if (m_open.read_only != 0 && !continues) m_open.mem_map->adviseRandomNext();
        return;
    }
    // A new mapping reads normally already: Normal needs no call.
    const zoq::Advice advice = advice_for(m_cache.pattern);
    if (advice != zoq::Advice::Normal) m_open.mem_map->adviseNext(advice);
}

void ACE_MemoryMappedFile::SetAccessPattern(AccessPattern pattern) {
    m_core->SetAccessPattern(pattern);
}

ACE_MemoryMappedFile::AccessPattern ACE_MemoryMappedFile::GetAccessPattern() {
    return m_core->m_cache.pattern;
}
