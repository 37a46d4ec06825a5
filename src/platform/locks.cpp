// What the library does with its locks, the same on every platform, over the table's two lock
// primitives: the waiting, never without bound, and the rule every cut of a file follows.
#include <chrono>
#include <thread>

#include "platform/os_calls.h"
#include "platform/platform.h"

namespace zoq::platform {

Lock lock_shared(Handle h) {
    return zoq_os.lock(h, LockKind::Shared);
}

Lock lock_exclusive(Handle h) {
    return zoq_os.lock(h, LockKind::Exclusive);
}

void unlock(Handle h) {
    zoq_os.lock(h, LockKind::None);
}

Lock lock_for_cut(Handle h) {
    return zoq_os.cut_lock(h, true);
}

void release_cut_lock(Handle h) {
    zoq_os.cut_lock(h, false);
}

Lock lock_shared_briefly(Handle h) {
    // An exclusive holder only shortens the file and lets go: wait for it, but for at most
    // about a second.
    Lock got = Lock::Failed;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        got = lock_shared(h);
        if (got != Lock::Busy) return got;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got;
}

namespace {
Cut set_length(Handle h, std::int64_t length) {
    return set_size(h, length) == 0 ? Cut::Done : Cut::Failed;
}
} // namespace

Cut cut_alone(Handle own, bool ownHeld, Handle cut, std::int64_t length) {
    const Lock got = lock_exclusive(own);
    if (got == Lock::Busy) return Cut::Kept;
    if (got == Lock::Failed && ownHeld) {
        // A lock held, yet no exclusive one to be had: own is open for reading only. It lets go
        // of its lock for the moment of the cut, so that the cut's own lock can tell whether
        // anyone else holds the file.
        unlock(own);
        const Cut done = cut_unheld(cut, length);
        const int saved = last_error();
        lock_shared(own);
        set_last_error(saved);
        return done;
    }
    const Cut done = set_length(cut, length);
    if (got == Lock::Held) {
        // Back as it was; a last error of the cut stays the one to report.
        const int saved = last_error();
        if (ownHeld) {
            lock_shared(own);
        } else {
            unlock(own);
        }
        set_last_error(saved);
    }
    return done;
}

Cut cut_unheld(Handle h, std::int64_t length) {
    const Lock got = lock_for_cut(h);
    if (got == Lock::Busy) return Cut::Kept;
    const Cut cut = set_length(h, length);
    if (got == Lock::Held) {
        const int saved = last_error();
        release_cut_lock(h);
        set_last_error(saved);
    }
    return cut;
}

} // namespace zoq::platform
