// A child forked while another thread holds the C interface's handle table (making a handle)
// can make and destroy handles of its own: the fork waits for the table instead of copying it
// held by a thread the child does not have.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "zoqmap/zoqmap.h"

namespace {
// While armed, the next array allocated with nothrow stops until released. The maker's create is
// the process's first, so that array is the handle table's first chunk of slots, allocated
// under the table's lock: the lock is held all that time.
std::atomic<bool> g_armed{false};
std::atomic<bool> g_inside{false};
std::atomic<bool> g_release{false};
} // namespace

void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    if (g_armed.exchange(false)) {
        g_inside = true;
        while (!g_release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The ordinary array new, which every delete[] (and a sanitizer's bookkeeping) pairs with.
    try {
        return ::operator new[](n);
    } catch (...) {
        return nullptr;
    }
}

namespace {

TEST(CForks, AChildForkedWhileAnotherThreadMakesAHandleMakesItsOwn) {
    g_armed = true;
    std::thread maker([] {
        zoqmap_file* f = nullptr;
        EXPECT_EQ(zoqmap_file_create("c_fork_parent.dat", 0x70000, &f), 0);
        EXPECT_EQ(zoqmap_file_destroy(f), 0);
    });
    while (!g_inside)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The fork waits for the table; the maker is let go a moment later.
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

} // namespace
