// The lock that serialises the process-wide error record, on Windows. A slim reader/writer
// lock needs no run-time initialisation (SRWLOCK_INIT is all zero bits) and no destruction, so
// the record stays usable from other modules' static initialisers and destructors, and from a
// host's DllMain, before and after the run-time has constructed or destroyed anything.
#ifndef ZOQMAP_PLATFORM_WIN32_RECORD_LOCK_H
#define ZOQMAP_PLATFORM_WIN32_RECORD_LOCK_H

#include <type_traits>

#include <windows.h>

namespace zoq {

// BasicLockable, for std::lock_guard. Exclusive only: every use of the record writes it or
// clears its pending number. Not recursive; the record never takes it twice.
class record_lock {
public:
    constexpr record_lock() noexcept = default;
    record_lock(const record_lock&) = delete;
    record_lock& operator=(const record_lock&) = delete;

    void lock() noexcept { AcquireSRWLockExclusive(&m_lock); }
    void unlock() noexcept { ReleaseSRWLockExclusive(&m_lock); }

private:
    SRWLOCK m_lock = SRWLOCK_INIT;
};

static_assert(std::is_trivially_destructible_v<record_lock>,
              "the record's lock must outlive every static destructor");

} // namespace zoq

#endif
