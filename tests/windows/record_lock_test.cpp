// The error record's lock on Windows: a slim reader/writer lock that needs no initialisation.
// First the lock alone (two holders at once, lost updates), then the record under threads that
// write and read it at once, where a broken lock mixes two writes into one report.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ACE_Objects.h"
#include "platform/win32/record_lock.h"

namespace {

// Written before main by a dynamic initialiser of this file: the record must work before the
// run-time has constructed anything of the library's.
const int g_error_before_main = [] {
    ZOQ_ErrorHandler::ZOQ_SetLastError("before-main.cpp", "initialiser", 7, 99);
    return ZOQ_ErrorHandler::ZOQ_GetErrorNum();
}();

constinit zoq::platform::RecordLock g_lock;

struct Contention {
    int threads;
    int rounds;
};

class RecordLock : public ::testing::TestWithParam<Contention> {};

TEST_P(RecordLock, OneHolderAtATimeAndNoLostUpdate) {
    const Contention c = GetParam();
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    long counter = 0; // plain: only the lock protects it
    std::vector<std::thread> pool;
    for (int t = 0; t < c.threads; ++t)
        pool.emplace_back([&] {
            for (int i = 0; i < c.rounds; ++i) {
                const std::lock_guard hold(g_lock);
                if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
                const long seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
                holders.fetch_sub(1);
            }
        });
    for (auto& th : pool)
        th.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, static_cast<long>(c.threads) * c.rounds);
}

INSTANTIATE_TEST_SUITE_P(Threads, RecordLock,
                         ::testing::Values(Contention{2, 20000}, Contention{8, 5000}),
                         [](const ::testing::TestParamInfo<Contention>& info) {
                             return std::to_string(info.param.threads) + "threads";
                         });

TEST(RecordLockInit, RecordIsUsableFromStaticInitialisers) {
    EXPECT_EQ(g_error_before_main, 99);
}

// A text that names its write twice around a run whose length follows from it; a report made
// of two writes breaks the pattern or disagrees with the site.
std::string tagged(int thread, int i) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "w%d.%d", thread, i);
    return std::string(tag) + "-" + std::string(static_cast<std::size_t>(i % 90), 'x') + "-" + tag;
}
int siteOf(int thread, int i) {
    return thread * 1000000 + i + 1;
}

TEST(RecordUnderThreads, EveryReportIsOneWriteWhole) {
    constexpr int kWriters = 4;
    constexpr int kReaders = 2;
    constexpr int kWrites = 20000;
    std::atomic<bool> done{false};
    std::atomic<long> reports{0};
    std::atomic<long> broken{0};
    std::string example;
    std::mutex exampleLock;
    std::string fileLine, funcLine;
    ZOQ_ErrorHandler::ZOQ_GetLastError(fileLine, funcLine); // whatever an earlier test left
    std::vector<std::thread> pool;
    for (int w = 0; w < kWriters; ++w)
        pool.emplace_back([w] {
            for (int i = 0; i < kWrites; ++i) {
                const std::string text = tagged(w, i);
                ZOQ_ErrorHandler::ZOQ_SetLastError(text, text, siteOf(w, i), 1000 + w);
            }
        });
    for (int r = 0; r < kReaders; ++r)
        pool.emplace_back([&] {
            std::string fileLine, funcLine;
            while (!done.load()) {
                const int error = ZOQ_ErrorHandler::ZOQ_GetLastError(fileLine, funcLine);
                if (error == 0) continue;
                reports.fetch_add(1);
                const int w = error - 1000;
                bool whole = false;
                int i = -1;
                if (w >= 0 && w < kWriters) {
                    const std::string prefix = "File: w" + std::to_string(w) + ".";
                    if (fileLine.compare(0, prefix.size(), prefix) == 0)
                        i = std::atoi(fileLine.c_str() + prefix.size());
                    whole = i >= 0 && i < kWrites &&
                            fileLine == "File: " + tagged(w, i) +
                                            " Line: " + std::to_string(siteOf(w, i)) &&
                            funcLine == "Function: " + tagged(w, i);
                }
                if (!whole) {
                    broken.fetch_add(1);
                    const std::lock_guard hold(exampleLock);
                    if (example.empty()) example = fileLine + " | " + funcLine;
                }
            }
        });
    for (int w = 0; w < kWriters; ++w)
        pool[static_cast<std::size_t>(w)].join();
    done = true;
    for (std::size_t r = kWriters; r < pool.size(); ++r)
        pool[r].join();
    EXPECT_EQ(broken.load(), 0) << "e.g. " << example;
    EXPECT_GT(reports.load(), 0);
}

} // namespace
