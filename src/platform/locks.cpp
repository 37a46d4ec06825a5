// The waiting the library does for a lock, the same on every platform: never without bound.
#include <chrono>
#include <thread>

#include "platform/platform.h"

namespace zoq::platform {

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

} // namespace zoq::platform
