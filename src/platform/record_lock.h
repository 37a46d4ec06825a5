// The lock of the error record: constant-initialised, with a trivial destructor, so the record
// is usable from other modules' static initialisers and destructors. Each platform's own
// primitive; std::lock_guard takes it.
#ifndef ZOQMAP_PLATFORM_RECORD_LOCK_H
#define ZOQMAP_PLATFORM_RECORD_LOCK_H

#if defined(_WIN32)
#include "platform/win32/record_lock.h"
#else
#include <mutex>

namespace zoq::platform {
// std::mutex is a pthread mutex with a static initialiser here.
using RecordLock = std::mutex;
} // namespace zoq::platform
#endif

#endif
