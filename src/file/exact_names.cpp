// The objects that have a name of the system's own bytes, keyed by the object's address. Most
// processes have none: the count lets every other object's lookup skip the lock.
#include "file/exact_names.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/platform.h"

namespace {

std::mutex& names_lock() {
    static std::mutex lock;
    return lock;
}
std::map<const void*, std::string>& names() {
    static std::map<const void*, std::string> table;
    return table;
}
std::atomic<int> g_count{0};

// As the handle table's lock: held across a fork, free on both sides after it.
void hold_names_for_fork() {
    names_lock().lock();
}
void free_names_after_fork() {
    names_lock().unlock();
}
[[maybe_unused]] const bool g_fork_handlers =
    zoq::platform::at_fork(hold_names_for_fork, free_names_after_fork, free_names_after_fork) == 0;

} // namespace

void zoq::set_exact_name(const void* owner, const char* bytes) {
    const std::lock_guard hold(names_lock());
    auto& table = names();
    // The bytes are copied under the lock.
    const auto [it, added] = table.insert_or_assign(owner, std::string(bytes));
    if (added) g_count.fetch_add(1, std::memory_order_relaxed);
}

void zoq::forget_exact_name(const void* owner) noexcept {
    if (g_count.load(std::memory_order_relaxed) == 0) return;
    const std::lock_guard hold(names_lock());
    if (names().erase(owner) != 0) g_count.fetch_sub(1, std::memory_order_relaxed);
}

int zoq::exact_name(const void* owner, platform::Name& buf) noexcept {
    if (g_count.load(std::memory_order_relaxed) == 0) return -1;
    const std::lock_guard hold(names_lock());
    const auto& table = names();
    const auto it = table.find(owner);
    if (it == table.end()) return -1;
    // The bytes come from a C string: no null inside them.
    const std::string& bytes = it->second;
    const std::size_t n = bytes.size() < sizeof buf ? bytes.size() : sizeof buf - 1;
    std::memcpy(buf, bytes.data(), n);
    buf[n] = '\0';
    return bytes.size() < sizeof buf ? 1 : 0;
}
