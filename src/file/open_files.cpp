// The list of open file objects and the fork handlers that give a child its own opens.
#include "file/open_files.h"

#include <mutex>

#include "platform/record_lock.h"

namespace zoq::open_files {

struct Entry {
    Entry* next;
    Entry* prev;
    const void* object;
    platform::Handle handle;
    bool* locked;
    // The process whose open of the file the handle names, and whose lock is on it.
    int holder;
};

void EntryDeleter::operator()(Entry* e) const noexcept {
    delete e;
}

namespace {

// Constant-initialised with trivial destructors, as the error record's lock: objects closed by
// other modules' static destructors still find the list.
constinit platform::RecordLock g_lock;
constinit Entry* g_first = nullptr;

// The prepare handler holds the list across fork(), so that the child sees every object either
// on it or off it, never half-linked. Nothing allocates while it is held.
void hold_for_fork() {
    g_lock.lock();
}
void free_after_fork() {
    g_lock.unlock();
}
// The child's only thread is the one that forked: only async-signal-safe calls here.
void own_opens_in_child() {
    const int saved = platform::last_error();
    const int self = platform::process_id();
    for (Entry* e = g_first; e != nullptr; e = e->next) {
        // An object without its lock has none to pass on: another program's lock kept the
        // parent's Open from it, or the file system keeps none, and the child can't wait.
        if (!*e->locked) continue;
        if (platform::own_open_after_fork(e->handle)) {
            e->holder = self;
        } else {
            // Still the parent's open and lock: they protect the child against peers, but not
            // against the parent's Close.
            *e->locked = false;
        }
    }
    platform::set_last_error(saved);
    g_lock.unlock();
}
// Registered once, when the library is loaded. Should registering fail (no memory), a child
// shares its parent's opens as if every reopen had failed; its objects still read locked.
[[maybe_unused]] const bool g_fork_handlers =
    platform::at_fork(hold_for_fork, free_after_fork, own_opens_in_child) == 0;

} // namespace

Reserved reserve() {
    return Reserved(new Entry{});
}

void enter(Reserved entry, const void* object, platform::Handle h, bool* locked) noexcept {
    Entry* e = entry.release();
    e->object = object;
    e->handle = h;
    e->locked = locked;
    e->holder = platform::process_id();
    e->prev = nullptr;
    const std::lock_guard hold(g_lock);
    e->next = g_first;
    if (g_first != nullptr) g_first->prev = e;
    g_first = e;
}

bool leave(const void* object, bool opener) noexcept {
    Reserved gone; // freed once the list is released
    {
        const std::lock_guard hold(g_lock);
        Entry* e = g_first;
        while (e != nullptr && e->object != object)
            e = e->next;
        if (e == nullptr) return opener;
        if (e->prev != nullptr)
            e->prev->next = e->next;
        else
            g_first = e->next;
        if (e->next != nullptr) e->next->prev = e->prev;
        gone.reset(e);
    }
    return gone->holder == platform::process_id();
}

} // namespace zoq::open_files
