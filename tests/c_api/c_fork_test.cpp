// A child forked while another thread holds the C interface's handle table or its registry of
// names (making a handle) can make and destroy handles of its own: the fork waits for them
// instead of copying them held by a thread the child does not have.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "zoqmap/zoqmap.h"

namespace {
// While armed, the next array allocated with nothrow stops until released. The maker's create is
// the process's first, so that array is the handle table's first chunk of slots, allocated
// under the table's lock: the lock is held all that time.
std::atomic<bool> g_armed{false};
std::atomic<bool> g_inside{false};
std::atomic<bool> g_release{false};
// While not 0, the next allocation of exactly this many bytes stops the same way.
std::atomic<std::size_t> g_stop_size{0};

void stop_here() {
    g_inside = true;
    while (!g_release)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
} // namespace

// AddressSanitizer pairs its own operator new with its delete; a replacement of both would still
// meet memory its run-time allocated. There the registry's case is left to the native run.
#if !defined(__SANITIZE_ADDRESS__)
#define ZOQ_STOPS_IN_NEW 1
void* operator new(std::size_t n) {
    std::size_t armed = n;
    if (n != 0 && g_stop_size.compare_exchange_strong(armed, 0)) stop_here();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// g++ pairs malloc with free by name and can't see that this new is the one these pair with
// (it says so in the ThreadSanitizer build).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    if (g_armed.exchange(false)) stop_here();
    // The ordinary array new, which every delete[] (and a sanitizer's bookkeeping) pairs with.
    try {
        return ::operator new[](n);
    } catch (...) {
        return nullptr;
    }
}

namespace {

// Makes a handle by `name` in another thread, stopped (as armed) with a lock held, forks, and
// returns the child's exit status: 0 when it made and destroyed a handle of its own.
void fork_while_making(const char* name) {
    g_inside = false;
    g_release = false;
    std::thread maker([name] {
        zoqmap_file* f = nullptr;
        EXPECT_EQ(zoqmap_file_create(name, 0x70000, &f), 0);
        EXPECT_EQ(zoqmap_file_destroy(f), 0);
    });
    while (!g_inside)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The fork waits for the lock; the maker is let go a moment later.
    std::thread releaser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        g_release = true;
    });
    const pid_t child = fork();
    if (child == 0) {
        // A child waiting for a lock no thread of its own holds never gets it.
        alarm(10);
        zoqmap_file* f = nullptr;
        const bool ok =
            zoqmap_file_create("c_fork_child.dat", 0x70000, &f) == 0 && zoqmap_file_destroy(f) == 0;
        _exit(ok ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    releaser.join();
    maker.join();
    EXPECT_TRUE(WIFEXITED(status)) << "the child hung (signal " << WTERMSIG(status) << ")";
    if (WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// First in the process: the maker's create allocates the table's first chunk.
TEST(CForks, AChildForkedWhileAnotherThreadHoldsTheHandleTableMakesItsOwn) {
    g_armed = true;
    fork_while_making("c_fork_parent.dat");
}

// The name's bytes are copied into the registry under its lock: a name of a length nothing else
// allocates stops there.
TEST(CForks, AChildForkedWhileAnotherThreadHoldsTheNameRegistryMakesItsOwn) {
#if !defined(ZOQ_STOPS_IN_NEW)
    GTEST_SKIP() << "no replaceable operator new under AddressSanitizer";
#endif
    const std::string name = "c_fork_" + std::string(90, 'n') + ".dat"; // 101 bytes and a null
    g_stop_size = name.size() + 1;
    fork_while_making(name.c_str());
}

} // namespace
