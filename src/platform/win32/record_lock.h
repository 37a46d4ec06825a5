// The lock that serialises the process-wide error record, on Windows. A slim reader/writer
// lock needs no run-time initialisation (SRWLOCK_INIT is all zero bits) and no destruction, so
// the record stays usable from other modules' static initialisers and destructors, and from a
// host's DllMain, before and after the run-time has constructed or destroyed anything.
#ifndef ZOQMAP_PLATFORM_WIN32_RECORD_LOCK_H
#define ZOQMAP_PLATFORM_WIN32_RECORD_LOCK_H

#include <type_traits>

// The lock's own declarations only, not <windows.h>: that one brings winsock.h, and then ACE's
// winsock2.h, included after it by the same source, collides with it.
#include <windef.h>

#include <synchapi.h>

namespace zoq::platform {

// BasicLockable, for std::lock_guard. Exclusive only: every use of the record writes it or
// clears its pending number. Not recursive; the record never takes it twice.
class RecordLock {
public:
    constexpr RecordLock() noexcept = default;
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

    void lock() noexcept { AcquireSRWLockExclusive(&m_lock); }
    void unlock() noexcept { ReleaseSRWLockExclusive(&m_lock); }

private:
    SRWLOCK m_lock = SRWLOCK_INIT;
};

static_assert(std::is_trivially_destructible_v<RecordLock>,
              "the record's lock must outlive every static destructor");

} // namespace zoq::platform

#endif
